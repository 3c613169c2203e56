#pragma once
// The game world whose wallet calls settlement, matchmaking and lobby tests
// read: GameFixture records every charge, refund and payout in its in-process
// back end (`backend`), and `walletCalls()` / `walletBodies()` return them
// after the wallet queue has run dry.
#include "GameFixture.h"

namespace testing_support {

using WalletWorld = GameFixture;

}  // namespace testing_support
