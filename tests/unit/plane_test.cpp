// The board, the move step, the throw and the checks that keep a turn honest,
// driven directly on a running game without sockets.
#include <optional>
#include <set>
#include <sstream>

#include "Module/Draw.h"
#include "Module/Turn.h"
#include "PlayFixture.h"

namespace play_test {
namespace {

using KvMessage::MoveRsp;
using KvMessage::PlaneStartRsp;
using KvMessage::ThrowTheDiceRsp;
namespace turn = Module::turn;

// The handlers under test take a raw message body, so the request is serialized here just as a
// client would send it.
std::string moveBody(const std::string& plane) {
  KvMessage::MoveReq r;
  r.set_planeid(plane);
  return r.SerializeAsString();
}
std::string flyBody(const std::string& plane) {
  KvMessage::PlaneStartReq r;
  r.set_planeid(plane);
  return r.SerializeAsString();
}

// ---- The board ---------------------------------------------------------------

TEST(BoardTest, PathsRunTheRingFromTheirStartSquareIntoTheirHomeLane) {
  // Initmap2 fills the shared Module::Maps, so the game lock is held while the table is built and
  // read.
  std::lock_guard<std::mutex> lk(Module::GameMutex());
  Module::Initmap2();
  // Each path has 57 entries: indices 0 to 50 walk the ring, 51 to 56 are the home lane. The ring
  // is squares 1 to 51 and then 76, which leads back to 1. Path 1 starts at 14, so index 37 is
  // square 51, index 38 is 76, index 39 is 1 and index 50 is 12; index 51 then enters its lane at
  // 58.
  struct Case {
    int path, index, square;
  } cases[] = {
      {0, 0, 1},   {0, 50, 51}, {0, 51, 52}, {0, 56, 57}, {1, 0, 14},  {1, 37, 51}, {1, 38, 76},
      {1, 39, 1},  {1, 40, 2},  {1, 50, 12}, {1, 51, 58}, {1, 56, 63}, {2, 0, 27},  {2, 24, 51},
      {2, 25, 76}, {2, 50, 25}, {2, 51, 64}, {3, 0, 40},  {3, 12, 76}, {3, 50, 38}, {3, 56, 75},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Module::Maps.at(c.path).at(c.index), c.square) << "path " << c.path << " index " << c.index;
  for (int k = 0; k < 4; ++k) {
    const auto& path = Module::Maps.at(k);
    // The size is asserted first, because the next check compares the number of distinct squares
    // with that same 57. Together they show that no path visits a square twice.
    ASSERT_EQ(path.size(), 57u);
    EXPECT_EQ(std::set<int>(path.begin(), path.end()).size(), 57u) << "path " << k << " repeats a square";
  }
  const auto& p0 = Module::Maps.at(0);
  // Path 0 starts on square 1, just after 76, and turns into its lane from square 51, so it is the
  // one path that must not contain 76. The cases above show paths 1, 2 and 3 crossing it.
  EXPECT_EQ(std::count(p0.begin(), p0.end(), 76), 0);
}

// ---- The move step -------------------------------------------------------------

class MoveTest : public PlayFixture {};

// The index is plain addition, and the square comes from the player's own path. Seat 1 goes from
// 37 by 3 to index 40, which is square 2 on path 1; adding 3 to a square number would go wrong
// where the ring wraps at 76.
TEST_F(MoveTest, LandsOnThePathSquareOfItsIndex) {
  struct Case {
    int players, seat;
    uint32_t from, point, index;
    int square;
  } cases[] = {
      {3, 1, 37, 3, 40, 2},   // path 1 crosses square 76 back to the ring's start
      {2, 0, 50, 1, 51, 52},  // path 0 turns into its lane, never onto 76
      {4, 3, 11, 2, 13, 1},   // path 3 passes 76 at index 12
  };
  for (const auto& c : cases) {
    locked([&] {
      Module::ResetWorld();
      startGame(c.players, testing_support::ConstantDice(1));
      auto p = players[c.seat];
      place(p, 0, c.from);
      // The point is set directly here, so it can differ from the constant 1 of the dice table.
      // Move2 takes its step from the turn, not from an argument, which is why this must come
      // before it.
      turnToChoose(p, c.point);
      Module::Move2(p->Uid, "0");
      EXPECT_EQ(p->GamePlane[0].CurPosIndex, c.index);
      EXPECT_EQ(p->GamePlaneIndex[c.index], c.square);
    });
    auto rsp = sent<MoveRsp>(0, KvMessage::Move_Rsp);
    // Each case must start without a Move_Rsp left from the one before, since exactly one is
    // expected and rsp[0] is read next.
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(rsp[0].curposindex(), c.index);
    EXPECT_EQ(rsp[0].step(), c.point);
    EXPECT_EQ(rsp[0].seatid(), static_cast<uint32_t>(c.seat));
    // The result fields must be absent, not merely zero, in a move that does not end the game.
    EXPECT_FALSE(rsp[0].has_result());
    EXPECT_FALSE(rsp[0].has_haswin());
  }
}

// Who plays after a move that neither captures nor arrives.
TEST_F(MoveTest, SixKeepsTheTurnOtherPointsPassIt) {
  // The first two moves stay on the ring (10 to 16 and 10 to 13). The last two both end on index
  // 51, the first lane square, to show that entering the lane changes nothing: 45 + 6 keeps the
  // turn and 48 + 3 passes it.
  struct Case {
    uint32_t from, point, next;
  } cases[] = {{10, 6, 0}, {10, 3, 1}, {45, 6, 0}, {48, 3, 1}};
  for (const auto& c : cases) {
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(1));
      place(players[0], 0, c.from);
      turnToChoose(players[0], c.point);
      Module::Move2(players[0]->Uid, "0");
      EXPECT_EQ(room->turn.step, TurnStep::Throw);
      EXPECT_EQ(room->turn.seat, c.next);
    });
    auto rsp = sent<MoveRsp>(1, KvMessage::Move_Rsp);
    ASSERT_EQ(rsp.size(), 1u);
    // The next seat is reported twice, in the move response and in the Start_Game_Rsp read below.
    // Both must agree with room->turn.seat, or clients would show the wrong player to throw.
    EXPECT_EQ(rsp[0].nextturn(), c.next);
    EXPECT_FALSE(rsp[0].has_tkickevent());
    EXPECT_FALSE(rsp[0].has_finishevent());
    ASSERT_EQ(rsp[0].players_size(), 2);
    EXPECT_EQ(sent<KvMessage::GameStartRsp>(1, KvMessage::Start_Game_Rsp).back().seatid(), c.next);
  }
}

// A capture needs exactly one plane of another player on the landing square, and the square must
// not be a safe one. Two planes protect each other even when they belong to different players.
TEST_F(MoveTest, CapturesOnlyALoneOpposingPlaneOffTheSafeSquares) {
  struct Spot {
    int seat, plane, square;
  };
  struct Case {
    const char* name;
    // On the ring part of path 0 the square is the index plus 1, so a start of 1 lands on index 4,
    // square 5. Likewise 5 lands on square 9 and 10 lands on square 14, the start square of path
    // 1.
    uint32_t from;  // the mover's plane "0" moves 3 from here on path 0
    std::vector<Spot> others;
    std::optional<std::pair<int, int>> captured;  // seat, plane
  } cases[] = {
      {"lone plane", 1, {{1, 0, 5}}, std::make_pair(1, 0)},
      {"lone plane of the third player", 1, {{2, 2, 5}, {1, 0, 6}}, std::make_pair(2, 2)},
      {"two planes of one player", 1, {{1, 0, 5}, {1, 1, 5}}, std::nullopt},
      {"two planes of two players", 1, {{1, 0, 5}, {2, 0, 5}}, std::nullopt},
      {"safe square 9", 5, {{1, 0, 9}}, std::nullopt},
      {"start square 14", 10, {{1, 0, 14}}, std::nullopt},
      {"own plane", 1, {{0, 1, 5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    locked([&] {
      Module::ResetWorld();
      startGame(3, testing_support::ConstantDice(1));
      place(players[0], 0, c.from);
      // Opponents are given by square, but planes are stored by index on their owner's path, so
      // the square has to be looked up. Square 5 is index 4 on path 0 and index 43 on path 1.
      for (const auto& s : c.others)
        place(players[s.seat], s.plane, static_cast<uint32_t>(indexOf(players[s.seat]->GamePlaneIndex, s.square)));
      turnToChoose(players[0], 3);
      Module::Move2(players[0]->Uid, "0");

      for (const auto& s : c.others) {
        const auto& pl = players[s.seat]->GamePlane[s.plane];
        // Every listed plane is checked, not only the captured one. In the third player's case
        // seat 1 stands on square 6, next to the landing square, and must stay there.
        bool hit = c.captured && c.captured->first == s.seat && c.captured->second == s.plane;
        // A captured plane goes back to the hangar, which means IsFly 0 and index 0; a spared one
        // keeps IsFly 1 and its index.
        EXPECT_EQ(pl.IsFly, hit ? 0 : 1);
        EXPECT_EQ(pl.CurPosIndex, hit ? 0u : static_cast<uint32_t>(indexOf(players[s.seat]->GamePlaneIndex, s.square)));
      }
      // Kick counts the captures a player has made and BeKick the ones suffered, so a single
      // capture raises one counter on each side.
      EXPECT_EQ(players[0]->Kick, c.captured ? 1u : 0u);
      if (c.captured) {
        EXPECT_EQ(players[c.captured->first]->BeKick, 1u);
        // The capture ends the round: the mover's next throw opens a new one.
        EXPECT_EQ(players[0]->NumberOfRounds.back().NumberOfRounds.back(), 0u);
      }
    });
    auto rsp = sent<MoveRsp>(2, KvMessage::Move_Rsp);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(rsp[0].has_tkickevent(), c.captured.has_value());
    // The point is 3, which would pass the turn to seat 1, so a next turn of 0 can come only from
    // the capture.
    EXPECT_EQ(rsp[0].nextturn(), c.captured ? 0u : 1u);
    if (c.captured) {
      const auto& k = rsp[0].tkickevent();
      EXPECT_EQ(k.playernum(), 1u);
      ASSERT_EQ(k.kickplayer_size(), 1);
      EXPECT_EQ(k.kickplayer(0).seatid(), static_cast<uint32_t>(c.captured->first));
      EXPECT_EQ(k.kickplayer(0).planeid(), std::to_string(c.captured->second));
      EXPECT_EQ(k.kickplayer(0).planenum(), 1u);
    }
  }
}

// A plane arrives by landing exactly on index 56, here from 52 with a point of 4. As 4 is not a
// six, the extra throw comes from the arrival alone. A player whose fourth plane arrives has
// nothing left to move and drops out of the turn order, or the game ends.
TEST_F(MoveTest, ArrivalGivesAnotherThrowUnlessItIsTheFourth) {
  struct Case {
    const char* name;
    int players;
    int finishedBefore;
    int64_t arrivalsBefore;
    // With two or three players the first complete arrival ends the game; with four players the
    // second one does.
    std::optional<uint32_t> next;  // none: the game ends
    uint32_t status;
  } cases[] = {
      {"first plane home", 2, 0, 0, 0u, Module::StPlaying},
      {"fourth plane, four players, first arrival", 4, 3, 0, 1u, Module::StArrived},
      {"fourth plane, four players, second arrival", 4, 3, 1, std::nullopt, Module::StArrived},
      {"fourth plane, three players", 3, 3, 0, std::nullopt, Module::StArrived},
      {"fourth plane, two players", 2, 3, 0, std::nullopt, Module::StArrived},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    locked([&] {
      Module::ResetWorld();
      startGame(c.players, testing_support::ConstantDice(1));
      // Earlier arrivals are stood in for by the counter alone. The other players keep their
      // status, so it is ArrivalNum that decides whether the game ends here.
      room->ArrivalNum = c.arrivalsBefore;
      auto p = players[0];
      // The finished planes are taken from plane 3 downwards, so plane 0 is still free to be the
      // one that arrives, even with three already home.
      finish(p, c.finishedBefore);
      place(p, 0, 52);
      turnToChoose(p, 4);
      Module::Move2(p->Uid, "0");
      if (c.next) {
        EXPECT_EQ(p->GamePlane[0].IsFly, 2);
        EXPECT_EQ(p->FinishNum, static_cast<uint32_t>(c.finishedBefore + 1));
        EXPECT_EQ(p->Status, c.status);
        // A 0 is appended to the round as a marker, as after a capture. It separates the sixes
        // thrown before it from those thrown after it.
        EXPECT_EQ(p->NumberOfRounds.back().NumberOfRounds.back(), 0u);
        // ArrivalNum counts players with all four planes home, not planes, so the first plane's
        // arrival leaves it unchanged.
        EXPECT_EQ(room->ArrivalNum, c.arrivalsBefore + (c.status == Module::StArrived ? 1 : 0));
        EXPECT_EQ(room->turn.step, TurnStep::Throw);
        EXPECT_EQ(room->turn.seat, *c.next);
        EXPECT_TRUE(tickerRunning());
      } else {
        // The end decision handed the room to settlement: nobody holds the
        // turn and no countdown runs.
        EXPECT_EQ(room->turn.step, TurnStep::None);
        EXPECT_FALSE(tickerRunning());
      }
    });
    auto rsp = sent<MoveRsp>(1, KvMessage::Move_Rsp);
    ASSERT_EQ(rsp.size(), 1u);
    ASSERT_TRUE(rsp[0].has_finishevent());
    EXPECT_EQ(rsp[0].finishevent().seatid(), 0u);
    EXPECT_EQ(rsp[0].finishevent().planeid(), "0");
    // When the game ends the field is left out altogether. A value of 0 would read as seat 0 being
    // next.
    EXPECT_EQ(rsp[0].has_nextturn(), c.next.has_value());
    if (c.next) {
      EXPECT_EQ(rsp[0].nextturn(), *c.next);
    }
    int home = 0;
    // Plane status 2 marks a plane at the goal, the same value as IsFly 2, and the plane that has
    // just arrived must already be counted in this response.
    for (const auto& pl : rsp[0].players(0).planes()) home += pl.planestatus() == 2;
    EXPECT_EQ(home, c.finishedBefore + 1);
    EXPECT_EQ(sent<KvMessage::GameStartRsp>(1, KvMessage::Start_Game_Rsp).size(), c.next ? 1u : 0u);
    // Only a game that ends is settled.
    EXPECT_EQ(connOf(uidOf(1))->framesWithId(KvMessage::Eng_Game_Rsp).size(), c.next ? 0u : 1u);
  }
}

// ---- Refusals: nothing changes, the countdown keeps running ---------------------------

class RefusalTest : public PlayFixture {
 protected:
  // Flattens the turn, the countdown and each player's counters, rounds and planes into one
  // string, so that a single comparison catches any change and a failure prints both states. It
  // reads the room and the players directly, so call it with the game lock held.
  std::string snapshot() {
    std::ostringstream os;
    // The countdown's generation is printed beside its running flag, because the flag alone looks
    // the same for a countdown left alone and for one replaced by another.
    os << int(room->turn.step) << '/' << room->turn.seat << '/' << room->GameEnd << '/' << tickerRunning() << '/'
       << room->tickerGeneration << '/' << Module::GamePlayers.size() << '|';
    for (const auto& p : players) {
      os << p->Status << ':' << p->Num << ':' << p->FinishNum << ':' << p->Kick << ':' << p->BeKick << ':';
      // Values end in a comma and rounds in a semicolon, so the rounds {6},{1} print as "6,;1,;"
      // and cannot be mistaken for the single round {6,1}, which prints as "6,1,;".
      for (const auto& r : p->NumberOfRounds) {
        for (auto x : r.NumberOfRounds) os << x << ',';
        os << ';';
      }
      for (const auto& pl : p->GamePlane) os << pl.IsFly << '@' << pl.CurPosIndex << ' ';
      os << '|';
    }
    return os.str();
  }
};

TEST_F(RefusalTest, OutOfTurnAndInvalidRequestsChangeNothing) {
  using Fn = void (*)(const Module::ConnPtr&, const std::string&);
  // Each case starts from a fresh two-player game, and setup changes only what it needs to make
  // one request wrong. It is a function, not data, because the players exist only after startGame
  // has run.
  struct Case {
    const char* name;
    std::function<void(RefusalTest&)> setup;
    int sender;
    Fn handler;
    std::string body;
    const char* error;
  } cases[] = {
      {"throw out of turn", [](RefusalTest& t) { t.turnToThrow(t.players[0]); }, 1, Module::ThrowTheDice, "",
       turn::kNotYourTurn},
      {"second throw before moving",
       [](RefusalTest& t) {
         // A plane that could move 3 is on the board, so the refused throw can be blamed only on
         // the step: the point has been thrown and must be played first.
         place(t.players[0], 0, 5);
         t.turnToChoose(t.players[0], 3);
       },
       0, Module::ThrowTheDice, "", turn::kNotYourTurn},
      {"move before throwing",
       [](RefusalTest& t) {
         place(t.players[0], 0, 5);
         t.turnToThrow(t.players[0]);
       },
       0, Module::Move, moveBody("0"), turn::kNotYourTurn},
      {"move out of turn",
       [](RefusalTest& t) {
         place(t.players[1], 0, 5);
         t.turnToChoose(t.players[0], 3);
       },
       1, Module::Move, moveBody("0"), turn::kNotYourTurn},
      {"take-off out of turn", [](RefusalTest& t) { t.turnToChoose(t.players[0], 6); }, 1, Module::StartFly,
       flyBody("0"), turn::kNotYourTurn},
      {"take-off without a six",
       [](RefusalTest& t) {
         // Plane 1 is in the hangar and it is the player's turn, so the missing six is the only
         // reason left to refuse the take-off.
         place(t.players[0], 0, 5);
         t.turnToChoose(t.players[0], 3);
       },
       0, Module::StartFly, flyBody("1"), turn::kTakeOffNeedsSix},
      {"take-off of a flying plane",
       [](RefusalTest& t) {
         place(t.players[0], 0, 5);
         t.turnToChoose(t.players[0], 6);
       },
       0, Module::StartFly, flyBody("0"), turn::kNotInHangar},
      {"take-off of a plane at the goal",
       [](RefusalTest& t) {
         // Finishing one plane puts plane 3 at the goal, which is why the request names "3". A
         // goal plane is not in the hangar either, so it gets the same error as a flying one.
         finish(t.players[0], 1);
         t.turnToChoose(t.players[0], 6);
       },
       0, Module::StartFly, flyBody("3"), turn::kNotInHangar},
      {"move of a plane in the hangar", [](RefusalTest& t) { t.turnToChoose(t.players[0], 6); }, 0, Module::Move,
       moveBody("1"), turn::kNotOnBoard},
      {"move beyond the goal",
       [](RefusalTest& t) {
         // The last index is 56, so from 52 a point of 4 is the most that fits; 52 + 5 = 57 is
         // refused, with no bouncing back.
         place(t.players[0], 0, 52);
         t.turnToChoose(t.players[0], 5);
       },
       0, Module::Move, moveBody("0"), turn::kOutOfRange},
      {"move of a plane at the goal",
       [](RefusalTest& t) {
         // A plane at the goal gets kOutOfRange and not kNotOnBoard, which is kept for planes in
         // the hangar.
         finish(t.players[0], 1);
         t.turnToChoose(t.players[0], 1);
       },
       0, Module::Move, moveBody("3"), turn::kOutOfRange},
      {"move of plane 4", [](RefusalTest& t) { t.turnToChoose(t.players[0], 6); }, 0, Module::Move, moveBody("4"),
       turn::kBadPlaneId},
      {"move of plane x", [](RefusalTest& t) { t.turnToChoose(t.players[0], 6); }, 0, Module::Move, moveBody("x"),
       turn::kBadPlaneId},
      {"move of plane -1", [](RefusalTest& t) { t.turnToChoose(t.players[0], 6); }, 0, Module::Move, moveBody("-1"),
       turn::kBadPlaneId},
      {"take-off of plane 7", [](RefusalTest& t) { t.turnToChoose(t.players[0], 6); }, 0, Module::StartFly,
       flyBody("7"), turn::kBadPlaneId},
      {"throw under trusteeship",
       [](RefusalTest& t) {
         // The status is changed after the turn is given, so the player does hold the turn. The
         // separate error shows that trusteeship, not the turn, is what stops the throw.
         t.turnToThrow(t.players[0]);
         t.players[0]->Status = Module::StTrustee;
       },
       0, Module::ThrowTheDice, "", turn::kUnderTrustee},
      {"throw in the lobby",
       [](RefusalTest& t) {
         t.room->GameEnd = 0;
         Module::countdonw2(t.players[0], 1);
       },
       0, Module::ThrowTheDice, "", turn::kNotYourTurn},
      {"throw by an arrived player on its old seat",
       [](RefusalTest& t) {
         // The turn still names seat 0, so comparing seats is not enough: the player's status has
         // to be checked as well.
         t.turnToThrow(t.players[0]);
         t.players[0]->Status = Module::StArrived;
       },
       0, Module::ThrowTheDice, "", turn::kNotYourTurn},
      {"throw by a player without a room",
       [](RefusalTest& t) {
         // Seat 1 is also out of turn here, so getting kNoRoom shows that the room is checked
         // before the turn.
         t.turnToThrow(t.players[0]);
         t.players[1]->GameRoom = nullptr;
       },
       1, Module::ThrowTheDice, "", turn::kNoRoom},
      {"move by a player without a room",
       [](RefusalTest& t) {
         t.turnToChoose(t.players[0], 6);
         t.players[0]->GameRoom = nullptr;
       },
       0, Module::Move, moveBody("0"), turn::kNoRoom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before, after;
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(6));
      // Setup, both snapshots and the request share one locked call, so nothing else that takes
      // the lock can change the game between them.
      c.setup(*this);
      // Messages from the start and the setup are dropped, so that the counts below cover only
      // what the request itself caused.
      clearFrames();
      before = snapshot();
      c.handler(connOf(uidOf(c.sender)), c.body);
      after = snapshot();
    });
    EXPECT_EQ(before, after);
    EXPECT_EQ(errors(c.sender), std::vector<std::string>{c.error});
    // The sender gets the error and nothing else. The game has two seats, so 1 - sender is the
    // other one, and it must not hear of the refusal at all.
    EXPECT_EQ(connOf(uidOf(c.sender))->frames().size(), 1u);
    EXPECT_TRUE(connOf(uidOf(1 - c.sender))->frames().empty());
  }
}

TEST_F(RefusalTest, SpectatorAndUnknownConnectionCannotPlay) {
  // This connection belongs to no player, so each handler has to stop at the player lookup, before
  // it touches a room.
  auto stranger = std::make_shared<testing_support::FakeConn>();
  std::string before, after;
  locked([&] {
    startGame(2, testing_support::ConstantDice(6));
    // A spectator's SeatId is never given: it reads as seat 0, whose turn it is.
    makePlayer("2000", room, -1, Module::StLobby);
    room->GzPlayers.push_back(Module::FindPlayer("2000"));
    turnToThrow(players[0]);
    clearFrames();
    before = snapshot();
    Module::ThrowTheDice(connOf("2000"), "");
    Module::Move(stranger, moveBody("0"));
    Module::StartFly(stranger, flyBody("0"));
    Module::ThrowTheDice(stranger, "");
    after = snapshot();
  });
  EXPECT_EQ(before, after);
  // The spectator is found as a player and is in the room, so it gets past those checks and is
  // stopped as out of turn, even though its seat number would match.
  EXPECT_EQ(connOf("2000")->errors(), std::vector<std::string>{turn::kNotYourTurn});
  EXPECT_EQ(stranger->errors(), std::vector<std::string>(3, turn::kNoPlayer));
  EXPECT_TRUE(connOf(uidOf(0))->frames().empty());
}

// A body that does not parse is still answered, but with an error frame whose body is empty,
// unlike the refusals above, which carry a text. That is why the raw frames are compared here.
TEST_F(RefusalTest, UndecodableBodyGetsAnEmptyError) {
  locked([&] {
    startGame(2, testing_support::ConstantDice(6));
    turnToChoose(players[0], 6);
    clearFrames();
    Module::Move(connOf(uidOf(0)), std::string("\xff\xff\xff", 3));
    Module::StartFly(connOf(uidOf(0)), std::string("\x0a\x05", 2));
  });
  auto frames = connOf(uidOf(0))->framesWithId(KvMessage::Pb_Error_Rsp);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].body.empty());
  EXPECT_TRUE(frames[1].body.empty());
}

// Both planes could use the 3. The first move takes plane 0 from 5 to 8 and passes the turn, so
// the second request is refused as out of turn and plane 1 stays on 10.
TEST_F(RefusalTest, PointIsMovedOnlyOnce) {
  locked([&] {
    startGame(2, testing_support::ConstantDice(6));
    place(players[0], 0, 5);
    place(players[0], 1, 10);
    turnToChoose(players[0], 3);
    Module::Move(connOf(uidOf(0)), moveBody("0"));
    Module::Move(connOf(uidOf(0)), moveBody("1"));
    EXPECT_EQ(players[0]->GamePlane[0].CurPosIndex, 8u);
    EXPECT_EQ(players[0]->GamePlane[1].CurPosIndex, 10u);
  });
  EXPECT_EQ(errors(0), std::vector<std::string>{turn::kNotYourTurn});
  EXPECT_EQ(sent<MoveRsp>(1, KvMessage::Move_Rsp).size(), 1u);
}

// ---- The draw ----------------------------------------------------------------------

// A row of point `ds` and weight `weight` (the category columns do not matter here).
scheme::SzItem row(int ds, int weight) { return {ds, weight, 2, 2, 0, 0}; }

// PointForDraw goes through the rows in order and returns the point of the first whose weight is
// greater than the draw, so weights act as rising limits, not as shares. In the ladder, draws 0 to
// 999 give 2, 1000 to 4999 give 4, 5000 to 9998 give 5 and 9999 gives 6; row 3 repeats the limit
// of row 2 and is never reached.
TEST(DrawTest, TakesTheFirstOfSixRowsWhoseWeightIsAboveTheDraw) {
  const std::vector<scheme::SzItem> ladder = {row(1, 0),    row(2, 1000), row(3, 1000),
                                              row(4, 5000), row(5, 9999), row(6, 10000)};
  // Six rows up to 6000, and a seventh that would cover the rest.
  const std::vector<scheme::SzItem> seven = {row(1, 1000), row(2, 2000), row(3, 3000), row(4, 4000),
                                             row(5, 5000), row(6, 6000), row(7, 10000)};
  // A weight of 0 is not above even the lowest draw, so the search runs out of rows and the answer
  // is 0, meaning no point.
  const std::vector<scheme::SzItem> onlyZero = {row(3, 0)};
  const std::vector<scheme::SzItem> negative = {row(-2, 10000)};
  struct Case {
    const char* name;
    const std::vector<scheme::SzItem>* rows;
    int draw;
    uint32_t point;
  } cases[] = {
      {"draw 0 passes a weight-0 row", &ladder, 0, 2},
      {"draw weight - 1 takes the row", &ladder, 999, 2},
      {"draw equal to the weight passes the row (and the next of the same weight)", &ladder, 1000, 4},
      {"draw 4999 takes the 5000 row", &ladder, 4999, 4},
      {"draw equal to the next weight", &ladder, 5000, 5},
      {"draw 9998 takes the 9999 row", &ladder, 9998, 5},
      {"draw 9999 against a weight of 9999", &ladder, 9999, 6},
      {"a weight-0 row alone answers no draw, not even 0", &onlyZero, 0, 0},
      {"the sixth row is used", &seven, 5999, 6},
      {"the seventh row is never used", &seven, 6000, 0},
      {"the seventh row is never used, top draw", &seven, 9999, 0},
      {"a negative point counts as 0", &negative, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Module::PointForDraw(*c.rows, c.draw), c.point) << c.name;
  // An empty category is answered with 0 as well, so a caller cannot tell it from a draw that no
  // row covers.
  EXPECT_EQ(Module::PointForDraw({}, 0), 0u) << "no rows";
}

// ---- The throw ---------------------------------------------------------------------

class ThrowTest : public PlayFixture {
 protected:
  // Throws once for seat 0 (its turn first), returning what the room was told.
  ThrowTheDiceRsp throwFor(int seat = 0) {
    locked([&] {
      // The turn is set before the frames are cleared, so that the throw's own messages are all
      // that remain to be read.
      turnToThrow(players[seat]);
      clearFrames();
      Module::ThrowTheDice2(players[seat]->Uid);
    });
    auto rsp = sent<ThrowTheDiceRsp>(seat, KvMessage::Throw_The_Dice_Rsp);
    // An ASSERT macro cannot be used in a function that returns a value. The check is therefore an
    // EXPECT, and the empty case is handled below so that a missing response does not index an
    // empty vector.
    EXPECT_EQ(rsp.size(), 1u);
    return rsp.empty() ? ThrowTheDiceRsp() : rsp[0];
  }

  static Module::DiceRows rows(std::vector<scheme::SzItem> items) {
    return std::make_shared<const std::vector<scheme::SzItem>>(std::move(items));
  }
};

// The category depends on how many planes are home, where the last one stands and the number of
// seats. Two planes home still count as ordinary, and a last plane in the hangar counts as a last
// plane. The limit for "close" lies between 49 and 50, so at most six steps are left; there the
// seat count no longer matters, and both two and four seats give 5.
TEST_F(ThrowTest, RowsFollowSeatsAndTheLastPlane) {
  // One constant point per category, so the point names the rows used.
  auto table = rows({
      {1, 10000, 1, 2, 0, 0},  // four seats, ordinary
      {2, 10000, 2, 2, 0, 0},  // fewer seats, ordinary
      {3, 10000, 1, 1, 1, 0},  // last plane, four seats
      {4, 10000, 2, 1, 1, 0},  // last plane, fewer seats
      {5, 10000, 0, 1, 1, 6},  // last plane close to the goal
  });
  struct Case {
    int players, finished;
    std::optional<uint32_t> lastAt;  // none: the last plane is in the hangar
    uint32_t point;
  } cases[] = {
      {4, 0, 10u, 1}, {2, 0, 10u, 2},          {4, 3, 10u, 3}, {2, 3, 10u, 4}, {2, 3, 50u, 5},
      {4, 3, 51u, 5}, {2, 3, std::nullopt, 4}, {2, 2, 40u, 2}, {3, 3, 49u, 4},
  };
  for (const auto& c : cases) {
    locked([&] {
      Module::ResetWorld();
      startGame(c.players, table);
      finish(players[0], c.finished);
      if (c.lastAt) place(players[0], 0, *c.lastAt);
    });
    EXPECT_EQ(throwFor().point(), c.point) << c.players << " players, " << c.finished << " home";
  }
}

TEST_F(ThrowTest, ThrowDrawsFromTheFirstSixRowsOfItsCategory) {
  // A row of weight 0 is never taken (the draw's boundaries are checked in
  // DrawTest below, with chosen draws).
  locked([&] { startGame(2, rows({{1, 0, 2, 2, 0, 0}, {2, 10000, 2, 2, 0, 0}})); });
  // The draw is random, so one throw would prove little; twenty make it likely that a row wrongly
  // taken would show up.
  for (int i = 0; i < 20; ++i) {
    // This is the only plane that can move, so the server may move it by itself after a throw.
    // Putting it back gives each throw the same start.
    locked([&] { place(players[0], 0, 5); });
    EXPECT_EQ(throwFor().point(), 2u);
  }
  // The seventh row of a category is never looked at: no point, the turn passes.
  std::vector<scheme::SzItem> seven(6, {1, 0, 2, 2, 0, 0});
  // A weight of 10000 is above every draw, so this row would be taken each time if it were looked
  // at.
  seven.push_back({3, 10000, 2, 2, 0, 0});
  locked([&] {
    Module::ResetWorld();
    startGame(2, rows(seven));
    place(players[0], 0, 5);
  });
  auto rsp = throwFor();
  EXPECT_EQ(rsp.point(), 0u);
  EXPECT_EQ(rsp.skipreason(), 1u);
  EXPECT_EQ(rsp.nextturn(), 1u);
}

// The six is forced when no plane is on the board and none of the five rounds before the current
// one holds a six. In the last case there are eight rounds, so the third to the seventh are looked
// at and the six in the second has dropped out of reach.
TEST_F(ThrowTest, SixIsForcedAfterFiveRoundsInTheHangar) {
  using Rounds = std::vector<std::vector<uint32_t>>;
  struct Case {
    const char* name;
    Rounds rounds;  // the last is the current round
    bool planeOnBoard;
    uint32_t point;
  } cases[] = {
      {"five single rounds", {{1}, {2}, {3}, {4}, {5}, {1}}, false, 6},
      {"a six among them", {{1}, {2}, {6, 1}, {4}, {5}, {1}}, false, 1},
      {"only four rounds", {{1}, {2}, {3}, {4}, {1}}, false, 1},
      {"a plane on the board", {{1}, {2}, {3}, {4}, {5}, {1}}, true, 1},
      {"an older six does not count", {{1}, {6, 1}, {2}, {3}, {4}, {5}, {1}, {2}}, false, 6},
  };
  for (const auto& c : cases) {
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(1));
      auto p = players[0];
      p->NumberOfRounds.clear();
      for (size_t i = 0; i < c.rounds.size(); ++i) p->NumberOfRounds.push_back({int64_t(i), c.rounds[i]});
      // Num is the index of the current round, so the list is one longer than Num. Rounds written
      // by hand must keep this, and it is checked again after the throw.
      p->Num = static_cast<int64_t>(c.rounds.size()) - 1;
      if (c.planeOnBoard) place(p, 0, 5);
    });
    auto rsp = throwFor();
    EXPECT_EQ(rsp.point(), c.point) << c.name;
    locked([&] {
      EXPECT_EQ(players[0]->NumberOfRounds.size(), size_t(players[0]->Num) + 1) << c.name;
      // The round holds this throw alone, so the throw opened a new round and did not add to the
      // {1} or {2} before it.
      EXPECT_EQ(players[0]->NumberOfRounds.back().NumberOfRounds, std::vector<uint32_t>{c.point}) << c.name;
    });
  }
}

// Only an unbroken run of sixes within one round counts. With {6, 6} the new six is the third and
// passes the turn; with {6, 6, 0} or {6, 6, 6, 0} the 0 starts the count again, so the same throw
// is played normally.
TEST_F(ThrowTest, ThirdSixInARoundPassesTheTurn) {
  struct Case {
    const char* name;
    std::vector<uint32_t> round;
    bool passes;
  } cases[] = {
      {"two sixes before", {6, 6}, true},
      {"one six before", {6}, false},
      {"a capture between the sixes", {6, 6, 0}, false},
      {"a non-six before", {3}, false},
      {"three sixes and a capture before", {6, 6, 6, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t numBefore = 0;
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(6));
      place(players[0], 0, 5);
      // Only the contents of the current round are replaced. The number of rounds stays the same,
      // so Num remains valid.
      players[0]->NumberOfRounds.back().NumberOfRounds = c.round;
      numBefore = players[0]->Num;
    });
    auto rsp = throwFor();
    // The third six is still reported as a 6; that it cannot be used shows only in the skip reason
    // and the next turn.
    EXPECT_EQ(rsp.point(), 6u);
    EXPECT_EQ(rsp.skipreason(), c.passes ? 1u : 0u);
    EXPECT_EQ(rsp.nextturn(), c.passes ? 1u : 0u);
    locked([&] {
      auto p = players[0];
      EXPECT_EQ(p->NumberOfRounds.size(), size_t(p->Num) + 1);
      if (c.passes) {
        // The next throw opens a round of its own.
        EXPECT_EQ(p->Num, numBefore + 1);
        EXPECT_TRUE(p->NumberOfRounds.back().NumberOfRounds.empty());
        EXPECT_EQ(room->turn.step, TurnStep::Throw);
        EXPECT_EQ(room->turn.seat, 1u);
      } else {
        // Plane 0 can move and the other three can take off, so there is a real choice and the
        // server waits for the player.
        EXPECT_EQ(room->turn.step, TurnStep::Choose);
      }
    });
  }
}

// Three planes are home and none is in the hangar, and 52 + 6 = 58 lies beyond index 56. A six
// normally keeps the turn, but with nothing to play it passes like any other point.
TEST_F(ThrowTest, SixWithNothingToMovePassesTheTurn) {
  locked([&] {
    startGame(2, testing_support::ConstantDice(6));
    finish(players[0], 3);
    place(players[0], 0, 52);
  });
  auto rsp = throwFor();
  EXPECT_EQ(rsp.point(), 6u);
  EXPECT_EQ(rsp.skipreason(), 1u);
  EXPECT_EQ(rsp.nextturn(), 1u);
  EXPECT_EQ(rsp.automove(), 1u);
  locked([&] { EXPECT_EQ(room->turn.seat, 1u); });
}

TEST_F(ThrowTest, AutoMoveTakesTheOnlyChoiceOrPlaysForTheTrustee) {
  struct Case {
    const char* name;
    uint32_t status;
    std::vector<std::pair<int, uint32_t>> onBoard;  // plane, index
    int finished;
    int point;
    // 4 announces a move made by the server and 3 a take-off; 1 means that the server plays no
    // plane.
    uint32_t autoMove;
    std::optional<int> acted;  // the plane moved or taken off by the server
  } cases[] = {
      {"one plane can move", Module::StPlaying, {{0, 5}}, 0, 3, 4, 0},
      {"two planes can move", Module::StPlaying, {{0, 5}, {1, 10}}, 0, 3, 1, std::nullopt},
      {"one plane can take off", Module::StPlaying, {}, 3, 6, 3, 0},
      {"four planes can take off", Module::StPlaying, {}, 0, 6, 1, std::nullopt},
      {"a move and take-offs", Module::StPlaying, {{0, 5}}, 0, 6, 1, std::nullopt},
      {"trustee moves the lowest movable plane", Module::StTrustee, {{1, 52}, {2, 10}, {3, 20}}, 0, 6, 4, 2},
      {"trustee takes off when nothing moves", Module::StTrustee, {{1, 52}}, 0, 6, 3, 0},
      {"trustee with one plane", Module::StTrustee, {{3, 7}}, 0, 3, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Module::GamePlane> before;
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(c.point));
      finish(players[0], c.finished);
      for (auto [plane, index] : c.onBoard) place(players[0], plane, index);
      players[0]->Status = c.status;
      // The planes are copied before the throw, because the server may act straight after it and
      // the checks below need the old positions.
      before = players[0]->GamePlane;
    });
    auto rsp = throwFor();
    EXPECT_EQ(rsp.automove(), c.autoMove);
    EXPECT_EQ(rsp.skipreason(), 0u);
    // What the plane was before the throw tells which message to expect: a flying plane is moved,
    // and one in the hangar is taken off. When no plane acted, both are false and acted is never
    // read.
    const bool moves = c.acted && before[*c.acted].IsFly == 1;
    const bool flies = c.acted && before[*c.acted].IsFly == 0;
    // A trustee is played for one game second later (and then goes on
    // playing), so what the server did is read from its first message.
    if (moves) {
      ASSERT_TRUE(runUntil([&] { return !sent<MoveRsp>(1, KvMessage::Move_Rsp).empty(); }));
    }
    if (flies) {
      ASSERT_TRUE(runUntil([&] { return !sent<PlaneStartRsp>(1, KvMessage::Start_Plane_Rsp).empty(); }));
    }
    KvMessage::PlayerRsp after;
    if (moves) {
      // The first message is used, not the last, since a trustee may already have been played
      // again by the time it is read.
      auto m = sent<MoveRsp>(1, KvMessage::Move_Rsp).front();
      EXPECT_EQ(m.planeid(), std::to_string(*c.acted));
      EXPECT_EQ(m.curposindex(), before[*c.acted].CurPosIndex + static_cast<uint32_t>(c.point));
      after = m.players(0);
    } else if (flies) {
      auto f = sent<PlaneStartRsp>(1, KvMessage::Start_Plane_Rsp).front();
      EXPECT_EQ(f.planeid(), std::to_string(*c.acted));
      EXPECT_EQ(f.nextturn(), 0u);
      EXPECT_EQ(f.playernum(), 2u);
      after = f.players(0);
    } else {
      locked([&] {
        EXPECT_EQ(room->turn.step, TurnStep::Choose);
        EXPECT_TRUE(tickerRunning());
      });
      EXPECT_TRUE(sent<MoveRsp>(1, KvMessage::Move_Rsp).empty());
      EXPECT_TRUE(sent<PlaneStartRsp>(1, KvMessage::Start_Plane_Rsp).empty());
      // Nothing was played, so the throw's own response must show the planes as they were.
      after = rsp.players(0);
    }
    ASSERT_EQ(after.seatid(), 0u);
    ASSERT_EQ(after.planes_size(), 4);
    // All planes except the one that acted must be unchanged, which catches a server that plays a
    // second plane or the wrong one.
    for (int i = 0; i < 4; ++i) {
      if (c.acted && *c.acted == i) continue;
      EXPECT_EQ(after.planes(i).currentindex(), before[i].CurPosIndex) << "plane " << i;
      EXPECT_EQ(after.planes(i).planestatus(), static_cast<uint32_t>(before[i].IsFly)) << "plane " << i;
    }
    if (flies) {
      EXPECT_EQ(after.planes(*c.acted).planestatus(), 1u);
      EXPECT_EQ(after.planes(*c.acted).currentindex(), 0u);
    }
  }
}

TEST_F(ThrowTest, TakeOffKeepsTheRoundAndGivesAnotherThrow) {
  locked([&] {
    startGame(2, testing_support::ConstantDice(6));
    turnToChoose(players[0], 6);
    Module::StartFly(connOf(uidOf(0)), flyBody("2"));
    EXPECT_EQ(players[0]->GamePlane[2].IsFly, 1);
    EXPECT_EQ(players[0]->NumberOfRounds.back().NumberOfRounds, std::vector<uint32_t>{6});
    EXPECT_EQ(room->turn.step, TurnStep::Throw);
    EXPECT_EQ(room->turn.seat, 0u);
    // The next throw continues the same round.
    Module::ThrowTheDice(connOf(uidOf(0)), "");
    // The round index is still that of the first round: a take-off adds no 0 marker, so both sixes
    // count towards the limit of three in a row.
    EXPECT_EQ(players[0]->Num, 0);
    EXPECT_EQ(players[0]->NumberOfRounds.back().NumberOfRounds, (std::vector<uint32_t>{6, 6}));
  });
}

// Arrived and idle players are passed over, while a trustee keeps its place because the server
// plays for it. The search wraps from seat 3 to seat 0.
TEST_F(ThrowTest, NextSeatSkipsPlayersOutOfTheTurnOrder) {
  locked([&] {
    startGame(4, testing_support::ConstantDice(1));
    players[1]->Status = Module::StArrived;
    players[2]->Status = Module::StTrustee;
    EXPECT_EQ(Module::getNextSeatId(0, room), 2u);
    EXPECT_EQ(Module::getNextSeatId(2, room), 3u);
    EXPECT_EQ(Module::getNextSeatId(3, room), 0u);
    players[0]->Status = Module::StIdle;
    players[2]->Status = Module::StIdle;
    EXPECT_EQ(Module::getNextSeatId(3, room), 3u);  // nobody else: back to the seat itself
    // A seat that is not in the room comes back unchanged, so the result is not proof that a
    // player sits there.
    EXPECT_EQ(Module::getNextSeatId(7, room), 7u);
    // The lookup goes by seat alone: players[2] is idle by now and is still found, so callers that
    // need an active player must check the status themselves.
    EXPECT_EQ(Module::getPlayerBySeatId(2, room), players[2]);
    EXPECT_EQ(Module::getPlayerBySeatId(5, room), nullptr);
  });
}

}  // namespace
}  // namespace play_test
