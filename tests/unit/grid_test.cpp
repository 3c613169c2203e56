// Timer deadlines on the grid: never earlier than asked, less than one grid
// step later, and on a point shared with every other deadline of that step.
#include <gtest/gtest.h>

#include "Base/Settings.h"
#include "Module/Model.h"

namespace {

using Module::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(TimerGrid, DeadlinesMoveUpToTheNextGridPointOnly) {
  const Base::Settings saved = Base::settings();
  struct Case {
    int secondMs;
    Clock::duration step;
  } cases[] = {
      {1000, milliseconds(8)}, {400, milliseconds(6) + microseconds(250)}, {10, std::chrono::nanoseconds(156250)}};
  for (const auto& c : cases) {
    Base::Settings s = saved;
    s.second = milliseconds(c.secondMs);
    Base::SetSettings(s);
    const Clock::time_point base(c.step * 1000);  // a grid point
    for (auto offset : {Clock::duration::zero(), Clock::duration(1), c.step / 2, c.step - Clock::duration(1), c.step}) {
      const auto got = Module::OnGrid(base + offset);
      EXPECT_GE(got, base + offset) << c.secondMs << " ms, offset " << offset.count();
      EXPECT_LT(got - (base + offset), c.step) << c.secondMs << " ms, offset " << offset.count();
      EXPECT_EQ(got.time_since_epoch() % c.step, Clock::duration::zero()) << c.secondMs << " ms";
    }
    // Two deadlines of one step share their wake-up.
    EXPECT_EQ(Module::OnGrid(base + Clock::duration(1)), Module::OnGrid(base + c.step - Clock::duration(1)));
  }
  Base::SetSettings(saved);
}

}  // namespace
