// The reconnection window's timer: a player dropped and taken back in a loop
// holds one pending wait, and the window of its last drop still runs out.
#include "Module/Away.h"

#include "Base/Settings.h"
#include "LobbyFixture.h"

namespace {

using namespace Module;
using testing_support::FakeConn;

class AwayTest : public testing_support::LobbyFixture {
 protected:
  void setWindow(int64_t gameSeconds) {
    Base::Settings s = Base::settings();
    s.reconnectSeconds = gameSeconds;
    Base::SetSettings(s);
  }
};

TEST_F(AwayTest, DropsAndReturnsInALoopLeaveNoWaitBehindAndTheLastWindowRunsOut) {
  setWindow(1000000);  // far beyond the test: no window of the loop may run out
  PlayerPtr p;
  locked([&] { p = makePlayer("1", makeRoom(3), 0, StSeated); });
  const long heldBefore = p.use_count();

  constexpr int kCycles = 1000;
  for (int i = 0; i < kCycles; ++i)
    locked([&] {
      ASSERT_TRUE(Away::Begin(p, ConnOf("1")));
      ASSERT_TRUE(Away::TakeBack(std::make_shared<FakeConn>(), "1"));
    });
  runFor(20);  // the called-off waits run with an error and let go
  locked([&] {
    EXPECT_FALSE(p->Away);
    EXPECT_EQ(Away::Count(), 0);
  });
  // Each pending wait would hold the player record.
  EXPECT_EQ(p.use_count(), heldBefore) << "waits left pending by the returns";

  setWindow(5);
  locked([&] { ASSERT_TRUE(Away::Begin(p, ConnOf("1"))); });
  EXPECT_TRUE(runUntil([&] { return GamePlayers.count("1") == 0; })) << "the last window did not run out";
  locked([&] {
    EXPECT_EQ(Away::Count(), 0);
    EXPECT_EQ(p->AwayTimer, nullptr);
  });
}

}  // namespace
