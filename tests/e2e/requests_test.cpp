// Requests over real sockets that the lobby and game suites do not reach: the
// dice-table reload as games see it, invitations, the disconnect notice and
// closing the game screen.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::HttpCall;
using testing_support::SeatInCreatedRoom;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

const std::string kSecret = "requests-secret-0123456789abc";
constexpr uint32_t kFee = 100;

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.baseUrl = backend.baseUrl();
    o.walletSecret = kSecret;
    o.secondMs = 20;
    o.szCsv = testing_support::SzCsvConstant(1);
    server = std::make_unique<ServerProcess>(o);
    server->start();
  }
  void TearDown() override { EXPECT_EQ(server->stop(SIGTERM), 0); }

  std::unique_ptr<GameClient> client(const std::string& uid) {
    return std::make_unique<GameClient>(server->webPort(), uid);
  }

  // A new room created by `a` with `a` and `b` seated in it.
  uint32_t seatTwo(GameClient& a, GameClient& b) {
    return SeatInCreatedRoom(std::vector<GameClient*>{&a, &b}, 2, kFee);
  }

  // Two new players play a new room until the first throw, with the server
  // playing for them; returns its point (nullopt when no throw came).
  std::optional<uint32_t> firstThrowOfANewGame(const std::string& uidA, const std::string& uidB) {
    auto a = client(uidA), b = client(uidB);
    uint32_t room = seatTwo(*a, *b);
    EXPECT_TRUE(a->startWhenPaid());
    for (auto* c : {a.get(), b.get()}) EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Start_Game_Rsp)) << c->uid;
    for (auto* c : {a.get(), b.get()}) {
      c->enter(room);
      EXPECT_TRUE(c->ws.waitFor(KvMessage::Get_User_Info_Rsp)) << c->uid;
    }
    for (auto* c : {a.get(), b.get()}) c->trust(true);
    auto t = a->ws.waitMessage<KvMessage::ThrowTheDiceRsp>(KvMessage::Throw_The_Dice_Rsp, 30000);
    if (!t) return std::nullopt;
    return t->point();
  }

  // Waits (bounded) for a signed wallet call with the entry {uid, type, coins}.
  bool walletEntry(int64_t uid, int type, int64_t coins) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& r : backend.requests()) {
        if (r.path != "/api/inner/operatingWallet" || !backend.signatureOk(r)) continue;
        const auto body = nlohmann::json::parse(r.body);
        for (const auto& e : body["userWallets"])
          if (e["userId"] == uid && e["type"] == type && e["goldCoins"] == coins) return true;
      }
      backend.waitForRequests(backend.requests().size() + 1, std::chrono::milliseconds(10));
    }
    return false;
  }

  void writeDiceTable(const std::string& text) {
    std::ofstream(server->binDir() + "/Scp/Sz.csv", std::ios::trunc) << text;
  }

  // The back end's requests to `path`, waiting (bounded) until there are `n`.
  std::vector<FakeBackend::Request> requestsTo(const std::string& path, size_t n) {
    std::vector<FakeBackend::Request> out;
    for (int i = 0; i < 1000; ++i) {
      out.clear();
      for (auto& r : backend.requests())
        if (r.path == path) out.push_back(r);
      if (out.size() >= n) break;
      backend.waitForRequests(backend.requests().size() + 1, std::chrono::milliseconds(10));
    }
    return out;
  }

  FakeBackend backend{kSecret};
  std::unique_ptr<ServerProcess> server;
};

const std::string kOk = "{\"code\":200,\"message\":\"成功\",\"data\":null}";

TEST_F(Requests, ReloadedDiceTableReachesRoomsReservedAfterIt) {
  ASSERT_EQ(firstThrowOfANewGame("2001", "2002"), 1u);
  writeDiceTable(testing_support::SzCsvConstant(5));
  EXPECT_EQ(HttpCall(server->webPort(), "GET", "/dev/game/configReload").body, kOk);
  EXPECT_EQ(firstThrowOfANewGame("2003", "2004"), 5u);
}

TEST_F(Requests, ReloadOfATableThatDoesNotAnswerEveryDrawKeepsTheRows) {
  // Point 5 for draws below 5000 only, in every category.
  std::string half = testing_support::SzCsvConstant(5);
  for (size_t at = half.find(",10000,"); at != std::string::npos; at = half.find(",10000,", at))
    half.replace(at, 7, ",5000,");
  writeDiceTable(half);
  auto r = HttpCall(server->webPort(), "GET", "/dev/game/configReload");
  EXPECT_EQ(r.status, 200);
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["code"], 666) << r.body;
  EXPECT_NE(body["message"].get<std::string>().find("dice table: no row covers draws up to 9999"), std::string::npos)
      << r.body;
  EXPECT_EQ(firstThrowOfANewGame("2011", "2012"), 1u) << "the rows before the failed reload stay";
}

TEST_F(Requests, InviteIsAnsweredWithResultZeroAndBroadcastToTheChatRoom) {
  auto a = client("3001");
  KvMessage::RoomInviteReq invite;
  invite.set_uid("3001");
  invite.set_chatroomid(55);
  invite.set_roomid(4321);
  a->ws.send(KvMessage::Room_Invite_Req, invite);
  auto rsp = a->ws.waitMessage<KvMessage::RoomInviteRsp>(KvMessage::Room_Invite_Rsp);
  ASSERT_TRUE(rsp);
  EXPECT_TRUE(rsp->has_result());
  EXPECT_EQ(rsp->result(), 0u);

  auto broadcasts = requestsTo("/api/inner/chatRoomBroadcast", 1);
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].method, "POST");
  auto body = nlohmann::json::parse(broadcasts[0].body);
  EXPECT_EQ(body["roomId"], 55);
  EXPECT_EQ(body["gameChatRoomId"], 4321);
  EXPECT_EQ(body["broadcastType"], 1);
}

TEST_F(Requests, DiscIsNotAnsweredAndChangesNothing) {
  auto a = client("4001"), b = client("4002");
  uint32_t room = seatTwo(*a, *b);
  // Onlookers stay connected to the end: a lobby member who leaves is announced to the room.
  auto onlooker = client("4003"), lateOnlooker = client("4004");
  auto before = onlooker->roomInfo(room);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->playerid_size(), 2);

  // A room message from b marks a point in both inboxes: whatever came before
  // it is dropped, and the same message after Disc_Req must be the next frame.
  b->ws.send(KvMessage::Send_Msg_Req);
  for (auto* c : {a.get(), b.get()}) ASSERT_TRUE(c->ws.waitFor(KvMessage::Send_Msg_Rsp)) << c->uid;
  KvMessage::DiscReq disc;
  disc.set_uid("4002");
  disc.set_roomid(room);
  b->ws.send(KvMessage::Disc_Req, disc);
  b->ws.send(KvMessage::Send_Msg_Req);
  for (auto* c : {a.get(), b.get()}) {
    auto next = c->ws.next();
    ASSERT_TRUE(next) << c->uid;
    EXPECT_EQ(next->id, KvMessage::Send_Msg_Rsp) << c->uid << " got id " << next->id;
  }
  auto after = lateOnlooker->roomInfo(room);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->SerializeAsString(), before->SerializeAsString());
}

TEST_F(Requests, CloseGameTakesASeatedPlayerOutOfTheRoomWithItsFeeBack) {
  auto a = client("5001"), b = client("5002");
  uint32_t room = seatTwo(*a, *b);
  b->ws.send(KvMessage::Close_Game_Req);
  auto gone = a->ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->uid(), "5002");

  auto onlooker = client("5003");
  auto info = onlooker->roomInfo(room);
  ASSERT_TRUE(info);
  EXPECT_EQ(std::vector<std::string>(info->playerid().begin(), info->playerid().end()),
            std::vector<std::string>{"5001"});

  // The fee of the one who left comes back in a signed wallet call.
  EXPECT_TRUE(walletEntry(5002, 1, kFee)) << "no refund of " << kFee << " to 5002";
}

}  // namespace
