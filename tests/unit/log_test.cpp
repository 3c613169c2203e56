#include "Base/Log/Log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "Base/Log/CrashLine.h"

// The allocator of this test binary, so that a test can crash inside it: once
// armed, the next allocation takes the "allocator's lock" and crashes. A real
// allocator would make any later allocation (the crash drain's, say) wait for
// that lock forever; this one ends the process with status kAllocatedAfterCrash
// instead, so that such a drain fails its test at once rather than hanging it.
namespace {
std::atomic<int> crashInNextNew{0};  // 0, or which crash (see crashNow)
std::atomic<bool> allocatorHeld{false};
constexpr int kAllocatedAfterCrash = 99;
volatile void* keptAllocation;  // so that the allocation is made

void crashNow(int how) {
  if (how == 1) std::abort();
  if (how == 2) {
    ::raise(SIGSEGV);
    return;  // as a handler that does not raise it again would let it
  }
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}
}  // namespace

void* operator new(std::size_t n) {
  if (allocatorHeld.load(std::memory_order_relaxed)) ::_exit(kAllocatedAfterCrash);
  if (crashInNextNew.load(std::memory_order_relaxed) != 0) {
    if (const int how = crashInNextNew.exchange(0)) {
      allocatorHeld.store(true);
      crashNow(how);
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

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

// The writer thread puts both loggers' lines on standard error in the order
// they were made, each in its own layout.
TEST(LogConsole, BothLoggersKeepTheirLayoutAndOrder) {
  Log::Drain();
  testing::internal::CaptureStderr();
  LOG_DEBUG("c-debug %d", 1);
  STD_INFO("c-plain-info");
  LOG_INFO("c-info");
  STD_WARN("c-plain-warn");
  LOG_WARN("c-warn");
  STD_ERROR("c-plain-error");
  LOG_ERROR("c-error");
  Log::Drain();
  std::istringstream captured(testing::internal::GetCapturedStderr());
  std::string err;
  for (std::string line; std::getline(captured, line);)
    if (line.find("c-") != std::string::npos) err += line + "\n";
  const std::string when = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  const std::string plainWhen = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)";
  const std::string caller = R"(\|log_test\.cpp:TestBody:\d+\|\d+\|)";
  const std::string want = when + R"(\|DEBUG)" + caller + "c-debug 1\n" +                       //
                           "time=\"" + plainWhen + "\" level=info msg=\"c-plain-info\"\n" +     //
                           when + R"(\|INFO)" + caller + "c-info\n" +                           //
                           "time=\"" + plainWhen + "\" level=warning msg=\"c-plain-warn\"\n" +  //
                           when + R"(\|WARNING)" + caller + "c-warn\n" +                        //
                           "time=\"" + plainWhen + "\" level=error msg=\"c-plain-error\"\n" +   //
                           when + R"(\|ERROR)" + caller + "c-error\n";
  EXPECT_TRUE(std::regex_match(err, std::regex(want))) << err;
}

TEST(LogConsole, StandardOutputTextIsWrittenAsItIs) {
  const std::string odd("a|b\0c\n\xe6\x95\xb0", 9);
  Log::Drain();
  testing::internal::CaptureStdout();
  Log::Stdout("[HTTP] first\n");
  Log::Stdout(odd);
  Log::Stdout("\nlast");
  Log::Drain();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[HTTP] first\n" + odd + "\nlast");
}

// What the crash drain's layouts write, as a string.
struct StringOut {
  std::string text;
  void Put(const char* p, size_t n) { text.append(p, n); }
  void Put(std::string_view s) { text.append(s); }
};

// The hand-written layouts, and the crash drain's, give the bytes of the
// spdlog patterns they stand for: every level, callers with and without a path or name, thread ids,
// times across seconds and milliseconds, and zones east and west of UTC with
// half hours (POSIX zone strings, no zone files needed).
TEST(LogLine, FastLayoutsMatchThePatterns) {
  const char* savedTz = std::getenv("TZ");
  const std::string restore = savedTz ? savedTz : "";
  const spdlog::source_loc sources[] = {
      {"/a/b/Room.cpp", 42, "JoinRoom"}, {"Plane.cpp", 7, "Move2"}, {nullptr, 0, nullptr}, {"/x/", 123456, ""}};
  const std::string payloads[] = {"", "joined room 12", "{} %d 中文 \"quoted\"", std::string(3000, 'x')};
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1797000000));
  for (const char* tz : {"UTC0", "ABC-08", "XYZ+03:30", "NPT-05:45"}) {
    setenv("TZ", tz, 1);
    tzset();
    auto fastLine = Log::NewLineFormatter();
    auto fastPlain = Log::NewPlainFormatter();
    auto patLine = Log::NewLinePattern();
    auto patPlain = Log::NewPlainPattern();
    int n = 0;
    for (int level = spdlog::level::trace; level <= spdlog::level::off; ++level)
      for (const auto& src : sources)
        for (const auto& text : payloads) {
          // Steps of 997 ms cross seconds, minutes and a day over the cases.
          const auto when = base + std::chrono::milliseconds(997LL * n * 61);
          spdlog::details::log_msg msg(when, src, "t", static_cast<spdlog::level::level_enum>(level), text);
          msg.thread_id = static_cast<size_t>(n) * 7919;
          ++n;
          spdlog::memory_buf_t a, b, c, d;
          fastLine->format(msg, a);
          patLine->format(msg, b);
          ASSERT_EQ(std::string(a.data(), a.size()), std::string(b.data(), b.size())) << tz;
          fastPlain->format(msg, c);
          patPlain->format(msg, d);
          ASSERT_EQ(std::string(c.data(), c.size()), std::string(d.data(), d.size())) << tz;
          // The crash drain is handed the zone's offset instead of looking it up.
          const std::time_t secs = std::chrono::system_clock::to_time_t(when);
          std::tm tm{};
          localtime_r(&secs, &tm);
          const Log::LineParts parts{msg.level, msg.time, msg.thread_id, msg.source, text};
          StringOut crashLine, crashPlain;
          Log::CrashMainLine(crashLine, parts, tm.tm_gmtoff);
          Log::CrashPlainLine(crashPlain, parts, tm.tm_gmtoff);
          ASSERT_EQ(crashLine.text, std::string(b.data(), b.size())) << tz;
          ASSERT_EQ(crashPlain.text, std::string(d.data(), d.size())) << tz;
        }
  }
  if (savedTz)
    setenv("TZ", restore.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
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

// A client's text can never end a log line nor start a forged one: every
// control character (and the Unicode line separators) is written as an escape.
TEST(LogLine, ControlCharactersAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \u4e2d\u6587", "plain \u4e2d\u6587"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"nel\u0085x", "nel\\u0085x"},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      {"\u00e9\u2027\u202a", "\u00e9\u2027\u202a"},  // neighbours of the separators are text
      {"trail\xe2\x80", "trail\xe2\x80"},            // a cut sequence is left alone
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Log::EscapeControls(in), want) << in;
    EXPECT_EQ(Log::Capped(in), want) << in;
  }
}

TEST(LogLine, AForgedLineStaysInsideItsOwnLine) {
  Log::SetMessageMax(24);
  EXPECT_EQ(Log::Capped("uid1\n2026-01-01|ERROR|xyz"), "uid1\\n2026-01-01|ERROR|x...(2 bytes cut)");
  // An escape is kept whole or not at all.
  EXPECT_EQ(Log::Capped(std::string(23, 'a') + "\n"), std::string(23, 'a') + "...(1 bytes cut)");
  Log::SetMessageMax(8192);

  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(Log::NewLineFormatter());
  spdlog::logger lg("t", sink);
  VANTOR_LOG_AT(lg, spdlog::level::info, "nick%s", std::string("x\n2026-01-01 00:00:00.000|ERROR|forged\r\n"));
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("x\\n2026-01-01 00:00:00.000|ERROR|forged\\r\\n"), std::string::npos) << text;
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

// Attaches the level files below a fresh folder while it lives.
class LogFolder {
 public:
  explicit LogFolder(const std::string& name)
      : dir_(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    Log::AddRotateHook(dir_.string(), 30, true);
  }
  ~LogFolder() {
    Log::RemoveRotateHooks();
    fs::remove_all(dir_);
  }
  std::string Text(const std::string& word) const { return slurp(dir_ / (word + ".log")); }

 private:
  fs::path dir_;
};

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(LogQueue, EachThreadsLinesKeepTheirOrder) {
  LogFolder folder("vantor-order");
  constexpr int kThreads = 4, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) LOG_INFO("order t%d n%d", t, n);
    });
  for (auto& th : threads) th.join();
  Log::Drain();

  std::map<int, int> next;
  std::istringstream lines(folder.Text("info"));
  std::regex entry(R"(\|order t(\d+) n(\d+)$)");
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, m, entry)) continue;
    const int t = std::stoi(m[1]), n = std::stoi(m[2]);
    ASSERT_EQ(n, next[t]) << "thread " << t;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// With the writer stopped the queue only fills; the bound then decides what
// is kept.
TEST(LogQueue, AFullQueueDropsDebugAndInfoButKeepsWarningsAndErrors) {
  LogFolder folder("vantor-full");
  Log::Shutdown();
  Log::SetQueueLines(4);
  const uint64_t droppedBefore = Log::DroppedLines();
  for (int i = 0; i < 4; ++i) LOG_INFO("kept-info %d", i);
  LOG_DEBUG("lost-debug");
  LOG_INFO("lost-info");
  Log::Stdout("lost-stdout\n");
  STD_INFO("lost-plain");
  LOG_WARN("kept-warn");
  LOG_ERROR("kept-error");
  STD_ERROR("kept-plain-error");
  LOG_INFO("lost-info-after");
  const uint64_t dropped = Log::DroppedLines() - droppedBefore;
  testing::internal::CaptureStderr();
  Log::Drain();
  const std::string err = testing::internal::GetCapturedStderr();
  Log::SetQueueLines(65536);
  Log::Start();

  EXPECT_EQ(dropped, 5u);
  const std::string debug = folder.Text("debug");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(count(debug, "kept-info " + std::to_string(i) + "\n"), 1u) << debug;
  EXPECT_EQ(count(debug, "lost-"), 0u) << debug;
  EXPECT_EQ(count(err, "lost-"), 0u) << err;
  EXPECT_EQ(count(folder.Text("error"), "|kept-error\n"), 1u);
  EXPECT_EQ(count(err, "kept-plain-error"), 1u) << err;
  // The count follows the lines that were kept, as a warning of its own.
  const std::string warn = folder.Text("warn");
  EXPECT_TRUE(std::regex_search(warn, std::regex(R"(kept-error\n.*\|WARNING\|[^|]*\|\d+\|日志队列已满，丢弃5行\n$)")))
      << warn;
}

TEST(LogQueue, ShutdownWritesEverythingQueued) {
  LogFolder folder("vantor-stop");
  constexpr int kLines = 500;
  for (int n = 0; n < kLines; ++n) LOG_DEBUG("stop-line %d", n);
  Log::Shutdown();
  const std::string debug = folder.Text("debug");
  Log::Start();
  EXPECT_EQ(count(debug, "|stop-line "), static_cast<size_t>(kLines));
  EXPECT_NE(debug.find("|stop-line 499\n"), std::string::npos);
}

// A crash writes the queued lines and the process still dies of its own
// signal, whether the signal was raised or came from a fault, and even when
// it came from inside the allocator: the drain allocates nothing, so it
// cannot wait for an allocator the crashed thread holds.
TEST(LogQueueDeathTest, AFatalSignalWritesTheQueuedLinesAndDiesOfIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying process runs this test again from the start: it is told the
  // folder rather than making its own.
  const char* given = std::getenv("VANTOR_CRASH_LOG_DIR");
  const fs::path dir =
      given ? fs::path(given) : fs::temp_directory_path() / ("vantor-crash-" + std::to_string(::getpid()));
  if (!given) ::setenv("VANTOR_CRASH_LOG_DIR", dir.c_str(), 1);
  const struct {
    const char* name;
    int how;  // crashNow's
    bool inNew;
    int signal;
  } crashes[] = {
      {"abort", 1, false, SIGABRT},       {"fault", 3, false, SIGSEGV},
      {"abort-in-new", 1, true, SIGABRT}, {"raised-segv-in-new", 2, true, SIGSEGV},
      {"fault-in-new", 3, true, SIGSEGV},
  };
  for (const auto& c : crashes) {
    if (!given) fs::remove_all(dir);
    EXPECT_EXIT(
        {
          Log::InstallCrashDrain();
          Log::AddRotateHook(dir.string(), 30, true);
          // Only the signal handler is left to write the lines.
          Log::Shutdown();
          LOG_INFO("queued-info %s", c.name);
          STD_WARN("queued-plain %s", c.name);
          LOG_ERROR("last-words %s", c.name);
          if (!c.inNew) crashNow(c.how);
          crashInNextNew.store(c.how);
          keptAllocation = ::operator new(16);
        },
        ::testing::KilledBySignal(c.signal),
        // GoogleTest's regular expressions are POSIX ones: no \d.
        std::string(R"(\|INFO\|log_test\.cpp:[^|]*:[0-9]+\|[0-9]+\|queued-info )") + c.name +
            ".*level=warning msg=\"queued-plain " + c.name + "\".*\\|ERROR\\|.*\\|last-words " + c.name)
        << c.name;
    const std::string error = slurp(dir / "error.log");
    const std::string info = slurp(dir / "info.log");
    EXPECT_TRUE(std::regex_match(
        error,
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\|ERROR\|log_test\.cpp:TestBody:\d+\|\d+\|last-words )" +
                   std::string(c.name) + "\n")))
        << c.name << ": " << error;
    EXPECT_NE(info.find(std::string("|queued-info ") + c.name + "\n"), std::string::npos) << c.name << ": " << info;
    EXPECT_NE(info.find(std::string("|last-words ") + c.name + "\n"), std::string::npos) << c.name << ": " << info;
    EXPECT_EQ(info.find("queued-plain"), std::string::npos) << "the plain logger never reaches the files";
  }
  ::unsetenv("VANTOR_CRASH_LOG_DIR");
  fs::remove_all(dir);
}

}  // namespace
