// Lobby and room management over real sockets, against a recording back end.
//
// Wallet calls are compared only after the server has stopped: SIGTERM makes
// it refund every fee it still holds and finish its wallet queue, so the list
// holds every call the test caused, a late duplicate included.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using KvMessage::JoinRoomInfoRsp;
using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::SeatInCreatedRoom;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

const std::string kSecret = "lobby-secret-0123456789abcde";

// A wallet call body with one entry per (coins, type, user).
std::string wallet(const std::vector<std::tuple<int64_t, int, int64_t>>& entries) {
  std::string out = "{\"gameType\":1,\"userWallets\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [coins, type, uid] = entries[i];
    if (i > 0) out += ",";
    out += "{\"goldCoins\":" + std::to_string(coins) + ",\"type\":" + std::to_string(type) +
           ",\"userId\":" + std::to_string(uid) + "}";
  }
  return out + "]}";
}
std::string wallet(int64_t coins, int type, int64_t uid) { return wallet({{coins, type, uid}}); }
std::string charge(int64_t uid, int64_t fee = 100) { return wallet(fee, 2, uid); }
std::string refund(int64_t uid, int64_t fee = 100) { return wallet(fee, 1, uid); }

// The heartbeat timeout is 20 game seconds (800 ms) and clients beat every
// game second, so no scheduler stall evicts a player that keeps beating.
constexpr int kSecondMs = 40;

class Lobby : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.baseUrl = backend.baseUrl();
    o.walletSecret = kSecret;
    o.secondMs = secondMs();
    server = std::make_unique<ServerProcess>(o);
    server->start();
  }
  void TearDown() override {
    if (server->running()) {
      EXPECT_EQ(server->stop(SIGTERM), 0);
    }
  }
  virtual int secondMs() { return kSecondMs; }

  // Stops the server, then returns every wallet call it made, in order.
  std::vector<FakeBackend::Request> stopAndReadWallet() {
    EXPECT_EQ(server->stop(SIGTERM), 0);
    std::vector<FakeBackend::Request> out;
    for (auto& r : backend.requests())
      if (r.path == "/api/inner/operatingWallet") out.push_back(r);
    return out;
  }
  std::vector<std::string> stopAndReadWalletBodies() {
    std::vector<std::string> out;
    for (const auto& r : stopAndReadWallet()) out.push_back(r.body);
    return out;
  }

  // A room of `players` seated players created by the first client; the
  // clients are in seat order.
  uint32_t seatedRoom(std::vector<std::unique_ptr<GameClient>>& cs, uint32_t players, uint32_t fee,
                      std::optional<uint32_t> chatRoom = std::nullopt) {
    const uint32_t room = SeatInCreatedRoom(cs, players, fee, chatRoom);
    // The fees are held once the platform has answered their charges.
    EXPECT_TRUE(server->waitChargesAnswered());
    return room;
  }

  std::vector<std::unique_ptr<GameClient>> clients(int n, int base = 1001) {
    std::vector<std::unique_ptr<GameClient>> cs;
    for (int i = 0; i < n; ++i)
      cs.push_back(std::make_unique<GameClient>(server->webPort(), std::to_string(base + i), kSecondMs));
    return cs;
  }

  FakeBackend backend{kSecret};
  std::unique_ptr<ServerProcess> server;
};

TEST_F(Lobby, CreatedRoomFlowForTwoPlayersMessageByMessage) {
  GameClient a(server->webPort(), "1001", kSecondMs), b(server->webPort(), "1002", kSecondMs);
  auto room = a.create(1, 2, 100);
  ASSERT_TRUE(room);
  EXPECT_EQ(*room, 1u);

  auto info = a.roomInfo(*room);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_result());
  EXPECT_EQ(info->mode(), 1u);
  EXPECT_EQ(info->playernum(), 2u);
  EXPECT_EQ(info->admissionfee(), 100u);
  EXPECT_EQ(info->playerid_size(), 0);

  a.join(*room);
  auto joinedA = a.ws.waitMessage<JoinRoomInfoRsp>(KvMessage::Room_Join_User_Rsp);
  ASSERT_TRUE(joinedA);
  EXPECT_EQ(joinedA->playerid(), "1001");
  EXPECT_EQ(joinedA->nick(), "nick1001");
  EXPECT_EQ(joinedA->headurl(), "http://img/1001");
  ASSERT_TRUE(joinedA->has_seatid());
  EXPECT_EQ(joinedA->seatid(), 0u);

  info = b.roomInfo(*room);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->playerid_size(), 1);
  EXPECT_EQ(info->playerid(0), "1001");
  EXPECT_EQ(info->seatid(0), 0u);
  EXPECT_EQ(info->money(0), 1000000u);
  EXPECT_EQ(info->nick(0), "nick1001");

  b.join(*room);
  for (auto* c : {&a, &b}) {
    auto j = c->ws.waitMessage<JoinRoomInfoRsp>(KvMessage::Room_Join_User_Rsp);
    ASSERT_TRUE(j) << c->uid;
    EXPECT_EQ(j->playerid(), "1002");
    EXPECT_EQ(j->seatid(), 1u);
  }

  EXPECT_TRUE(a.startWhenPaid());
  EXPECT_TRUE(a.ws.waitFor(KvMessage::Room_Start_Game_Rsp));
  EXPECT_TRUE(b.ws.waitFor(KvMessage::Room_Start_Game_Rsp));

  a.enter(*room);
  auto screenA = a.ws.waitMessage<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
  ASSERT_TRUE(screenA);
  EXPECT_TRUE(screenA->has_result());
  EXPECT_EQ(screenA->selfseatid(), 0u);
  EXPECT_EQ(screenA->playerid_size(), 1);
  EXPECT_EQ(screenA->playernum(), 2u);
  EXPECT_EQ(screenA->gametype(), 1u);
  EXPECT_TRUE(screenA->has_watchingplayers());
  EXPECT_EQ(screenA->watchingplayers(), 0u);

  b.enter(*room);
  auto screenB = b.ws.waitMessage<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
  ASSERT_TRUE(screenB);
  EXPECT_EQ(screenB->selfseatid(), 1u);
  ASSERT_EQ(screenB->playerid_size(), 2);
  auto told = a.ws.waitMessage<JoinRoomInfoRsp>(KvMessage::Join_Room_Info_Rsp);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->playerid(), "1002");
  EXPECT_EQ(told->seatid(), 1u);
  EXPECT_EQ(told->playerstatus(), 3u);
  EXPECT_EQ(told->playernum(), 2u);

  for (auto* c : {&a, &b}) {
    auto start = c->ws.waitMessage<KvMessage::GameStartRsp>(KvMessage::Start_Game_Rsp);
    ASSERT_TRUE(start) << c->uid;
    EXPECT_TRUE(start->has_seatid());
    EXPECT_EQ(start->seatid(), 0u);
    EXPECT_EQ(start->castsecond(), 10u);
    EXPECT_EQ(start->result(), 0u);
  }

  // The game was still running at the stop: both fees go back in one call.
  auto calls = stopAndReadWallet();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].body, charge(1001));
  EXPECT_EQ(calls[1].body, charge(1002));
  EXPECT_EQ(calls[2].body, wallet({{100, 1, 1001}, {100, 1, 1002}}));
  for (const auto& c : calls) {
    EXPECT_TRUE(backend.signatureOk(c));
    EXPECT_EQ(c.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_FALSE(c.header("t").empty());
  }
}

TEST_F(Lobby, FourPlayersEnterInArrivalOrder) {
  auto cs = clients(4);
  uint32_t room = seatedRoom(cs, 4, 50);
  EXPECT_TRUE(cs[0]->startWhenPaid());
  for (auto& c : cs) ASSERT_TRUE(c->ws.waitFor(KvMessage::Room_Start_Game_Rsp));
  // The player on seat key 3 enters first and gets in-game seat 0.
  std::vector<int> order = {3, 1, 0, 2};
  for (size_t i = 0; i < order.size(); ++i) {
    auto& c = cs[order[i]];
    c->enter(room);
    auto screen = c->ws.waitMessage<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->selfseatid(), i);
  }
  for (auto& c : cs) {
    auto start = c->ws.waitMessage<KvMessage::GameStartRsp>(KvMessage::Start_Game_Rsp);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->seatid(), 0u);
  }
  EXPECT_EQ(stopAndReadWalletBodies(),
            (std::vector<std::string>{charge(1001, 50), charge(1002, 50), charge(1003, 50), charge(1004, 50),
                                      wallet({{50, 1, 1001}, {50, 1, 1002}, {50, 1, 1003}, {50, 1, 1004}})}));
}

// The refusal texts are tabled by the unit tests; here two of them show that
// a refusal reaches the client that asked, and costs nothing.
TEST_F(Lobby, RefusalsReachTheClientThatAsked) {
  GameClient a(server->webPort(), "1001", kSecondMs), b(server->webPort(), "1002", kSecondMs);
  auto room = a.create(1, 2, 100);
  ASSERT_TRUE(room);
  ASSERT_TRUE(a.roomInfo(*room));
  a.join(*room);
  ASSERT_TRUE(a.ws.waitFor(KvMessage::Room_Join_User_Rsp));

  KvMessage::RoomInfoReq unknownRoom;
  unknownRoom.set_roomid(99999);
  unknownRoom.set_uid("1002");
  const struct {
    const char* name;
    GameClient* who;
    std::function<void()> send;
    std::string text;
  } cases[] = {
      {"lobby of an unknown room", &b, [&] { b.ws.send(KvMessage::Room_Info_Req, unknownRoom); }, "没有该房间信息"},
      {"start alone", &a, [&] { a.start(); }, "一个人不能游戏"},
  };
  for (const auto& c : cases) {
    c.send();
    EXPECT_EQ(c.who->error().value_or("<none>"), c.text) << c.name;
  }
  // Only 1001's seat was charged; the stop gives it back.
  EXPECT_EQ(stopAndReadWalletBodies(), (std::vector<std::string>{charge(1001), refund(1001)}));
}

TEST_F(Lobby, KickRefundsTheSeatedTarget) {
  auto cs = clients(2);
  uint32_t room = seatedRoom(cs, 2, 300);
  KvMessage::RoomKickUserReq kick;
  kick.set_uid("1002");
  cs[0]->ws.send(KvMessage::Room_Kick_User_Req, kick);
  for (auto& c : cs) {
    auto k = c->ws.waitMessage<KvMessage::RoomKickUserRsp>(KvMessage::Room_Kick_User_Rsp);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->uid(), "1002");
  }
  // The room has one seat left: a new player can look at it.
  GameClient c(server->webPort(), "1003", kSecondMs);
  ASSERT_TRUE(c.roomInfo(room));
  EXPECT_EQ(stopAndReadWalletBodies(),
            (std::vector<std::string>{charge(1001, 300), charge(1002, 300), refund(1002, 300), refund(1001, 300)}));
}

TEST_F(Lobby, HomeownerLeavingSeatTwoPassesToSeatZero) {
  auto cs = clients(3);
  auto room = cs[0]->create(1, 4, 100);
  ASSERT_TRUE(room);
  // The others take seats 0 and 1 before the homeowner sits down on seat 2.
  for (int i : {1, 2, 0}) {
    ASSERT_TRUE(cs[i]->roomInfo(*room));
    cs[i]->join(*room);
    auto j = cs[i]->ws.waitMessage<JoinRoomInfoRsp>(KvMessage::Room_Join_User_Rsp);
    ASSERT_TRUE(j);
  }
  ASSERT_TRUE(server->waitChargesAnswered());
  cs[0]->ws.send(KvMessage::Room_Quit_Req);
  for (auto& c : cs) {
    auto q = c->ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->uid(), "1001");
    auto h = c->ws.waitMessage<KvMessage::RoomChangeOfHomeownerRsp>(KvMessage::Room_Change_Of_Homeowner_Rsp);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->uid(), "1002");
  }
  EXPECT_EQ(stopAndReadWalletBodies(), (std::vector<std::string>{charge(1002), charge(1003), charge(1001), refund(1001),
                                                                 wallet({{100, 1, 1002}, {100, 1, 1003}})}));
}

TEST_F(Lobby, BrokenConnectionLeavesTheSeatOnce) {
  auto cs = clients(2);
  uint32_t room = seatedRoom(cs, 2, 100);
  cs[1]->ws.drop();
  auto q = cs[0]->ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->uid(), "1002");
  // 1002's registration outlives the drop until the sweeper finds it silent.
  // A lobby member silent since after the drop: the sweeper pass that takes
  // it out has found 1002 silent as well, so once 1003 is announced gone no
  // later leave of 1002 can follow.
  GameClient silent(server->webPort(), "1003", 0);
  ASSERT_TRUE(silent.roomInfo(room));
  std::vector<std::string> quits;
  while (std::find(quits.begin(), quits.end(), "1003") == quits.end()) {
    auto more = cs[0]->ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp);
    ASSERT_TRUE(more) << "the sweeper never took the silent member out";
    quits.push_back(more->uid());
  }
  EXPECT_EQ(quits, std::vector<std::string>{"1003"}) << "1002 left again";
  // Frames on one connection arrive in order: this answer comes after
  // anything that pass sent.
  KvMessage::GetUserMoneyReq money;
  money.set_uid("1001");
  cs[0]->ws.send(KvMessage::Get_User_Money_Req, money);
  auto f = cs[0]->ws.next();
  for (; f && f->id != KvMessage::Get_User_Money_Rsp; f = cs[0]->ws.next()) {
    if (f->id != KvMessage::Room_Quit_Rsp) continue;
    KvMessage::RoomQuitUserRsp late;
    late.ParseFromString(f->body);
    ADD_FAILURE() << late.uid() << " left again";
  }
  ASSERT_TRUE(f) << "no answer";
  EXPECT_EQ(stopAndReadWalletBodies(),
            (std::vector<std::string>{charge(1001), charge(1002), refund(1002), refund(1001)}));
}

TEST_F(Lobby, DissolveIsTheHomeownersAndRefundsInOneCall) {
  auto cs = clients(2);
  uint32_t room = seatedRoom(cs, 2, 100, 777);
  cs[1]->ws.send(KvMessage::Dissolve_The_Game_Req);
  EXPECT_EQ(cs[1]->error().value_or("<none>"), "不是房主不能解散房间");
  cs[0]->ws.send(KvMessage::Dissolve_The_Game_Req);
  for (auto& c : cs) EXPECT_TRUE(c->ws.waitFor(KvMessage::Dissolve_The_Game_Rsp));
  // The room is free again.
  GameClient late(server->webPort(), "1009", kSecondMs);
  late.ws.send(KvMessage::Room_Info_Req, [&] {
    KvMessage::RoomInfoReq r;
    r.set_roomid(room);
    r.set_uid("1009");
    return r;
  }());
  EXPECT_EQ(late.error().value_or("<none>"), "该房间还不能使用");

  EXPECT_EQ(stopAndReadWalletBodies(),
            (std::vector<std::string>{charge(1001), charge(1002), wallet({{100, 1, 1001}, {100, 1, 1002}})}));
  std::vector<FakeBackend::Request> broadcasts;
  for (auto& r : backend.requests())
    if (r.path == "/api/inner/chatRoomBroadcast") broadcasts.push_back(r);
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_NE(broadcasts[0].body.find("\"roomId\":777"), std::string::npos) << broadcasts[0].body;
  EXPECT_NE(broadcasts[0].body.find("\"gameChatRoomId\":" + std::to_string(room)), std::string::npos);
  EXPECT_EQ(broadcasts[0].header("sn"), "");
}

TEST_F(Lobby, TwoSimultaneousRequestsForTheLastSeat) {
  auto cs = clients(3);
  auto room = cs[0]->create(1, 2, 100);
  ASSERT_TRUE(room);
  for (auto& c : cs) ASSERT_TRUE(c->roomInfo(*room));
  cs[0]->join(*room);
  ASSERT_TRUE(cs[0]->ws.waitFor(KvMessage::Room_Join_User_Rsp));
  std::thread t1([&] { cs[1]->join(*room); });
  std::thread t2([&] { cs[2]->join(*room); });
  t1.join();
  t2.join();
  int seated = 0;
  std::string winner;
  for (int i : {1, 2}) {
    std::optional<JoinRoomInfoRsp> mine;
    // Both are announced to every member; find the one about this client.
    for (int k = 0; k < 3 && !mine; ++k) {
      auto j = cs[i]->ws.waitMessage<JoinRoomInfoRsp>(KvMessage::Room_Join_User_Rsp);
      if (j && j->playerid() == cs[i]->uid) mine = j;
    }
    ASSERT_TRUE(mine) << cs[i]->uid;
    if (mine->has_seatid()) {
      ++seated;
      winner = cs[i]->uid;
      EXPECT_EQ(mine->seatid(), 1u);
    }
  }
  ASSERT_EQ(seated, 1);
  ASSERT_TRUE(server->waitChargesAnswered());
  // Only the seated two paid; the stop gives both fees back.
  const int64_t w = std::stoll(winner);
  EXPECT_EQ(stopAndReadWalletBodies(),
            (std::vector<std::string>{charge(1001), charge(w), wallet({{100, 1, 1001}, {100, 1, w}})}));
}

TEST_F(Lobby, SimultaneousArrivalsStartTheGameOnce) {
  auto cs = clients(2);
  uint32_t room = seatedRoom(cs, 2, 100);
  EXPECT_TRUE(cs[0]->startWhenPaid());
  for (auto& c : cs) ASSERT_TRUE(c->ws.waitFor(KvMessage::Room_Start_Game_Rsp));
  std::thread t1([&] { cs[0]->enter(room); });
  std::thread t2([&] { cs[1]->enter(room); });
  t1.join();
  t2.join();
  std::set<uint32_t> seats;
  for (auto& c : cs) {
    auto s = c->ws.waitMessage<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
    ASSERT_TRUE(s);
    seats.insert(s->selfseatid());
  }
  EXPECT_EQ(seats, (std::set<uint32_t>{0, 1}));
  // One start only: every turn start a client sees before the first turn runs
  // out (11 game seconds later, on the server's clock) is the first turn's.
  for (auto& c : cs) {
    std::vector<KvMessage::GameStartRsp> starts;
    auto f = c->ws.next();
    for (; f && f->id != KvMessage::Trusteeship_Rsp; f = c->ws.next()) {
      if (f->id != KvMessage::Start_Game_Rsp) continue;
      starts.emplace_back();
      starts.back().ParseFromString(f->body);
    }
    ASSERT_TRUE(f) << c->uid << ": the first turn never ran out";
    ASSERT_EQ(starts.size(), 1u) << c->uid;
    EXPECT_EQ(starts[0].seatid(), 0u);
  }
  // Nobody can order the running game to start again.
  cs[1]->start();
  EXPECT_EQ(cs[1]->error().value_or("<none>"), "游戏已经开始");
}

TEST_F(Lobby, SilentBackEndDoesNotHoldTheGameAndIsListedForTheOperator) {
  backend.setDropAnswers(true);
  auto cs = clients(1);
  auto room = cs[0]->create(1, 2, 100);
  ASSERT_TRUE(room);
  ASSERT_TRUE(cs[0]->roomInfo(*room));
  cs[0]->join(*room);
  ASSERT_TRUE(cs[0]->ws.waitFor(KvMessage::Room_Join_User_Rsp));
  ASSERT_TRUE(backend.waitForRequests(1, std::chrono::seconds(10)));
  // The charge is still unanswered; the game answers the next frame anyway.
  KvMessage::GetUserMoneyReq money;
  money.set_uid("1001");
  cs[0]->ws.send(KvMessage::Get_User_Money_Req, money);
  auto balance = cs[0]->ws.waitMessage<KvMessage::GetUserMoneyRsp>(KvMessage::Get_User_Money_Rsp);
  ASSERT_TRUE(balance);
  EXPECT_EQ(balance->money(), 1000000u);
  EXPECT_EQ(backend.requests().size(), 1u);
  // After the client's timeout nobody knows whether the charge was applied:
  // it is listed for the operator to reconcile, without the secret.
  std::string list = server->binDir() + "/Log/wallet_unknown.log";
  std::string text;
  for (int i = 0; i < 1000 && text.find("\"userId\":1001") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(list);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("\"goldCoins\":100,\"type\":2,\"userId\":1001"), std::string::npos) << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos);
}

TEST_F(Lobby, SilentSeatedPlayerIsRemovedAndALiveOneKept) {
  auto cs = clients(2);
  cs[0] = std::make_unique<GameClient>(server->webPort(), "1001", 0);  // never beats
  seatedRoom(cs, 2, 100);
  // 1002 beats every game second; 1001 falls silent and the sweeper takes it
  // out within 20 + 30 game seconds.
  std::optional<KvMessage::RoomQuitUserRsp> q;
  while (!q || q->uid() != "1001") {
    q = cs[1]->ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp, 20000);
    ASSERT_TRUE(q) << "1001 was never removed";
    EXPECT_NE(q->uid(), "1002");
  }
  // 1002 is still served.
  KvMessage::GetUserMoneyReq money;
  money.set_uid("1002");
  cs[1]->ws.send(KvMessage::Get_User_Money_Req, money);
  EXPECT_TRUE(cs[1]->ws.waitFor(KvMessage::Get_User_Money_Rsp));
  // 1001 got its fee back when it was removed, 1002 at the stop.
  EXPECT_EQ(stopAndReadWalletBodies(),
            (std::vector<std::string>{charge(1001), charge(1002), refund(1001), refund(1002)}));
  EXPECT_NE(server->stderrText().find("清楚用户数据1001"), std::string::npos);
  EXPECT_EQ(server->stderrText().find("清楚用户数据1002"), std::string::npos);
}

}  // namespace
