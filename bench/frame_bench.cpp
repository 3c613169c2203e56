// Frame and protobuf costs on the hot path of the client endpoint.
#include <benchmark/benchmark.h>

#include "Base/Log/Log.h"
#include "GmWeb/Frame.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Model.h"

namespace {

// Times the building and splitting of frames, the encoding and parsing of a full move answer, and
// one heartbeat passed through GmWeb::Dispatch. Inputs are built ahead of each timed loop, so
// setup stays out of the figures. Results go to DoNotOptimize, or the compiler could drop work
// nobody reads. The connection class serves the dispatch run alone and discards its frames.
class NullConn final : public GmWeb::Conn {
 public:
  void Write(std::string frame) override { benchmark::DoNotOptimize(frame.data()); }
  uint64_t Id() const override { return 0; }
};

void BM_PackageFrame(benchmark::State& state) {
  std::string body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(GmWeb::packageData2(12, body, static_cast<int64_t>(body.size())));
}
BENCHMARK(BM_PackageFrame)->Arg(0)->Arg(64)->Arg(512);

void BM_UnpackFrame(benchmark::State& state) {
  std::string frame = GmWeb::packageData2(6, std::string(32, 'x'), 32);
  for (auto _ : state) benchmark::DoNotOptimize(GmWeb::unpkgData2(frame));
}
BENCHMARK(BM_UnpackFrame);

KvMessage::MoveRsp fullMoveRsp() {
  KvMessage::MoveRsp m;
  m.set_seatid(1);
  m.set_planeid("2");
  m.set_step(6);
  m.set_curposindex(30);
  m.set_nextturn(2);
  m.set_playernum(4);
  for (uint32_t s = 0; s < 4; ++s) {
    auto* p = m.add_players();
    p->set_seatid(s);
    // Four planes for each of four seats make 16 nested messages, at indexes 0, 7, 14 and 21.
    for (int i = 0; i < 4; ++i) {
      auto* pl = p->add_planes();
      pl->set_planeid(std::to_string(i));
      pl->set_currentindex(static_cast<uint32_t>(i * 7));
      pl->set_planestatus(1);
    }
  }
  return m;
}

void BM_EncodeMoveRsp(benchmark::State& state) {
  auto m = fullMoveRsp();
  for (auto _ : state) benchmark::DoNotOptimize(m.SerializeAsString());
}
BENCHMARK(BM_EncodeMoveRsp);

void BM_DecodeMoveRsp(benchmark::State& state) {
  std::string bytes = fullMoveRsp().SerializeAsString();
  for (auto _ : state) {
    // Constructed inside the loop, since a reused message would keep its allocations and parse
    // faster.
    KvMessage::MoveRsp m;
    benchmark::DoNotOptimize(m.ParseFromString(bytes));
  }
}
BENCHMARK(BM_DecodeMoveRsp);

// The whole server-side work of one heartbeat: split, look up, lock, answer.
void BM_DispatchHeartbeat(benchmark::State& state) {
  GmWeb::InitCmdExector();
  auto conn = std::make_shared<NullConn>();
  // The explicit size is needed: the first byte is zero, so a plain C string would be empty.
  std::string frame("\x00\x00\x00\x02\x00\x01", 6);
  // Keeps log output out of the timing.
  Log::stdLogger().set_level(spdlog::level::off);
  for (auto _ : state) benchmark::DoNotOptimize(GmWeb::Dispatch(conn, frame));
  Log::stdLogger().set_level(spdlog::level::info);
}
BENCHMARK(BM_DispatchHeartbeat);

}  // namespace
