#include "Base/Log/Log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogLine, Layout) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(Log::NewLineFormatter());
  spdlog::logger lg("t", sink);
  lg.set_level(spdlog::level::debug);
  VANTOR_LOG_AT(lg, spdlog::level::info, "joined %s", "room");
  int line = __LINE__ - 1;
  VANTOR_LOG_AT(lg, spdlog::level::warn, "careful");
  std::string text = out.str();
  std::regex info(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\|INFO\|log_test\.cpp:TestBody:)" + std::to_string(line) +
                  R"(\|\d+\|joined room\n)");
  EXPECT_TRUE(std::regex_search(text, info)) << text;
  EXPECT_NE(text.find("|WARNING|"), std::string::npos) << text;
  EXPECT_EQ(text.find("|WARN|"), std::string::npos);
}

TEST(LogLine, BadFormatNeverThrows) { EXPECT_EQ(Log::Sprintf("%d", std::string("x")), "%d"); }

TEST(LogFiles, LevelFamiliesWithPassThrough) {
  fs::path dir = fs::temp_directory_path() / ("vantor-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Log::AddRotateHook(dir.string(), 30, true);
  LOG_ERROR("e-entry");
  LOG_WARN("w-entry");
  LOG_INFO("i-entry");
  LOG_DEBUG("d-entry");
  Log::logger().log(spdlog::level::trace, "t-entry");
  Log::logger().flush();
  Log::RemoveRotateHooks();

  struct Case {
    std::string word;
    std::vector<std::string> has, hasNot;
  };
  const std::vector<Case> cases = {
      {"debug", {"e-entry", "w-entry", "i-entry", "d-entry"}, {"t-entry"}},
      {"info", {"e-entry", "w-entry", "i-entry"}, {"d-entry"}},
      {"warn", {"e-entry", "w-entry"}, {"i-entry"}},
      {"error", {"e-entry"}, {"w-entry"}},
  };
  for (const auto& c : cases) {
    fs::path link = dir / (c.word + ".log");
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    std::string target = fs::read_symlink(link).string();
    EXPECT_TRUE(std::regex_match(target, std::regex(c.word + R"(_\d{8}\.log)"))) << target;
    std::string text = slurp(dir / target);
    for (const auto& h : c.has) EXPECT_NE(text.find(h), std::string::npos) << c.word << " lacks " << h;
    for (const auto& h : c.hasNot) EXPECT_EQ(text.find(h), std::string::npos) << c.word << " has " << h;
  }
  fs::remove_all(dir);
}

TEST(LogLine, MessagesAreCutAtTheCapWithoutSplittingACharacter) {
  Log::SetMessageMax(10);
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {"0123456789", "0123456789"},
      {"0123456789ab", "0123456789...(2 bytes cut)"},
      {"0123456\u00e9\u00e9", "0123456\u00e9...(2 bytes cut)"},  // 0xC3 0xA9 twice: the second would be split
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Log::Capped(in), want) << in;

  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger lg("t", sink);
  VANTOR_LOG_AT(lg, spdlog::level::info, "uid%s", std::string(1 << 20, 'x'));
  Log::SetMessageMax(8192);
  EXPECT_LT(out.str().size(), 200u);
  EXPECT_NE(out.str().find("(1048569 bytes cut)"), std::string::npos);
}

spdlog::details::log_msg entryAt(std::chrono::system_clock::time_point when, const char* text) {
  spdlog::details::log_msg m(spdlog::source_loc{}, "t", spdlog::level::err, text);
  m.time = when;
  return m;
}

// Local midnight of the day after `t`, plus `plus`.
std::chrono::system_clock::time_point nextMidnight(std::chrono::system_clock::time_point t, std::chrono::seconds plus) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + plus;
}

std::string fileDay(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// At midnight the next file may not open (a full disk, a folder made read
// only): the entries go on into the old file, and the open is tried again
// only after a pause, so a logging thread never waits for the file system.
TEST(LogFiles, ANewDaysFileThatCannotOpenIsTriedOncePerPause) {
  fs::path dir = fs::temp_directory_path() / ("vantor-rot-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto today = std::chrono::system_clock::now();
  const auto tomorrow = nextMidnight(today, std::chrono::seconds(1));
  auto sink = Log::NewLevelFileSink((dir / "error").string(), spdlog::level::err, 30, true);
  sink->log(entryAt(today, "before-midnight"));
  sink->flush();

  // The folder goes: nothing can be opened in it.
  fs::rename(dir, dir.string() + ".away");
  testing::internal::CaptureStderr();
  sink->log(entryAt(tomorrow, "first-after"));
  sink->log(entryAt(tomorrow + std::chrono::seconds(1), "second-after"));
  sink->log(entryAt(tomorrow + std::chrono::seconds(59), "third-after"));
  std::string err = testing::internal::GetCapturedStderr();
  size_t reports = 0;
  for (size_t at = err.find("log file open failed"); at != std::string::npos;
       at = err.find("log file open failed", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << err;

  // Back again: after the pause the new day's file opens.
  fs::rename(dir.string() + ".away", dir);
  sink->log(entryAt(tomorrow + std::chrono::seconds(61), "after-pause"));
  sink->flush();
  std::string old = slurp(dir / ("error_" + fileDay(today) + ".log"));
  EXPECT_NE(old.find("third-after"), std::string::npos) << old;
  std::string fresh = slurp(dir / ("error_" + fileDay(tomorrow) + ".log"));
  EXPECT_NE(fresh.find("after-pause"), std::string::npos) << fresh;
  EXPECT_EQ(fs::read_symlink(dir / "error.log").string(), "error_" + fileDay(tomorrow) + ".log");
  sink.reset();
  fs::remove_all(dir);
}

TEST(LogFiles, AtMostDayFilesAreKeptPerLevel) {
  fs::path dir = fs::temp_directory_path() / ("vantor-keep-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* old : {"info_20200101.log", "info_20200102.log", "info_20200103.log", "warn_20200101.log"})
    std::ofstream(dir / old) << "x";
  auto sink = Log::NewLevelFileSink((dir / "info").string(), spdlog::level::info, 2, true);
  sink.reset();
  EXPECT_FALSE(fs::exists(dir / "info_20200101.log"));
  EXPECT_FALSE(fs::exists(dir / "info_20200102.log"));
  EXPECT_TRUE(fs::exists(dir / "info_20200103.log"));
  EXPECT_TRUE(fs::exists(dir / "warn_20200101.log")) << "another level's files are not counted";
  fs::remove_all(dir);
}

}  // namespace
