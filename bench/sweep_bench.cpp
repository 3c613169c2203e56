// The heartbeat sweep against ghost seats: players seated by a game start
// that never connect (their records are in no registry). One pass removes
// them all; the benchmark times that pass, which runs with the game lock
// held, so its time is how long every other player's frames wait.
//
// - BM_SweepGhostSeats/<seats>: one room whose start was ordered for <seats>
//   listed players, none of whom arrived, swept once. The room ends
//   dissolved (fewer than two seats remain).
// - BM_SweepGhostSeatsKeptRoom/<seats>: the same ghosts next to two real
//   players who did arrive; the room survives with those two.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "Base/Settings.h"
#include "GmWeb/Conn.h"
#include "Module/Game.h"
#include "Module/Model.h"
#include "Module/Sweeper.h"

namespace {

using namespace Module;

struct NullConn final : GmWeb::Conn {
  void Write(std::string) override {}
  uint64_t Id() const override { return 0; }
};

// A room in use whose start waits for `ghosts` listed players (plus `real`
// registered ones that have arrived).
RoomPtr GhostRoom(int64_t ghosts, int real) {
  auto room = std::make_shared<GameRoom>();
  room->Id = 7;
  room->Status = 2;
  room->Mode = 1;
  room->MaxNum = 4;
  gameRooms[room->Id] = room;
  int64_t key = 0;
  for (int i = 0; i < real; ++i, ++key) {
    auto p = std::make_shared<GamePlayer>();
    p->Uid = std::to_string(900000000 + i);
    p->GameRoom = room;
    p->Status = StPlaying;
    p->SeatId = static_cast<uint32_t>(i);
    p->LastHeartbeat = Clock::now() + std::chrono::hours(1);
    room->Players[key] = p;
    GamePlayers[p->Uid] = p;
    Register(p->Uid, std::make_shared<NullConn>());
  }
  for (int64_t i = 0; i < ghosts; ++i, ++key) {
    auto p = std::make_shared<GamePlayer>();
    p->Uid = std::to_string(100 + i);
    p->GameRoom = room;
    room->Players[key] = p;
  }
  room->Homeowner = UidNumber(room->Players.begin()->second->Uid);
  room->StartPlayerNum = static_cast<int64_t>(room->Players.size());
  room->PlayerNum = real;
  return room;
}

void Sweep(benchmark::State& state, int real) {
  boost::asio::io_context io;
  SetGameIo(&io);
  const int64_t ghosts = state.range(0);
  size_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetWorld();
    RoomPtr room = GhostRoom(ghosts, real);
    state.ResumeTiming();
    {
      std::lock_guard<std::mutex> game(GameMutex());
      SweepAt(Clock::now());
    }
    state.PauseTiming();
    left = room->Players.size();
    ResetWorld();
    io.restart();
    io.poll();
    state.ResumeTiming();
  }
  state.counters["seats_left"] = static_cast<double>(left);
  SetGameIo(nullptr);
}

void BM_SweepGhostSeats(benchmark::State& state) { Sweep(state, 0); }
void BM_SweepGhostSeatsKeptRoom(benchmark::State& state) { Sweep(state, 2); }

}  // namespace

BENCHMARK(BM_SweepGhostSeats)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SweepGhostSeatsKeptRoom)
    ->Arg(2500)
    ->Arg(10000)
    ->Arg(40000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
