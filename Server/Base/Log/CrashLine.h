#pragma once
// The two log line layouts once more, for the fatal-signal handler: byte for
// byte what the writer's formatters give, but with no allocation, no lock and
// no time-zone lookup (the zone's offset from UTC is handed in), so that they
// can run in a process that crashed inside the allocator or while holding
// any lock. Lines go through CrashOut, a fixed buffer in front of a file
// descriptor that is written with write(2).
#include <spdlog/common.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Log {

// Level names as the system writes them: warn is WARNING, critical is FATAL.
constexpr std::string_view LevelWord(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "FATAL";
    default:
      return "UNKNOWN";
  }
}

// A fixed buffer in front of one descriptor; async-signal-safe. Static
// storage: it holds the buffer itself.
class CrashOut {
 public:
  constexpr CrashOut() = default;
  void Reset(int fd) {
    fd_ = fd;
    used_ = 0;
  }
  int fd() const { return fd_; }
  void Put(const char* p, size_t n) {
    if (fd_ < 0) return;
    if (used_ + n > sizeof buf_) {
      Flush();
      if (n > sizeof buf_) return writeAll(p, n);
    }
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  void Put(std::string_view s) { Put(s.data(), s.size()); }
  void Flush() {
    if (fd_ >= 0 && used_) writeAll(buf_, used_);
    used_ = 0;
  }

 private:
  void writeAll(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;  // nothing more can be done for this output
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  int fd_ = -1;
  size_t used_ = 0;
  char buf_[16384] = {};
};

namespace crash {

// Appends the digits of `n`, at least `width` of them.
template <class Out>
void number(Out& out, int64_t n, int width = 1) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  const bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u || end - p < width);
  if (negative) *--p = '-';
  out.Put(p, static_cast<size_t>(end - p));
}

// The calendar date and time of day of `local` seconds since the epoch
// (days to civil date: H. Hinnant's algorithm, proleptic Gregorian).
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};
constexpr Civil CivilOf(int64_t local) {
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return Civil{
      year, month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60)};
}

// "YYYY-MM-DD" `sep` "HH:MM:SS".
template <class Out>
void stamp(Out& out, const Civil& c, char sep) {
  number(out, c.year, 4);
  out.Put("-", 1);
  number(out, c.month, 2);
  out.Put("-", 1);
  number(out, c.day, 2);
  out.Put(&sep, 1);
  number(out, c.hour, 2);
  out.Put(":", 1);
  number(out, c.minute, 2);
  out.Put(":", 1);
  number(out, c.second, 2);
}

}  // namespace crash

// What one line is made of, as the log call took it.
struct LineParts {
  spdlog::level::level_enum level;
  spdlog::log_clock::time_point time;
  size_t threadId;
  spdlog::source_loc source;
  std::string_view text;
};

// time|LEVEL|file:function:line|thread|message and a line end.
template <class Out>
void CrashMainLine(Out& out, const LineParts& l, long utcOffsetSeconds) {
  using namespace std::chrono;
  const auto since = l.time.time_since_epoch();
  const int64_t secs = duration_cast<seconds>(since).count();
  const int64_t ms = (duration_cast<milliseconds>(since) - duration_cast<seconds>(since)).count();
  crash::stamp(out, crash::CivilOf(secs + utcOffsetSeconds), ' ');
  out.Put(".", 1);
  crash::number(out, ms, 3);
  out.Put("|", 1);
  out.Put(LevelWord(l.level));
  out.Put("|", 1);
  std::string_view file = l.source.filename ? l.source.filename : "";
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  out.Put(file);
  out.Put(":", 1);
  out.Put(std::string_view(l.source.funcname ? l.source.funcname : ""));
  out.Put(":", 1);
  crash::number(out, l.source.line);
  out.Put("|", 1);
  crash::number(out, static_cast<int64_t>(l.threadId));
  out.Put("|", 1);
  out.Put(l.text);
  out.Put("\n", 1);
}

// time="YYYY-MM-DDTHH:MM:SS+hh:mm" level=info msg="message" and a line end.
template <class Out>
void CrashPlainLine(Out& out, const LineParts& l, long utcOffsetSeconds) {
  using namespace std::chrono;
  const int64_t secs = duration_cast<seconds>(l.time.time_since_epoch()).count();
  out.Put("time=\"", 6);
  crash::stamp(out, crash::CivilOf(secs + utcOffsetSeconds), 'T');
  const long offset = utcOffsetSeconds / 60;
  const long whole = offset < 0 ? -offset : offset;
  out.Put(offset < 0 ? "-" : "+", 1);
  crash::number(out, whole / 60, 2);
  out.Put(":", 1);
  crash::number(out, whole % 60, 2);
  out.Put("\" level=", 8);
  const auto level = spdlog::level::to_string_view(l.level);
  out.Put(level.data(), level.size());
  out.Put(" msg=\"", 6);
  out.Put(l.text);
  out.Put("\"\n", 2);
}

}  // namespace Log
