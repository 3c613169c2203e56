// Lobby and room management over real sockets, against a recording back end.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using KvMessage::JoinRoomInfoRsp;
using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

const std::string kSecret = "lobby-secret-0123456789abcde";

std::string wallet(int64_t coins, int type, int64_t uid) {
  return "{\"gameType\":1,\"userWallets\":[{\"goldCoins\":" + std::to_string(coins) +
         ",\"type\":" + std::to_string(type) + ",\"userId\":" + std::to_string(uid) + "}]}";
}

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
  void TearDown() override { EXPECT_EQ(server->stop(SIGTERM), 0); }
  virtual int secondMs() { return 20; }

  std::vector<FakeBackend::Request> walletCalls(size_t atLeast) {
    backend.waitForRequests(atLeast, std::chrono::seconds(10));
    std::vector<FakeBackend::Request> out;
    for (auto& r : backend.requests())
      if (r.path == "/api/inner/operatingWallet") out.push_back(r);
    return out;
  }

  // A room of `players` seated players created by the first client; the
  // clients are in seat order.
  uint32_t seatedRoom(std::vector<std::unique_ptr<GameClient>>& cs, uint32_t players, uint32_t fee,
                      std::optional<uint32_t> chatRoom = std::nullopt) {
    auto room = cs[0]->create(1, players, fee, chatRoom);
    EXPECT_TRUE(room);
    for (auto& c : cs) {
      EXPECT_TRUE(c->roomInfo(*room));
      c->join(*room);
      EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Join_User_Rsp));
    }
    return *room;
  }

  std::vector<std::unique_ptr<GameClient>> clients(int n, int base = 1001) {
    std::vector<std::unique_ptr<GameClient>> cs;
    for (int i = 0; i < n; ++i) cs.push_back(std::make_unique<GameClient>(server->webPort(), std::to_string(base + i)));
    return cs;
  }

  FakeBackend backend{kSecret};
  std::unique_ptr<ServerProcess> server;
};

TEST_F(Lobby, CreatedRoomFlowForTwoPlayersMessageByMessage) {
  GameClient a(server->webPort(), "1001"), b(server->webPort(), "1002");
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

  a.start();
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

  auto calls = walletCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, wallet(100, 2, 1001));
  EXPECT_EQ(calls[1].body, wallet(100, 2, 1002));
  for (const auto& c : calls) {
    EXPECT_TRUE(backend.signatureOk(c));
    EXPECT_EQ(c.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_FALSE(c.header("t").empty());
  }
}

TEST_F(Lobby, FourPlayersEnterInArrivalOrder) {
  auto cs = clients(4);
  uint32_t room = seatedRoom(cs, 4, 50);
  cs[0]->start();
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
  EXPECT_EQ(walletCalls(4).size(), 4u);
}

TEST_F(Lobby, RefusalsAsATable) {
  GameClient a(server->webPort(), "1001"), b(server->webPort(), "1002"), stranger(server->webPort(), "");
  GameClient d(server->webPort(), "1004");
  auto room = a.create(1, 2, 100);
  ASSERT_TRUE(room);
  ASSERT_TRUE(d.create(1, 2, 100));  // 1004 now owns a room of its own and has not opened this lobby
  ASSERT_TRUE(a.roomInfo(*room));
  a.join(*room);
  ASSERT_TRUE(a.ws.waitFor(KvMessage::Room_Join_User_Rsp));

  struct Case {
    std::string name;
    GameClient* who;
    std::function<void()> send;
    std::string text;
  };
  KvMessage::RoomInfoReq unknownRoom, freeRoom, again;
  unknownRoom.set_roomid(99999);
  unknownRoom.set_uid("1002");
  freeRoom.set_roomid(50);
  freeRoom.set_uid("1002");
  again.set_roomid(*room);
  again.set_uid("1001");
  KvMessage::JoinRoomReq joinUnknown, joinFree, joinNoLobby;
  joinUnknown.set_uid("1002");
  joinUnknown.set_roomid(99999);
  joinFree.set_uid("1002");
  joinFree.set_roomid(50);
  joinNoLobby.set_uid("1004");
  joinNoLobby.set_roomid(*room);
  KvMessage::RoomKickUserReq kick;
  kick.set_uid("1001");
  const std::vector<Case> cases = {
      {"lobby of an unknown room", &b, [&] { b.ws.send(KvMessage::Room_Info_Req, unknownRoom); }, "没有该房间信息"},
      {"lobby of a free room", &b, [&] { b.ws.send(KvMessage::Room_Info_Req, freeRoom); }, "该房间还不能使用"},
      {"lobby again while seated", &a, [&] { a.ws.send(KvMessage::Room_Info_Req, again); }, "该玩家已经加入房间"},
      {"seat in an unknown room", &b, [&] { b.ws.send(KvMessage::Join_Room_Req, joinUnknown); },
       "房间不存在，无法加入"},
      {"seat in a free room", &b, [&] { b.ws.send(KvMessage::Join_Room_Req, joinFree); }, "房间还没开，不能使用"},
      {"seat without the lobby", &d, [&] { d.ws.send(KvMessage::Join_Room_Req, joinNoLobby); }, "玩家未拉取房间信息"},
      {"start alone", &a, [&] { a.start(); }, "一个人不能游戏"},
      {"create while in a room", &a, [&] { a.create(1, 2, 100, std::nullopt, false); }, "该玩家已经在匹配或者已开房"},
      {"create for five", &b, [&] { b.create(1, 5, 100); }, "不能超过房间人数"},
      {"create for one", &b, [&] { b.create(1, 1, 100); }, "一个人不能游戏"},
      {"quit unknown", &stranger, [&] { stranger.ws.send(KvMessage::Room_Quit_Req); }, "改玩家已退出"},
      {"close unknown", &stranger, [&] { stranger.ws.send(KvMessage::Close_Game_Req); }, "改玩家已退出"},
      {"dissolve unknown", &stranger, [&] { stranger.ws.send(KvMessage::Dissolve_The_Game_Req); }, "玩家不存在"},
      {"restart unknown", &stranger, [&] { stranger.ws.send(KvMessage::Room_Restart_Req); }, "没有该玩家信息"},
  };
  for (const auto& c : cases) {
    c.send();
    EXPECT_EQ(c.who->error().value_or("<none>"), c.text) << c.name;
  }
  // A lobby member who is not the homeowner may not kick.
  auto binfo = b.roomInfo(*room);
  ASSERT_TRUE(binfo);
  b.ws.send(KvMessage::Room_Kick_User_Req, kick);
  EXPECT_EQ(b.error().value_or("<none>"), "不是房主不能踢人");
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
  auto calls = walletCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].body, wallet(300, 1, 1002));
  // The room has one seat left: a new player can take it.
  GameClient c(server->webPort(), "1003");
  ASSERT_TRUE(c.roomInfo(room));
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
  cs[0]->ws.send(KvMessage::Room_Quit_Req);
  for (auto& c : cs) {
    auto q = c->ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->uid(), "1001");
    auto h = c->ws.waitMessage<KvMessage::RoomChangeOfHomeownerRsp>(KvMessage::Room_Change_Of_Homeowner_Rsp);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->uid(), "1002");
  }
  auto calls = walletCalls(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].body, wallet(100, 1, 1001));
}

TEST_F(Lobby, BrokenConnectionLeavesTheSeatOnce) {
  auto cs = clients(2);
  seatedRoom(cs, 2, 100);
  cs[1]->ws.drop();
  auto q = cs[0]->ws.waitMessage<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->uid(), "1002");
  EXPECT_TRUE(cs[0]->ws.quietFor(KvMessage::Room_Quit_Rsp, 100));
  auto calls = walletCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].body, wallet(100, 1, 1002));
}

TEST_F(Lobby, DissolveIsTheHomeownersAndRefundsInOneCall) {
  auto cs = clients(2);
  uint32_t room = seatedRoom(cs, 2, 100, 777);
  cs[1]->ws.send(KvMessage::Dissolve_The_Game_Req);
  EXPECT_EQ(cs[1]->error().value_or("<none>"), "不是房主不能解散房间");
  cs[0]->ws.send(KvMessage::Dissolve_The_Game_Req);
  for (auto& c : cs) EXPECT_TRUE(c->ws.waitFor(KvMessage::Dissolve_The_Game_Rsp));
  backend.waitForRequests(4, std::chrono::seconds(10));
  std::vector<FakeBackend::Request> broadcasts, wallets;
  for (auto& r : backend.requests()) (r.path == "/api/inner/chatRoomBroadcast" ? broadcasts : wallets).push_back(r);
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_NE(broadcasts[0].body.find("\"roomId\":777"), std::string::npos) << broadcasts[0].body;
  EXPECT_NE(broadcasts[0].body.find("\"gameChatRoomId\":" + std::to_string(room)), std::string::npos);
  EXPECT_EQ(broadcasts[0].header("sn"), "");
  ASSERT_EQ(wallets.size(), 3u);
  EXPECT_EQ(wallets[2].body,
            "{\"gameType\":1,\"userWallets\":[{\"goldCoins\":100,\"type\":1,\"userId\":1001},"
            "{\"goldCoins\":100,\"type\":1,\"userId\":1002}]}");
  // The room is free again.
  GameClient late(server->webPort(), "1009");
  late.ws.send(KvMessage::Room_Info_Req, [&] {
    KvMessage::RoomInfoReq r;
    r.set_roomid(room);
    r.set_uid("1009");
    return r;
  }());
  EXPECT_EQ(late.error().value_or("<none>"), "该房间还不能使用");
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
      EXPECT_EQ(mine->seatid(), 1u);
    }
  }
  EXPECT_EQ(seated, 1);
  EXPECT_EQ(walletCalls(2).size(), 2u);
}

TEST_F(Lobby, SimultaneousArrivalsStartTheGameOnce) {
  auto cs = clients(2);
  uint32_t room = seatedRoom(cs, 2, 100);
  cs[0]->start();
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
    EXPECT_TRUE(c->ws.waitFor(KvMessage::Start_Game_Rsp));
  }
  EXPECT_EQ(seats, (std::set<uint32_t>{0, 1}));
  // One start only: no second turn start arrives while the first turn runs.
  for (auto& c : cs) EXPECT_TRUE(c->ws.quietFor(KvMessage::Start_Game_Rsp, 50));
  // Nobody can order the running game to start again.
  cs[1]->start();
  EXPECT_EQ(cs[1]->error().value_or("<none>"), "游戏已经开始");
}

TEST_F(Lobby, SilentBackEndDoesNotHoldTheGameAndIsJournalled) {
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
  // After the client's timeout the failed charge lands in the journal.
  std::string journal = server->binDir() + "/Log/wallet_journal.log";
  std::string text;
  for (int i = 0; i < 1000 && text.find("\"userId\":1001") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(journal);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("\"goldCoins\":100,\"type\":2,\"userId\":1001"), std::string::npos) << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos);
}

class LobbySweep : public Lobby {
  int secondMs() override { return 40; }
};

TEST_F(LobbySweep, SilentSeatedPlayerIsRemovedAndALiveOneKept) {
  auto cs = clients(2);
  cs[0] = std::make_unique<GameClient>(server->webPort(), "1001", 0);  // never beats
  uint32_t room = seatedRoom(cs, 2, 100);
  (void)room;
  // 1002 keeps beating every few game seconds; 1001 falls silent.
  bool removed = false;
  for (int i = 0; i < 200 && !removed; ++i) {
    cs[1]->ws.send(KvMessage::MSGID_Heartbeat_Push);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& f : cs[1]->ws.pending())
      if (f.id == KvMessage::Room_Quit_Rsp) {
        KvMessage::RoomQuitUserRsp q;
        q.ParseFromString(f.body);
        if (q.uid() == "1001") removed = true;
        EXPECT_NE(q.uid(), "1002");
      }
  }
  EXPECT_TRUE(removed);
  // 1001 got its fee back; 1002 is still a member and still answered.
  auto calls = walletCalls(3);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2].body, wallet(100, 1, 1001));
  EXPECT_TRUE(server->waitForLog("清楚用户数据"));
}

}  // namespace
