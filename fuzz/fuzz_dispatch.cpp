// Frames from four clients, in sequence, into one small world: every handler
// of the dispatch table sees arbitrary bodies while rooms, seats and games
// build up from the frames before.
#include <google/protobuf/stubs/logging.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "GmWeb/Frame.h"
#include "Module/Game.h"
#include "Module/Model.h"
#include "Utils/HttpUtil.h"

namespace {

class MemConn final : public GmWeb::Conn {
 public:
  void Write(std::string frame) override { bytes_ += frame.size(); }
  uint64_t Id() const override { return id_; }

 private:
  size_t bytes_ = 0;
  uint64_t id_ = next_++;
  static inline uint64_t next_ = 1;
};

boost::asio::io_context io;

Module::DiceRows fairDice() {
  auto rows = std::make_shared<std::vector<scheme::SzItem>>();
  const int32_t weights[] = {1667, 3334, 5000, 6667, 8334, 10000};
  auto add = [&](int32_t n, int32_t plane, int32_t area, int32_t point) {
    for (int32_t d = 1; d <= 6; ++d) rows->push_back({d, weights[d - 1], n, plane, area, point});
  };
  for (int32_t n : {1, 2}) add(n, 2, 0, 0);
  for (int32_t n : {1, 2}) add(n, 1, 1, 0);
  add(0, 1, 1, 6);
  return rows;
}

void setUpOnce() {
  // Quiet and hermetic: no log lines, wallet calls to a closed port, their
  // files in a folder of this process.
  Log::logger().set_level(spdlog::level::off);
  Log::stdLogger().set_level(spdlog::level::off);
  google::protobuf::SetLogHandler(nullptr);
  // The wallet worker prints each call; libFuzzer reports on standard error.
  if (!std::freopen("/dev/null", "w", stdout)) std::perror("stdout");
  Base::Settings s;
  s.second = std::chrono::milliseconds(1);
  s.walletUrl = "http://127.0.0.1:1/api/inner/operatingWallet";
  s.walletSecret = "fuzz";
  Base::SetSettings(s);
  Utils::SetBaseURL("http://127.0.0.1:1/");
  const std::filesystem::path shm = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  const auto dir = shm / ("vantor-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Utils::SetWalletJournalPath((dir / "wallet_journal.log").string());
  Module::SetGameIo(&io);
  std::lock_guard<std::mutex> lk(Module::GameMutex());
  GmWeb::InitCmdExector();
  Module::Initmap2();
}

// The ids that have a handler, so that most frames reach one.
const std::vector<int16_t>& handledIds() {
  static const std::vector<int16_t> ids = [] {
    std::vector<int16_t> out;
    for (const auto& [id, _] : GmWeb::CmdExector()) out.push_back(id);
    return out;
  }();
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUpOnce(), true);
  (void)ready;
  {
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    Module::ResetWorld();
    Module::RoomInit(0, 8);
    Module::DataList = fairDice();
  }
  std::vector<GmWeb::ConnPtr> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(std::make_shared<MemConn>());

  // Each frame: a selector byte (client, and whether the id is taken from the
  // handled ones or raw), two id bytes, a length byte, then the body.
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t sel = data[at];
    uint16_t id = static_cast<uint16_t>((data[at + 1] << 8) | data[at + 2]);
    const size_t len = std::min<size_t>(data[at + 3], size - at - 4);
    if (!(sel & 0x80)) id = static_cast<uint16_t>(handledIds()[id % handledIds().size()]);
    std::string frame(6, '\0');
    frame[0] = static_cast<char>(data[at + 3]);  // the length field is never read
    frame[4] = static_cast<char>(id >> 8);
    frame[5] = static_cast<char>(id);
    frame.append(reinterpret_cast<const char*>(data + at + 4), len);
    if (sel & 0x40) frame.resize(sel % 6);  // a frame shorter than its header
    GmWeb::Dispatch(conns[sel % conns.size()], frame);
    at += 4 + len;
    io.poll();  // countdowns and automatic play that are due
  }
  {
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    Module::ResetWorld();
  }
  io.poll();
  // Each input ends with its wallet calls and broadcasts made: no call of one
  // input runs into the next, or into the exit.
  Utils::WalletFlush();
  Utils::ChatFlush();
  return 0;
}
