#pragma once
// The server's logger: one pipe-separated line per entry
//   time|LEVEL|file:function:line|thread|message
// on standard error and, once AddRotateHook has run, in daily files per level.
// A second, plain "default" logger writes key=value lines to standard error only.
//
// A log call formats its message and takes the time, level, caller and thread
// where it is made, then hands the line to one writer thread through a bounded
// queue: the caller (which may hold the game lock) never waits for a file or
// the console, and never blocks. Lines of one thread keep their order.
#include <fmt/printf.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Log {

// The program's logger (level debug; trace is written nowhere).
spdlog::logger& logger();
// The plain default logger (level info, key=value lines, never in the files).
spdlog::logger& stdLogger();

// Formatter of the pipe-separated line, shared by console and files.
std::unique_ptr<spdlog::formatter> NewLineFormatter();
// Formatter of the plain logger's key=value line.
std::unique_ptr<spdlog::formatter> NewPlainFormatter();
// The same two layouts as spdlog patterns (slower; tests compare the two).
std::unique_ptr<spdlog::formatter> NewLinePattern();
std::unique_ptr<spdlog::formatter> NewPlainPattern();

// Attaches one daily file hook per level word (debug, info, warn, error) below
// `path`. With `pass`, a file also takes the entries more severe than its own
// level (panic and fatal excepted). `day` files are kept per level.
void AddRotateHook(const std::string& path, unsigned day, bool pass);

// One level's daily file family as AddRotateHook attaches it (tests).
std::shared_ptr<spdlog::sinks::sink> NewLevelFileSink(const std::string& base, spdlog::level::level_enum level,
                                                      unsigned day, bool pass);

// Longest message one log line carries (VANTOR_LOG_MAX_BYTES): a client's
// text reaches the console and the files shortened, never whole.
void SetMessageMax(size_t bytes);
// A message as a log line carries it: control characters escaped (so that a
// client's text can never end the line or start a forged one), then cut at
// the cap.
std::string Capped(std::string message);
// `text` with its control characters written as escapes: \n, \r, \t, \xNN
// for the other bytes below 0x20 and 0x7F, \u0080-\u009f for the C1
// controls, \u2028 and \u2029 for the line and paragraph separators.
std::string EscapeControls(std::string text);

// Detaches the file hooks again (tests).
void RemoveRotateHooks();

// Writes `text` to standard output as it is (it carries its own line ends),
// in order with the other lines handed to the writer.
void Stdout(std::string text);

// Writes every line handed over before the call and flushes the files, on
// the calling thread. For stop paths and tests: it waits for the disk, so
// never call it under the game lock.
void Drain();

// Drains and ends the writer thread. Lines handed over later wait in the queue
// for the next Drain or Start.
void Shutdown();
// Starts the writer thread again after Shutdown (tests).
void Start();

// Lines the queue holds before debug, info and standard-output lines are
// dropped (VANTOR_LOG_QUEUE_LINES). Warnings and errors are always queued.
void SetQueueLines(size_t lines);
// Lines dropped so far because the queue was full.
uint64_t DroppedLines();

// On SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL writes what the queue holds,
// if its locks are free at that moment, then lets the signal take the action
// it had before.
void InstallCrashDrain();

// printf-style formatting that never throws: a bad format yields the raw text.
template <typename... Args>
std::string Sprintf(const char* format, const Args&... args) {
  try {
    return fmt::sprintf(format, args...);
  } catch (const std::exception&) {
    return format;
  }
}

}  // namespace Log

#define VANTOR_LOG_AT(lg, lvl, ...)                                             \
  do {                                                                          \
    auto& vantor_lg_ = (lg);                                                    \
    if (vantor_lg_.should_log(lvl))                                             \
      vantor_lg_.log(spdlog::source_loc{__FILE__, __LINE__, __FUNCTION__}, lvl, \
                     ::Log::Capped(::Log::Sprintf(__VA_ARGS__)));               \
  } while (0)

#define LOG_DEBUG(...) VANTOR_LOG_AT(::Log::logger(), spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) VANTOR_LOG_AT(::Log::logger(), spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(...) VANTOR_LOG_AT(::Log::logger(), spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) VANTOR_LOG_AT(::Log::logger(), spdlog::level::err, __VA_ARGS__)
#define STD_INFO(...) VANTOR_LOG_AT(::Log::stdLogger(), spdlog::level::info, __VA_ARGS__)
#define STD_WARN(...) VANTOR_LOG_AT(::Log::stdLogger(), spdlog::level::warn, __VA_ARGS__)
#define STD_ERROR(...) VANTOR_LOG_AT(::Log::stdLogger(), spdlog::level::err, __VA_ARGS__)
