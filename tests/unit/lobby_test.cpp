// Sessions and room entry: the lobby, taking a seat and paying, entering the
// game screen, the single start of a game, and watchers.
#include <functional>

#include "Base/Text.h"
#include "GmWeb/Frame.h"
#include "LobbyFixture.h"
#include "Module/Escrow.h"
#include "Module/RoomAdmin.h"
#include "Module/Sweeper.h"

namespace {

using namespace Module;
using testing_support::FakeConn;

// The board paths are a global table, saved and replaced after the base fixture is up and put back
// before it goes down. With path k holding the single value 100 + k, a test can recognise a path
// by comparing vectors, without knowing any real board.
class LobbyTest : public testing_support::LobbyFixture {
 protected:
  void SetUp() override {
    LobbyFixture::SetUp();
    savedMaps_ = Maps;
    // Distinct stand-in paths, so that the path a player got tells its number.
    Maps.clear();
    for (int k = 0; k < 4; ++k) Maps[k] = std::vector<int>{100 + k};
  }
  void TearDown() override {
    Maps = savedMaps_;
    LobbyFixture::TearDown();
  }

 private:
  std::map<int, std::vector<int>> savedMaps_;
};

struct RefusalCase {
  const char* name;
  std::function<void(LobbyTest&)> setup;  // game lock held
  bool join;                              // Join_Room_Req, else Room_Info_Req
  uint32_t roomId;
  const char* uid;
  const char* text;
};

// Combines the lobby fixture with a parameter. The setup functions receive the fixture itself, so
// a row can build its own rooms and players.
class LobbyRefusalTest : public LobbyTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LobbyRefusalTest, AnswersTheErrorTextAndSeatsNobody) {
  const RefusalCase& c = GetParam();
  auto conn = freshConn();
  locked([&] {
    c.setup(*this);
    auto before = FindPlayer(c.uid);
    const uint32_t state = before ? before->Status : 0;
    // The count comes first because operator[] on a map inserts a null entry for a missing key.
    // Without it, the rows about an unknown room would create the very entry whose absence they
    // rely on.
    auto room = gameRooms.count(c.roomId) ? gameRooms[c.roomId] : nullptr;
    // A copy of the seat map, not a reference, so that it can be compared with the room after the
    // request. An existing player's state is noted for the same purpose: a refusal must leave both
    // as they were.
    const auto seats = room ? room->Players : std::map<int64_t, PlayerPtr>{};
    if (c.join)
      JoinRoomReq(conn, joinRoom(c.roomId, c.uid));
    else
      RoomInfoReq(conn, roomInfo(c.roomId, c.uid));
    EXPECT_EQ(conn->errors(), std::vector<std::string>{c.text});
    if (before) {
      EXPECT_EQ(before->Status, state);
    } else {
      EXPECT_EQ(FindPlayer(c.uid), nullptr) << "a refused request registers nobody";
      EXPECT_EQ(ClientUserIds.count(conn), 0u);
    }
    if (room) {
      EXPECT_EQ(room->Players, seats);
    }
  });
  // A refusal must also cost nothing, so no wallet call may have gone out for any row, the one
  // that fails on the balance included.
  EXPECT_TRUE(walletBodies().empty());
}

// Two pairs of rows pin down the order of the checks. A player in the seated state is told that it
// has not fetched the room, because the state is looked at before the seats; one in the lobby
// state that already holds seat 2 gets past that and is told it has joined. The last row sits just
// under the limit, with 499 coins for a fee of 500.
INSTANTIATE_TEST_SUITE_P(
    Texts, LobbyRefusalTest,
    ::testing::Values(
        RefusalCase{"LobbyUnknownRoom", [](LobbyTest&) {}, false, 7, "1", "没有该房间信息"},
        RefusalCase{"LobbyFreeRoom", [](LobbyTest& t) { t.makeRoom(7)->Status = 1; }, false, 7, "1",
                    "该房间还不能使用"},
        RefusalCase{"LobbyWhileSeated", [](LobbyTest& t) { t.makePlayer("1", t.makeRoom(7), 0, StSeated); }, false, 7,
                    "1", "该玩家已经加入房间"},
        RefusalCase{"SeatUnknownRoom", [](LobbyTest&) {}, true, 7, "1", "房间不存在，无法加入"},
        RefusalCase{"SeatFreeRoom", [](LobbyTest& t) { t.makeRoom(7)->Status = 1; }, true, 7, "1",
                    "房间还没开，不能使用"},
        RefusalCase{"SeatWithoutLobby", [](LobbyTest& t) { t.makePlayer("1", t.makeRoom(7), -1, StIdle); }, true, 7,
                    "1", "玩家未拉取房间信息"},
        RefusalCase{"SeatAgainWhileSeated", [](LobbyTest& t) { t.makePlayer("1", t.makeRoom(7), 0, StSeated); }, true,
                    7, "1", "玩家未拉取房间信息"},
        RefusalCase{"SeatTwice", [](LobbyTest& t) { t.makePlayer("1", t.makeRoom(7), 2, StLobby); }, true, 7, "1",
                    "该玩家已加入"},
        RefusalCase{"SeatTooPoor",
                    [](LobbyTest& t) { t.makePlayer("1", t.makeRoom(7, 1, 4, 500), -1, StLobby)->Money = 499; }, true,
                    7, "1", "金币不足"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LobbyTest, LobbyThenSeatTakesTheFirstHoleAndChargesTheFee) {
  auto conn = freshConn();
  locked([&] {
    // Seats 0 and 2 are taken before the guest arrives, so the first hole is 1. A join that
    // appended after the highest taken seat would give 3 and fail below.
    auto room = makeRoom(3, 1, 4, 250);
    makePlayer("10", room, 0, StSeated);
    makePlayer("12", room, 2, StSeated);
    RoomInfoReq(conn, roomInfo(3, "11"));
    auto p = FindPlayer("11");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Status, StLobby);
    auto seats = conn->messages<KvMessage::RoomInfoRsp>(KvMessage::Room_Info_Rsp);
    ASSERT_EQ(seats.size(), 1u);
    EXPECT_EQ(seats[0].playernum(), 4u);  // capacity, not the number seated
    EXPECT_EQ(std::vector<uint32_t>(seats[0].seatid().begin(), seats[0].seatid().end()), (std::vector<uint32_t>{0, 2}));

    JoinRoomReq(conn, joinRoom(3, "11"));
    EXPECT_EQ(room->Players.at(1), p);
    EXPECT_EQ(p->Status, StSeated);
    auto joined = connOf("10")->messages<KvMessage::JoinRoomInfoRsp>(KvMessage::Room_Join_User_Rsp);
    ASSERT_EQ(joined.size(), 1u);
    // The seat number has explicit presence in the message. Its absence means that the user joined
    // without a seat, which a plain value could not tell apart from seat 0.
    EXPECT_TRUE(joined[0].has_seatid());
    EXPECT_EQ(joined[0].seatid(), 1u);
  });
  auto calls = walletBodies();
  ASSERT_EQ(calls.size(), 1u);
  // One call with one entry: the fee of this room, type 2 for a charge, and the user id as a
  // number although players are keyed by text. The two players seated by the setup are not
  // charged.
  EXPECT_EQ(calls[0]["userWallets"], nlohmann::json::parse(R"([{"goldCoins":250,"type":2,"userId":11}])"));
}

// A full room, and a room whose capacity is above the four seat keys, leave
// the joiner an unseated lobby member who is announced without a seat and
// charged nothing.
TEST_F(LobbyTest, NoSeatLeftMeansNoSeatAndNoCharge) {
  for (int64_t capacity : {2, 5}) {
    SCOPED_TRACE(capacity);
    auto conn = freshConn();
    locked([&] {
      ResetWorld();
      auto room = makeRoom(4, 1, capacity, 100);
      // Fills each seat that exists. Capacity 2 gives two seated players; capacity 5 gives four,
      // since there are just the keys 0 to 3, and the room then has a nominal fifth place that
      // nobody can take.
      for (int k = 0; k < std::min<int64_t>(capacity, 4); ++k) makePlayer(std::to_string(20 + k), room, k, StSeated);
      auto p = makePlayer("30", room, -1, StLobby);
      JoinRoom("30", 4, conn);
      EXPECT_EQ(p->Status, StLobby);
      for (const auto& [_, s] : room->Players) EXPECT_NE(s, p);
      // The connection is still bound to the user although no seat was given, so the joiner
      // remains a reachable member of the lobby.
      EXPECT_EQ(UidOf(conn), "30");
      auto joined = connOf("20")->messages<KvMessage::JoinRoomInfoRsp>(KvMessage::Room_Join_User_Rsp);
      ASSERT_EQ(joined.size(), 1u);
      EXPECT_FALSE(joined[0].has_seatid());
    });
    EXPECT_TRUE(walletBodies().empty());
  }
}

// Seat keys are the places taken in the lobby, and the arrival order is what the game screen
// numbers players by. The two differ here on purpose, so that a mix-up fails.
struct PathCase {
  int players;
  std::vector<int> keys;   // seat keys, in order of arrival on the game screen
  std::vector<int> paths;  // expected board path per arrival
};

class EntryTest : public LobbyTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(EntryTest, ArrivalsGetSeatsInOrderAndPathsBySeatCount) {
  const PathCase& c = GetParam();
  locked([&] {
    auto room = makeRoom(5, 1, c.players);
    std::vector<PlayerPtr> ps;
    for (int i = 0; i < c.players; ++i) ps.push_back(makePlayer(std::to_string(40 + i), room, c.keys[i], StStarting));
    // The number of arrivals that starts the game. It is set by hand because the players are put
    // straight into the starting state without a start request.
    room->StartPlayerNum = c.players;
    for (int i = 0; i < c.players; ++i) {
      GetUserInfo(connOf(ps[i]->Uid), userInfo(5));
      EXPECT_EQ(ps[i]->Status, StPlaying);
      // The seat on the game screen is the arrival index, whatever key was held in the lobby. In
      // the two-player row the player with key 3 comes first and gets seat 0 and path 0, and the
      // one with key 0 gets seat 1 and path 2. With three players the paths are simply 0, 1 and 2.
      EXPECT_EQ(ps[i]->SeatId, static_cast<uint32_t>(i));
      EXPECT_EQ(ps[i]->GamePlaneIndex, Maps.at(c.paths[i]));
      auto rsp = connOf(ps[i]->Uid)->messages<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
      ASSERT_EQ(rsp.size(), 1u);
      EXPECT_EQ(rsp[0].selfseatid(), static_cast<uint32_t>(i));
      EXPECT_EQ(rsp[0].playerid_size(), i + 1);
      // GameEnd is 1 while a game runs and 0 before it, so it has to flip on the last arrival and
      // not sooner. With three players it reads 0, 0, 1.
      EXPECT_EQ(room->GameEnd, i + 1 == c.players ? 1 : 0);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Paths, EntryTest,
                         ::testing::Values(PathCase{2, {3, 0}, {0, 2}}, PathCase{3, {2, 0, 1}, {0, 1, 2}}));

TEST_F(LobbyTest, TheGameStartsOnceOnTheLastArrival) {
  locked([&] {
    auto room = makeRoom(6, 1, 2);
    auto a = makePlayer("50", room, 0, StStarting);
    auto b = makePlayer("51", room, 1, StStarting);
    room->StartPlayerNum = 2;
    GetUserInfo(connOf("50"), userInfo(6));
    // One of two has arrived, so no pieces are dealt yet. They are dealt to both players together
    // when the second one comes.
    EXPECT_TRUE(a->GamePlane.empty());
    GetUserInfo(connOf("51"), userInfo(6));
    ASSERT_EQ(room->GameEnd, 1);
    for (const auto& p : {a, b}) {
      ASSERT_EQ(p->GamePlane.size(), 4u);
      EXPECT_EQ(p->GamePlane[3].Id, "3");
      EXPECT_EQ(p->GamePlane[3].Uid, p->Uid);
    }
    // A move already made must survive later requests from the room.
    a->GamePlane[0].CurPosIndex = 7;
    GetUserInfo(connOf("50"), userInfo(6));
    GetUserInfo(connOf("51"), userInfo(6));
    EXPECT_EQ(a->GamePlane[0].CurPosIndex, 7u);
    // Four requests came from two players, and the count must stay at two. A repeated request may
    // not count as another arrival.
    EXPECT_EQ(room->PlayerNum, 2);
  });
}

TEST_F(LobbyTest, NoGameStartsWithoutAnOrderedStart) {
  locked([&] {
    auto room = makeRoom(8, 1, 4);
    // A lobby member without a seat, in a room where no start was ordered. Asking for the game
    // screen turns it into a watcher, and its arrival must not be taken for the one that completes
    // the players.
    auto viewer = makePlayer("60", room, -1, StLobby);
    GetUserInfo(connOf("60"), userInfo(8));
    EXPECT_EQ(room->GameEnd, 0);
    EXPECT_TRUE(viewer->GamePlane.empty());
    EXPECT_EQ(room->GzPlayers, std::vector<PlayerPtr>{viewer});
  });
}

TEST_F(LobbyTest, AnonymousWatchersAreKeyedByConnection) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    locked([&] {
      ResetWorld();
      auto room = makeRoom(9, 1, 2);
      makePlayer("70", room, 0, StPlaying);
      makePlayer("71", room, 1, StPlaying);
      room->GameEnd = running ? 1 : 0;
      auto w1 = freshConn();
      auto w2 = freshConn();
      GetUserInfo(w1, userInfo(9));
      GetUserInfo(w2, userInfo(9));
      auto rsp = w1->messages<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
      ASSERT_EQ(rsp.size(), 1u);
      // The countdown is sent only while the game has not started; once it runs, the field is
      // absent rather than zero.
      EXPECT_EQ(rsp[0].has_countdown(), !running);
      if (!running) {
        EXPECT_EQ(rsp[0].countdown(), 10u);
      }
      EXPECT_EQ(rsp[0].playerid_size(), 2);
      ASSERT_EQ(room->GzPlayers.size(), 2u);
      EXPECT_EQ(room->GzPlayers[0]->WatchConn.lock(), w1);
      EXPECT_EQ(room->GzPlayers[1]->WatchConn.lock(), w2);
      EXPECT_EQ(ClientUserIds.at(w1), "");
      // The connection maps to an empty user id, but nothing is stored the other way round. Both
      // watchers would share that one key, so the second would displace the first; the weak
      // pointer in each watcher's record is what leads back to its connection.
      EXPECT_EQ(UserClientIds.count(""), 0u);
      EXPECT_EQ(GamePlayers.count(""), 0u);
      // Each watcher is reached on its own connection.
      GmWeb::BroadInfo(room, KvMessage::Send_Msg_Rsp, "x");
      EXPECT_EQ(w1->framesWithId(KvMessage::Send_Msg_Rsp).size(), 1u);
      EXPECT_EQ(w2->framesWithId(KvMessage::Send_Msg_Rsp).size(), 1u);
    });
  }
}

TEST_F(LobbyTest, BalanceComesFromTheUserData) {
  auto conn = freshConn();
  locked([&] {
    KvMessage::GetUserMoneyReq req;
    req.set_uid("77");
    GetUserMoneyReq(conn, req.SerializeAsString());
  });
  auto rsp = conn->messages<KvMessage::GetUserMoneyRsp>(KvMessage::Get_User_Money_Rsp);
  ASSERT_EQ(rsp.size(), 1u);
  EXPECT_EQ(rsp[0].money(), 1000000u);
}

// A lobby whose players sit down and leave again, any number of times, keeps
// no wallet notes for the seats given up: the game record of the room stays
// as small as its seats (the notes hold each call until the record is written).
struct LeaveCase {
  const char* name;
  // The seated guest on `conn` gives its seat up; game lock held.
  std::function<void(LobbyTest&, const std::shared_ptr<FakeConn>&, const std::string&)> leave;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes.
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class SeatAndLeaveTest : public LobbyTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(SeatAndLeaveTest, KeepsNoNotesOfTheSeatsGivenUp) {
  constexpr int kCycles = 50;
  auto conn = freshConn();
  RoomPtr room;
  locked([&] {
    room = makeRoom(3, 1, 4, 250);
    makePlayer("10", room, 0, StSeated);
    // Player 10 owns the room and stays seated throughout. The room therefore survives all cycles,
    // and its connection is the one that sends the kick in that variant.
    room->Homeowner = 10;
  });
  for (int i = 0; i < kCycles; ++i) {
    locked([&] {
      auto p = FindPlayer("11");
      // After giving up just the seat the guest is still in the lobby and can sit down again at
      // once. After leaving the lobby too, it has to fetch the room first, or the join would be
      // refused.
      if (!p || p->Status != StLobby) RoomInfoReq(conn, roomInfo(3, "11"));
      JoinRoomReq(conn, joinRoom(3, "11"));
    });
    settleCharges();  // the fee is held once the platform has taken it
    locked([&] {
      // A failing ASSERT inside the lambda returns from the lambda, not from the test, so the loop
      // would go on; the cycle number in the message tells which round failed first.
      ASSERT_TRUE(Escrow::Holds(*room, "11")) << "cycle " << i;
      GetParam().leave(*this, conn, "11");
      ASSERT_FALSE(Escrow::Holds(*room, "11")) << "cycle " << i;
    });
  }
  locked([&] { EXPECT_TRUE(room->record.wallet.empty()) << room->record.wallet.size() << " notes"; });
  const auto calls = walletCalls();
  ASSERT_EQ(calls.size(), 2u * kCycles);
  // Fifty cycles make 100 calls in strict alternation: even indexes are the charge (type 2) and
  // odd ones the refund (type 1), 250 coins for user 11 each time. A lost refund or a double
  // charge breaks the count or the pattern.
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i], (std::vector<testing_support::Entry>{{250, i % 2 ? 1 : 2, 11}})) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SeatAndLeaveTest,
    ::testing::Values(LeaveCase{"QuitsTheSeat", [](LobbyTest&, const std::shared_ptr<FakeConn>& conn,
                                                   const std::string&) { RoomQuitReq(conn, ""); }},
                      LeaveCase{"QuitsTheSeatAndTheLobby",
                                [](LobbyTest&, const std::shared_ptr<FakeConn>& conn, const std::string&) {
                                  // The first request gives up the seat and its fee, the second
                                  // leaves the lobby itself.
                                  RoomQuitReq(conn, "");
                                  RoomQuitReq(conn, "");
                                }},
                      LeaveCase{"IsKicked",
                                [](LobbyTest& t, const std::shared_ptr<FakeConn>&, const std::string& uid) {
                                  KvMessage::RoomKickUserReq kick;
                                  kick.set_uid(uid);
                                  RoomKickUserReq(t.connOf("10"), kick.SerializeAsString());
                                }}),
    [](const auto& info) { return std::string(info.param.name); });


// ---- One user per connection -------------------------------------------------

std::string createReq(const std::string& uid, uint32_t fee = 100, const std::string& name = "",
                      const std::string& head = "") {
  KvMessage::CreateGameReq m;
  m.set_mode(1);
  m.set_playernum(2);
  m.set_admissionfee(fee);
  m.set_uid(uid);
  m.set_money(1000);
  // Empty texts are left out instead of being set to an empty string, so the default request has
  // neither field.
  if (!name.empty()) m.set_name(name);
  if (!head.empty()) m.set_headimg(head);
  return m.SerializeAsString();
}

// What the old user of a connection has when a request on it names another
// user. The leaver is `uid`, its room mate `mate`, in room `roomId`.
struct SwitchCase {
  const char* name;
  // Builds the situation twice with different users, so it must use the ids it is given. It
  // returns the room the test compares later, which need not have the given number: the creator's
  // row ignores it and lets the server choose.
  std::function<RoomPtr(LobbyTest&, int64_t roomId, const std::string& uid, const std::string& mate)> setup;
  bool refunded;  // the leaver held a fee (or the leave dissolves a room holding some)
};

class UserSwitchTest : public LobbyTest, public ::testing::WithParamInterface<SwitchCase> {};

// The old player leaves as it would had its connection closed and the sweep
// come by: compared in two rooms built alike, one whose player's connection
// names a new user, one whose player's connection closes, the books and the
// rooms come out the same.
TEST_P(UserSwitchTest, TheOldPlayerLeavesAsAClosedConnectionWould) {
  const SwitchCase& c = GetParam();
  RoomPtr switched, closed;
  std::shared_ptr<FakeConn> conn;
  locked([&] {
    // Users 1 and 5 go through the switch and users 3 and 6 through the closed connection. Room 9
    // is where the new user goes, and it takes no part in the comparison.
    switched = c.setup(*this, 7, "1", "5");
    closed = c.setup(*this, 8, "3", "6");
    makeRoom(9);
  });
  settleCharges();
  // Whatever the setup charged has been settled by now. This count marks where the calls caused by
  // the switch begin, so the setup's own fees stay out of the comparison.
  const size_t before = walletCalls().size();
  locked([&] {
    conn = fake("1");
    ASSERT_TRUE(conn);
    // The connection belongs to user 1 and the request names user 2. That alone makes the old user
    // leave before the new one is entered: one is gone, and the connection and room 9 belong to
    // the other.
    RoomInfoReq(conn, roomInfo(9, "2"));
    EXPECT_EQ(FindPlayer("1"), nullptr);
    EXPECT_EQ(UidOf(conn), "2");
    EXPECT_EQ(FindPlayer("2")->GameRoom, gameRooms.at(9));
  });
  settleCharges();
  const auto afterSwitch = walletCalls();
  locked([&] {
    auto leaver = FindPlayer("3");
    auto old = fake("3");
    // A player that is already idle is not reported as disconnected; in that row the sweep alone
    // removes it.
    if (leaver->Status != StIdle) GmWeb::OnDisconnect(leaver, old);
  });
  settleCharges();
  locked([&] {
    // The sweep: everyone still there beats, the closed connection's player does not.
    const auto later = Clock::now() + Seconds(25);
    // The sweep is run for a moment 25 seconds ahead. The others get a heartbeat at exactly that
    // moment, and player 3 gets one about 50 seconds older, so it is the only one overdue and the
    // sweep cannot disturb the room mates or the switched room.
    for (const auto& [_, p] : GamePlayers) p->LastHeartbeat = later;
    if (auto p = FindPlayer("3")) p->LastHeartbeat = Clock::now() - Seconds(25);
    SweepAt(later);
    EXPECT_EQ(FindPlayer("3"), nullptr);
    EXPECT_EQ(switched->Status, closed->Status);
    EXPECT_EQ(switched->Players.size(), closed->Players.size());
    EXPECT_EQ(switched->GameEnd, closed->GameEnd);
    EXPECT_EQ(switched->Held.size(), closed->Held.size());
  });
  settleCharges();
  const auto all = walletCalls();
  // Each room's calls with its users renamed to those of room 7.
  auto books = [](std::vector<std::vector<testing_support::Entry>> calls, int64_t leaver, int64_t mate) {
    for (auto& call : calls)
      for (auto& e : call) e.userId = e.userId == leaver ? 1 : e.userId == mate ? 5 : e.userId;
    return calls;
  };
  // The call list only grows, so the earlier sizes serve as cut marks: from `before` to the end of
  // the first snapshot lies the switch, and from there to the end of the full list lies the close
  // with its sweep.
  const std::vector<std::vector<testing_support::Entry>> bySwitch(afterSwitch.begin() + before, afterSwitch.end());
  const std::vector<std::vector<testing_support::Entry>> byClose(all.begin() + afterSwitch.size(), all.end());
  EXPECT_EQ(books(bySwitch, 1, 5), books(byClose, 3, 6));
  EXPECT_EQ(!bySwitch.empty(), c.refunded);
}

INSTANTIATE_TEST_SUITE_P(
    States, UserSwitchTest,
    ::testing::Values(
        SwitchCase{"Creator",
                   [](LobbyTest& t, int64_t, const std::string& uid, const std::string&) {
                     auto conn = std::make_shared<FakeConn>();
                     t.conns[uid] = conn;
                     CreateGameReq(conn, createReq(uid));
                     // The server picks the room number itself, so the new room is found by its
                     // owner among the rooms in use. Two such rooms exist by the end of the setup,
                     // and the owner tells them apart.
                     for (const auto& [_, r] : gameRooms)
                       if (r && r->Status == 2 && r->Homeowner == UidNumber(uid)) return r;
                     return RoomPtr();
                   },
                   false},
        SwitchCase{"SeatedInLobby",
                   [](LobbyTest& t, int64_t id, const std::string& uid, const std::string& mate) {
                     auto room = t.makeRoom(id);
                     room->Homeowner = UidNumber(uid);
                     t.makePlayer(uid, room, 0, StSeated);
                     t.makePlayer(mate, room, 1, StSeated);
                     return room;
                   },
                   true},
        SwitchCase{"LobbyMember",
                   [](LobbyTest& t, int64_t id, const std::string& uid, const std::string& mate) {
                     auto room = t.makeRoom(id);
                     room->Homeowner = UidNumber(mate);
                     t.makePlayer(mate, room, 0, StSeated);
                     t.makePlayer(uid, room, -1, StLobby);
                     return room;
                   },
                   false},
        SwitchCase{"StartOrdered",
                   [](LobbyTest& t, int64_t id, const std::string& uid, const std::string& mate) {
                     auto room = t.makeRoom(id);
                     room->Homeowner = UidNumber(mate);
                     t.makePlayer(mate, room, 0, StStarting);
                     t.makePlayer(uid, room, 1, StStarting);
                     room->StartPlayerNum = 2;
                     return room;
                   },
                   true},
        SwitchCase{"IdleHomeownerKeptItsSeat",
                   [](LobbyTest& t, int64_t id, const std::string& uid, const std::string& mate) {
                     auto room = t.makeRoom(id);
                     room->Homeowner = UidNumber(uid);
                     // An idle player that is still in the seat map. Leaving from this state moves
                     // no money, although the player owns the room and has a room mate.
                     t.makePlayer(uid, room, 0, StIdle);
                     t.makePlayer(mate, room, 1, StSeated);
                     return room;
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// One connection creating room after room under new user ids never holds more
// than the last: with 10,000 creations and 9,999 rooms every one gets a room.
TEST_F(LobbyTest, CreationsUnderNewUsersFromOneConnectionKeepOneRoom) {
  Base::Settings s = Base::settings();
  s.fanoutBurst = 1 << 20;  // the request budget is not what is looked at here
  Base::SetSettings(s);
  // One room fewer than there are creations. If the rooms of earlier users were kept, the last
  // creation would find none free, so full success proves that they are given back along the way.
  SetRoomIds(1, 9999);
  struct Restore {
    // The range is global. A destructor restores it even when the test is left early, so later
    // tests find the full range again.
    ~Restore() { SetRoomIds(0, Base::kMaxRoomId); }
  } restore;
  auto conn = freshConn();
  locked([&] {
    // User ids run from 100000 to 109999, each one new to the server. The fee is 0, so what is
    // looked at is the rooms and not the wallet.
    for (int i = 0; i < 10000; ++i) CreateGameReq(conn, createReq(std::to_string(100000 + i), 0));
    EXPECT_EQ(conn->framesWithId(KvMessage::Create_Game_Rsp).size(), 10000u);
    EXPECT_TRUE(conn->errors().empty()) << conn->errors().front();
    size_t inUse = 0;
    for (const auto& [_, r] : gameRooms) inUse += r && r->Status == 2;
    EXPECT_EQ(inUse, 1u);
    EXPECT_EQ(GamePlayers.size(), 1u);
  });
}

// ---- Texts a player record keeps ---------------------------------------------

struct CapCase {
  const char* name;
  std::string text;
  size_t cap;
  std::string kept;
};

class TextCapTest : public LobbyTest, public ::testing::WithParamInterface<CapCase> {};

// Nickname and avatar address are cut to their settings, never inside a
// character, whether the record is made for a client or for an operator's
// start.
TEST_P(TextCapTest, NicknameAndAvatarAreCutAtACharacterBoundary) {
  const CapCase& c = GetParam();
  Base::Settings s = Base::settings();
  s.nickMaxBytes = static_cast<int64_t>(c.cap);
  // The avatar's limit is one byte larger, and its text one character longer, so swapping the two
  // settings would be noticed. For three 3-byte characters and a cap of 8, the nickname keeps 2 of
  // them in 6 bytes while the avatar, with 9 bytes, keeps all 3 and loses only the x.
  s.avatarMaxBytes = static_cast<int64_t>(c.cap) + 1;
  Base::SetSettings(s);
  const std::string avatarKept = Base::Utf8Prefix(c.text + "x", c.cap + 1);
  locked([&] {
    auto conn = freshConn();
    CreateGameReq(conn, createReq("77", 0, c.text, c.text + "x"));
    auto p = FindPlayer("77");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Name, c.kept);
    EXPECT_EQ(p->HeadImg, avatarKept);

    // The second way in: a record made from a list of descriptions, with no client request. Both
    // ways must cut alike, so the same texts and expectations are used again.
    std::vector<PlayerDescription> list{{"78", c.text, c.text + "x", 0}};
    auto q = createPlayer(0, {}, list, nullptr);
    EXPECT_EQ(q->Name, c.kept);
    EXPECT_EQ(q->HeadImg, avatarKept);
  });
}

// The rows cover a text below the cap, one that fills it exactly, and a nickname of 1048576 bytes
// cut to 64. In the last row six letters are followed by a 4-byte character: 10 bytes against a
// cap of 8, so just the letters stay, and filling the 2 free bytes would leave half a character.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextCapTest,
    ::testing::Values(CapCase{"Short", "abc", 8, "abc"}, CapCase{"Exact", "abcdefgh", 8, "abcdefgh"},
                      CapCase{"Ascii", std::string(1 << 20, 'n'), 64, std::string(64, 'n')},
                      // 2-byte characters: 8 bytes keep 4 of them.
                      CapCase{"TwoByte", "\u00e9\u00e9\u00e9\u00e9\u00e9", 8, "\u00e9\u00e9\u00e9\u00e9"},
                      // 3-byte characters: 8 bytes keep 2 (6 bytes), never 2 2/3.
                      CapCase{"ThreeByte", "\u4e2d\u4e2d\u4e2d", 8, "\u4e2d\u4e2d"},
                      // A 4-byte character straddling the cap goes whole.
                      CapCase{"FourByte", "abcdef\U0001F600", 8, "abcdef"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
