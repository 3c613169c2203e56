// The books over a long run, without the network where it does not matter:
//
// - BM_OutboxCalls/<calls>/<bound>: the charges and payouts of two-player
//   games, 1,000 under way at any time, recorded as the wallet worker
//   records them (queued and sending synced, outcome appended, compaction
//   between calls at the bound; 0 never compacts while running), then the
//   start of the next run (Recover) reading what is left and refunding the
//   fees of the games still under way. Counters: the file's size at the end
//   and at its largest, and the start's time and memory. The files go below
//   VANTOR_BENCH_DIR (default /dev/shm, where a sync costs nothing: the
//   disk's sync time is measured elsewhere).
// - BM_OutboxCompaction/<open calls>: one compaction, the rewrite of the calls
//   still open.
// - BM_LobbySeatAndLeave/<cycles>: one player sits down and leaves again in
//   one lobby through the game's own handlers, its wallet calls answered by a
//   back end in the process; the heap after the cycles, per cycle, and the
//   wallet notes the room holds.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "FakeBackend.h"
#include "GmWeb/Conn.h"
#include "Message.pb.h"
#include "Module/Escrow.h"
#include "Module/Game.h"
#include "Module/Model.h"
#include "Utils/HttpUtil.h"
#include "Utils/WalletOutbox.h"

namespace {

namespace fs = std::filesystem;

fs::path benchDir(const std::string& name) {
  const char* base = std::getenv("VANTOR_BENCH_DIR");
  fs::path dir = fs::path(base && *base ? base : (fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path())) /
                 ("vantor-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

long maxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A charge as the game makes it: one entry, and the escrow's meta.
std::string chargeBody(int64_t user) {
  return R"({"gameType":1,"userWallets":[{"goldCoins":100,"type":2,"userId":)" + std::to_string(user) + "}]}";
}

nlohmann::json escrowMeta(const char* kind, int64_t game, const std::vector<int64_t>& users) {
  nlohmann::json list = nlohmann::json::array();
  for (int64_t u : users) list.push_back({{"uid", std::to_string(u)}, {"fee", 100}});
  return {{"escrow", kind}, {"run", "1765860000000-4242"}, {"room", 100 + game % 1000}, {"gen", game}, {"users", list}};
}

nlohmann::json chargeMeta(int64_t user) { return escrowMeta("hold", user, {user}); }

// The pot of a two-player game: the winner's prize, nothing for the other.
std::string payoutBody(int64_t winner, int64_t other) {
  return R"({"gameType":1,"userWallets":[{"goldCoins":190,"type":1,"userId":)" + std::to_string(winner) +
         R"(},{"goldCoins":0,"type":1,"userId":)" + std::to_string(other) + "}]}";
}

constexpr const char* kWalletUrl = "http://wallet.invalid/api/inner/operatingWallet";

// Two-player games, kInPlay of them under way at any time: each game's two
// charges, then, kInPlay games later, its payout. Every call is answered 200,
// recorded as the wallet worker records it, with a compaction due between
// calls. The next start recovers with the escrow's planner, which refunds
// the fees of the games still under way (one call per room).
constexpr int64_t kInPlay = 1000;

void BM_OutboxCalls(benchmark::State& state) {
  const auto calls = static_cast<int64_t>(state.range(0));
  const auto bound = static_cast<size_t>(state.range(1));
  const size_t savedBound = Utils::OutboxCompactionBound();
  Utils::SetOutboxCompactionBound(bound);
  const fs::path dir = benchDir("outbox");
  const std::string path = (dir / "wallet_outbox.log").string();
  uintmax_t largest = 0;
  double recoverMs = 0;
  long recoverRssMb = 0;
  size_t refunds = 0, listed = 0;
  for (auto _ : state) {
    {
      Utils::WalletOutbox box;
      int64_t made = 0;
      auto record = [&](std::string body, nlohmann::json meta) {
        auto call = box.Add(kWalletUrl, std::move(body), std::move(meta));
        box.MarkSending(*call, path);
        box.MarkOutcome(*call, Utils::WalletOutcome::Done, "", false, false, path);
        box.CompactIfDue(path);
        if (++made % 1000 == 0) largest = std::max(largest, fs::file_size(path));
      };
      for (int64_t game = 0; made < calls; ++game) {
        const int64_t a = 2 * game + 100000, b = a + 1;
        record(chargeBody(a), escrowMeta("hold", game, {a}));
        record(chargeBody(b), escrowMeta("hold", game, {b}));
        if (const int64_t done = game - kInPlay; done >= 0) {
          const int64_t da = 2 * done + 100000;
          record(payoutBody(da, da + 1), escrowMeta("payout", done, {da, da + 1}));
        }
      }
      largest = std::max(largest, fs::file_size(path));
      state.counters["outbox_bytes"] = static_cast<double>(fs::file_size(path));
    }
    const long rssBefore = maxRssKb();
    const auto t0 = std::chrono::steady_clock::now();
    Utils::WalletOutbox next;
    Utils::WalletRecovery r = next.Recover(
        path, (dir / "wallet_unknown.log").string(),
        [](const std::vector<Utils::FoundCall>& found) { return Module::Escrow::PlanRecovery(found, kWalletUrl); });
    recoverMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    recoverRssMb = (maxRssKb() - rssBefore) / 1024;
    refunds = r.toSend.size();
    listed = r.listed;
  }
  state.counters["outbox_max_bytes"] = static_cast<double>(largest);
  state.counters["recover_ms"] = recoverMs;
  // The growth of the process's peak: the start's own peak where it is the
  // highest yet (as it is when the file is large).
  state.counters["recover_peak_growth_mb"] = static_cast<double>(recoverRssMb);
  // One per game still under way: the fees it held go back.
  state.counters["refund_calls"] = static_cast<double>(refunds);
  state.counters["listed"] = static_cast<double>(listed);
  state.SetItemsProcessed(state.iterations() * calls);
  fs::remove_all(dir);
  Utils::SetOutboxCompactionBound(savedBound);
}
BENCHMARK(BM_OutboxCalls)
    ->Args({1000000, 10000})
    ->Args({100000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One compaction with `open` calls still open (queued behind the one just
// answered): what it adds to the wait of the next call. With
// VANTOR_BENCH_DIR on a disk, its two syncs are in the figure.
void BM_OutboxCompaction(benchmark::State& state) {
  const auto open = static_cast<int64_t>(state.range(0));
  const size_t savedBound = Utils::OutboxCompactionBound();
  Utils::SetOutboxCompactionBound(0);
  const fs::path dir = benchDir("compaction");
  const std::string path = (dir / "wallet_outbox.log").string();
  Utils::WalletOutbox box;
  std::vector<std::shared_ptr<Utils::WalletCall>> calls;
  for (int64_t i = 0; i <= open; ++i)
    calls.push_back(
        box.Add("http://wallet.invalid/api/inner/operatingWallet", chargeBody(100000 + i), chargeMeta(100000 + i)));
  box.MarkSending(*calls[0], path);  // records them all
  box.MarkOutcome(*calls[0], Utils::WalletOutcome::Done, "", false, true, path);
  for (auto _ : state) {
    if (std::string err = box.Compact(path); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.counters["open_calls"] = static_cast<double>(box.OpenCalls());
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
  fs::remove_all(dir);
  Utils::SetOutboxCompactionBound(savedBound);
}
BENCHMARK(BM_OutboxCompaction)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A connection that takes the frames and forgets them.
class NullConn final : public GmWeb::Conn {
 public:
  void Write(std::string) override {}
  uint64_t Id() const override { return 1; }
};

std::string roomInfo(uint32_t room, const std::string& uid) {
  KvMessage::RoomInfoReq m;
  m.set_roomid(room);
  m.set_uid(uid);
  return m.SerializeAsString();
}

std::string joinRoom(uint32_t room, const std::string& uid) {
  KvMessage::JoinRoomReq m;
  m.set_roomid(room);
  m.set_uid(uid);
  return m.SerializeAsString();
}

size_t heapBytes() { return mallinfo2().uordblks; }

void BM_LobbySeatAndLeave(benchmark::State& state) {
  const int64_t cycles = state.range(0);
  testing_support::FakeBackend backend("bench-secret-0123456789abcdefgh");
  const Base::Settings savedSettings = Base::settings();
  Base::Settings s;
  s.second = std::chrono::milliseconds(1);
  s.walletUrl = backend.baseUrl() + "api/inner/operatingWallet";
  s.walletSecret = "bench-secret-0123456789abcdefgh";
  Base::SetSettings(s);
  Utils::SetBaseURL(backend.baseUrl());
  const fs::path dir = benchDir("lobby");
  const std::string savedJournal = Utils::WalletJournalPath();
  Utils::SetWalletJournalPath((dir / "wallet_journal.log").string());
  Log::logger().set_level(spdlog::level::warn);
  boost::asio::io_context io;
  Module::SetGameIo(&io);

  auto owner = std::make_shared<NullConn>();
  auto guest = std::make_shared<NullConn>();
  Module::RoomPtr room;
  {
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    Module::ResetWorld();
    room = std::make_shared<Module::GameRoom>();
    room->Id = 3;
    room->Status = 2;
    room->Mode = 1;
    room->MaxNum = 4;
    room->MinNum = 2;
    room->AdmissionFee = 100;
    room->Homeowner = 10;
    Module::gameRooms[3] = room;
    Module::RoomInfoReq(owner, roomInfo(3, "10"));
    Module::JoinRoomReq(owner, joinRoom(3, "10"));
  }
  // A seat's fee is held once the platform's answer has reached the game.
  auto answered = [&] {
    Utils::WalletFlush();
    io.restart();
    io.poll();
  };
  answered();
  auto cycle = [&] {
    {
      std::lock_guard<std::mutex> lk(Module::GameMutex());
      auto p = Module::FindPlayer("11");
      if (!p || p->Status != Module::StLobby) Module::RoomInfoReq(guest, roomInfo(3, "11"));
      Module::JoinRoomReq(guest, joinRoom(3, "11"));
    }
    answered();
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    Module::RoomQuitReq(guest, "");
  };
  // The back end forgets what it received.
  size_t walletCalls = 0;
  auto run = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      cycle();
      if (i % 500 == 499) walletCalls += backend.forgetRequests();
    }
    answered();
    walletCalls += backend.forgetRequests();
  };

  size_t notes = 0;
  double perCycle = 0;
  for (auto _ : state) {
    run(1000);  // warm-up: the allocator's and the containers' own growth
    const size_t before = heapBytes();
    run(cycles);
    perCycle = (static_cast<double>(heapBytes()) - static_cast<double>(before)) / static_cast<double>(cycles);
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    notes = room->record.wallet.size();
  }
  state.counters["heap_bytes_per_cycle"] = perCycle;
  state.counters["notes"] = static_cast<double>(notes);
  state.counters["wallet_calls"] = static_cast<double>(walletCalls);
  state.SetItemsProcessed(state.iterations() * cycles);

  {
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    Module::ResetWorld();
  }
  Utils::WalletFlush();
  Module::SetGameIo(nullptr);
  Log::logger().set_level(spdlog::level::debug);
  Utils::SetWalletJournalPath(savedJournal);
  Base::SetSettings(savedSettings);
  fs::remove_all(dir);
}
BENCHMARK(BM_LobbySeatAndLeave)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
