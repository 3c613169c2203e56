#pragma once
// The game world of GameFixture, whose back end records the wallet calls
// lobby tests count, and small helpers to send requests.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Base/Settings.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Game.h"
#include "Utils/HttpUtil.h"
#include "WalletWorld.h"

namespace testing_support {

class LobbyFixture : public WalletWorld {
 protected:
  // A connection that no request has identified yet.
  std::shared_ptr<FakeConn> freshConn() { return std::make_shared<FakeConn>(); }

  // The connection the player registered, as a FakeConn.
  std::shared_ptr<FakeConn> fake(const std::string& uid) {
    return std::dynamic_pointer_cast<FakeConn>(Module::ConnOf(uid));
  }

  static std::string roomInfo(uint32_t roomId, const std::string& uid) {
    KvMessage::RoomInfoReq m;
    m.set_roomid(roomId);
    m.set_uid(uid);
    return m.SerializeAsString();
  }
  static std::string joinRoom(uint32_t roomId, const std::string& uid) {
    KvMessage::JoinRoomReq m;
    m.set_roomid(roomId);
    m.set_uid(uid);
    return m.SerializeAsString();
  }
  static std::string userInfo(uint32_t roomId, const std::string& uid = "") {
    KvMessage::GetUserInfoReq m;
    m.set_roomid(roomId);
    m.set_uid(uid);
    return m.SerializeAsString();
  }
};

}  // namespace testing_support
