// The owner of our threads: the order and the waits of a stop, and that after
// it no thread of ours is left in the process.
#include "Workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Base/Log/Log.h"
#include "Module/GameRecord.h"
#include "Module/Model.h"
#include "Module/RoomTable.h"
#include "Utils/ChatRoom.h"
#include "Utils/HttpUtil.h"

namespace {

using namespace std::chrono_literals;
using Server::StopLimit;
using Server::Workers;

// The server's stop gives each worker its own bound; the tests' stop waits
// for each; both go in list order and name the workers left running.
TEST(Workers, StopGoesInOrderWithEachWorkersWait) {
  struct Call {
    std::string name;
    StopLimit limit;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  auto worker = [&calls](std::string name, bool ends, StopLimit serverLimit) {
    return Server::Worker{name,
                          [&calls, name, ends](StopLimit limit) {
                            calls.push_back({name, limit});
                            return ends;
                          },
                          serverLimit};
  };
  const Workers workers({worker("a", true, std::nullopt), worker("b", false, 2000ms), worker("c", true, 5ms)});

  EXPECT_EQ(workers.Stop(Workers::Wait::Bounded), std::vector<std::string>{"b"});
  EXPECT_EQ(calls, (std::vector<Call>{{"a", std::nullopt}, {"b", 2000ms}, {"c", 5ms}}));
  calls.clear();
  EXPECT_EQ(workers.Stop(Workers::Wait::Unbounded), std::vector<std::string>{"b"});
  EXPECT_EQ(calls, (std::vector<Call>{{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}}));
}

// Who hands work to whom fixes the order: the wallet worker passes finished
// games to the record writer, and everybody logs.
TEST(Workers, TheGamesWorkersStopInTheOrderTheirWorkFlows) {
  std::vector<std::string> names;
  for (const auto& w : Server::GameWorkers()) names.push_back(w.name);
  EXPECT_EQ(names, (std::vector<std::string>{"wallet", "chat", "game record writer", "room table", "log writer"}));
}

// Threads of this process, as the kernel lists them.
size_t threadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// In a process of its own (the test binary's other tests may have left
// workers running): every worker is made to run, the game's stop (both
// kinds, and twice) ends them all, so only the threads from before are left.
TEST(WorkersDeathTest, AfterTheStopNoWorkerThreadIsLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto wait : {Workers::Wait::Unbounded, Workers::Wait::Bounded}) {
    EXPECT_EXIT(
        {
          const auto dir = std::filesystem::temp_directory_path() / ("vantor-workers-" + std::to_string(::getpid()));
          Utils::SetWalletJournalPath((dir / "wallet_journal.log").string());
          // None of ours runs from here. A sanitizer starts a thread of its
          // own with the first thread made: that one is counted in `before`.
          Log::Shutdown();
          std::thread([] {}).join();
          size_t before = threadCount();
          for (size_t again = 0; again != before; std::this_thread::sleep_for(1ms)) {
            again = before;
            before = threadCount();
          }
          Module::record::SetRecordDir(dir.string());
          LOG_INFO("the log writer runs");
          // A dissolved game's record goes through the wallet worker to the
          // record writer.
          Module::GameRoom room;
          room.Id = 1;
          Module::record::Begin(room);
          Module::record::Dissolved(room, Module::record::kOther);
          Module::PostRoomTable([](Module::Engine&) {});
          Utils::ChatRoomBroadcastAsync(1, 1, 1, "the chat worker runs");
          Utils::ChatFlush();
          Module::record::FlushGameRecords();
          Module::FlushRoomTable(std::chrono::seconds(60));
          const size_t running = threadCount();
          const bool ended = Workers().Stop(wait).empty() && Workers().Stop(wait).empty();
          // A joined thread may stay listed for a moment after join returns.
          size_t left = threadCount();
          for (int i = 0; i < 1000 && left > before; ++i) {
            std::this_thread::sleep_for(1ms);
            left = threadCount();
          }
          std::filesystem::remove_all(dir);
          std::fprintf(stderr, "threads before %zu, running %zu, left %zu\n", before, running, left);
          _exit(ended && running == before + 5 && left == before ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "threads before");
  }
}

}  // namespace
