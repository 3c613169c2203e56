// The room fill's statement: 1000 rows in one multi-row insert, all values
// bound, against the test MariaDB (VANTOR_TEST_DB_*; skipped without it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Base/Log/Log.h"
#include "Module/RoomTable.h"

namespace {

void BM_RoomFillInsert(benchmark::State& state) {
  const char* host = std::getenv("VANTOR_TEST_DB_HOST");
  const char* port = std::getenv("VANTOR_TEST_DB_PORT");
  const char* user = std::getenv("VANTOR_TEST_DB_USER");
  const char* password = std::getenv("VANTOR_TEST_DB_PASSWORD");
  const char* name = std::getenv("VANTOR_TEST_DB_NAME");
  if (!host || !port || !user || !password || !name) {
    state.SkipWithError("VANTOR_TEST_DB_* not set");
    return;
  }
  // One statement line per insert would measure the console.
  Log::logger().set_level(spdlog::level::warn);
  Module::Engine engine;
  if (std::string err = engine.Open(Module::EngineOptions{Base::DBInit{host, port, user, password, name}});
      !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const std::vector<Module::RoomRow> rows(1000, Module::RoomRow{0, 0, 0, 0, 0, 0, "https://icons.invalid/p.png"});
  for (auto _ : state) {
    Module::Engine::Result r = engine.Insert(rows);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(r.rows);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  engine.Exec("DROP TABLE `game_room`", {});
  Log::logger().set_level(spdlog::level::debug);
}
BENCHMARK(BM_RoomFillInsert)->Unit(benchmark::kMillisecond);

}  // namespace
