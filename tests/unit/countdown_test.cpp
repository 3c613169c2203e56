// The countdowns in a room's slot, trusteeship, and whole games played by the
// server for players under trusteeship. The game second is 1 ms here.
#include <set>

#include "Base/Settings.h"
#include "Module/Turn.h"
#include "PlayFixture.h"

namespace play_test {
namespace {

using KvMessage::GameStartRsp;
using KvMessage::MoveRsp;
using KvMessage::ThrowTheDiceRsp;
using KvMessage::TrusteeshipRsp;
namespace turn = Module::turn;

// Broadcasts reach a connection for all seats alike; this keeps those about one seat, in the order
// they arrived.
template <typename M>
std::vector<M> ofSeat(const std::vector<M>& all, uint32_t seat) {
  std::vector<M> out;
  for (const auto& m : all)
    if (m.seatid() == seat) out.push_back(m);
  return out;
}

// Builds the serialized request a client would send to switch trusteeship on or off.
std::string trustBody(bool trust) {
  KvMessage::TrusteeshipReq r;
  r.set_trust(trust);
  return r.SerializeAsString();
}

class CountdownTest : public PlayFixture {};

// Follows one idle turn from its announcement to the move the server makes: the countdown runs
// out, the player becomes a trustee, the dice are thrown and the one plane on the board moves.
TEST_F(CountdownTest, IdleTurnPutsThePlayerUnderTrusteeshipAndThrowsForIt) {
  locked([&] {
    startGame(2, testing_support::ConstantDice(3));
    // The plane is placed before the turn is announced. With a constant 3 it is the single plane
    // that can move, so the throw leads to a move without a choice.
    place(players[0], 0, 5);
    Module::broadInfoSz(players[0]);
  });
  auto start = sent<GameStartRsp>(1, KvMessage::Start_Game_Rsp);
  ASSERT_EQ(start.size(), 1u);
  // Presence is checked separately, since an unset seat would usually read as 0 as well.
  EXPECT_TRUE(start[0].has_result() && start[0].has_seatid());
  EXPECT_EQ(start[0].seatid(), 0u);
  EXPECT_EQ(start[0].castsecond(), 10u);

  // Timers never fire early: 5 game seconds are well inside the 11 ticks.
  waitOnGameClock(5);
  locked([&] { EXPECT_EQ(players[0]->Status, Module::StPlaying); });
  EXPECT_TRUE(sent<TrusteeshipRsp>(1, KvMessage::Trusteeship_Rsp).empty());

  // The move is the last message of the sequence, so once it has arrived the trusteeship and the
  // throw can be read without waiting again.
  ASSERT_TRUE(runUntil([&] { return !sent<MoveRsp>(1, KvMessage::Move_Rsp).empty(); }));
  auto trust = ofSeat(sent<TrusteeshipRsp>(1, KvMessage::Trusteeship_Rsp), 0);
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_TRUE(trust[0].trust());
  auto thrown = ofSeat(sent<ThrowTheDiceRsp>(1, KvMessage::Throw_The_Dice_Rsp), 0);
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0].seatid(), 0u);
  EXPECT_EQ(thrown[0].automove(), 4u);
  // The plane stood on 5 and the dice show 3.
  EXPECT_EQ(sent<MoveRsp>(1, KvMessage::Move_Rsp)[0].curposindex(), 8u);
  locked([&] { EXPECT_EQ(players[0]->Status, Module::StTrustee); });
}

// The status changes after the countdown has started, so what counts is the status found when it
// runs out.
TEST_F(CountdownTest, ExpiryPlaysForABrokenConnectionButNotForAnArrivedPlayer) {
  struct Case {
    uint32_t status;
    bool played;
  } cases[] = {{Module::StIdle, true}, {Module::StArrived, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    locked([&] {
      // The cases share one test, and the second expects no throw at all, so nothing of the first
      // may remain.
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
      // A message that must not come cannot be polled for, so the test waits a fixed time instead.
      waitOnGameClock(15);  // past the eleventh tick
      EXPECT_TRUE(sent<ThrowTheDiceRsp>(1, KvMessage::Throw_The_Dice_Rsp).empty());
      EXPECT_TRUE(sent<TrusteeshipRsp>(1, KvMessage::Trusteeship_Rsp).empty());
      locked([&] { EXPECT_EQ(players[0]->Status, Module::StArrived); });
    }
  }
}

TEST_F(CountdownTest, ChoiceCountdownMovesOrTakesOffTheFirstCandidate) {
  // The pairs in onBoard are a plane and its position; plane is the one the server is expected to
  // pick, and takeOff says whether it leaves the base or moves on.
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
      // The player throws in person, so the countdown that runs out below is the one for the
      // choice and not the one for the throw.
      Module::ThrowTheDice(connOf(uidOf(0)), "");
      EXPECT_EQ(room->turn.step, TurnStep::Choose);
    });
    EXPECT_EQ(sent<ThrowTheDiceRsp>(1, KvMessage::Throw_The_Dice_Rsp).at(0).automove(), 1u);
    // Taking off is announced with a message of its own, not with a move, so each case waits for a
    // different one.
    if (c.takeOff) {
      ASSERT_TRUE(runUntil([&] { return !sent<KvMessage::PlaneStartRsp>(1, KvMessage::Start_Plane_Rsp).empty(); }));
      EXPECT_EQ(sent<KvMessage::PlaneStartRsp>(1, KvMessage::Start_Plane_Rsp)[0].planeid(), std::to_string(c.plane));
    } else {
      ASSERT_TRUE(runUntil([&] { return !sent<MoveRsp>(1, KvMessage::Move_Rsp).empty(); }));
      EXPECT_EQ(sent<MoveRsp>(1, KvMessage::Move_Rsp)[0].planeid(), std::to_string(c.plane));
    }
    auto trust = ofSeat(sent<TrusteeshipRsp>(1, KvMessage::Trusteeship_Rsp), 0);
    // Running out of time for the choice also puts the player under trusteeship, and says so once.
    ASSERT_EQ(trust.size(), 1u);
    EXPECT_TRUE(trust[0].trust());
  }
}

// A countdown has to notice that it no longer counts, whether it was stopped, lost its slot to a
// newer one, or its player is no longer in the room. Each case starts a real turn, cancels its
// countdown one way and waits beyond the expiry.
TEST_F(CountdownTest, CancelledCountdownNeverActs) {
  struct Case {
    // The action gets the fixture because room and players are built anew for each case; a pointer
    // taken when the table is made would be out of date.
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
    waitOnGameClock(15);
    // Checks the player as well as the messages, so a switch to trusteeship that told nobody would
    // fail too.
    locked([&] { EXPECT_EQ(players[0]->Status, Module::StPlaying); });
    EXPECT_TRUE(sent<TrusteeshipRsp>(1, KvMessage::Trusteeship_Rsp).empty());
    EXPECT_TRUE(sent<ThrowTheDiceRsp>(1, KvMessage::Throw_The_Dice_Rsp).empty());
  }
}

// Seat 0 moves and the turn passes to seat 1, a trustee, for which the server throws after a short
// wait. If seat 1 takes over again during that wait, the throw must not happen.
TEST_F(CountdownTest, HandOffThrowsForATrusteeOnlyWhileItStaysOne) {
  for (bool switchesBack : {false, true}) {
    SCOPED_TRACE(switchesBack ? "switched back" : "stays trustee");
    locked([&] {
      Module::ResetWorld();
      startGame(2, testing_support::ConstantDice(3));
      players[1]->Status = Module::StTrustee;
      place(players[0], 0, 5);
      place(players[0], 1, 9);
      // Puts seat 0 at the choice directly, with a 3 and two planes able to move, so the move
      // request below is valid without a throw.
      turnToChoose(players[0], 3);
      KvMessage::MoveReq move;
      move.set_planeid("0");
      Module::Move(connOf(uidOf(0)), move.SerializeAsString());
      // A 3 earns no further throw, so the turn is already with seat 1 when the request returns.
      EXPECT_EQ(room->turn.seat, 1u);
      // Done before the wait of one game second can end, which is the case the delayed throw has
      // to recognise.
      if (switchesBack) Module::Trusteeship(connOf(uidOf(1)), trustBody(false));
    });
    if (switchesBack) {
      // The hand-off throws one game second after the move, if at all.
      waitOnGameClock(3);
      // Read on seat 0's connection, though the throw would be seat 1's: throws are told to the
      // other players too.
      EXPECT_TRUE(sent<ThrowTheDiceRsp>(0, KvMessage::Throw_The_Dice_Rsp).empty());
      locked([&] {
        // The turn is not lost: it still waits for a throw, and a countdown runs for the player
        // who came back.
        EXPECT_EQ(room->turn.step, TurnStep::Throw);
        EXPECT_TRUE(tickerRunning());
      });
    } else {
      ASSERT_TRUE(runUntil([&] { return !sent<ThrowTheDiceRsp>(0, KvMessage::Throw_The_Dice_Rsp).empty(); }));
      EXPECT_EQ(sent<ThrowTheDiceRsp>(0, KvMessage::Throw_The_Dice_Rsp)[0].seatid(), 1u);
    }
  }
}

// Playing and trustee accept either request, even one that changes nothing, and the others in the
// room are told. In the other statuses tried the status stays, nobody is told and the asker gets
// an error.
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
    // The announcement is read on player 0's connection and the error on player 1's, so the test
    // sees both who asked and who was told.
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
    // The single byte announces a field whose value is missing, so the message cannot be parsed
    // and trust keeps its default, false.
    Module::Trusteeship(connOf(uidOf(1)), std::string("\x08", 1));
    EXPECT_EQ(players[1]->Status, Module::StPlaying);
    // This connection belongs to no player, so the request ends in an error before there is a
    // status to switch.
    Module::Trusteeship(stranger, trustBody(true));
  });
  EXPECT_EQ(stranger->errors(), std::vector<std::string>{turn::kNoPlayer});
}

// Two matched players sit in a room while a third person watches from the lobby; the ticks are
// read on the watcher's connection to show that they reach more than the seated players.
TEST_F(CountdownTest, MatchCountdownTicksToTheLobbyThenStartsTheGame) {
  locked([&] {
    room = makeRoom(9, 2, 4, 100);
    for (int i = 0; i < 2; ++i) {
      auto p = makePlayer(uidOf(i), room, i, Module::StMatching);
      // The matched players are also on the global waiting list, which the start has to clear.
      Module::MatchGameplayers.push_back(p);
      players.push_back(p);
    }
    makePlayer("2000", room, -1, Module::StLobby);
    Module::countdonw3(uidOf(0), room->Id);
  });
  // The start message comes after the last tick, so all ticks are there when the wait ends.
  ASSERT_TRUE(runUntil([&] { return !connOf(uidOf(1))->framesWithId(KvMessage::Room_Start_Game_Rsp).empty(); }, 20000));
  auto ticks = connOf("2000")->messages<KvMessage::RoomDjsRsp>(KvMessage::Room_Djs_Rsp);
  // Thirty ticks count upwards from 0 to 29.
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

// The match countdown has a timer of its own, so stopping the one in the room's slot does not end
// it. When it finishes beside a game that already runs, it must neither start the game again nor
// take the slot.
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
    // Stands for the countdown of the running game; it must still hold the slot at the end.
    Module::NewCountdown(room);
  });
  // All thirty ticks still arrive, which shows that the match countdown really reached its end and
  // was not stopped on the way.
  ASSERT_TRUE(runUntil([&] { return connOf(uidOf(1))->framesWithId(KvMessage::Room_Djs_Rsp).size() == 30; }, 20000));
  waitOnGameClock(5);  // past the match countdown's last tick
  locked([&] {
    EXPECT_TRUE(tickerRunning());
    for (const auto& p : players) EXPECT_EQ(p->Status, Module::StPlaying);
  });
  EXPECT_TRUE(connOf(uidOf(1))->framesWithId(KvMessage::Room_Start_Game_Rsp).empty());
}

// ---- The entry countdown ------------------------------------------------------

// The start was ordered and one of three players never reaches the game
// screen: 61 game seconds after the order the room is dissolved, everyone in
// its lobby is told once and every held fee goes back in one call.
TEST_F(CountdownTest, EntryCountdownRunningOutDissolvesTheRoomAndRefundsEveryFeeOnce) {
  // A game second of 2 ms, so that the check below can fall half a game
  // second before the last tick.
  Base::Settings s = Base::settings();
  // One game second is 2 ms here, so the alarm is due at 60 * 2 + 1 = 121 ms and the last tick at
  // 122 ms.
  s.second = std::chrono::milliseconds(2);
  Base::SetSettings(s);
  // Set by the alarm when it fires; shared, because the alarm and the test both hold it.
  std::shared_ptr<bool> beforeLastTick;
  locked([&] {
    room = makeRoom(9, 1, 4, 100);
    room->Homeowner = 1000;
    for (int i = 0; i < 3; ++i) players.push_back(makePlayer(uidOf(i), room, i, Module::StSeated));
    makePlayer("2000", room, -1, Module::StLobby);  // in the lobby, not seated
    // 60.5 game seconds, armed before the order: due after the 60th tick and
    // before the 61st.
    beforeLastTick = gameClockAlarm(Module::Seconds(60) + Module::Seconds(1) / 2);
    Module::RoomStartGameReq(connOf(uidOf(0)), "");
    KvMessage::GetUserInfoReq enter;
    enter.set_roomid(9);
    enter.set_uid(uidOf(1));
    // One player entering the game does not end the entry countdown; it goes on for those who are
    // missing.
    Module::GetUserInfo(connOf(uidOf(1)), enter.SerializeAsString());
    EXPECT_EQ(players[1]->Status, Module::StPlaying);
  });
  const std::vector<std::string> members = {uidOf(0), uidOf(1), uidOf(2), "2000"};
  // Counts the messages instead of testing for one, so that a second announcement would show.
  auto told = [&](const std::string& uid) {
    return connOf(uid)->framesWithId(KvMessage::Dissolve_The_Game_Rsp).size();
  };

  ASSERT_TRUE(runUntil([&] { return *beforeLastTick; }, 60000));
  for (const auto& uid : members) EXPECT_EQ(told(uid), 0u) << uid << " told before the 61st second";
  // Until the last tick the room is still in use and the fees are still held, so no wallet call
  // has gone out.
  locked([&] { EXPECT_EQ(room->Status, 2); });
  EXPECT_TRUE(walletCalls().empty());

  ASSERT_TRUE(runUntil([&] { return told(uidOf(0)) > 0; }, 60000));
  // The wait is over at the first message; the extra time gives a repeated message or refund the
  // chance to appear.
  waitOnGameClock(5);
  for (const auto& uid : members) EXPECT_EQ(told(uid), 1u) << uid;
  // The outer list holds calls, the inner one entries: one call returns 100 to each of the three
  // seated players. The person in the lobby paid nothing and has no entry.
  EXPECT_EQ(walletCalls(),
            (std::vector<std::vector<testing_support::Entry>>{{{100, 1, 1000}, {100, 1, 1001}, {100, 1, 1002}}}));
  // The room stays as an object but is empty again, with no fees and no pending start, and its
  // players can no longer be found.
  locked([&] {
    EXPECT_EQ(room->Status, 1);
    EXPECT_TRUE(room->Players.empty());
    EXPECT_TRUE(room->Held.empty());
    EXPECT_FALSE(Module::StartPending(*room));
    for (const auto& p : players) {
      EXPECT_EQ(p->GameRoom, nullptr) << p->Uid;
      EXPECT_EQ(Module::FindPlayer(p->Uid), nullptr) << p->Uid;
    }
  });
  EXPECT_TRUE(connOf(uidOf(0))->framesWithId(KvMessage::Start_Game_Rsp).empty()) << "no game started";
}

// ---- Whole games -----------------------------------------------------------------

class WholeGameTest : public PlayFixture {};

// A created room (fee 100, homeowner 1000) played to the end by the server.
// What the end leaves is read from the result the players were sent and the
// payout call, before the reset that follows clears the room.
TEST_F(WholeGameTest, TrusteesPlayToTheLastMoveAndThePotIsPaidOnce) {
  // The prizes and the share add up to the pot. Two players pay 200, split 190 and 10; three pay
  // 300, split 285 and 15; four pay 400, split 190, 190 and 20. With four players the game goes on
  // until the second one is home.
  struct Case {
    int players;
    int arrivals;                 // players home when the game ends, the last mover among them
    std::vector<uint32_t> money;  // the result's prizes, first place first
    std::vector<int64_t> prizes;  // paid to the places in order
    int64_t share;                // the homeowner's
  } cases[] = {
      {2, 1, {190, 0}, {190}, 10},
      {3, 1, {285, 0, 0}, {285}, 15},
      {4, 2, {190, 190, 0, 0}, {190, 190}, 20},
  };
  // Grows from case to case, because the recorded wallet calls still include those of the earlier
  // games.
  std::vector<std::vector<testing_support::Entry>> payouts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.players);
    locked([&] {
      Module::ResetWorld();
      // All seats start as trustees, so the server plays the whole game and no request is needed.
      startGame(c.players, testing_support::FairDice(), Module::StTrustee);
      room->Homeowner = 1000;
      Module::broadInfoSz(players[0]);
    });
    ASSERT_TRUE(runUntil([&] { return !sent<KvMessage::EndGameRsp>(0, KvMessage::Eng_Game_Rsp).empty(); }, 120000));
    // Any frame after the result would mean that a countdown or a delayed throw outlived the game.
    const auto framesAtEnd = connOf(uidOf(0))->frames().size();
    waitOnGameClock(15);  // longer than any countdown or wait of the game
    EXPECT_EQ(connOf(uidOf(0))->frames().size(), framesAtEnd) << "something acted after the last move";

    auto moves = sent<MoveRsp>(0, KvMessage::Move_Rsp);
    ASSERT_FALSE(moves.empty());
    const auto& last = moves.back();
    EXPECT_TRUE(last.has_finishevent() && !last.has_nextturn()) << "the game ended with a plane home and no next turn";
    std::set<uint32_t> home;
    for (const auto& pr : last.players()) {
      int planesHome = 0;
      // A plane is home with status 2 on position 56; a player is home when all four planes are.
      for (const auto& pl : pr.planes()) planesHome += pl.planestatus() == 2 && pl.currentindex() == 56;
      if (planesHome == 4) home.insert(pr.seatid());
    }
    EXPECT_EQ(home.size(), static_cast<size_t>(c.arrivals));
    // Every move before the last handed the turn on.
    for (size_t i = 0; i + 1 < moves.size(); ++i) EXPECT_TRUE(moves[i].has_nextturn()) << "move " << i;
    uint32_t kickEvents = 0;
    // The presence flag adds 1 for each move that carries a kick and 0 for the others.
    for (const auto& m : moves) kickEvents += m.has_tkickevent();

    auto ends = sent<KvMessage::EndGameRsp>(0, KvMessage::Eng_Game_Rsp);
    ASSERT_EQ(ends.size(), 1u) << "the end decision handed the game to settlement once";
    const auto& end = ends[0];
    std::vector<uint32_t> seats(end.seatid().begin(), end.seatid().end());
    ASSERT_EQ(seats.size(), static_cast<size_t>(c.players));
    // As many different seats as entries means that no seat is listed twice.
    EXPECT_EQ(std::set<uint32_t>(seats.begin(), seats.end()).size(), seats.size()) << "one place each";
    EXPECT_EQ(std::vector<uint32_t>(end.money().begin(), end.money().end()), c.money);
    // The players home take the top places, the one whose move ended the game last among them.
    EXPECT_EQ(std::set<uint32_t>(seats.begin(), seats.begin() + c.arrivals), home);
    // Places count from 0: with four players and two home, seats[1] is the one whose move ended
    // the game.
    EXPECT_EQ(seats[c.arrivals - 1], last.seatid());
    // Every kick the board showed is in the result, once for the kicker and once for its victim.
    uint32_t kicks = 0, kicked = 0;
    for (uint32_t k : end.kick()) kicks += k;
    for (uint32_t k : end.bekick()) kicked += k;
    EXPECT_EQ(kicks, kickEvents);
    EXPECT_EQ(kicked, kickEvents);

    std::vector<testing_support::Entry> payout;
    for (size_t place = 0; place < c.prizes.size(); ++place)
      payout.push_back({c.prizes[place], 1, 1000 + static_cast<int64_t>(seats[place])});
    // The homeowner's share is an entry of its own at the end, even when the homeowner wins. Seat
    // 0 has the uid 1000, so as first of two players it appears twice, with 190 and with 10.
    payout.push_back({c.share, 1, 1000});
    payouts.push_back(payout);
    EXPECT_EQ(walletCalls(), payouts) << "one payout per game";
    locked([&] {
      // With no step to wait for and an empty slot, nothing is left that could act for a player.
      EXPECT_EQ(room->turn.step, TurnStep::None);
      EXPECT_FALSE(tickerRunning());
    });
  }
}

}  // namespace
}  // namespace play_test
