// Coins and rooms through every leave, dissolve and reuse: a fee is refunded
// only while the room holds it, a freed room keeps nobody, and nothing from a
// room's earlier use acts on the next one.
#include "Module/Escrow.h"

#include <functional>
#include <set>

#include "GmWeb/Frame.h"
#include "LobbyFixture.h"
#include "Module/Sweeper.h"

namespace {

using namespace Module;
using testing_support::Entry;
using testing_support::FakeConn;

using EscrowTest = testing_support::LobbyFixture;

constexpr Entry Charge(int64_t user) { return {100, 2, user}; }
constexpr Entry Refund(int64_t user) { return {100, 1, user}; }

std::string createBody(uint32_t mode, uint32_t playerNum, const std::string& uid) {
  KvMessage::CreateGameReq m;
  m.set_mode(mode);
  m.set_playernum(playerNum);
  m.set_admissionfee(100);
  m.set_uid(uid);
  m.set_money(1000);
  return m.SerializeAsString();
}

// Every single-entry call flattened, so that a test can compare the whole
// list of charges and refunds in the order they were made.
std::vector<Entry> flat(const std::vector<std::vector<Entry>>& calls) {
  std::vector<Entry> out;
  for (const auto& c : calls) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Room 7 (mode 1, fee 100, RoomType 1, homeowner 1) with players seated in
// the given state on keys 0, 1, ...; the room holds each one's fee.
RoomPtr seatedRoom(EscrowTest& t, const std::vector<std::string>& uids, uint32_t state, int64_t maxNum = 4) {
  auto room = t.makeRoom(7, 1, maxNum);
  room->Homeowner = 1;
  room->RoomType = 1;
  for (size_t i = 0; i < uids.size(); ++i) t.makePlayer(uids[i], room, static_cast<int>(i), state);
  return room;
}

// 1b: a leave that dissolves the room detaches the homeowner who never sat,
// so its dissolve request later refunds nobody again.
TEST_F(EscrowTest, ADissolvedRoomNeverRefundsTwice) {
  RoomPtr room;
  locked([&] {
    room = makeRoom(7, 1, 4);
    room->Homeowner = 1;
    room->RoomType = 1;
    makePlayer("1", room, -1, StLobby);
    makePlayer("2", room, 0, StSeated);
    QuitGame(connOf("2"), "");
    EXPECT_EQ(room->Status, 1);
    DissolveTheGame(connOf("1"), "");
    EXPECT_EQ(FindPlayer("1")->GameRoom, nullptr);
    EXPECT_EQ(FindPlayer("1")->Status, StIdle);
  });
  EXPECT_EQ(flat(walletCalls()), (std::vector<Entry>{Refund(2)}));
}

// 1c: a countdown of a room's earlier use never acts on the use after it,
// even when that use was ended without stopping the room's timer.
TEST_F(EscrowTest, AStaleEntryCountdownLeavesTheNextOwnersLobbyAlone) {
  RoomPtr room;
  locked([&] {
    RoomInit(0, 3);
    room = GetIdleRoom(100, 2, 1);
    makePlayer("1", room, 0, StStarting);
    makePlayer("2", room, 1, StStarting);
    room->StartPlayerNum = 2;
    countdonw2(FindPlayer("1"), 3);
    // The room goes back to the pool the way an old path did: status only.
    room->Status = 1;
    room->Held.clear();
    room->Players.clear();
    ASSERT_EQ(GetIdleRoom(100, 2, 1), room);
    // The next owner's start is waiting for its players, with no countdown of
    // its own that could end it.
    makePlayer("3", room, 0, StStarting);
    makePlayer("4", room, 1, StStarting);
    room->StartPlayerNum = 2;
  });
  waitOnGameClock(70);
  locked([&] {
    EXPECT_EQ(room->Status, 2);
    EXPECT_EQ(room->Players.size(), 2u);
    EXPECT_TRUE(Escrow::Holds(*room, "3"));
  });
  EXPECT_TRUE(walletCalls().empty());
}

// 1a: a player leaving in the second between the end of the match countdown
// and the start leaves one refund each and no start on the freed room.
TEST_F(EscrowTest, ALeaveBeforeTheMatchStartIsRefundedOnceAndStartsNothing) {
  Base::Settings s = Base::settings();
  s.second = std::chrono::milliseconds(40);
  Base::SetSettings(s);
  auto a = freshConn();
  auto b = freshConn();
  RoomPtr room;
  locked([&] {
    CreateGameReq(a, createBody(2, 4, "1"));
    CreateGameReq(b, createBody(2, 4, "2"));
    room = FindPlayer("1")->GameRoom;
  });
  ASSERT_TRUE(runUntil([&] { return FindPlayer("2") && FindPlayer("2")->Status == StStarting; }, 20000));
  uint64_t generation = 0;
  locked([&] {
    generation = room->Generation;
    RoomQuitReq(b, "");
    EXPECT_EQ(room->Status, 1);
    EXPECT_NE(room->Generation, generation);
  });
  waitOnGameClock(3);
  locked([&] {
    EXPECT_EQ(room->Status, 1);
    EXPECT_TRUE(a->framesWithId(KvMessage::Room_Start_Game_Rsp).empty());
  });
  EXPECT_EQ(flat(walletCalls()), (std::vector<Entry>{Charge(1), Charge(2), Refund(2), Refund(1)}));
}

// 2: after a game the homeowner keeps its seat but not a fee: dissolving
// refunds nobody, and no game starts until the homeowner has paid again.
TEST_F(EscrowTest, TheHomeownerPaysForEveryGameItsSeatIsKeptFor) {
  RoomPtr room;
  locked([&] {
    room = seatedRoom(*this, {"1", "2"}, StPlaying);
    room->GameEnd = 1;
    room->StartPlayerNum = 2;
    room->PlayerNum = 2;
    FindPlayer("2")->SeatId = 1;
    QuitGame(connOf("2"), "");  // the homeowner wins 190 and its share of 10
    ASSERT_EQ(room->GameEnd, 0);
    ASSERT_EQ(room->Players.size(), 1u);
    EXPECT_FALSE(Escrow::Holds(*room, "1"));

    auto c3 = freshConn();
    RoomInfoReq(c3, roomInfo(7, "3"));
    JoinRoomReq(c3, joinRoom(7, "3"));
    RoomStartGameReq(connOf("1"), "");
    EXPECT_EQ(connOf("1")->errors(), std::vector<std::string>{"有玩家未支付入场费，不能开始游戏"});
    EXPECT_EQ(FindPlayer("3")->Status, StSeated);
    RoomRestartReq(connOf("1"), "");
  });
  settleCharges();
  locked([&] {
    RoomStartGameReq(connOf("1"), "");
    EXPECT_EQ(FindPlayer("1")->Status, StStarting);
    EXPECT_EQ(FindPlayer("3")->Status, StStarting);
  });
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{{190, 1, 1}, {10, 1, 1}}, {Charge(3)}, {Charge(1)}}));
}

TEST_F(EscrowTest, ADissolveAfterAGameRefundsOnlyThoseWhoPaidAgain) {
  locked([&] {
    auto room = seatedRoom(*this, {"1", "2"}, StSeated);
    room->Held.erase("1");  // the homeowner's seat kept from the last game
    DissolveTheGame(connOf("1"), "");
  });
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{Refund(2)}}));
}

// 3: no seat is sold in a game that is starting or running.
TEST_F(EscrowTest, NoSeatIsTakenWhileAGameIsUnderWay) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "start ordered");
    locked([&] {
      ResetWorld();
      auto room = seatedRoom(*this, {"1", "2"}, running ? StPlaying : StStarting);
      room->StartPlayerNum = 2;
      room->GameEnd = running ? 1 : 0;
      auto c = freshConn();
      RoomInfoReq(c, roomInfo(7, "3"));
      JoinRoomReq(c, joinRoom(7, "3"));
      EXPECT_EQ(c->errors(), std::vector<std::string>{kGameUnderWay});
      EXPECT_EQ(room->Players.size(), 2u);
      EXPECT_FALSE(Escrow::Holds(*room, "3"));
    });
  }
  EXPECT_TRUE(walletCalls().empty());
}

// 4: leaving the game screen before everyone arrived.
struct EarlyLeave {
  const char* name;
  std::vector<std::string> seated;
  bool leaverArrived;          // "1" entered the game screen before leaving
  bool expectStart;            // the others arrive and play
  std::vector<Entry> refunds;  // in the order made
};

class EarlyLeaveTest : public EscrowTest, public ::testing::WithParamInterface<EarlyLeave> {};

TEST_P(EarlyLeaveTest, TheLeaverIsRefundedAndTheRestPlayOnOrAreRefunded) {
  const EarlyLeave& c = GetParam();
  RoomPtr room;
  locked([&] {
    room = seatedRoom(*this, c.seated, StSeated);
    RoomStartGameReq(connOf("1"), "");
    if (c.leaverArrived) GetUserInfo(connOf("1"), userInfo(7));
    QuitGame(connOf("1"), "");
    for (size_t i = 1; i < c.seated.size(); ++i)
      if (auto conn = Module::ConnOf(c.seated[i])) GetUserInfo(conn, userInfo(7));
    if (c.expectStart) {
      EXPECT_EQ(room->GameEnd, 1);
      EXPECT_EQ(room->StartPlayerNum, static_cast<int64_t>(c.seated.size() - 1));
      // The in-game seats close up: seat 0 opens the game.
      EXPECT_EQ(room->turn.seat, 0u);
      EXPECT_NE(getPlayerBySeatId(0, room), nullptr);
      EXPECT_NE(getPlayerBySeatId(1, room), nullptr);
      EXPECT_TRUE(room->ticker && !room->ticker->stopped);
      EXPECT_NE(room->Homeowner, 1);
    } else {
      EXPECT_EQ(room->Status, 1);
    }
  });
  EXPECT_EQ(flat(walletCalls()), c.refunds);
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyLeaveTest,
                         ::testing::Values(EarlyLeave{"ThreeBeforeArriving", {"1", "2", "3"}, false, true, {Refund(1)}},
                                           EarlyLeave{"ThreeAfterArriving", {"1", "2", "3"}, true, true, {Refund(1)}},
                                           EarlyLeave{
                                               "TwoAfterArriving", {"1", "2"}, true, false, {Refund(1), Refund(2)}}),
                         [](const auto& info) { return std::string(info.param.name); });

// 5: every way out before a game refunds a held fee exactly once.
struct WayOut {
  const char* name;
  uint32_t state;
  std::function<void(EscrowTest&)> leave;  // run with the game lock held, as "2"
};

class WayOutTest : public EscrowTest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(WayOutTest, RefundsTheLeaversFeeOnce) {
  const WayOut& c = GetParam();
  locked([&] {
    auto room = seatedRoom(*this, {"1", "2", "3"}, c.state);
    room->Mode = c.state == StMatching ? 2 : 1;
    if (c.state == StStarting) room->StartPlayerNum = 3;
    c.leave(*this);
    EXPECT_FALSE(Escrow::Holds(*room, "2"));
    EXPECT_TRUE(Escrow::Holds(*room, "3"));
  });
  EXPECT_EQ(flat(walletCalls()), (std::vector<Entry>{Refund(2)}));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WayOutTest,
    ::testing::Values(WayOut{"QuitWhileMatching", StMatching, [](EscrowTest& t) { QuitGame(t.connOf("2"), ""); }},
                      WayOut{"QuitWhileSeated", StSeated, [](EscrowTest& t) { QuitGame(t.connOf("2"), ""); }},
                      WayOut{"QuitWhileStarting", StStarting, [](EscrowTest& t) { QuitGame(t.connOf("2"), ""); }},
                      WayOut{"LeaveWhileStarting", StStarting, [](EscrowTest& t) { RoomQuitReq(t.connOf("2"), ""); }},
                      WayOut{"CancelWhileStarting", StStarting,
                             [](EscrowTest& t) { CancelMatchReq(t.connOf("2"), ""); }},
                      WayOut{"WriteFailedThenSwept", StSeated,
                             [](EscrowTest&) {
                               GamePlayers.at("2")->Status = StIdle;  // what a failed write leaves
                               GamePlayers.at("2")->LastHeartbeat.reset();
                               SweepAt(Clock::now());
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// 7: a user id the wallet cannot name never gets a player or a charge.
class BadUidTest : public EscrowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadUidTest, IsRefusedAtEntry) {
  const std::string uid = GetParam();
  locked([&] {
    auto room = makeRoom(7);
    auto c = freshConn();
    CreateGameReq(c, createBody(1, 2, uid));
    RoomInfoReq(c, roomInfo(7, uid));
    JoinRoomReq(c, joinRoom(7, uid));
    EXPECT_EQ(c->errors().front(), "没有该玩家信息");
    EXPECT_TRUE(GamePlayers.empty());
    EXPECT_TRUE(UserClientIds.empty());
    EXPECT_TRUE(room->Players.empty());
  });
  EXPECT_TRUE(walletBodies().empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, BadUidTest,
                         ::testing::Values("", "abc", "-5", "+5", "007", "0", "12a", "9223372036854775808",
                                           "99999999999999999999999"),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(EscrowTest, TheLargestWalletUidIsTheSameNumberForChargeAndRefund) {
  locked([&] {
    auto room = makeRoom(7);
    auto c = freshConn();
    RoomInfoReq(c, roomInfo(7, "9223372036854775807"));
    JoinRoomReq(c, joinRoom(7, "9223372036854775807"));
  });
  settleCharges();
  locked([&] { RoomQuitReq(ConnOf("9223372036854775807"), ""); });
  const int64_t max = 9223372036854775807;
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{{100, 2, max}}, {{100, 1, max}}}));
}

// 6 and 8: at stop every fee held for a game that was not settled goes back,
// the players are told, and no frame acts afterwards.
TEST_F(EscrowTest, StoppingRefundsEveryHeldFeeAndIgnoresLaterFrames) {
  locked([&] {
    auto lobby = seatedRoom(*this, {"1", "2"}, StSeated);
    auto game = makeRoom(8, 2, 2);
    makePlayer("3", game, 0, StPlaying);
    makePlayer("4", game, 1, StPlaying);
    game->GameEnd = 1;
    auto idle = makeRoom(9);
    makePlayer("5", idle, -1, StLobby);

    SetStopping(true);
    DissolveAllHeld();
    EXPECT_EQ(lobby->Status, 1);
    EXPECT_EQ(game->Status, 1);
    EXPECT_EQ(idle->Status, 2);
    EXPECT_EQ(connOf("3")->framesWithId(KvMessage::Dissolve_The_Game_Rsp).size(), 1u);
  });
  auto c = freshConn();
  KvMessage::JoinRoomReq join;
  join.set_roomid(9);
  join.set_uid("5");
  GmWeb::Dispatch(connOf("5"), GmWeb::packageData2(KvMessage::Join_Room_Req, join.SerializeAsString(),
                                                   static_cast<int64_t>(join.ByteSizeLong())));
  locked([&] {
    EXPECT_TRUE(gameRooms.at(9)->Players.empty());
    SetStopping(false);
  });
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{Refund(1), Refund(2)}, {Refund(3), Refund(4)}}));
}

// 9: one connection per user; a replaced connection is closed and its
// failure no longer touches the player.
TEST_F(EscrowTest, ASecondConnectionReplacesTheFirst) {
  locked([&] {
    seatedRoom(*this, {"1", "2"}, StSeated);
    auto old = connOf("2");
    auto fresh = freshConn();
    CreateGameReq(fresh, createBody(1, 2, "2"));  // refused, but registers the new connection
    EXPECT_TRUE(old->closed());
    EXPECT_EQ(Module::ConnOf("2"), fresh);
    EXPECT_EQ(PlayerOf(old), nullptr);
  });
  GmWeb::OnWriteFailed(connOf("2"));
  locked([&] {
    QuitRoom(PlayerOf(connOf("2")), connOf("2"));  // what a broken old connection would do: nothing to find
    EXPECT_EQ(FindPlayer("2")->Status, StSeated);
    EXPECT_EQ(gameRooms.at(7)->Players.size(), 2u);
  });
  EXPECT_TRUE(walletCalls().empty());
}

TEST_F(EscrowTest, AnonymousWatchersLeaveWithTheirConnections) {
  std::vector<std::shared_ptr<FakeConn>> watchers;
  locked([&] {
    seatedRoom(*this, {"1", "2"}, StSeated);
    for (int i = 0; i < 50; ++i) {
      watchers.push_back(freshConn());
      GetUserInfo(watchers.back(), userInfo(7));
    }
    ASSERT_EQ(gameRooms.at(7)->GzPlayers.size(), 50u);
    for (const auto& w : watchers) ForgetConnection(w);
    EXPECT_TRUE(gameRooms.at(7)->GzPlayers.empty());
    EXPECT_EQ(ClientUserIds.size(), 2u);
  });
}

TEST_F(EscrowTest, AHomeownerLeavingALobbyNobodySatInFreesTheRoom) {
  locked([&] {
    auto c = freshConn();
    RoomInit(0, 3);
    CreateGameReq(c, createBody(1, 2, "1"));
    auto room = gameRooms.at(1);
    RoomInfoReq(c, roomInfo(1, "1"));
    ASSERT_EQ(room->Status, 2);
    RoomQuitReq(c, "");
    EXPECT_EQ(room->Status, 1);
    EXPECT_TRUE(room->RoomPlayers.empty());
  });
}

// A seat left behind never keeps a room in use nor a fee held.
TEST_F(EscrowTest, AHomeownerGoingElsewhereGivesUpTheSeatItKeptFromTheLastGame) {
  locked([&] {
    auto old = seatedRoom(*this, {"1"}, StIdle);  // the homeowner after a game: seated, no fee
    auto next = makeRoom(8);
    RoomInfoReq(connOf("1"), roomInfo(8, "1"));
    EXPECT_EQ(old->Status, 1);
    EXPECT_EQ(FindPlayer("1")->GameRoom, next);
    EXPECT_EQ(FindPlayer("1")->Status, StLobby);
  });
  EXPECT_TRUE(walletCalls().empty());
}

TEST_F(EscrowTest, ASeatWhosePlayerIsGoneIsGivenUpAtTheNextSweep) {
  RoomPtr room;
  locked([&] {
    room = seatedRoom(*this, {"1", "2"}, StSeated);
    RemoveFromRegistries("2");  // a path that forgot the player but not its seat
    SweepAt(Clock::now());
    EXPECT_EQ(room->Players.size(), 1u);
    EXPECT_FALSE(Escrow::Holds(*room, "2"));
    RemoveFromRegistries("1");
    SweepAt(Clock::now());
    EXPECT_EQ(room->Status, 1);
  });
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{Refund(2)}, {Refund(1)}}));
}

// ---- The books after a crash ------------------------------------------------
namespace recovery {

using Module::Escrow::PlanRecovery;

struct Call {
  uint64_t id;
  const char* state;
  const char* kind;  // hold, release, payout; "" for a call without escrow meta
  const char* run;
  int64_t room;
  std::vector<std::string> users;
};

std::vector<Utils::FoundCall> found(const std::vector<Call>& calls) {
  std::vector<Utils::FoundCall> out;
  for (const auto& c : calls) {
    Utils::FoundCall f;
    f.call.id = c.id;
    f.call.url = "http://wallet/api/inner/operatingWallet";
    f.state = c.state;
    if (*c.kind) {
      nlohmann::json users = nlohmann::json::array();
      for (const auto& u : c.users) users.push_back({{"uid", u}, {"fee", 100}});
      f.call.meta = {{"escrow", c.kind}, {"run", c.run}, {"room", c.room}, {"gen", 1}, {"users", users}};
    }
    out.push_back(f);
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<Call> calls;
  std::vector<std::vector<Entry>> refunds;  // one wallet call per room
  std::set<uint64_t> dropped;
  std::set<uint64_t> noted;
};

class PlanTest : public ::testing::TestWithParam<Case> {};

TEST_P(PlanTest, RefundsEveryFeeStillHeldOnceAndNothingElse) {
  const Case& c = GetParam();
  Utils::RecoveryPlan plan = PlanRecovery(found(c.calls), "http://wallet/api/inner/operatingWallet");
  std::vector<std::vector<Entry>> refunds;
  for (const auto& call : plan.add) {
    EXPECT_EQ(call.url, "http://wallet/api/inner/operatingWallet");
    EXPECT_EQ(call.meta.value("escrow", ""), "release");
    auto body = nlohmann::json::parse(call.body);
    std::vector<Entry> entries;
    for (const auto& w : body.at("userWallets"))
      entries.push_back({w.at("goldCoins").get<int64_t>(), w.at("type").get<int>(), w.at("userId").get<int64_t>()});
    refunds.push_back(entries);
  }
  EXPECT_EQ(refunds, c.refunds);
  EXPECT_EQ(plan.drop, c.dropped);
  std::set<uint64_t> noted;
  for (const auto& [id, _] : plan.notes) noted.insert(id);
  EXPECT_EQ(noted, c.noted);
}

INSTANTIATE_TEST_SUITE_P(
    Books, PlanTest,
    ::testing::Values(
        Case{"ChargedSeatsAreRefunded",
             {{1, "done", "hold", "r1", 7, {"1"}}, {2, "done", "hold", "r1", 7, {"2"}}, {3, "done", "", "", 0, {}}},
             {{Refund(1), Refund(2)}},
             {},
             {}},
        Case{"ARefundedSeatIsNotRefundedAgain",
             {{1, "done", "hold", "r1", 7, {"1"}}, {2, "queued", "release", "r1", 7, {"1"}}},
             {},
             {},
             {}},
        Case{"APaidOutGameOwesNothing",
             {{1, "done", "hold", "r1", 7, {"1"}},
              {2, "done", "hold", "r1", 7, {"2"}},
              {3, "sending", "payout", "r1", 7, {"1", "2"}}},
             {},
             {},
             {}},
        Case{"ANeverSentChargeIsDroppedNotRefunded", {{1, "queued", "hold", "r1", 7, {"1"}}}, {}, {1}, {}},
        Case{"AChargeOfUnknownOutcomeIsOnlyListed",
             {{1, "sending", "hold", "r1", 7, {"1"}}, {2, "unknown", "hold", "r1", 7, {"2"}}},
             {},
             {},
             {1, 2}},
        Case{"ARefusedChargeOwesNothing", {{1, "failed", "hold", "r1", 7, {"1"}}}, {}, {}, {}},
        Case{"OneCallPerRoom",
             {{1, "done", "hold", "r1", 7, {"1"}}, {2, "done", "hold", "r1", 8, {"2"}}},
             {{Refund(1)}, {Refund(2)}},
             {},
             {}},
        Case{"AnEarlierRunsRefundDoesNotReleaseALaterRunsSeat",
             {{1, "queued", "release", "r1", 7, {"1"}}, {2, "done", "hold", "r2", 7, {"1"}}},
             {{Refund(1)}},
             {},
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace recovery

}  // namespace

// A fee is held only once the platform has taken it. Player 2 asks for a seat
// beside the paid homeowner 1; while its charge is unanswered it goes one way
// out; then the platform answers. A charge taken is refunded exactly once, a
// refused one never; a start waits for no answer and is refused meanwhile.
struct PendingExit {
  const char* name;
  std::function<void(EscrowTest&, const std::shared_ptr<FakeConn>&)> exit;  // game lock held
  bool seatKept;  // the way out leaves 2 seated (only the start order does)
};

void PrintTo(const PendingExit& c, std::ostream* os) { *os << c.name; }

class PendingExitTest : public EscrowTest,
                        public ::testing::WithParamInterface<std::tuple<PendingExit, bool /*taken*/>> {};

std::string kickOf(const std::string& uid) {
  KvMessage::RoomKickUserReq m;
  m.set_uid(uid);
  return m.SerializeAsString();
}

std::vector<Entry> creditsOf(const std::vector<std::vector<Entry>>& calls, int64_t user) {
  std::vector<Entry> out;
  for (const Entry& e : flat(calls))
    if (e.userId == user && e.type == 1) out.push_back(e);
  return out;
}

TEST_P(PendingExitTest, CreditsOnlyAChargeTheWalletTook) {
  const auto& [c, taken] = GetParam();
  if (!taken) refuseChargesOf(2);
  auto two = freshConn();
  RoomPtr room;
  locked([&] {
    room = seatedRoom(*this, {"1"}, StSeated, 2);
    room->Homeowner = 1;
    RoomInfoReq(two, roomInfo(7, "2"));
    JoinRoomReq(two, joinRoom(7, "2"));
    ASSERT_TRUE(Escrow::IsPending(*room, "2"));
    ASSERT_FALSE(Escrow::Holds(*room, "2"));
    c.exit(*this, two);
  });
  settleCharges();
  locked([&] {
    EXPECT_FALSE(Escrow::IsPending(*room, "2"));
    EXPECT_EQ(Escrow::Holds(*room, "2"), c.seatKept && taken);
    if (c.seatKept) {
      EXPECT_EQ(connOf("1")->errors(), (std::vector<std::string>{"有玩家未支付入场费，不能开始游戏"}));
      EXPECT_EQ(two->errors(), taken ? std::vector<std::string>{} : std::vector<std::string>{kChargeRefused});
    }
  });
  const bool refundOwed = taken && !c.seatKept;
  EXPECT_EQ(creditsOf(walletCalls(), 2), refundOwed ? std::vector<Entry>{Refund(2)} : std::vector<Entry>{});
}

INSTANTIATE_TEST_SUITE_P(
    Exits, PendingExitTest,
    ::testing::Combine(
        ::testing::Values(
            PendingExit{"Leave", [](EscrowTest&, const auto& two) { RoomQuitReq(two, ""); }, false},
            PendingExit{"Quit", [](EscrowTest&, const auto& two) { QuitGame(two, ""); }, false},
            PendingExit{"Kick", [](EscrowTest& t, const auto&) { RoomKickUserReq(t.connOf("1"), kickOf("2")); }, false},
            PendingExit{"Dissolve", [](EscrowTest& t, const auto&) { DissolveTheGame(t.connOf("1"), ""); }, false},
            PendingExit{"Disconnect", [](EscrowTest&, const auto& two) { GmWeb::OnDisconnect(PlayerOf(two), two); },
                        false},
            PendingExit{"StartOrdered", [](EscrowTest& t, const auto&) { RoomStartGameReq(t.connOf("1"), ""); }, true}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Taken" : "Refused");
    });

// A refused charge gives the seat up at once, with the error and the leave
// frames; every later way out then credits nothing.
TEST_F(EscrowTest, ARefusedSeatIsGivenUpAndNothingLaterCreditsIt) {
  refuseChargesOf(2);
  auto two = freshConn();
  RoomPtr room;
  locked([&] {
    room = seatedRoom(*this, {"1"}, StSeated, 4);
    RoomInfoReq(two, roomInfo(7, "2"));
    JoinRoomReq(two, joinRoom(7, "2"));
  });
  settleCharges();
  locked([&] {
    EXPECT_EQ(two->errors(), (std::vector<std::string>{kChargeRefused}));
    EXPECT_EQ(room->Players.size(), 1u);
    EXPECT_EQ(FindPlayer("2")->Status, StLobby);
    EXPECT_FALSE(connOf("1")->framesWithId(KvMessage::Room_Quit_Rsp).empty());
    RoomStartGameReq(connOf("1"), "");  // one player: refused
    RoomQuitReq(two, "");
    DissolveTheGame(connOf("1"), "");
  });
  EXPECT_EQ(creditsOf(walletCalls(), 2), std::vector<Entry>{});
  EXPECT_EQ(creditsOf(walletCalls(), 1), std::vector<Entry>{Refund(1)});
}

// Matchmaking: a refused charge leaves the queue; the group that filled up
// starts with the players whose charges were taken.
TEST_F(EscrowTest, AMatchStartsWithThePlayersWhoseChargesWereTaken) {
  refuseChargesOf(3);
  std::vector<std::shared_ptr<FakeConn>> conns;
  for (const char* uid : {"1", "2", "3"}) {
    conns.push_back(freshConn());
    locked([&] { CreateGameReq(conns.back(), createBody(2, 3, uid)); });
  }
  ASSERT_TRUE(runUntil([&] { return FindPlayer("2") && FindPlayer("2")->Status == StStarting; }, 20000));
  locked([&] {
    RoomPtr room = FindPlayer("1")->GameRoom;
    ASSERT_TRUE(room);
    EXPECT_EQ(room->Players.size(), 2u);
    EXPECT_EQ(Escrow::HeldSum(*room), 200u);
    EXPECT_EQ(FindPlayer("3"), nullptr);
    EXPECT_EQ(conns[2]->errors(), (std::vector<std::string>{kChargeRefused}));
  });
  EXPECT_EQ(creditsOf(walletCalls(), 3), std::vector<Entry>{});
}

// A game never runs with a seat whose fee the platform has not taken: when
// every player is on the game screen and one charge is still unanswered, the
// answer starts the game, or gives the seat up (then too few are left).
class StartWaitsForTheFeeTest : public EscrowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StartWaitsForTheFeeTest, TheAnswerStartsTheGameOrGivesTheSeatUp) {
  const bool taken = GetParam();
  if (!taken) refuseChargesOf(2);
  auto two = freshConn();
  RoomPtr room;
  locked([&] {
    room = seatedRoom(*this, {"1"}, StSeated, 2);
    RoomInfoReq(two, roomInfo(7, "2"));
    JoinRoomReq(two, joinRoom(7, "2"));
    // The start was ordered all the same (a matchmaking room that filled up
    // orders it at once).
    room->StartPlayerNum = 2;
    for (const auto& [_, p] : room->Players) p->Status = StStarting;
    GetUserInfo(connOf("1"), userInfo(7, "1"));
    GetUserInfo(two, userInfo(7, "2"));
    EXPECT_EQ(room->GameEnd, 0) << "started with an unpaid seat";
  });
  settleCharges();
  locked([&] {
    if (taken) {
      EXPECT_EQ(room->GameEnd, 1);
      EXPECT_EQ(Escrow::HeldSum(*room), 200u);
    } else {
      EXPECT_EQ(room->Status, 1) << "one player left: dissolved";
    }
  });
  EXPECT_EQ(creditsOf(walletCalls(), 2), std::vector<Entry>{});
}

INSTANTIATE_TEST_SUITE_P(Answers, StartWaitsForTheFeeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Taken" : "Refused"; });
