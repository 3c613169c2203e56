// Room management: the pool, creating, starting, kicking, leaving with the
// homeowner hand-over, dissolving with refunds, and playing again.
#include <functional>

#include "LobbyFixture.h"

namespace {

using namespace Module;
using testing_support::Entry;
using testing_support::FakeConn;

using RoomTest = testing_support::LobbyFixture;

// Builds the serialized CreateGameReq that the handlers take as their body. The fee is fixed at
// 100. With std::nullopt the money or chat room field stays unset, which is not the same as
// sending 0: the CreateWithoutMoney case relies on the missing field.
std::string createBody(uint32_t mode, uint32_t playerNum, const std::string& uid, std::optional<uint32_t> money,
                       std::optional<uint32_t> chatRoomId = std::nullopt) {
  KvMessage::CreateGameReq m;
  m.set_mode(mode);
  m.set_playernum(playerNum);
  m.set_admissionfee(100);
  m.set_uid(uid);
  m.set_name("nick" + uid);
  if (money) m.set_money(*money);
  if (chatRoomId) m.set_chatroomid(*chatRoomId);
  return m.SerializeAsString();
}

std::string kickBody(const std::string& uid) {
  KvMessage::RoomKickUserReq m;
  m.set_uid(uid);
  return m.SerializeAsString();
}

// Status 1 marks a room that is free and 2 one that is handed out. Room 0 exists in the pool but
// is passed over, so the first room is 1.
TEST_F(RoomTest, PoolHandsOutRoomOneFirstAndGrowsByAHundred) {
  locked([&] {
    RoomInit(0, 100);
    ASSERT_EQ(gameRooms.size(), 100u);
    auto first = GetIdleRoom(100, 4, 1);
    EXPECT_EQ(first->Id, 1);
    EXPECT_EQ(first->Status, 2);
    EXPECT_EQ(first->MinNum, 2);
    EXPECT_EQ(first->MaxNum, 4);
    EXPECT_EQ(first->DataList, DataList);
    for (int64_t i = 2; i < 100; ++i) ASSERT_EQ(GetIdleRoom(100, 4, 1)->Id, i);
    // RoomInit(0, 100) made ids 0 to 99. Room 1 and the loop's 2 to 99 are taken by now, so this
    // request has to grow the pool: it gets id 100, and ids 100 to 199 bring the size to 200.
    EXPECT_EQ(GetIdleRoom(100, 4, 2)->Id, 100);
    EXPECT_EQ(gameRooms.size(), 200u);
    // Room 0 is still free although the pool had to grow, so it was skipped and not handed out.
    // Room 199 shows that the new block's unused rooms start free.
    EXPECT_EQ(gameRooms.at(0)->Status, 1);
    EXPECT_EQ(gameRooms.at(199)->Status, 1);
  });
}

TEST_F(RoomTest, ARangeOfRoomNumbersGrowsWithinItselfAndThenRefuses) {
  // The id range is global state that outlives the test. The destructor puts the full range back
  // at the end of the test body, also when an ASSERT has ended the lambda early.
  struct Restore {
    ~Restore() { SetRoomIds(0, Base::kMaxRoomId); }
  } restore;
  auto conn = freshConn();
  locked([&] {
    SetRoomIds(150, 260);
    // The second argument is an exclusive end: this makes rooms 150 to 249, which leaves 250 to
    // 260 to be added by growth.
    RoomInit(150, 250);
    for (int64_t i = 150; i <= 260; ++i) ASSERT_EQ(GetIdleRoom(100, 2, 1)->Id, i);
    // 260 - 150 + 1 = 111 rooms. A full step of a hundred would have reached 349, so growth is cut
    // off at the last id of the range, which is itself handed out.
    EXPECT_EQ(gameRooms.size(), 111u);
    EXPECT_EQ(GetIdleRoom(100, 2, 2), nullptr);
    // The same exhaustion seen through the handler: the sender gets an error text instead of a
    // room. Player 8 is registered by then and must be left idle, not stuck in a creating state.
    CreateGameReq(conn, createBody(1, 2, "8", 1000));
    EXPECT_EQ(conn->errors(), std::vector<std::string>{kNoFreeRoom});
    EXPECT_EQ(FindPlayer("8")->Status, StIdle);
    // A room given back is handed out again.
    gameRooms.at(200)->Status = 1;
    EXPECT_EQ(GetIdleRoom(100, 2, 1)->Id, 200);
  });
}

TEST_F(RoomTest, AReusedRoomKeepsItsChatRoomLinkButNotItsPeople) {
  locked([&] {
    RoomInit(0, 10);
    // Takes rooms 1 to 4, so that room 5 is the next one GetIdleRoom returns. The fields set below
    // imitate leftovers of an earlier use while the room's status stays free.
    for (int i = 1; i < 5; ++i) GetIdleRoom(100, 4, 1);
    auto used = gameRooms.at(5);
    used->Homeowner = 42;
    used->RoomType = 1;
    used->ChatRoomId = 77;
    used->GameEnd = 2;
    used->Players[0] = std::make_shared<GamePlayer>();
    used->GzPlayers.push_back(std::make_shared<GamePlayer>());
    auto again = GetIdleRoom(300, 2, 2);
    ASSERT_EQ(again, used);
    EXPECT_EQ(again->Homeowner, 42);
    EXPECT_EQ(again->RoomType, 1);
    EXPECT_EQ(again->ChatRoomId, 77);
    // From here on the values must come from the new request or be reset: fee and mode are the
    // arguments just passed, GameEnd goes from 2 back to 0, and both player containers are
    // emptied.
    EXPECT_EQ(again->AdmissionFee, 300u);
    EXPECT_EQ(again->Mode, 2);
    EXPECT_EQ(again->GameEnd, 0);
    EXPECT_TRUE(again->Players.empty());
    EXPECT_TRUE(again->GzPlayers.empty());
  });
}

// Room 7 with homeowner "1" on seat 0 and "2" on seat 1, linked to a chat room.
void twoSeated(RoomTest& t) {
  auto room = t.makeRoom(7);
  room->Homeowner = 1;
  room->RoomType = 1;
  t.makePlayer("1", room, 0, StSeated);
  t.makePlayer("2", room, 1, StSeated);
}

// One row of the refusal table. The handler is called directly with the connection from setup and
// with body, and must answer with exactly the one error text.
struct Refusal {
  const char* name;
  // Builds the world (game lock held) and returns the sender's connection.
  std::function<std::shared_ptr<FakeConn>(RoomTest&)> setup;
  GmWeb::Handler handler;
  std::string body;
  const char* text;
};

class RoomRefusalTest : public RoomTest, public ::testing::WithParamInterface<Refusal> {};

// What a refusal must leave alone: every player's state and every room's seats.
std::string worldText() {
  // Flattens the world into one string so that a single comparison covers it. The states go
  // through a std::map first, which sorts them by uid. A seat is written as its key followed by
  // the uid, so twoSeated gives the entries "01," and "12,".
  std::string out;
  std::map<std::string, uint32_t> states;
  for (const auto& [uid, p] : GamePlayers) states[uid] = p->Status;
  for (const auto& [uid, s] : states) out += uid + "=" + std::to_string(s) + ";";
  for (const auto& [id, r] : gameRooms) {
    out += "room" + std::to_string(id) + ":" + std::to_string(r->Status) + "/" + std::to_string(r->Homeowner) + "[";
    for (const auto& [k, p] : r->Players) out += std::to_string(k) + p->Uid + ",";
    out += "]";
  }
  return out;
}

TEST_P(RoomRefusalTest, AnswersTheErrorTextAndChangesNothing) {
  const Refusal& c = GetParam();
  locked([&] {
    auto conn = c.setup(*this);
    // Taken after setup, so only the handler's own changes can make a difference. A newly
    // registered player would show up too: a refused create must not leave uid 9 behind.
    const std::string before = worldText();
    c.handler(conn, c.body);
    EXPECT_EQ(conn->errors(), std::vector<std::string>{c.text});
    EXPECT_EQ(worldText(), before);
  });
  // A refusal must not move money either. This covers the whole table, including the draining
  // cases, where a fee could otherwise be charged for a game that will not start.
  EXPECT_TRUE(walletBodies().empty());
}

// A connection that no player belongs to, for the cases where the handler must fail to find the
// sender.
const auto kFresh = [](RoomTest&) { return std::make_shared<FakeConn>(); };
const auto kAsOne = [](RoomTest& t) {
  twoSeated(t);
  return t.connOf("1");
};
const auto kDrainingFresh = [](RoomTest&) {
  SetDraining(true);
  return std::make_shared<FakeConn>();
};
const auto kAsTwo = [](RoomTest& t) {
  twoSeated(t);
  return t.connOf("2");
};

INSTANTIATE_TEST_SUITE_P(
    Texts, RoomRefusalTest,
    ::testing::Values(
        Refusal{"CreateForOne", kFresh, CreateGameReq, createBody(1, 1, "9", 1000), "一个人不能游戏"},
        Refusal{"CreateForFive", kFresh, CreateGameReq, createBody(1, 5, "9", 1000), "不能超过房间人数"},
        Refusal{"CreateWithoutMoney", kFresh, CreateGameReq, createBody(1, 4, "9", std::nullopt), "没有该玩家信息"},
        Refusal{"CreateWhileSeated", kAsOne, CreateGameReq, createBody(1, 4, "1", 1000), "该玩家已经在匹配或者已开房"},
        Refusal{"StartWithoutPlayer", kFresh, RoomStartGameReq, "", "没有该玩家信息"},
        Refusal{"StartWithoutRoom",
                [](RoomTest& t) {
                  // The player is known but has no room and no seat, so the lookup of the player
                  // succeeds and the missing room is what gets refused.
                  t.makePlayer("3", nullptr, -1, StIdle);
                  return t.connOf("3");
                },
                RoomStartGameReq, "", "游戏房间没有"},
        Refusal{"StartAlone",
                [](RoomTest& t) {
                  t.makePlayer("3", t.makeRoom(7), 0, StSeated);
                  return t.connOf("3");
                },
                RoomStartGameReq, "", "一个人不能游戏"},
        Refusal{"KickUnknown", kAsOne, RoomKickUserReq, kickBody("99"), "玩家不存在"},
        Refusal{"KickByGuest", kAsTwo, RoomKickUserReq, kickBody("1"), "不是房主不能踢人"},
        Refusal{"KickInGame",
                [](RoomTest& t) {
                  // The sender is the homeowner and the target is seated, so the running game
                  // (GameEnd 1) is the one thing left to refuse the kick.
                  twoSeated(t);
                  gameRooms.at(7)->GameEnd = 1;
                  return t.connOf("1");
                },
                RoomKickUserReq, kickBody("2"), "游戏已经开始不能踢人"},
        Refusal{"QuitWithoutPlayer", kFresh, RoomQuitReq, "", "改玩家已退出"},
        Refusal{"CloseWithoutPlayer", kFresh, RoomCloseReq, "", "改玩家已退出"},
        Refusal{"DissolveWithoutPlayer", kFresh, DissolveTheGame, "", "玩家不存在"},
        Refusal{"DissolveWithoutRoom",
                [](RoomTest& t) {
                  t.makePlayer("3", nullptr, -1, StIdle);
                  return t.connOf("3");
                },
                DissolveTheGame, "", "该房间不存在"},
        Refusal{"DissolveByGuest", kAsTwo, DissolveTheGame, "", "不是房主不能解散房间"},
        Refusal{"RestartWithoutPlayer", kFresh, RoomRestartReq, "", "没有该玩家信息"},
        Refusal{"RestartWhileSeated", kAsOne, RoomRestartReq, "", "该玩家已经在匹配或者已开房"},
        Refusal{"RestartTooPoor",
                [](RoomTest& t) {
                  // One coin below the fee, 499 against 500, to pin the boundary of the check. The
                  // player is idle, so the refusal for seated players does not apply.
                  auto p = t.makePlayer("3", nullptr, -1, StIdle);
                  p->AdmissionFee = 500;
                  p->Money = 499;
                  p->Mode = 1;
                  return t.connOf("3");
                },
                RoomRestartReq, "", "该玩家入场费不足"},
        // While the server drains nothing leads to a new game, nor charges a
        // fee for one.
        Refusal{"CreateWhileDraining", kDrainingFresh, CreateGameReq, createBody(1, 2, "9", 1000), kDraining},
        Refusal{"MatchWhileDraining", kDrainingFresh, CreateGameReq, createBody(2, 2, "9", 1000), kDraining},
        Refusal{"StartWhileDraining",
                [](RoomTest& t) {
                  SetDraining(true);
                  return kAsOne(t);
                },
                RoomStartGameReq, "", kDraining},
        Refusal{"SeatWhileDraining",
                [](RoomTest& t) {
                  SetDraining(true);
                  t.makePlayer("3", t.makeRoom(7), -1, StLobby);
                  return t.connOf("3");
                },
                JoinRoomReq,
                [] {
                  // The lambda is called on the spot, because the row stores a finished body
                  // string and not a function that builds one.
                  KvMessage::JoinRoomReq m;
                  m.set_roomid(7);
                  m.set_uid("3");
                  return m.SerializeAsString();
                }(),
                kDraining},
        Refusal{"PlayAgainWhileDraining",
                [](RoomTest& t) {
                  // The same homeowner set-up with which PlayingAgainSeatsTheHomeownerAndTheOthers
                  // succeeds, so draining is what makes the difference here.
                  SetDraining(true);
                  auto room = t.makeRoom(7);
                  room->Homeowner = 1;
                  auto owner = t.makePlayer("1", room, 0, StIdle);
                  owner->GameRoomId = 7;
                  owner->Mode = 1;
                  owner->AdmissionFee = 100;
                  return t.connOf("1");
                },
                RoomRestartReq, "", kDraining}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoomTest, CreatingAChatRoomRoomAnnouncesItAndLeavingUnopenedFreesIt) {
  auto conn = std::make_shared<FakeConn>();
  // Declared outside the lambda because both locked blocks use it; the shared pointer keeps the
  // room reachable between them.
  RoomPtr room;
  locked([&] {
    RoomInit(0, 10);
    CreateGameReq(conn, createBody(1, 3, "8", 1000, 555));
    auto rsp = conn->messages<KvMessage::CreateGameRsp>(KvMessage::Create_Game_Rsp);
    ASSERT_EQ(rsp.size(), 1u);
    room = gameRooms.at(rsp[0].roomid());
    auto p = FindPlayer("8");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Status, StCreator);
    EXPECT_EQ(room->Homeowner, 8);
    EXPECT_EQ(room->MaxNum, 3);
    EXPECT_EQ(room->RoomType, 1);
    EXPECT_EQ(room->ChatRoomId, 555);
  });
  // The broadcast is sent in the background, so it has to be flushed before the backend's requests
  // are read. This happens between the locked blocks, without the game lock.
  Utils::ChatFlush();
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/inner/chatRoomBroadcast");
  // The broadcast's gameChatRoomId carries the id of the game room, not the chat room id 555 from
  // the request.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["gameChatRoomId"], room->Id);
  locked([&] {
    // The creator has not opened the room to anyone, so quitting gives the room back to the pool
    // and removes the player altogether.
    RoomQuitReq(conn, "");
    EXPECT_EQ(room->Status, 1);
    EXPECT_EQ(GamePlayers.count("8"), 0u);
  });
}

struct HandOverCase {
  int leaverKey;
  std::vector<int> others;
  std::string heir;  // uid of the new homeowner (uid = 10 + seat key)
};

class HandOverTest : public RoomTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverTest, TheNextOccupiedSeatInheritsTheRoom) {
  const HandOverCase& c = GetParam();
  locked([&] {
    auto room = makeRoom(7, 1, 4, 100);
    const std::string owner = std::to_string(10 + c.leaverKey);
    room->Homeowner = std::stoll(owner);
    auto leaver = makePlayer(owner, room, c.leaverKey, StSeated);
    for (int k : c.others) makePlayer(std::to_string(10 + k), room, k, StSeated);
    RoomQuitReq(connOf(owner), "");
    // Leaving a seat while others remain moves the player to the lobby of the same room; the
    // player is not removed.
    EXPECT_EQ(leaver->Status, StLobby);
    EXPECT_EQ(room->Players.count(c.leaverKey), 0u);
    EXPECT_EQ(room->Homeowner, std::stoll(c.heir));
    auto told = connOf(c.heir)->messages<KvMessage::RoomChangeOfHomeownerRsp>(KvMessage::Room_Change_Of_Homeowner_Rsp);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].uid(), c.heir);
  });
  // The leaver's fee back, nothing else.
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{{100, 1, 10 + c.leaverKey}}}));
}

// With seats 0 to 3, the expected heir is the first occupied seat after the leaver's, wrapping
// round at the end. Leaver 2: seat 3 is empty, so seat 0, uid 10. Leaver 3: seat 0 is empty, so
// seat 1, uid 11. Leaver 0: seat 1 is empty, so seat 2, uid 12.
INSTANTIATE_TEST_SUITE_P(Seats, HandOverTest,
                         ::testing::Values(HandOverCase{2, {0, 1}, "10"}, HandOverCase{3, {1, 2}, "11"},
                                           HandOverCase{0, {2, 3}, "12"}));

TEST_F(RoomTest, TheLastSeatedHomeownerLeavingDissolvesWithoutASecondRefund) {
  locked([&] {
    auto room = makeRoom(7, 1, 4, 100);
    room->Homeowner = 1;
    makePlayer("1", room, 0, StSeated);
    // A lobby member holds no seat and so cannot inherit the room. With nobody else seated the
    // room is dissolved, and this player is told so.
    makePlayer("2", room, -1, StLobby);
    RoomQuitReq(connOf("1"), "");
    EXPECT_EQ(room->Status, 1);
    EXPECT_EQ(connOf("2")->framesWithId(KvMessage::Dissolve_The_Game_Rsp).size(), 1u);
    EXPECT_EQ(GamePlayers.count("1"), 0u);
  });
  // The refund for leaving the seat only: the dissolve finds nothing held.
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{{100, 1, 1}}}));
}

TEST_F(RoomTest, DissolvingRefundsEverySeatInOneWalletCall) {
  locked([&] {
    twoSeated(*this);
    auto room = gameRooms.at(7);
    // The watcher has no seat and paid nothing: told and removed like the others, but absent from
    // the refunds below.
    auto watcher = makePlayer("5", room, -1, StLobby);
    room->GzPlayers.push_back(watcher);
    DissolveTheGame(connOf("1"), "");
    EXPECT_EQ(room->Status, 1);
    for (const char* uid : {"1", "2", "5"}) {
      EXPECT_EQ(GamePlayers.count(uid), 0u) << uid;
      EXPECT_EQ(connOf(uid)->framesWithId(KvMessage::Dissolve_The_Game_Rsp).size(), 1u) << uid;
    }
  });
  auto calls = walletBodies();
  // Both refunds travel in one call. In an entry type 1 pays back and type 2, seen when playing
  // again, charges; the Entry lists of the other tests hold coins, type and user id in this order.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], nlohmann::json::parse(R"({"gameType":1,"userWallets":[{"goldCoins":100,"type":1,"userId":1},)"
                                            R"({"goldCoins":100,"type":1,"userId":2}]})"));
}

TEST_F(RoomTest, KickingRefundsASeatAndIgnoresALobbyMember) {
  locked([&] {
    twoSeated(*this);
    auto room = gameRooms.at(7);
    makePlayer("3", room, -1, StLobby);
    RoomKickUserReq(connOf("1"), kickBody("3"));
    // Has to be checked before the second kick, whose notice goes to everyone in the room, player
    // 3 included.
    EXPECT_TRUE(connOf("3")->frames().empty());
    EXPECT_EQ(GamePlayers.count("3"), 1u);

    RoomKickUserReq(connOf("1"), kickBody("2"));
    EXPECT_EQ(room->Players.count(1), 0u);
    EXPECT_EQ(GamePlayers.count("2"), 0u);
    // The kicked player loses the seat and the global entry, yet the room's own RoomPlayers still
    // lists the uid.
    EXPECT_EQ(room->RoomPlayers.count("2"), 1u);
    for (const char* uid : {"1", "2", "3"})
      EXPECT_EQ(connOf(uid)->framesWithId(KvMessage::Room_Kick_User_Rsp).size(), 1u) << uid;
  });
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{{100, 1, 2}}}));
}

TEST_F(RoomTest, StartOrderPutsEverySeatIntoStarting) {
  locked([&] {
    twoSeated(*this);
    auto room = gameRooms.at(7);
    // Sent by the guest on purpose: unlike kicking and dissolving, starting is not reserved for
    // the homeowner.
    RoomStartGameReq(connOf("2"), "");
    EXPECT_EQ(room->StartPlayerNum, 2);
    for (const auto& [_, p] : room->Players) EXPECT_EQ(p->Status, StStarting);
    EXPECT_EQ(connOf("1")->framesWithId(KvMessage::Room_Start_Game_Rsp).size(), 1u);
  });
}

// The drain waits for exactly these: a game ordered to start or running,
// not a lobby or a matchmaking group still gathering.
TEST_F(RoomTest, RoomsInPlayCountsStartedGamesOnly) {
  struct Case {
    const char* name;
    std::function<void(const RoomPtr&)> arrange;
    bool inPlay;
  };
  const Case cases[] = {
      {"lobby", [](const RoomPtr&) {}, false},
      {"start ordered", [](const RoomPtr& r) { r->StartPlayerNum = 2; }, true},
      {"running", [](const RoomPtr& r) { r->GameEnd = 1; }, true},
      {"being settled", [](const RoomPtr& r) { r->GameEnd = 2; }, true},
      {"free", [](const RoomPtr& r) { r->Status = 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    locked([&] {
      // Each case changes room 7, so the world is rebuilt for the next one. The idle rooms of the
      // pool must not be counted.
      ResetWorld();
      RoomInit(0, 10);
      twoSeated(*this);
      c.arrange(gameRooms.at(7));
      EXPECT_EQ(RoomsInPlay(), c.inPlay ? 1 : 0);
    });
  }
}

TEST_F(RoomTest, PlayingAgainSeatsTheHomeownerAndTheOthers) {
  locked([&] {
    auto room = makeRoom(7, 1, 4, 100);
    room->Homeowner = 1;
    // The state after a finished game: both are idle, but the owner still occupies seat 0 while
    // the guest has no room and finds it again through GameRoomId.
    auto owner = makePlayer("1", room, 0, StIdle);
    auto guest = makePlayer("2", nullptr, -1, StIdle);
    for (const auto& p : {owner, guest}) {
      p->GameRoomId = 7;
      p->Mode = 1;
      p->AdmissionFee = 100;
    }
    RoomRestartReq(connOf("1"), "");
    RoomRestartReq(connOf("2"), "");
    EXPECT_EQ(owner->Status, StSeated);
    EXPECT_EQ(guest->Status, StSeated);
    // Seat 0 belongs to the homeowner, so the guest gets the next key, 1.
    EXPECT_EQ(room->Players.at(1), guest);
  });
  // Playing again charges the fee anew, in a separate wallet call for each player, in the order of
  // their requests.
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{{100, 2, 1}}, {{100, 2, 2}}}));
}

}  // namespace
