// The one-thread ordered worker the room table and the game records use:
// order across stops, stops that are safe to repeat or to ask of a worker
// that never ran, and bounded waits on a task that does not finish.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "Base/SerialWorker.h"

namespace {

using namespace std::chrono_literals;

// What the tasks saw, in the order they ran.
struct Trace {
  std::mutex mu;
  std::vector<int> ran;
  void add(int n) {
    std::lock_guard lk(mu);
    ran.push_back(n);
  }
  std::vector<int> get() {
    std::lock_guard lk(mu);
    return ran;
  }
};

TEST(SerialWorker, AWorkerNobodyUsedHasNoThreadAndStopsAtOnce) {
  Base::SerialWorker w("idle");
  EXPECT_FALSE(w.Running());
  EXPECT_TRUE(w.Flush());
  EXPECT_TRUE(w.Stop());
  EXPECT_TRUE(w.Stop(0ms));
  EXPECT_FALSE(w.Running());
}

// Tasks posted before, between and after stops run once each, in posting
// order, and every stop ends the thread.
TEST(SerialWorker, StopRunsWhatIsQueuedAndALaterTaskStartsItAgain) {
  Base::SerialWorker w("order");
  Trace t;
  for (int n = 0; n < 100; ++n) w.Post([&t, n] { t.add(n); });
  EXPECT_TRUE(w.Stop());
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(t.get().size(), 100u);
  EXPECT_TRUE(w.Stop()) << "a second stop finds nothing to do";
  w.Post([&t] { t.add(100); });
  EXPECT_TRUE(w.Running());
  EXPECT_TRUE(w.Flush());
  EXPECT_TRUE(w.Stop());
  std::vector<int> want(101);
  for (int n = 0; n <= 100; ++n) want[static_cast<size_t>(n)] = n;
  EXPECT_EQ(t.get(), want);
}

// A task that does not finish: bounded waits give up and say so, the
// worker goes on, and once the task ends an unbounded stop joins it.
TEST(SerialWorker, BoundedWaitsOnABusyWorkerGiveUpAndLeaveItRunning) {
  Base::SerialWorker w("busy");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Trace t;
  w.Post([released, &t] {
    released.wait();
    t.add(1);
  });
  w.Post([&t] { t.add(2); });
  EXPECT_FALSE(w.Flush(1ms));
  EXPECT_FALSE(w.Stop(1ms));
  EXPECT_TRUE(w.Running());
  w.Post([&t] { t.add(3); });
  release.set_value();
  EXPECT_TRUE(w.Stop());
  EXPECT_FALSE(w.Running());
  EXPECT_EQ(t.get(), (std::vector<int>{1, 2, 3}));
}

// A task cannot wait for its own worker: both calls return at once.
TEST(SerialWorker, FlushOrStopFromItsOwnTaskDoesNotWaitForItself) {
  Base::SerialWorker w("self");
  std::promise<std::pair<bool, bool>> seen;
  w.Post([&] { seen.set_value({w.Flush(), w.Stop()}); });
  EXPECT_EQ(seen.get_future().get(), std::make_pair(false, false));
  EXPECT_TRUE(w.Stop());
}

TEST(SerialWorker, ATaskThatThrowsDoesNotStopTheOnesBehindIt) {
  Base::SerialWorker w("throws");
  Trace t;
  w.Post([] { throw std::runtime_error("boom"); });
  w.Post([&t] { t.add(1); });
  EXPECT_TRUE(w.Stop());
  EXPECT_EQ(t.get(), std::vector<int>{1});
}

}  // namespace
