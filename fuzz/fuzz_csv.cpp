// Table files of any shape, through the CSV reader and the table loaders
// (the keyed Level table and the dice table with its check).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Base/Csv.h"
#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "Scheme/SchemeLevel.h"
#include "Scheme/SchemeLoad.h"
#include "Scheme/SchemeSz.h"

namespace {

namespace fs = std::filesystem;

// The loaders read <devDir>/Scp/<name>.csv on the development machine: the
// fuzzer's folder plays that part, so the working directory stays as it is.
fs::path scp;

void setUpOnce() {
  Log::logger().set_level(spdlog::level::off);
  const fs::path shm = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  const fs::path root = shm / ("vantor-fuzz-csv-" + std::to_string(::getpid()));
  scp = root / "Scp";
  fs::create_directories(scp);
  Base::Settings s = Base::settings();
  s.devIp = "fuzz";
  s.devDir = root.string();
  Base::SetSettings(s);
  scheme::ip = "fuzz";
}

void put(const char* name, const std::string& text) {
  std::ofstream(scp / name, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUpOnce(), true);
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string why;
  (void)Base::ParseCsv(text, &why);
  put("Level.csv", text);
  put("Sz.csv", text);
  scheme::Level level;
  (void)level.Load();
  (void)level.GetMaxLevel();
  scheme::Sz sz;
  (void)sz.LoadData(scheme::CheckDiceRows);
  return 0;
}
