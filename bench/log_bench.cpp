// What a log call costs the thread that makes it (which may hold the game
// lock), and how many lines a second the writer puts out, with the daily
// files attached and the console on /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Base/Log/Log.h"

namespace {

namespace fs = std::filesystem;

// Points standard error at /dev/null and attaches the files below a fresh
// folder for as long as it lives.
class QuietLogs {
 public:
  QuietLogs() : dir_(fs::temp_directory_path() / ("vantor-logbench-" + std::to_string(::getpid()))) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
    fs::remove_all(dir_);
    Log::AddRotateHook(dir_.string(), 30, true);
  }
  ~QuietLogs() {
    Log::Drain();
    Log::RemoveRotateHooks();
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_;
  int saved_ = -1;
};

void BM_LogInfoLineCaller(benchmark::State& state) {
  static QuietLogs* quiet = nullptr;
  static uint64_t droppedBefore = 0;
  if (state.thread_index() == 0) {
    quiet = new QuietLogs;
    droppedBefore = Log::DroppedLines();
  }
  int i = 0;
  for (auto _ : state) {
    LOG_INFO("玩家进入房间 uid %d room %d seat %d", 100000 + i, 42, i & 3);
    ++i;
  }
  if (state.thread_index() == 0) {
    delete quiet;
    quiet = nullptr;
    // Lines made faster than the writer puts them out are dropped: this
    // says how many of the measured calls were.
    state.counters["dropped"] = static_cast<double>(Log::DroppedLines() - droppedBefore);
  }
  state.SetItemsProcessed(state.iterations());
}
// Fewer lines than the queue holds: every call queues its line.
BENCHMARK(BM_LogInfoLineCaller)->Iterations(30000)->Threads(1)->Threads(2);
// As many as the clock allows: once the writer falls behind, most are dropped.
BENCHMARK(BM_LogInfoLineCaller)->Threads(1)->Threads(2);

// The writer's side alone: a queue of lines made while no writer runs, then
// written (console and files) and flushed.
void BM_LogWriterLines(benchmark::State& state) {
  constexpr int kLines = 10000;
  QuietLogs quiet;
  Log::Shutdown();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int n = 0; n < kLines; ++n) LOG_INFO("玩家进入房间 uid %d room %d seat %d", 100000 + i++, 42, n & 3);
    state.ResumeTiming();
    Log::Drain();
  }
  Log::Start();
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_LogWriterLines)->Unit(benchmark::kMillisecond);

}  // namespace
