// Matchmaking: grouping by fee and size, the start of a full group after the
// 2-second wait, cancelling, and the fee taken once per seat and given back
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Base/Settings.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Game.h"
#include "WalletWorld.h"

namespace {

using testing_support::Entry;
using namespace Module;

class MatchTest : public testing_support::WalletWorld {
 protected:
  // An idle player asking for a match, as CreateGameReq leaves it.
  PlayerPtr asker(const std::string& uid, uint32_t fee, int64_t size) {
    auto p = makePlayer(uid, nullptr, -1, StIdle);
    p->AdmissionFee = fee;
    p->MaxNum = size;
    p->Mode = 2;
    return p;
  }
  PlayerPtr ask(const std::string& uid, uint32_t fee, int64_t size) {
    auto p = asker(uid, fee, size);
    match(p, connOf(uid), fee, size);
    return p;
  }
  static std::vector<std::string> queue() {
    std::vector<std::string> out;
    for (const auto& p : MatchGameplayers) out.push_back(p->Uid);
    return out;
  }
  static Entry charge(int64_t uid, int64_t fee) { return {fee, 2, uid}; }
  static Entry refund(int64_t uid, int64_t fee) { return {fee, 1, uid}; }
};

TEST_F(MatchTest, TwoPlayersOfOneFeeAndSizeStartTogetherAfterTheWait) {
  PlayerPtr a, b;
  locked([&] {
    a = ask("201", 100, 2);
    EXPECT_EQ(a->Status, StMatching);
    ASSERT_TRUE(a->GameRoom);
    EXPECT_EQ(a->GameRoom->Mode, 2);
    EXPECT_EQ(a->GameRoom->RoomType, 2);
    b = ask("202", 100, 2);
    EXPECT_EQ(b->GameRoom, a->GameRoom);
    EXPECT_EQ(b->SeatId, 1u);
    EXPECT_TRUE(queue().empty()) << "a full group leaves the queue at once";
    EXPECT_EQ(b->Status, StMatching) << "the start waits two seconds";
  });
  ASSERT_TRUE(runUntil([&] { return a->Status == StStarting && b->Status == StStarting; }));
  locked([&] { EXPECT_EQ(a->GameRoom->StartPlayerNum, 2); });
  for (const char* uid : {"201", "202"})
    EXPECT_EQ(connOf(uid)->framesWithId(KvMessage::Room_Start_Game_Rsp).size(), 1u) << uid;
  auto joined = connOf("201")->messages<KvMessage::RoomJoinUserRsp>(KvMessage::Room_Join_User_Rsp);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].playerid(), "202");
  EXPECT_EQ(joined[0].seatid(), 1u);
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{charge(201, 100)}, {charge(202, 100)}}));
}

// A cancel between the start order and the game leaves the other player
// waiting in the same room; the next player of its fee and size completes the
// group again and the start is ordered for the two of them.
TEST_F(MatchTest, AfterAStartCalledOffTheOneLeftIsMatchedAgain) {
  PlayerPtr a, b;
  RoomPtr room;
  locked([&] {
    a = ask("201", 100, 2);
    room = a->GameRoom;
    b = ask("202", 100, 2);
  });
  settleCharges();
  ASSERT_TRUE(runUntil([&] { return a->Status == StStarting && b->Status == StStarting; }));
  locked([&] {
    CancelMatchReq(connOf("202"), "");
    EXPECT_EQ(a->Status, StMatching);
    EXPECT_EQ(queue(), std::vector<std::string>{"201"});
  });
  PlayerPtr c;
  locked([&] {
    c = ask("203", 100, 2);
    EXPECT_EQ(c->GameRoom, room) << "the group of the one left";
  });
  settleCharges();
  ASSERT_TRUE(runUntil([&] { return a->Status == StStarting && c->Status == StStarting; }));
  locked([&] {
    EXPECT_EQ(room->StartPlayerNum, 2);
    EXPECT_EQ(room->Players, (std::map<int64_t, PlayerPtr>{{0, a}, {1, c}}));
  });
  EXPECT_EQ(connOf("201")->framesWithId(KvMessage::Room_Start_Game_Rsp).size(), 2u);
  EXPECT_EQ(connOf("203")->framesWithId(KvMessage::Room_Start_Game_Rsp).size(), 1u);
  EXPECT_TRUE(connOf("201")->framesWithId(KvMessage::Dissolve_The_Game_Rsp).empty());
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{
                               {charge(201, 100)}, {charge(202, 100)}, {refund(202, 100)}, {charge(203, 100)}}));
}

struct Apart {
  uint32_t fee1;
  int64_t size1;
  uint32_t fee2;
  int64_t size2;
};

class ApartTest : public MatchTest, public ::testing::WithParamInterface<Apart> {};

TEST_P(ApartTest, DifferentFeesOrSizesWaitInSeparateRooms) {
  const Apart c = GetParam();
  locked([&] {
    auto a = ask("201", c.fee1, c.size1);
    auto b = ask("202", c.fee2, c.size2);
    ASSERT_TRUE(a->GameRoom && b->GameRoom);
    EXPECT_NE(a->GameRoom, b->GameRoom);
    EXPECT_EQ(a->GameRoom->AdmissionFee, c.fee1);
    EXPECT_EQ(b->GameRoom->MaxNum, c.size2);
    EXPECT_EQ(queue(), (std::vector<std::string>{"201", "202"}));
  });
}

INSTANTIATE_TEST_SUITE_P(Keys, ApartTest, ::testing::Values(Apart{100, 2, 100, 3}, Apart{100, 2, 200, 2}));

TEST_F(MatchTest, NoFreeRoomInTheRangeTellsTheAskerAndQueuesNobody) {
  struct Restore {
    ~Restore() { SetRoomIds(0, Base::kMaxRoomId); }
  } restore;
  locked([&] {
    SetRoomIds(1, 1);
    ASSERT_NE(GetIdleRoom(100, 2, 1), nullptr);
    PlayerPtr p = ask("205", 100, 2);
    EXPECT_EQ(connOf("205")->errors(), std::vector<std::string>{kNoFreeRoom});
    EXPECT_EQ(p->Status, StIdle);
    EXPECT_FALSE(p->GameRoom);
    EXPECT_TRUE(queue().empty());
  });
  EXPECT_TRUE(walletCalls().empty()) << "no fee is taken without a room";
}

TEST_F(MatchTest, TheOldestMatchingEntryPicksTheRoom) {
  locked([&] {
    // Queue order, not room number, decides.
    auto later = makeRoom(3, 2, 3, 100);
    auto older = makeRoom(5, 2, 3, 100);
    auto x = makePlayer("301", older, 0, StMatching);
    auto y = makePlayer("302", later, 0, StMatching);
    MatchGameplayers = {x, y};
    auto z = ask("303", 100, 3);
    EXPECT_EQ(z->GameRoom, older);
    EXPECT_EQ(older->Players.at(1), z);
    EXPECT_EQ(queue(), (std::vector<std::string>{"301", "302", "303"}));
  });
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{charge(303, 100)}}));
}

TEST_F(MatchTest, ACancelLeavesTheOtherWaitingPlayerInPlace) {
  // Seconds long enough for the charges' answers to come before the match
  // countdown ends.
  Base::Settings s = Base::settings();
  s.second = std::chrono::milliseconds(20);
  Base::SetSettings(s);
  PlayerPtr a;
  locked([&] {
    a = ask("201", 100, 3);
    ask("202", 100, 3);
  });
  settleCharges();
  locked([&] { CancelMatchReq(connOf("202"), ""); });
  locked([&] {
    RoomPtr room = a->GameRoom;
    ASSERT_TRUE(room);
    EXPECT_EQ(FindPlayer("202"), nullptr);
    EXPECT_EQ(room->Players, (std::map<int64_t, PlayerPtr>{{0, a}}));
    EXPECT_EQ(room->Status, 2);
    EXPECT_EQ(a->Status, StMatching);
    EXPECT_EQ(queue(), (std::vector<std::string>{"201"}));
    ASSERT_TRUE(room->ticker);
    EXPECT_FALSE(room->ticker->stopped) << "the match countdown keeps running";
  });
  auto gone = connOf("201")->messages<KvMessage::RoomQuitUserRsp>(KvMessage::Room_Quit_Rsp);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].uid(), "202");
  EXPECT_EQ(walletCalls(),
            (std::vector<std::vector<Entry>>{{charge(201, 100)}, {charge(202, 100)}, {refund(202, 100)}}));
}

TEST_F(MatchTest, TheLastWaitingPlayerCancellingFreesTheRoomWithOneRefund) {
  RoomPtr room;
  locked([&] { room = ask("201", 50, 2)->GameRoom; });
  settleCharges();
  locked([&] {
    CancenMatch("201");
    EXPECT_EQ(room->Status, 1);
    EXPECT_TRUE(room->Players.empty());
    EXPECT_TRUE(MatchGameplayers.empty());
  });
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{{charge(201, 50)}, {refund(201, 50)}}));
}

TEST_F(MatchTest, ACancelDuringTheWaitLeavesNobodyToStart) {
  PlayerPtr a;
  RoomPtr room;
  locked([&] {
    a = ask("201", 100, 2);
    room = a->GameRoom;
    ask("202", 100, 2);
    CancenMatch("202");
  });
  ASSERT_TRUE(runUntil([&] { return room->Status == 1; }));
  locked([&] {
    EXPECT_EQ(FindPlayer("201"), nullptr);
    EXPECT_NE(a->Status, StStarting);
  });
  EXPECT_TRUE(connOf("201")->framesWithId(KvMessage::Room_Start_Game_Rsp).empty());
  settleCharges();  // 202 left before its charge was answered: refunded once it is
  auto calls = walletCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 2),
            (std::vector<std::vector<Entry>>{{charge(201, 100)}, {charge(202, 100)}}));
  std::sort(calls.begin() + 2, calls.end(), [](const auto& a, const auto& b) { return a[0].userId < b[0].userId; });
  EXPECT_EQ(std::vector(calls.begin() + 2, calls.end()),
            (std::vector<std::vector<Entry>>{{refund(201, 100)}, {refund(202, 100)}}));
}

TEST_F(MatchTest, NoCancelWhileTheGameRuns) {
  locked([&] {
    auto room = makeRoom(4, 2, 2, 100);
    room->GameEnd = 1;
    auto p = makePlayer("201", room, 0, StPlaying);
    CancenMatch("201");
    EXPECT_EQ(p->Status, StPlaying);
    EXPECT_EQ(FindPlayer("201"), p);
    EXPECT_EQ(room->Players.size(), 1u);
  });
  EXPECT_EQ(connOf("201")->errors(), (std::vector<std::string>{"游戏已开始，不能取消匹配"}));
  EXPECT_TRUE(walletCalls().empty());
}

// A group that the drain finds still gathering never starts, whether it
// filled up just before (the two-second wait) or its match countdown runs
// out during the drain: its players are told, keep their seats, and the
// stop gives every fee back.
class DrainGroupTest : public MatchTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(DrainGroupTest, AGroupThatHasNotStartedWhenTheDrainBeginsNeverStarts) {
  const int64_t size = GetParam();
  RoomPtr room;
  locked([&] {
    room = ask("201", 100, size)->GameRoom;
    ask("202", 100, size);
    SetDraining(true);
  });
  settleCharges();
  waitOnGameClock(40);
  locked([&] {
    EXPECT_EQ(room->Status, 2);
    EXPECT_FALSE(GameUnderWay(*room));
    EXPECT_EQ(RoomsInPlay(), 0);
    for (const char* uid : {"201", "202"}) {
      EXPECT_EQ(FindPlayer(uid)->Status, StMatching) << uid;
      EXPECT_TRUE(connOf(uid)->framesWithId(KvMessage::Room_Start_Game_Rsp).empty()) << uid;
      EXPECT_EQ(connOf(uid)->errors(), std::vector<std::string>{kDraining}) << uid;
    }
    DissolveAllHeld();
    EXPECT_EQ(room->Status, 1);
  });
  EXPECT_EQ(walletCalls(), (std::vector<std::vector<Entry>>{
                               {charge(201, 100)}, {charge(202, 100)}, {refund(201, 100), refund(202, 100)}}));
}

// 2: the pair fills the group; 3: the match countdown ends it.
INSTANTIATE_TEST_SUITE_P(Groups, DrainGroupTest, ::testing::Values(2, 3),
                         [](const auto& info) { return info.param == 2 ? "Full" : "CountdownEnds"; });

struct Paid {
  uint32_t status;
  bool seated;
  bool refunded;
  int64_t ordered = 0;  // the room's mode when its start was ordered with both seats taken; 0 no start
};

class CancelRefundTest : public MatchTest, public ::testing::WithParamInterface<Paid> {};

// Only a seat whose fee was taken and not yet played for is given back; a
// cancel between the start order and the game calls the start off and keeps
// the other player's room and fee: waiting again in matchmaking, or seated.
TEST_P(CancelRefundTest, RefundsOnlyAFeeThatWasTaken) {
  const Paid c = GetParam();
  PlayerPtr other;
  locked([&] {
    auto room = makeRoom(4, c.ordered ? c.ordered : 1, 4, 100);
    other = makePlayer("200", room, 1, c.ordered ? StStarting : StSeated);
    makePlayer("201", room, c.seated ? 0 : -1, c.status);
    if (c.ordered) room->StartPlayerNum = 2;
    CancenMatch("201");
    EXPECT_EQ(FindPlayer("201"), nullptr);
    EXPECT_EQ(room->Players.count(0), 0u);
    EXPECT_EQ(room->Status, 2);
    EXPECT_EQ(room->Players, (std::map<int64_t, PlayerPtr>{{1, other}}));
    if (c.ordered) {
      EXPECT_FALSE(StartPending(*room));
      EXPECT_EQ(other->Status, c.ordered == 2 ? StMatching : StSeated);
      EXPECT_EQ(queue(), c.ordered == 2 ? std::vector<std::string>{"200"} : std::vector<std::string>{});
    }
  });
  if (c.ordered) {
    EXPECT_EQ(connOf("200")->framesWithId(KvMessage::Room_Info_Rsp).size(), 1u) << "back to the seat list";
    EXPECT_TRUE(connOf("200")->framesWithId(KvMessage::Dissolve_The_Game_Rsp).empty());
  }
  auto calls = walletCalls();
  if (c.refunded)
    EXPECT_EQ(calls, (std::vector<std::vector<Entry>>{{refund(201, 100)}}));
  else
    EXPECT_TRUE(calls.empty());
}

INSTANTIATE_TEST_SUITE_P(States, CancelRefundTest,
                         ::testing::Values(Paid{StMatching, true, true}, Paid{StSeated, true, true},
                                           Paid{StStarting, true, true}, Paid{StLobby, false, false},
                                           Paid{StIdle, true, false}, Paid{StStarting, true, true, 2},
                                           Paid{StPlaying, true, true, 2}, Paid{StStarting, true, true, 1}));

}  // namespace
