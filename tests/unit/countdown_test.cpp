// The countdowns in a room's slot, trusteeship, and whole games played by the
// server for players under trusteeship. The game second is 1 ms here.
#include "Module/Turn.h"
#include "PlayFixture.h"

namespace play_test {
namespace {

using KvMessage::GameStartRsp;
using KvMessage::MoveRsp;
using KvMessage::ThrowTheDiceRsp;
using KvMessage::TrusteeshipRsp;
namespace turn = Module::turn;

template <typename M>
std::vector<M> ofSeat(const std::vector<M>& all, uint32_t seat) {
  std::vector<M> out;
  for (const auto& m : all)
    if (m.seatid() == seat) out.push_back(m);
  return out;
}

std::string trustBody(bool trust) {
  KvMessage::TrusteeshipReq r;
  r.set_trust(trust);
  return r.SerializeAsString();
}

class CountdownTest : public PlayFixture {};

TEST_F(CountdownTest, IdleTurnPutsThePlayerUnderTrusteeshipAndThrowsForIt) {
  locked([&] {
    startGame(2, testing_support::ConstantDice(3));
    place(players[0], 0, 5);
    Module::broadInfoSz(players[0]);
  });
  auto start = sent<GameStartRsp>(1, KvMessage::Start_Game_Rsp);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_TRUE(start[0].has_result() && start[0].has_seatid());
  EXPECT_EQ(start[0].seatid(), 0u);
  EXPECT_EQ(start[0].castsecond(), 10u);

  // Timers never fire early: 5 game seconds are well inside the 11 ticks.
  runFor(5);
  locked([&] { EXPECT_EQ(players[0]->Status, Module::StPlaying); });
  EXPECT_TRUE(sent<TrusteeshipRsp>(1, KvMessage::Trusteeship_Rsp).empty());

  ASSERT_TRUE(runUntil([&] { return !sent<MoveRsp>(1, KvMessage::Move_Rsp).empty(); }));
  auto trust = ofSeat(sent<TrusteeshipRsp>(1, KvMessage::Trusteeship_Rsp), 0);
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_TRUE(trust[0].trust());
  auto thrown = ofSeat(sent<ThrowTheDiceRsp>(1, KvMessage::Throw_The_Dice_Rsp), 0);
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0].seatid(), 0u);
  EXPECT_EQ(thrown[0].automove(), 4u);
  EXPECT_EQ(sent<MoveRsp>(1, KvMessage::Move_Rsp)[0].curposindex(), 8u);
  locked([&] { EXPECT_EQ(players[0]->Status, Module::StTrustee); });
}

TEST_F(CountdownTest, ExpiryPlaysForABrokenConnectionButNotForAnArrivedPlayer) {
  struct Case {
    uint32_t status;
    bool played;
  } cases[] = {{Module::StIdle, true}, {Module::StArrived, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(3));
      place(players[0], 0, 5);
      Module::broadInfoSz(players[0]);
      players[0]->Status = c.status;
    });
    if (c.played) {
      ASSERT_TRUE(runUntil([&] { return !sent<ThrowTheDiceRsp>(1, KvMessage::Throw_The_Dice_Rsp).empty(); }));
      locked([&] { EXPECT_EQ(players[0]->Status, Module::StTrustee); });
    } else {
      runFor(30);
      EXPECT_TRUE(sent<ThrowTheDiceRsp>(1, KvMessage::Throw_The_Dice_Rsp).empty());
      EXPECT_TRUE(sent<TrusteeshipRsp>(1, KvMessage::Trusteeship_Rsp).empty());
      locked([&] { EXPECT_EQ(players[0]->Status, Module::StArrived); });
    }
  }
}

TEST_F(CountdownTest, ChoiceCountdownMovesOrTakesOffTheFirstCandidate) {
  struct Case {
    const char* name;
    int point;
    std::vector<std::pair<int, uint32_t>> onBoard;
    int plane;
    bool takeOff;
  } cases[] = {
      {"two planes can move", 3, {{1, 5}, {2, 9}}, 1, false},
      {"four planes can take off", 6, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(c.point));
      for (auto [plane, index] : c.onBoard) place(players[0], plane, index);
      Module::broadInfoSz(players[0]);
      Module::ThrowTheDice(connOf(uidOf(0)), "");
      EXPECT_EQ(room->turn.step, TurnStep::Choose);
    });
    EXPECT_EQ(sent<ThrowTheDiceRsp>(1, KvMessage::Throw_The_Dice_Rsp).at(0).automove(), 1u);
    if (c.takeOff) {
      ASSERT_TRUE(runUntil([&] { return !sent<KvMessage::PlaneStartRsp>(1, KvMessage::Start_Plane_Rsp).empty(); }));
      EXPECT_EQ(sent<KvMessage::PlaneStartRsp>(1, KvMessage::Start_Plane_Rsp)[0].planeid(), std::to_string(c.plane));
    } else {
      ASSERT_TRUE(runUntil([&] { return !sent<MoveRsp>(1, KvMessage::Move_Rsp).empty(); }));
      EXPECT_EQ(sent<MoveRsp>(1, KvMessage::Move_Rsp)[0].planeid(), std::to_string(c.plane));
    }
    auto trust = ofSeat(sent<TrusteeshipRsp>(1, KvMessage::Trusteeship_Rsp), 0);
    ASSERT_EQ(trust.size(), 1u);
    EXPECT_TRUE(trust[0].trust());
  }
}

TEST_F(CountdownTest, CancelledCountdownNeverActs) {
  struct Case {
    const char* name;
    std::function<void(CountdownTest&)> cancel;
  } cases[] = {
      {"stopped", [](CountdownTest& t) { Module::StopCountdown(t.room); }},
      {"replaced in the slot", [](CountdownTest& t) { Module::NewCountdown(t.room); }},
      {"player left the room", [](CountdownTest& t) { t.players[0]->GameRoom = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(3));
      place(players[0], 0, 5);
      Module::broadInfoSz(players[0]);
      c.cancel(*this);
    });
    // Long past the eleventh tick.
    runFor(40);
    locked([&] { EXPECT_EQ(players[0]->Status, Module::StPlaying); });
    EXPECT_TRUE(sent<TrusteeshipRsp>(1, KvMessage::Trusteeship_Rsp).empty());
    EXPECT_TRUE(sent<ThrowTheDiceRsp>(1, KvMessage::Throw_The_Dice_Rsp).empty());
  }
}

TEST_F(CountdownTest, HandOffThrowsForATrusteeOnlyWhileItStaysOne) {
  for (bool switchesBack : {false, true}) {
    SCOPED_TRACE(switchesBack ? "switched back" : "stays trustee");
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(3));
      players[1]->Status = Module::StTrustee;
      place(players[0], 0, 5);
      place(players[0], 1, 9);
      turnToChoose(players[0], 3);
      KvMessage::MoveReq move;
      move.set_planeid("0");
      Module::Move(connOf(uidOf(0)), move.SerializeAsString());
      EXPECT_EQ(room->turn.seat, 1u);
      if (switchesBack) Module::Trusteeship(connOf(uidOf(1)), trustBody(false));
    });
    runFor(5);
    auto thrown = sent<ThrowTheDiceRsp>(0, KvMessage::Throw_The_Dice_Rsp);
    if (switchesBack) {
      EXPECT_TRUE(thrown.empty());
      locked([&] {
        EXPECT_EQ(room->turn.step, TurnStep::Throw);
        EXPECT_TRUE(tickerRunning());
      });
    } else {
      ASSERT_FALSE(thrown.empty());
      EXPECT_EQ(thrown[0].seatid(), 1u);
    }
  }
}

TEST_F(CountdownTest, TrusteeshipSwitchesOnlyBetweenPlayingAndTrustee) {
  struct Case {
    uint32_t status;
    bool trust;
    uint32_t expected;
    bool told;
  } cases[] = {
      {Module::StPlaying, true, Module::StTrustee, true},   {Module::StTrustee, false, Module::StPlaying, true},
      {Module::StTrustee, true, Module::StTrustee, true},   {Module::StPlaying, false, Module::StPlaying, true},
      {Module::StArrived, false, Module::StArrived, false}, {Module::StArrived, true, Module::StArrived, false},
      {Module::StLobby, true, Module::StLobby, false},      {Module::StIdle, true, Module::StIdle, false},
  };
  for (const auto& c : cases) {
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(3));
      players[1]->Status = c.status;
      players[1]->SeatId = 1;
      Module::Trusteeship(connOf(uidOf(1)), trustBody(c.trust));
      EXPECT_EQ(players[1]->Status, c.expected) << c.status << " " << c.trust;
    });
    auto rsp = sent<TrusteeshipRsp>(0, KvMessage::Trusteeship_Rsp);
    ASSERT_EQ(rsp.size(), c.told ? 1u : 0u) << c.status << " " << c.trust;
    if (c.told) {
      EXPECT_EQ(rsp[0].trust(), c.trust);
      EXPECT_TRUE(rsp[0].has_seatid());
      EXPECT_EQ(rsp[0].seatid(), 1u);
    } else {
      EXPECT_EQ(errors(1), std::vector<std::string>{turn::kTrusteeNotSwitchable});
    }
  }
  // An unreadable body asks for trusteeship off; a stranger changes nothing.
  auto stranger = std::make_shared<testing_support::FakeConn>();
  locked([&] {
    players[1]->Status = Module::StTrustee;
    Module::Trusteeship(connOf(uidOf(1)), std::string("\x08", 1));
    EXPECT_EQ(players[1]->Status, Module::StPlaying);
    Module::Trusteeship(stranger, trustBody(true));
  });
  EXPECT_EQ(stranger->errors(), std::vector<std::string>{turn::kNoPlayer});
}

TEST_F(CountdownTest, MatchCountdownTicksToTheLobbyThenStartsTheGame) {
  locked([&] {
    room = makeRoom(9, 2, 4, 100);
    for (int i = 0; i < 2; ++i) {
      auto p = makePlayer(uidOf(i), room, i, Module::StMatching);
      Module::MatchGameplayers.push_back(p);
      players.push_back(p);
    }
    makePlayer("2000", room, -1, Module::StLobby);
    Module::countdonw3(uidOf(0), room->Id);
  });
  ASSERT_TRUE(runUntil([&] { return !connOf(uidOf(1))->framesWithId(KvMessage::Room_Start_Game_Rsp).empty(); }, 20000));
  auto ticks = connOf("2000")->messages<KvMessage::RoomDjsRsp>(KvMessage::Room_Djs_Rsp);
  ASSERT_EQ(ticks.size(), 30u);
  for (uint32_t i = 0; i < ticks.size(); ++i) {
    EXPECT_TRUE(ticks[i].has_time());
    EXPECT_EQ(ticks[i].time(), i);
  }
  locked([&] {
    for (const auto& p : players) EXPECT_EQ(p->Status, Module::StStarting);
    EXPECT_EQ(room->StartPlayerNum, 2);
    EXPECT_TRUE(Module::MatchGameplayers.empty());
    // The entry countdown now holds the slot.
    EXPECT_TRUE(tickerRunning());
  });
}

TEST_F(CountdownTest, MatchCountdownLeavesARunningGameAlone) {
  locked([&] {
    room = makeRoom(9, 2, 4, 100);
    for (int i = 0; i < 2; ++i) players.push_back(makePlayer(uidOf(i), room, i, Module::StMatching));
    Module::countdonw3(uidOf(0), room->Id);
    // The room filled and its game started while the match countdown kept
    // counting its own timer.
    Module::countdonw2(players[0], 1);
    Module::StopCountdown(room);
    room->GameEnd = 1;
    for (const auto& p : players) p->Status = Module::StPlaying;
    Module::NewCountdown(room);
  });
  ASSERT_TRUE(runUntil([&] { return connOf(uidOf(1))->framesWithId(KvMessage::Room_Djs_Rsp).size() == 30; }, 20000));
  runFor(10);
  locked([&] {
    EXPECT_TRUE(tickerRunning());
    for (const auto& p : players) EXPECT_EQ(p->Status, Module::StPlaying);
  });
  EXPECT_TRUE(connOf(uidOf(1))->framesWithId(KvMessage::Room_Start_Game_Rsp).empty());
}

// ---- Whole games -----------------------------------------------------------------

class WholeGameTest : public PlayFixture {};

TEST_F(WholeGameTest, TrusteesPlayToTheLastMove) {
  struct Case {
    int players;
    int arrivals;  // players home when the game ends
  } cases[] = {{2, 1}, {3, 1}, {4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.players);
    locked([&] {
      Module::ResetWorld();
      startGame(c.players, testing_support::FairDice(), Module::StTrustee);
      Module::broadInfoSz(players[0]);
    });
    auto lastMoveEnds = [&] {
      auto moves = sent<MoveRsp>(0, KvMessage::Move_Rsp);
      return !moves.empty() && moves.back().has_finishevent() && !moves.back().has_nextturn();
    };
    ASSERT_TRUE(runUntil(lastMoveEnds, 600000));
    const auto framesAtEnd = connOf(uidOf(0))->frames().size();
    runFor(30);
    EXPECT_EQ(connOf(uidOf(0))->frames().size(), framesAtEnd) << "something acted after the last move";

    auto moves = sent<MoveRsp>(0, KvMessage::Move_Rsp);
    const auto& last = moves.back();
    int home = 0;
    for (const auto& pr : last.players()) {
      int planesHome = 0;
      for (const auto& pl : pr.planes()) planesHome += pl.planestatus() == 2 && pl.currentindex() == 56;
      if (planesHome == 4) ++home;
    }
    EXPECT_EQ(home, c.arrivals);
    // The end decision handed the game to settlement, once.
    EXPECT_EQ(connOf(uidOf(0))->framesWithId(KvMessage::Eng_Game_Rsp).size(), 1u);
    // Every move before the last handed the turn on.
    for (size_t i = 0; i + 1 < moves.size(); ++i) EXPECT_TRUE(moves[i].has_nextturn()) << "move " << i;
    locked([&] {
      EXPECT_EQ(room->turn.step, TurnStep::None);
      EXPECT_FALSE(tickerRunning());
      uint32_t kicks = 0, kicked = 0;
      for (const auto& p : players) {
        kicks += p->Kick;
        kicked += p->BeKick;
        if (room->GameEnd == 1) {
          EXPECT_EQ(p->NumberOfRounds.size(), size_t(p->Num) + 1);
        }
      }
      EXPECT_EQ(kicks, kicked);
      if (room->GameEnd == 1) {
        EXPECT_EQ(room->ArrivalNum, c.arrivals);
      }
    });
  }
}

}  // namespace
}  // namespace play_test
