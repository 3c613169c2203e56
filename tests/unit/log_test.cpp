#include "Base/Log/Log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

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

}  // namespace
