#pragma once
#include "Module/SqlResponse.h"

namespace Module {

// A voice-channel token to try the voice service with: channel "1", user 1,
// subscriber, valid for an hour. Code 200 and "成功" even when no token could
// be built (then the data is the empty text).
SqlResponse Gettoken();

}  // namespace Module
