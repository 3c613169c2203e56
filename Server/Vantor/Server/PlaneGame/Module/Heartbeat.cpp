/*
 * Resolves the connection to its player and stamps the time there; a connection without a
 * registered player skips the stamp but still gets the reply.
 */
#include "Module/Heartbeat.h"

#include "Base/Log/Log.h"
#include "GmWeb/Frame.h"
#include "MessageID.pb.h"
#include "Module/Model.h"

namespace Module {

void MyHeartBeatReq(const GmWeb::ConnPtr& conn, const std::string&) {
  std::string uid = UidOf(conn);
  if (auto player = FindPlayer(uid)) {
    player->LastHeartbeat = Clock::now();
    LOG_INFO("收到了心跳包%s", uid);
  }
  // An empty HeartbeatPush encodes to no bytes.
  GmWeb::sendData(conn, KvMessage::MSGID_Heartbeat_Push_Rsp, std::string());
}

}  // namespace Module
