// One game step: a throw and the move the server makes with it, including
// the encoding of both results and their broadcast to four players over
// connections that drop what they are given, and the turn hand-off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/Log/Log.h"
#include "GmWeb/Conn.h"
#include "Module/Game.h"

namespace {

class NullConn final : public GmWeb::Conn {
 public:
  void Write(std::string) override { ++writes; }
  uint64_t Id() const override { return 0; }
  static inline uint64_t writes = 0;
};

// Every category of the table gives 1: one plane on the board is then the
// only candidate, so each throw is followed by the server's own move.
Module::DiceRows OnesTable() {
  auto rows = std::make_shared<std::vector<scheme::SzItem>>();
  for (int p : {1, 2}) {
    rows->push_back({1, 10000, p, 2, 0, 0});
    rows->push_back({1, 10000, p, 1, 1, 0});
  }
  rows->push_back({1, 10000, 0, 1, 1, 6});
  return rows;
}

void BM_ThrowAndMove(benchmark::State& state) {
  // The step itself is measured, not the log sink; PLANE_BENCH_LOG=1 keeps
  // the game log on to see what a step did.
  if (!std::getenv("PLANE_BENCH_LOG")) Log::logger().set_level(spdlog::level::off);
  Log::stdLogger().set_level(spdlog::level::off);
  boost::asio::io_context io;
  Module::SetGameIo(&io);

  std::vector<Module::PlayerPtr> players;
  Module::RoomPtr room;
  {
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    Module::ResetWorld();
    Module::Initmap2();
    room = std::make_shared<Module::GameRoom>();
    room->Id = 1;
    room->Status = 2;
    room->Mode = 1;
    room->MaxNum = 4;
    room->DataList = OnesTable();
    Module::gameRooms[room->Id] = room;
    for (uint32_t seat = 0; seat < 4; ++seat) {
      auto p = std::make_shared<Module::GamePlayer>();
      p->Uid = std::to_string(5000 + seat);
      p->Status = Module::StPlaying;
      p->SeatId = seat;
      p->GameRoom = room;
      p->GamePlaneIndex = Module::Maps[static_cast<int>(seat)];
      for (int i = 0; i < 4; ++i) p->GamePlane.push_back({std::to_string(i), 0, i == 0 ? 1 : 0, p->Uid});
      room->Players[seat] = p;
      room->RoomPlayers[p->Uid] = p;
      Module::GamePlayers[p->Uid] = p;
      Module::Register(p->Uid, std::make_shared<NullConn>());
      players.push_back(p);
    }
    room->StartPlayerNum = 4;
    room->PlayerNum = 4;
    room->GameEnd = 1;
    Module::broadInfoSz(players[0]);
  }

  NullConn::writes = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lk(Module::GameMutex());
      auto& p = players[room->turn.seat];
      // Each plane stays within the first 13 squares of its own path, which
      // no other path's plane visits: no capture changes the flow. The
      // history is kept short too.
      if (p->GamePlane[0].CurPosIndex >= 12) {
        p->GamePlane[0].CurPosIndex = 0;
        p->Num = 0;
        p->NumberOfRounds.assign(1, {});
      }
      Module::ThrowTheDice2(p->Uid);
    }
    // Runs the cancelled countdown waits to completion.
    io.poll();
  }
  state.SetItemsProcessed(state.iterations());
  // A step that was refused would write nothing: 3 messages to 4 players each.
  state.counters["frames_per_step"] =
      static_cast<double>(NullConn::writes) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));

  {
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    Module::ResetWorld();
  }
  io.poll();
  Module::SetGameIo(nullptr);
}
BENCHMARK(BM_ThrowAndMove);

}  // namespace
