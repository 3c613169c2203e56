#pragma once
#include <string>

#include "GmWeb/Conn.h"

namespace Module {

// MSGID_Heartbeat_Push: stamps the player's LastHeartbeat and always answers
// an empty HeartbeatPush with MSGID_Heartbeat_Push_Rsp.
void MyHeartBeatReq(const GmWeb::ConnPtr& conn, const std::string& body);

}  // namespace Module
