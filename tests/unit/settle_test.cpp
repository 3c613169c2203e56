// The end of a game: prizes and the homeowner's share, finishing orders with
// and without leavers, the homeowner leaving, and the reset after the result.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Game.h"
#include "WalletWorld.h"

namespace {

using testing_support::Entry;
using namespace Module;

constexpr int64_t kRoomId = 7;
// The id lies outside the players' range of 101 upwards. The spectator takes no part in the steps,
// so its connection can still be read for moves and the result after players have quit.
constexpr char kWatcher[] = "900";

std::string uidOf(size_t i) { return std::to_string(101 + i); }

// Builds a game that is already under way instead of playing it from the lobby, then drives it
// through the module's own functions. A test calls startGame() first, since it fills room and
// players; then come arrive(), Quit() or endGame(); last, result() and walletCalls() show what was
// sent and paid.
class SettleTest : public testing_support::WalletWorld {
 protected:
  // A running game: player i sits under keys[i] with in-game seat i and
  // home[i] planes at the goal; a registered spectator watches.
  RoomPtr startGame(int64_t mode, uint32_t fee, const std::vector<int>& keys, std::vector<uint32_t> home = {}) {
    // Pads the list with zeros, so a case may pass an empty one when nobody has a plane home yet.
    home.resize(keys.size(), 0);
    if (Maps.empty()) Initmap2();
    room = makeRoom(kRoomId, mode, static_cast<int64_t>(keys.size()), fee);
    // GameEnd is 1 while a game runs; the tests below expect 0 once it has been settled.
    room->GameEnd = 1;
    room->StartPlayerNum = static_cast<int64_t>(keys.size());
    room->PlayerNum = room->StartPlayerNum;
    players.clear();
    for (size_t i = 0; i < keys.size(); ++i) {
      auto p = makePlayer(uidOf(i), room, keys[i], StPlaying);
      // The seat is the player's index, not its key. With keys {0, 2}, player 1 sits under key 2
      // of room->Players but plays as seat 1, and the result names it by that seat.
      p->SeatId = static_cast<uint32_t>(i);
      p->GamePlaneIndex = Maps.at(0);
      setPlanes(p, home[i], 0);
      players.push_back(p);
    }
    auto w = makePlayer(kWatcher, room, -1, StLobby);
    room->GzPlayers.push_back(w);
    return room;
  }

  // `home` planes at the goal, then one plane flying at `furthest` (if above 0).
  static void setPlanes(const PlayerPtr& p, uint32_t home, uint32_t furthest) {
    givePlanes(p);
    // Square 56 with state 2 is a plane at the goal; state 1 below is one still flying.
    for (uint32_t i = 0; i < home; ++i) p->GamePlane[i] = {std::to_string(i), 56, 2, p->Uid};
    // The flying plane is the first one not at the goal, so home = 1 and furthest = 30 put plane 1
    // on square 30. With all four home there is no plane left to place.
    if (furthest > 0 && home < 4) p->GamePlane[home] = {std::to_string(home), furthest, 1, p->Uid};
    p->FinishNum = home;
  }

  // The player's fourth plane comes home through the move step (a throw of
  // 1 from the square before the goal), which decides whether that ends the
  // game.
  void arrive(size_t i) {
    auto p = players[i];
    // Planes 0 to 2 are home and plane 3 stands on 55, whatever startGame() gave the player
    // before. The throw of 1 takes it to 56.
    setPlanes(p, 3, 55);
    // The move call below names only the player and the plane, so the throw has to be recorded in
    // the latest round beforehand.
    p->NumberOfRounds.back().NumberOfRounds.push_back(1);
    // Forces the turn to this player, so a case can let players arrive in any order without
    // playing the turns between.
    room->turn = {TurnStep::Choose, p->SeatId};
    Move2(p->Uid, "3");
    // The spectator's messages pile up over several arrivals; the last one belongs to this move.
    auto moves = connOf(kWatcher)->messages<KvMessage::MoveRsp>(KvMessage::Move_Rsp);
    // A fatal check leaves only this helper, not the calling test, which goes on with its next
    // step.
    ASSERT_FALSE(moves.empty()) << p->Uid << " did not move";
    EXPECT_EQ(moves.back().seatid(), p->SeatId);
    EXPECT_TRUE(moves.back().has_finishevent()) << p->Uid << " did not come home";
  }

  KvMessage::EndGameRsp result() {
    auto all = connOf(kWatcher)->messages<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp);
    // Checks that the result was sent exactly once, so a second settlement fails here. With no
    // result at all, an empty message is returned and the caller's comparisons fail instead of
    // reading a missing element.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? KvMessage::EndGameRsp() : all.front();
  }

  RoomPtr room;
  // Holds the players by index, as in keys. The pointers stay usable after a player has left the
  // room or the registry, which lets tests inspect leavers too.
  std::vector<PlayerPtr> players;
};

// ---- prizes ---------------------------------------------------------------

struct Prize {
  uint32_t fee;
  size_t ranked;
  uint32_t created;    // first place's prize in a created room
  uint32_t share;      // the homeowner's share there
  uint32_t matchmade;  // first place's prize in a matchmaking room
};

void PrintTo(const Prize& c, std::ostream* os) { *os << "fee " << c.fee << ", " << c.ranked << " ranked"; }

class PrizeTest : public SettleTest, public ::testing::WithParamInterface<Prize> {};

TEST_P(PrizeTest, PaysThePlacesAndTheHomeownerOnce) {
  const Prize c = GetParam();
  // No player has this id, so the share shows up as a payout entry of its own and cannot be
  // mistaken for a prize.
  const int64_t homeowner = 555;
  std::vector<std::vector<Entry>> payouts;
  for (int64_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    locked([&] {
      // Each mode needs a fresh world because result() accepts only one result message. The
      // wallet's record runs on across both modes, which is why payouts collects the expected
      // calls instead of being replaced.
      ResetWorld();
      std::vector<int> keys;
      for (size_t i = 0; i < c.ranked; ++i) keys.push_back(static_cast<int>(i));
      startGame(mode, c.fee, keys);
      room->Homeowner = homeowner;
      // Player i holds key i: the last player is first.
      for (size_t i = 0; i < c.ranked; ++i) room->RankPlayers[static_cast<int64_t>(i)] = players[i];
      endGame(players[0]->Uid);
    });
    const uint32_t prize = mode == 1 ? c.created : c.matchmade;
    // Four ranked players pay two places, fewer pay only the first.
    const size_t paid = c.ranked >= 4 ? 2 : 1;
    std::vector<uint32_t> money(c.ranked, 0), seats;
    std::vector<Entry> expected;
    for (size_t place = 0; place < c.ranked; ++place) {
      // Turns a place into a player index: with four ranked, place 0 is player 3 (user 104) and
      // place 3 is player 0.
      const size_t who = c.ranked - 1 - place;
      seats.push_back(static_cast<uint32_t>(who));
      if (place < paid) {
        money[place] = prize;
        // A zero prize gets no entry, whereas the homeowner's entry below is expected even at 0.
        // In a matchmaking room without a fee the expected call therefore has no entries, yet it
        // still counts as one call.
        if (prize > 0) expected.push_back({prize, 1, std::stoll(uidOf(who))});
      }
    }
    if (mode == 1) expected.push_back({c.share, 1, homeowner});

    auto rsp = result();
    EXPECT_EQ(std::vector<uint32_t>(rsp.money().begin(), rsp.money().end()), money);
    EXPECT_EQ(std::vector<uint32_t>(rsp.seatid().begin(), rsp.seatid().end()), seats);
    EXPECT_EQ(rsp.playerstatus_size(), 0);
    payouts.push_back(expected);
    EXPECT_EQ(walletCalls(), payouts) << "one payout per game";
  }
}

// In a created room the homeowner gets 5% of the pot and the winners the rest, each rounded down.
// Fee 7 with three players makes a pot of 21: the share is 1.05, so 1, and the prize 19.95, so 19;
// the unit left over is paid to nobody. Fee 100 with four makes 400: 20 for the homeowner and 380
// split into two prizes of 190. Matchmaking rooms pay out the whole pot.
INSTANTIATE_TEST_SUITE_P(FeesAndPlayers, PrizeTest,
                         ::testing::Values(Prize{100, 2, 190, 10, 200}, Prize{100, 3, 285, 15, 300},
                                           Prize{100, 4, 190, 20, 200}, Prize{7, 3, 19, 1, 21}, Prize{10, 3, 28, 1, 30},
                                           Prize{50, 3, 142, 7, 150}, Prize{0, 2, 0, 0, 0}, Prize{0, 4, 0, 0, 0}));

// ---- finishing orders -----------------------------------------------------

struct Order {
  const char* name;
  std::vector<int> keys;
  // Decides the order of players who neither arrived nor left: more planes home ranks higher.
  std::vector<uint32_t> home;                  // planes home of each player before the steps
  std::vector<std::pair<char, size_t>> steps;  // 'a' arrives, 'l' leaves
  std::vector<uint32_t> firstToLast;           // in-game seats, first place first
  std::vector<Entry> payout;                   // the one wallet call (fee 100, matchmaking)
};

void PrintTo(const Order& c, std::ostream* os) { *os << c.name; }

class OrderTest : public SettleTest, public ::testing::WithParamInterface<Order> {};

// Places fill from both ends: arrivals take the best free place, leavers the worst. In
// FourOneLeaves player 1 quits and is last, 3 and 0 arrive as first and second, and 2 gets the
// third place that remains. A player who quits after coming home keeps its place, as in
// FourHomeThenLeaves. Two or three players need one arrival to finish, four need two; the game
// also ends when leavers leave too few runners for the paid places.
TEST_P(OrderTest, EveryPlayerHoldsOnePlaceAndThePotIsPaidOnce) {
  const Order& c = GetParam();
  locked([&] {
    startGame(2, 100, c.keys, c.home);
    for (auto [kind, who] : c.steps) {
      if (kind == 'a')
        arrive(who);
      else
        Quit(uidOf(who));
    }
    // The last step of each case must settle the game by itself; endGame() is not called here.
    EXPECT_EQ(room->GameEnd, 0);
    EXPECT_EQ(room->Status, 1);
  });
  auto rsp = result();
  EXPECT_EQ(std::vector<uint32_t>(rsp.seatid().begin(), rsp.seatid().end()), c.firstToLast);
  EXPECT_EQ(walletCalls(), std::vector<std::vector<Entry>>{c.payout});
}

// Player i is user 101 + i; the pot of 100 per player goes to first place, or
// half each to the first two of four.
INSTANTIATE_TEST_SUITE_P(
    Games, OrderTest,
    ::testing::Values(Order{"TwoArrive", {0, 2}, {}, {{'a', 1}}, {1, 0}, {{200, 1, 102}}},
                      Order{"TwoFirstSeatLeaves", {0, 2}, {}, {{'l', 0}}, {1, 0}, {{200, 1, 102}}},
                      Order{"ThreeArrive", {0, 1, 3}, {1, 2, 0}, {{'a', 2}}, {2, 1, 0}, {{300, 1, 103}}},
                      Order{"ThreeOneLeaves", {0, 1, 2}, {}, {{'l', 0}, {'a', 1}}, {1, 2, 0}, {{300, 1, 102}}},
                      Order{"ThreeTwoLeave", {0, 1, 2}, {}, {{'l', 0}, {'l', 1}}, {2, 1, 0}, {{300, 1, 103}}},
                      Order{"FourArrive",
                            {0, 1, 2, 3},
                            {0, 2, 1, 0},
                            {{'a', 3}, {'a', 0}},
                            {3, 0, 1, 2},
                            {{200, 1, 104}, {200, 1, 101}}},
                      Order{"FourOneLeaves",
                            {0, 1, 2, 3},
                            {},
                            {{'l', 1}, {'a', 3}, {'a', 0}},
                            {3, 0, 2, 1},
                            {{200, 1, 104}, {200, 1, 101}}},
                      Order{"FourTwoLeave",
                            {0, 1, 2, 3},
                            {1, 0, 0, 2},
                            {{'l', 1}, {'l', 2}},
                            {3, 0, 2, 1},
                            {{200, 1, 104}, {200, 1, 101}}},
                      Order{"FourHomeThenLeaves",
                            {0, 1, 2, 3},
                            {0, 2, 1, 0},
                            {{'a', 0}, {'l', 0}, {'a', 3}},
                            {0, 3, 1, 2},
                            {{200, 1, 101}, {200, 1, 104}}},
                      Order{"FourHomeLeavesThenRunner",
                            {0, 1, 2, 3},
                            {},
                            {{'a', 0}, {'l', 0}, {'l', 1}, {'a', 3}},
                            {0, 3, 2, 1},
                            {{200, 1, 101}, {200, 1, 104}}},
                      Order{"FourHomeLeavesThenTwoRunners",
                            {0, 1, 2, 3},
                            {},
                            {{'a', 0}, {'l', 0}, {'l', 1}, {'l', 2}},
                            {0, 3, 2, 1},
                            {{200, 1, 101}, {200, 1, 104}}},
                      Order{"FourHomeStaysTwoLeave",
                            {0, 1, 2, 3},
                            {},
                            {{'a', 0}, {'l', 1}, {'l', 2}},
                            {0, 3, 2, 1},
                            {{200, 1, 101}, {200, 1, 104}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the two unfinished players -------------------------------------------

struct Pair {
  uint32_t homeA, furthestA, homeB, furthestB;
  // True if player A is expected under the lower rank key, that is, in the worse place.
  bool aLower;
};

class Rank34Test : public SettleTest, public ::testing::WithParamInterface<Pair> {};

TEST_P(Rank34Test, FewerHomeThenLessAdvancedIsLower) {
  const Pair c = GetParam();
  locked([&] {
    startGame(2, 100, {0, 2});
    // Replaces the planes from startGame(). A furthest of 0 leaves the player without a flying
    // plane.
    setPlanes(players[0], c.homeA, c.furthestA);
    setPlanes(players[1], c.homeB, c.furthestB);
    rank34(room, nullptr);
    ASSERT_EQ(room->RankPlayers.size(), 2u);
    // Key 0 is the worst place. Planes home are compared first, then the flying plane: with one
    // home each, 30 against 20 puts B lower. On a full tie, such as 25 against 25, player A is
    // lower.
    EXPECT_EQ(room->RankPlayers[0], c.aLower ? players[0] : players[1]);
    EXPECT_EQ(room->RankPlayers[1], c.aLower ? players[1] : players[0]);
  });
}

// Goal planes are not flying: with one plane home each, only the flying ones count.
INSTANTIATE_TEST_SUITE_P(Planes, Rank34Test,
                         ::testing::Values(Pair{1, 0, 2, 0, true}, Pair{2, 0, 1, 0, false}, Pair{1, 30, 1, 20, false},
                                           Pair{1, 20, 1, 30, true}, Pair{1, 25, 1, 25, true}, Pair{0, 0, 0, 0, true}));

// ---- leaving ---------------------------------------------------------------

TEST_F(SettleTest, ALeaverOfThreeHandsTheTurnToTheSeatAfterItsOwn) {
  locked([&] {
    startGame(1, 100, {0, 1, 2});
    // An outsider as homeowner keeps the handover of that role out of this case.
    room->Homeowner = 555;
    // The turn stands at seat 2 on purpose: the start message below must name seat 1, which is
    // counted from the leaver's seat 0 and not from the seat in turn.
    room->turn = {TurnStep::Throw, 2};
    Quit(uidOf(0));
    EXPECT_EQ(room->GameEnd, 1);
    EXPECT_EQ(room->RunnerNum, 1);
    EXPECT_EQ(room->PlayerNum, 2);
    // The first leaver takes rank key 0, the last place, and is kept there although its seat and
    // registration are gone.
    EXPECT_EQ(room->RankPlayers, (std::map<int64_t, PlayerPtr>{{0, players[0]}}));
    EXPECT_EQ(room->Players.count(0), 0u);
    EXPECT_EQ(FindPlayer(uidOf(0)), nullptr);
  });
  auto starts = connOf(uidOf(1))->messages<KvMessage::GameStartRsp>(KvMessage::Start_Game_Rsp);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].seatid(), 1u);
  auto quits = connOf(uidOf(2))->messages<KvMessage::QuitRsp>(KvMessage::Quit_Rsq);
  ASSERT_EQ(quits.size(), 1u);
  EXPECT_EQ(quits[0].uid(), uidOf(0));
  EXPECT_EQ(quits[0].seatid(), 0u);
}

// Unlike a player who leaves a matchmaking game after coming home, the homeowner of a created room
// loses the place it had reached. It ranks last, and two further arrivals are needed to end the
// game.
TEST_F(SettleTest, TheHomeownerLeavingHomeIsARunnerAndHandsTheRoomOn) {
  locked([&] {
    startGame(1, 100, {0, 1, 2, 3});
    room->Homeowner = std::stoll(uidOf(2));
    arrive(2);
    Quit(uidOf(2));
    EXPECT_EQ(room->Homeowner, std::stoll(uidOf(3)));
    EXPECT_EQ(room->GameEnd, 1) << "its arrival no longer counts";
    arrive(3);
    arrive(1);
  });
  auto change =
      connOf(uidOf(0))->messages<KvMessage::RoomChangeOfHomeownerRsp>(KvMessage::Room_Change_Of_Homeowner_Rsp);
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].uid(), uidOf(3));

  auto rsp = result();
  EXPECT_EQ(std::vector<uint32_t>(rsp.seatid().begin(), rsp.seatid().end()), (std::vector<uint32_t>{3, 1, 0, 2}));
  auto calls = walletCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The pot is 400: two prizes of 190 and a share of 20. User 104 won and took over the room, so
  // it gets two separate entries, and the former homeowner gets nothing.
  EXPECT_EQ(calls[0], (std::vector<Entry>{{190, 1, 104}, {190, 1, 102}, {20, 1, 104}}));
  locked([&] {
    EXPECT_EQ(room->Players, (std::map<int64_t, PlayerPtr>{{3, players[3]}})) << "only the homeowner keeps its seat";
    // Player 2 is left out because it quit before the game was settled.
    for (size_t i : {0, 1, 3}) EXPECT_EQ(players[i]->Status, StIdle);
  });
}

// ---- after the result ------------------------------------------------------

TEST_F(SettleTest, ACreatedRoomKeepsItsHomeownerAndAMatchmakingRoomIsFreed) {
  std::vector<std::vector<Entry>> payouts;
  for (int64_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    locked([&] {
      ResetWorld();
      startGame(mode, 100, {0, 2});
      room->Homeowner = std::stoll(uidOf(0));
      // These three values differ from their cleared state, so the checks after the game prove a
      // reset. The kick count must also reach the result before it is cleared.
      players[1]->Kick = 2;
      players[1]->Num = 3;
      players[1]->NumberOfRounds.resize(4);
      arrive(1);
      endGame(uidOf(0));  // settled already: nothing more is paid or sent

      for (const auto& p : players) {
        EXPECT_EQ(p->Status, StIdle);
        // The room number stays with the player in both modes, even where the pointer to the room
        // is cleared below.
        EXPECT_EQ(p->GameRoomId, kRoomId);
        EXPECT_EQ(p->FinishNum, 0u);
        EXPECT_EQ(p->Num, 0);
        EXPECT_EQ(p->Kick, 0u);
        // One round has to remain, since a throw is added to the last entry of this list, as
        // arrive() does.
        EXPECT_EQ(p->NumberOfRounds.size(), 1u);
      }
      auto watcher = FindPlayer(kWatcher);
      EXPECT_EQ(watcher->Status, StIdle);
      EXPECT_EQ(watcher->GameRoom, nullptr);
      EXPECT_TRUE(room->GzPlayers.empty());
      EXPECT_TRUE(room->RankPlayers.empty());
      EXPECT_EQ(room->GameEnd, 0);
      EXPECT_EQ(room->PlayerNum, 0);
      EXPECT_EQ(room->ArrivalNum, 0);
      if (mode == 1) {
        EXPECT_EQ(room->Status, 2);
        EXPECT_EQ(room->Players, (std::map<int64_t, PlayerPtr>{{0, players[0]}}));
        EXPECT_EQ(players[0]->GameRoom, room);
        EXPECT_EQ(players[1]->GameRoom, nullptr);
        EXPECT_EQ(room->RoomPlayers.count(uidOf(1)), 1u) << "an unseated player stays a member";
      } else {
        EXPECT_EQ(room->Status, 1);
        EXPECT_TRUE(room->Players.empty());
        EXPECT_TRUE(room->RoomPlayers.empty());
        EXPECT_EQ(players[0]->GameRoom, nullptr);
        EXPECT_EQ(players[1]->GameRoom, nullptr);
      }
    });
    auto rsp = result();
    // Kicks are listed by place, not by seat: the winner, player 1, comes first with its 2.
    EXPECT_EQ(std::vector<uint32_t>(rsp.kick().begin(), rsp.kick().end()), (std::vector<uint32_t>{2, 0}));
    // Player 102 wins; in the created room the homeowner 101 takes the share.
    payouts.push_back(mode == 1 ? std::vector<Entry>{{190, 1, 102}, {10, 1, 101}} : std::vector<Entry>{{200, 1, 102}});
    EXPECT_EQ(walletCalls(), payouts);
  }
}

// Covers two separate refusals. A player without a room gets the first error and stays registered;
// once the registration is gone, the second error is sent instead.
TEST_F(SettleTest, QuitWithoutAPlayerOrARoomIsRefused) {
  locked([&] {
    auto lone = makePlayer("300", nullptr, -1, StIdle);
    Quit("300");
    EXPECT_EQ(FindPlayer("300"), lone);
  });
  EXPECT_EQ(connOf("300")->errors(), (std::vector<std::string>{"该玩家已退出房间"}));
  locked([&] {
    // Removes only the player record. The connection can still be looked up by its id, so it
    // receives the second error.
    GamePlayers.erase("300");
    Quit("300");
  });
  EXPECT_EQ(connOf("300")->errors(), (std::vector<std::string>{"该玩家已退出房间", "该玩家已退出"}));
}

}  // namespace
