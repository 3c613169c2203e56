#pragma once
// A player's client for end-to-end tests: a WsClient plus the requests of the
// lobby and the play, each waiting for its answer where there is one.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Message.pb.h"
#include "MessageID.pb.h"
#include "WsClient.h"

namespace testing_support {

class GameClient {
 public:
  // A client that beats like a real one (every `beatMs`; 0: never), on the
  // WebSocket opened at `target`.
  GameClient(int port, std::string uid, int beatMs = 50, const std::string& target = "/ping")
      : ws(port, target), uid(std::move(uid)) {
    if (beatMs > 0) ws.autoHeartbeat(beatMs);
  }

  // Create_Game_Req; returns the room id of Create_Game_Rsp (mode 1).
  // With `wait` false the answer is not awaited (for requests that are refused).
  std::optional<uint32_t> create(uint32_t mode, uint32_t players, uint32_t fee,
                                 std::optional<uint32_t> chatRoomId = std::nullopt, bool wait = true) {
    KvMessage::CreateGameReq r;
    r.set_mode(mode);
    r.set_playernum(players);
    r.set_admissionfee(fee);
    r.set_uid(uid);
    r.set_name("nick" + uid);
    r.set_headimg("http://img/" + uid);
    r.set_money(1000000);
    if (chatRoomId) r.set_chatroomid(*chatRoomId);
    ws.send(KvMessage::Create_Game_Req, r);
    if (!wait || mode != 1 || players < 2 || players > 4) return std::nullopt;
    auto rsp = ws.waitMessage<KvMessage::CreateGameRsp>(KvMessage::Create_Game_Rsp);
    if (!rsp) return std::nullopt;
    return rsp->roomid();
  }
  std::optional<KvMessage::RoomInfoRsp> roomInfo(uint32_t roomId) {
    KvMessage::RoomInfoReq r;
    r.set_roomid(roomId);
    r.set_uid(uid);
    ws.send(KvMessage::Room_Info_Req, r);
    return ws.waitMessage<KvMessage::RoomInfoRsp>(KvMessage::Room_Info_Rsp);
  }
  void join(uint32_t roomId) {
    KvMessage::JoinRoomReq r;
    r.set_uid(uid);
    r.set_roomid(roomId);
    ws.send(KvMessage::Join_Room_Req, r);
  }
  void start() { ws.send(KvMessage::Room_Start_Game_Req); }
  // The start order as a patient homeowner gives it: sent again while the
  // server answers that a seat's fee is still being charged (the platform
  // has not answered yet). Those refusals are taken from the inbox; the
  // start's own frames stay. False when another answer, or none, came.
  bool startWhenPaid(int tries = 500) {
    auto unpaid = [](const Frame& f) {
      KvMessage::PbErrorRsp e;
      return f.id == KvMessage::Pb_Error_Rsp && e.ParseFromString(f.body) && e.messagedata() == kUnpaid;
    };
    for (int i = 0; i < tries; ++i) {
      start();
      bool refused = false;
      for (int wait = 0; wait < 2000 && !refused; ++wait) {
        for (const Frame& f : ws.pending())
          if (f.id == KvMessage::Room_Start_Game_Rsp) return true;
        refused = ws.waitMatching(unpaid, 5).has_value();
      }
      if (!refused) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static constexpr const char* kUnpaid = "有玩家未支付入场费，不能开始游戏";
  void enter(uint32_t roomId) {
    KvMessage::GetUserInfoReq r;
    r.set_uid(uid);
    r.set_roomid(roomId);
    ws.send(KvMessage::Get_User_Info_Req, r);
  }
  void trust(bool on) {
    KvMessage::TrusteeshipReq r;
    r.set_trust(on);
    ws.send(KvMessage::Trusteeship_Req, r);
  }
  void throwDice() { ws.send(KvMessage::Throw_The_Dice_Req); }
  void takeOff(const std::string& plane) {
    KvMessage::PlaneStartReq r;
    r.set_planeid(plane);
    ws.send(KvMessage::Start_Plane_Req, r);
  }
  void move(const std::string& plane) {
    KvMessage::MoveReq r;
    r.set_planeid(plane);
    ws.send(KvMessage::Move_Req, r);
  }
  // The next PbErrorRsp's text.
  std::optional<std::string> error(int maxMs = 10000) {
    auto e = ws.waitMessage<KvMessage::PbErrorRsp>(KvMessage::Pb_Error_Rsp, maxMs);
    if (!e) return std::nullopt;
    return e->messagedata();
  }

  WsClient ws;
  std::string uid;
};

// A room of `seats` seats and `fee` created by the first client, with every
// client seated in it in order: each asks for the room's info, takes a seat
// and hears its own join. Returns the room id, or 0 (with the failure
// recorded) when the room was not created.
inline uint32_t SeatInCreatedRoom(const std::vector<GameClient*>& clients, uint32_t seats, uint32_t fee,
                                  std::optional<uint32_t> chatRoom = std::nullopt) {
  auto room = clients.front()->create(1, seats, fee, chatRoom);
  EXPECT_TRUE(room);
  if (!room) return 0;
  for (GameClient* c : clients) {
    EXPECT_TRUE(c->roomInfo(*room)) << c->uid;
    c->join(*room);
    EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Join_User_Rsp)) << c->uid;
  }
  return *room;
}

inline uint32_t SeatInCreatedRoom(const std::vector<std::unique_ptr<GameClient>>& clients, uint32_t seats, uint32_t fee,
                                  std::optional<uint32_t> chatRoom = std::nullopt) {
  std::vector<GameClient*> raw;
  for (const auto& c : clients) raw.push_back(c.get());
  return SeatInCreatedRoom(raw, seats, fee, chatRoom);
}

}  // namespace testing_support
