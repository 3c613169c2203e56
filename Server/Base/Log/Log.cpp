#include "Base/Log/Log.h"

#include <signal.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Base/Log/CrashLine.h"
#include "Base/SerialWorker.h"

namespace Log {
namespace {

// The local zone's offset from UTC as the formatters last found it: the
// crash drain cannot look it up (the lookup takes a lock).
std::atomic<long> utcOffsetSeconds{0};

class LevelWordFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view word = LevelWord(msg.level);
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWordFlag>(); }
};

// The caller field: base name, function, line; empty and 0 when unknown.
class CallerFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view file = msg.source.filename ? msg.source.filename : "";
    auto slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::string_view func = msg.source.funcname ? msg.source.funcname : "";
    fmt::format_to(std::back_inserter(dest), "{}:{}:{}", file, func, msg.source.line);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<CallerFlag>(); }
};

// Both line layouts written directly, byte for byte what the patterns of
// NewLinePattern and NewPlainPattern give: the local time text is worked out
// once per second, the rest is appended as it is. A busy server writes some
// thousands of lines a second, so this is the writer's main work.
class FastLine final : public spdlog::formatter {
 public:
  enum class Kind { Main, Plain };
  explicit FastLine(Kind kind) : kind_(kind) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::time_t secs = spdlog::log_clock::to_time_t(msg.time);
    if (!cached_ || secs != cachedSecond_) refresh(secs);
    if (kind_ == Kind::Plain) {
      put(dest, "time=\"");
      put(dest, plainStamp_);
      put(dest, "\" level=");
      put(dest, spdlog::level::to_string_view(msg.level));
      put(dest, " msg=\"");
      put(dest, msg.payload);
      put(dest, "\"\n");
      return;
    }
    put(dest, stamp_);
    const auto since = msg.time.time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since) -
                        std::chrono::duration_cast<std::chrono::seconds>(since);
    const int ms = static_cast<int>(millis.count());
    const char frac[5] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                          static_cast<char>('0' + ms % 10), '|'};
    dest.append(frac, frac + 5);
    put(dest, LevelWord(msg.level));
    dest.push_back('|');
    std::string_view file = msg.source.filename ? msg.source.filename : "";
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    put(dest, file);
    dest.push_back(':');
    put(dest, std::string_view(msg.source.funcname ? msg.source.funcname : ""));
    dest.push_back(':');
    putNumber(dest, static_cast<int64_t>(msg.source.line));
    dest.push_back('|');
    putNumber(dest, static_cast<int64_t>(msg.thread_id));
    dest.push_back('|');
    put(dest, msg.payload);
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<FastLine>(kind_); }

 private:
  static void put(spdlog::memory_buf_t& dest, std::string_view s) { dest.append(s.data(), s.data() + s.size()); }
  static void put(spdlog::memory_buf_t& dest, spdlog::string_view_t s) {
    put(dest, std::string_view(s.data(), s.size()));
  }
  static void put(spdlog::memory_buf_t& dest, const std::string& s) { put(dest, std::string_view(s)); }
  template <size_t N>
  static void put(spdlog::memory_buf_t& dest, const char (&s)[N]) {
    put(dest, std::string_view(s, N - 1));
  }

  static void putNumber(spdlog::memory_buf_t& dest, int64_t n) {
    struct Out {
      spdlog::memory_buf_t& dest;
      void Put(const char* p, size_t len) { dest.append(p, p + len); }
    } out{dest};
    crash::number(out, n);
  }


  void refresh(std::time_t secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    stamp_.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
    plainStamp_.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
    utcOffsetSeconds.store(tm.tm_gmtoff, std::memory_order_relaxed);
    const long offset = tm.tm_gmtoff / 60;
    const long whole = offset < 0 ? -offset : offset;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', whole / 60, whole % 60);
    plainStamp_ += zone;
    cachedSecond_ = secs;
    cached_ = true;
  }

  Kind kind_;
  bool cached_ = false;
  std::time_t cachedSecond_ = 0;
  std::string stamp_;
  std::string plainStamp_;
};

// One daily file family for one level word, with the link <word>.log that
// always names the current file. Lines gather in memory and reach the file in
// one write at flush, which the writer does after every batch. A file that
// cannot be opened is tried once, then not again for kReopenPause: the entries
// meanwhile reach the console only.
class LevelFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LevelFileSink(const std::string& base, spdlog::level::level_enum level, unsigned day, bool pass)
      : base_(base), link_(base + ".log"), level_(level), day_(day), pass_(pass) {
    formatter_ = NewLineFormatter();
    if (std::string err = open(spdlog::log_clock::now()); !err.empty()) throw std::runtime_error(err);
  }
  ~LevelFileSink() override {
    if (!file_) return;
    writePending();
    std::fclose(file_);
  }

  // The writer's way in: `line` is `msg` formatted already, as this sink's
  // own formatter would have done it.
  void Take(const spdlog::details::log_msg& msg, std::string_view line) {
    if (!ready(msg)) return;
    pending_.append(line.data(), line.data() + line.size());
  }

  // For the crash drain, with the writer's lock held (so nothing is pending
  // and the file is flushed): the open file's descriptor, or -1, and whether
  // the file takes a line of `level`. Neither opens a file.
  int CrashFd() const { return fd_; }
  bool Takes(spdlog::level::level_enum level) const {
    if (level >= spdlog::level::critical || level < spdlog::level::debug) return false;
    return level == level_ || (pass_ && level > level_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (ready(msg)) formatter_->format(msg, pending_);
  }
  void flush_() override {
    if (!file_) return;
    writePending();
    std::fflush(file_);
  }

 private:
  static constexpr std::chrono::seconds kReopenPause{60};

  // Whether this file takes `msg`, with the file of its day open.
  bool ready(const spdlog::details::log_msg& msg) {
    if (!Takes(msg.level)) return false;
    if (!file_ || dayOfCached(msg.time) != openDay_) {
      // Until the new day's file opens, the old one takes the entries.
      if (msg.time >= retryAt_) {
        // One line per failed attempt, and one attempt per pause.
        if (std::string err = open(msg.time); !err.empty())
          fmt::print(stderr, "log file open failed: {}; next try in {} s\n", err, kReopenPause.count());
      }
      if (!file_) return false;
    }
    return true;
  }

  static std::string dayOf(spdlog::log_clock::time_point t) {
    std::time_t secs = spdlog::log_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
  }

  // dayOf, worked out once per second of log time.
  const std::string& dayOfCached(spdlog::log_clock::time_point t) {
    const std::time_t secs = spdlog::log_clock::to_time_t(t);
    if (secs != cachedSecond_ || cachedDay_.empty()) {
      cachedDay_ = dayOf(t);
      cachedSecond_ = secs;
    }
    return cachedDay_;
  }

  void writePending() {
    if (pending_.size() == 0) return;
    if (std::fwrite(pending_.data(), 1, pending_.size(), file_) != pending_.size() && !writeFailed_) {
      writeFailed_ = true;
      fmt::print(stderr, "log file write failed: {}\n", current_);
    }
    pending_.clear();
  }

  // Returns "" or why the file of `now`'s day cannot be opened.
  std::string open(spdlog::log_clock::time_point now) {
    const std::string when = dayOf(now);
    const std::string name = base_ + "_" + when + ".log";
    std::FILE* f = std::fopen(name.c_str(), "ab");
    if (!f) {
      retryAt_ = now + kReopenPause;
      return name + ": " + std::strerror(errno);
    }
    if (file_) {
      // The lines gathered so far belong to the old day.
      writePending();
      std::fclose(file_);
    }
    file_ = f;
    fd_ = fileno(f);
    current_ = name;
    openDay_ = when;
    writeFailed_ = false;
    relink();
    dropOld();
    return "";
  }

  void relink() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path tmp = link_ + ".tmp";
    fs::remove(tmp, ec);
    fs::create_symlink(fs::path(current_).filename(), tmp, ec);
    if (!ec) fs::rename(tmp, link_, ec);
    if (ec) fmt::print(stderr, "log link update failed: {}\n", ec.message());
  }

  // Keeps the newest `day_` files of this family; the names sort by date.
  void dropOld() {
    if (day_ == 0) return;
    namespace fs = std::filesystem;
    const fs::path base(base_);
    const fs::path dir = base.has_parent_path() ? base.parent_path() : fs::path(".");
    const std::string prefix = base.filename().string() + "_";
    std::vector<fs::path> mine;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (n.size() == prefix.size() + 12 && n.compare(0, prefix.size(), prefix) == 0 &&
          n.compare(n.size() - 4, 4, ".log") == 0 &&
          std::all_of(n.begin() + static_cast<long>(prefix.size()), n.end() - 4,
                      [](char c) { return c >= '0' && c <= '9'; }))
        mine.push_back(it->path());
    }
    if (mine.size() <= day_) return;
    std::sort(mine.begin(), mine.end());
    for (size_t i = 0; i + day_ < mine.size(); ++i) fs::remove(mine[i], ec);
  }

  std::string base_;
  std::string link_;
  spdlog::level::level_enum level_;
  unsigned day_;
  bool pass_;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::FILE* file_ = nullptr;
  int fd_ = -1;
  spdlog::memory_buf_t pending_;
  std::string current_;
  std::string openDay_;
  spdlog::log_clock::time_point retryAt_{};
  std::time_t cachedSecond_ = 0;
  std::string cachedDay_;
  bool writeFailed_ = false;
};

// Which output a queued line is for.
enum class Stream : uint8_t { Main, Plain, Stdout };

// One line as its caller made it; the writer formats it.
struct Entry {
  Stream stream;
  spdlog::level::level_enum level;
  spdlog::log_clock::time_point time;
  size_t threadId;
  spdlog::source_loc source;
  std::string text;
};

// How many of the writer's locks this thread holds or is waiting for, and
// whether it is the writer thread (which may hold them at any time): the
// crash drain of a thread that crashed holding one must not take it again.
thread_local int tLogLocks = 0;
thread_local bool tIsWriter = false;

// A lock_guard that keeps tLogLocks.
class LogLock {
 public:
  explicit LogLock(std::mutex& m) : m_(m) {
    ++tLogLocks;
    m_.lock();
  }
  ~LogLock() {
    m_.unlock();
    --tLogLocks;
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

 private:
  std::mutex& m_;
};

// The outputs of the crash drain: the console, standard output and up to
// kCrashFiles level files. Static, so that a crash needs no memory.
constexpr size_t kCrashFiles = 8;
CrashOut crashConsole;
CrashOut crashStdout;
CrashOut crashFiles[kCrashFiles];

// The one thread that writes the console, standard output and the files.
//
// Callers append to `queue_` under `queueMutex_`, a short critical section
// without a system call: the writer is woken only when it sleeps idle or a
// warning or error comes, and while lines keep coming it takes the whole
// queue every kBatchPause instead.
// Every batch is taken and written under `writeMutex_`, so batches (and
// Drain's writes on other threads) reach the outputs in queue order.
class Writer {
 public:
  Writer() : mainFormat_(NewLineFormatter()), plainFormat_(NewPlainFormatter()) { Start(); }

  void Push(Entry&& e) {
    bool wake = false;
    {
      LogLock lk(queueMutex_);
      // Warnings and errors are rare and are what an operator needs: they may
      // pass the bound. The rest is dropped and counted, never waited for.
      if (e.level < spdlog::level::warn && queue_.size() >= bound_.load(std::memory_order_relaxed)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // A warning or an error goes out at once, not at the end of the pause.
      const bool urgent = e.level >= spdlog::level::warn;
      queue_.push_back(std::move(e));
      wake = idle_ || (urgent && !urgent_);
      idle_ = false;
      urgent_ = urgent_ || urgent;
    }
    if (wake) wake_.notify_one();
  }

  void Drain() { writeQueued(true); }

  void Start() {
    std::lock_guard<std::mutex> lk(runMutex_);
    if (thread_.joinable()) return;
    {
      LogLock q(queueMutex_);
      stop_ = false;
    }
    // The stop signals are waited for by the main thread; the writer may
    // start before that is set up.
    thread_ = Base::StartQuietThread([this] { run(); });
  }

  void Shutdown() {
    std::lock_guard<std::mutex> lk(runMutex_);
    if (thread_.joinable()) {
      {
        LogLock q(queueMutex_);
        stop_ = true;
      }
      wake_.notify_one();
      thread_.join();
    }
    writeQueued(true);
    // Anything written to the streams directly, too.
    std::fflush(stdout);
    std::fflush(stderr);
  }

  // From the fatal-signal handler: writes the lines still queued with
  // write(2), formatted into static buffers; no allocation, and no lock is
  // waited for. When this thread holds one of the writer's locks (it crashed
  // inside a log call or is the writer), or another thread keeps one for
  // long, nothing is written. The locks stay taken: the process is ending,
  // and no other thread may write the same lines again.
  void CrashDrain() {
    if (tLogLocks > 0 || tIsWriter) return;
    if (!tryFor(writeMutex_)) return;
    if (!tryFor(queueMutex_)) return;
    // Under the write lock the last batch is written and every file
    // flushed, so these lines follow what is already out.
    const long offset = utcOffsetSeconds.load(std::memory_order_relaxed);
    crashConsole.Reset(STDERR_FILENO);
    crashStdout.Reset(STDOUT_FILENO);
    const size_t files = std::min(files_.size(), kCrashFiles);
    for (size_t i = 0; i < files; ++i) crashFiles[i].Reset(files_[i]->CrashFd());
    for (const Entry& e : queue_) {
      if (e.stream == Stream::Stdout) {
        crashStdout.Put(e.text.data(), e.text.size());
        continue;
      }
      const LineParts parts{e.level, e.time, e.threadId, e.source, std::string_view(e.text)};
      if (e.stream == Stream::Plain) {
        CrashPlainLine(crashConsole, parts, offset);
        continue;
      }
      CrashMainLine(crashConsole, parts, offset);
      for (size_t i = 0; i < files; ++i)
        if (files_[i]->Takes(e.level)) CrashMainLine(crashFiles[i], parts, offset);
    }
    crashConsole.Flush();
    crashStdout.Flush();
    for (size_t i = 0; i < files; ++i) crashFiles[i].Flush();
  }

  // Lines queued before the change go out without (or still with) the files.
  void AddFiles(const std::vector<std::shared_ptr<LevelFileSink>>& files) {
    LogLock w(writeMutex_);
    takeAndWrite(false);
    files_.insert(files_.end(), files.begin(), files.end());
  }
  void RemoveFiles() {
    LogLock w(writeMutex_);
    takeAndWrite(false);
    files_.clear();
  }

  void SetBound(size_t lines) { bound_.store(lines ? lines : 1, std::memory_order_relaxed); }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Long enough that a busy server's lines go out in few writes and wake-ups
  // (one batch per pause, each output written once), short enough that a
  // line is on disk a moment after it was logged.
  static constexpr std::chrono::milliseconds kBatchPause{20};
  static constexpr std::chrono::seconds kDropReportPause{1};

  // A lock another thread holds is given up to this long (a batch being
  // written), in steps that only sleep.
  static bool tryFor(std::mutex& m) {
    for (int i = 0; i < 200; ++i) {
      if (m.try_lock()) return true;
      const timespec step{0, 1000 * 1000};
      nanosleep(&step, nullptr);
    }
    return false;
  }

  void run() {
    tIsWriter = true;
    std::unique_lock<std::mutex> lk(queueMutex_);
    while (!stop_) {
      idle_ = true;
      wake_.wait(lk, [this] { return !queue_.empty() || stop_; });
      idle_ = false;
      bool wrote = true;
      while (wrote) {
        // Shutdown writes what is left.
        if (wake_.wait_for(lk, kBatchPause, [this] { return stop_ || urgent_; }) && stop_) return;
        urgent_ = false;
        lk.unlock();
        wrote = writeQueued(false);
        lk.lock();
      }
    }
  }

  // Returns whether there was anything to write.
  bool writeQueued(bool force) {
    LogLock w(writeMutex_);
    return takeAndWrite(force);
  }

  // Requires writeMutex_.
  bool takeAndWrite(bool force) {
    {
      LogLock q(queueMutex_);
      batch_.swap(queue_);
    }
    const bool any = !batch_.empty();
    writeBatch(force);
    return any;
  }

  // Writes batch_ (then empties it) with one write per output. Every batch is
  // flushed, so that what was logged is on disk a few milliseconds later and
  // a warning is there before a stop. `force` reports dropped lines at once.
  // Requires writeMutex_.
  void writeBatch(bool force) {
    try {
      console_.clear();
      out_.clear();
      for (const Entry& e : batch_) put(e);
      reportDrops(force);
      if (console_.size()) {
        std::fwrite(console_.data(), 1, console_.size(), stderr);
        std::fflush(stderr);
      }
      if (out_.size()) {
        std::fwrite(out_.data(), 1, out_.size(), stdout);
        std::fflush(stdout);
      }
      for (auto& f : files_) f->flush();
    } catch (const std::exception& e) {
      fmt::print(stderr, "log write failed: {}\n", e.what());
    }
    batch_.clear();
  }

  void put(const Entry& e) {
    if (e.stream == Stream::Stdout) {
      out_.append(e.text.data(), e.text.data() + e.text.size());
      return;
    }
    spdlog::details::log_msg msg(e.time, e.source, spdlog::string_view_t{}, e.level,
                                 spdlog::string_view_t(e.text.data(), e.text.size()));
    msg.thread_id = e.threadId;
    if (e.stream == Stream::Plain) {
      plainFormat_->format(msg, console_);
      return;
    }
    const size_t from = console_.size();
    mainFormat_->format(msg, console_);
    const std::string_view line(console_.data() + from, console_.size() - from);
    for (auto& f : files_) f->Take(msg, line);
  }

  // The line that says how many lines the full queue cost, at most once a
  // pause unless forced (a drain, a stop).
  void reportDrops(bool force) {
    const uint64_t total = dropped_.load(std::memory_order_relaxed);
    if (total == reported_) return;
    const auto now = spdlog::log_clock::now();
    if (!force && now - lastReport_ < kDropReportPause) return;
    put(Entry{Stream::Main, spdlog::level::warn, now, spdlog::details::os::thread_id(),
              spdlog::source_loc{__FILE__, __LINE__, __FUNCTION__},
              Sprintf("日志队列已满，丢弃%d行", total - reported_)});
    reported_ = total;
    lastReport_ = now;
  }

  std::mutex runMutex_;  // Start and Shutdown
  std::thread thread_;

  std::mutex queueMutex_;
  std::condition_variable wake_;
  std::vector<Entry> queue_;
  bool idle_ = false;
  bool urgent_ = false;  // a warning or error waits in the queue
  bool stop_ = false;
  std::atomic<size_t> bound_{65536};
  std::atomic<uint64_t> dropped_{0};

  std::mutex writeMutex_;  // everything below
  std::vector<Entry> batch_;
  std::unique_ptr<spdlog::formatter> mainFormat_;
  std::unique_ptr<spdlog::formatter> plainFormat_;
  std::vector<std::shared_ptr<LevelFileSink>> files_;
  spdlog::memory_buf_t console_;
  spdlog::memory_buf_t out_;
  uint64_t reported_ = 0;
  spdlog::log_clock::time_point lastReport_{};
};

// Never destroyed: threads still logging while the process ends must find
// it. The exit handler writes what is queued when the program returns or
// calls exit.
std::atomic<Writer*> made{nullptr};

Writer& writer() {
  static Writer* w = [] {
    auto* fresh = new Writer;
    made.store(fresh);
    std::atexit([] { Log::Shutdown(); });
    return fresh;
  }();
  return *w;
}

// The front of both loggers: copies the line, with what the call captured,
// into the writer's queue.
class QueueSink final : public spdlog::sinks::sink {
 public:
  explicit QueueSink(Stream stream) : stream_(stream) {}
  void log(const spdlog::details::log_msg& msg) override {
    writer().Push(Entry{stream_, msg.level, msg.time, msg.thread_id, msg.source,
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush() override { writer().Drain(); }
  // The writer formats: a pattern set here would have no effect.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  Stream stream_;
};

struct Loggers {
  std::shared_ptr<spdlog::logger> main;
  std::shared_ptr<spdlog::logger> plain;

  Loggers() {
    main = std::make_shared<spdlog::logger>("vantor", std::make_shared<QueueSink>(Stream::Main));
    main->set_level(spdlog::level::debug);
    plain = std::make_shared<spdlog::logger>("std", std::make_shared<QueueSink>(Stream::Plain));
    plain->set_level(spdlog::level::info);
  }
};

// Never destroyed either, for the same reason.
Loggers& loggers() {
  static Loggers* l = new Loggers;
  return *l;
}

std::atomic<size_t> messageMax{8192};

}  // namespace

void SetMessageMax(size_t bytes) { messageMax.store(bytes ? bytes : 1, std::memory_order_relaxed); }

namespace {

// Bytes 0x00-0x1F and 0x7F, the C1 controls U+0080-U+009F (C2 80-C2 9F) and
// the line and paragraph separators U+2028/U+2029 (E2 80 A8/A9): anything a
// viewer may take for a line end or a terminal for a command. Returns the
// length of the control at `i`, 0 when there is none.
size_t ControlAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7F) return 1;
  if (b == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0x80) return 2;
  if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 3;
  return 0;
}

// The escape of the control of length n at s[i].
std::string EscapeOf(std::string_view s, size_t i, size_t n) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) {
    if (b == '\n') return "\\n";
    if (b == '\r') return "\\r";
    if (b == '\t') return "\\t";
    return fmt::format("\\x{:02x}", b);
  }
  if (n == 2) return fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
  return static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
}

// Length of the (non-control) character starting at s[i], within s.
size_t CharAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t n = b < 0x80 ? 1 : b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return std::min(n, s.size() - i);
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (ControlAt(s, i)) return true;
  return false;
}

}  // namespace

std::string EscapeControls(std::string text) {
  if (!HasControl(text)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = ControlAt(text, i)) {
      out += EscapeOf(text, i, n);
      i += n;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string Capped(std::string message) {
  const size_t max = messageMax.load(std::memory_order_relaxed);
  if (message.size() <= max && !HasControl(message)) return message;
  // One pass over what the line keeps: whole characters and whole escapes,
  // never more than the cap, however long the message.
  std::string out;
  out.reserve(std::min(message.size(), max) + 32);
  size_t pos = 0;
  while (pos < message.size()) {
    const size_t control = ControlAt(message, pos);
    const size_t n = control ? control : CharAt(message, pos);
    const std::string_view piece =
        control ? std::string_view() : std::string_view(message).substr(pos, n);
    const std::string escaped = control ? EscapeOf(message, pos, control) : std::string();
    const size_t len = control ? escaped.size() : piece.size();
    if (out.size() + len > max) break;
    if (control)
      out += escaped;
    else
      out.append(piece);
    pos += n;
  }
  if (pos < message.size()) out += fmt::format("...({} bytes cut)", message.size() - pos);
  return out;
}

std::shared_ptr<spdlog::sinks::sink> NewLevelFileSink(const std::string& base, spdlog::level::level_enum level,
                                                      unsigned day, bool pass) {
  return std::make_shared<LevelFileSink>(base, level, day, pass);
}

spdlog::logger& logger() { return *loggers().main; }
spdlog::logger& stdLogger() { return *loggers().plain; }

std::unique_ptr<spdlog::formatter> NewLinePattern() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  f->add_flag<LevelWordFlag>('*');
  f->add_flag<CallerFlag>('&');
  f->set_pattern("%Y-%m-%d %H:%M:%S.%e|%*|%&|%t|%v");
  return f;
}

std::unique_ptr<spdlog::formatter> NewPlainPattern() {
  return std::make_unique<spdlog::pattern_formatter>("time=\"%Y-%m-%dT%H:%M:%S%z\" level=%l msg=\"%v\"",
                                                     spdlog::pattern_time_type::local, "\n");
}

std::unique_ptr<spdlog::formatter> NewLineFormatter() { return std::make_unique<FastLine>(FastLine::Kind::Main); }
std::unique_ptr<spdlog::formatter> NewPlainFormatter() { return std::make_unique<FastLine>(FastLine::Kind::Plain); }

void AddRotateHook(const std::string& path, unsigned day, bool pass) {
  static const std::pair<spdlog::level::level_enum, const char*> kWords[] = {
      {spdlog::level::debug, "debug"},
      {spdlog::level::info, "info"},
      {spdlog::level::warn, "warn"},
      {spdlog::level::err, "error"},
  };
  std::error_code ec;
  std::filesystem::create_directories(path.empty() ? "." : path, ec);
  std::vector<std::shared_ptr<LevelFileSink>> fresh;
  for (const auto& [level, word] : kWords) {
    std::string base = (path.empty() ? std::string(".") : path) + "/" + word;
    try {
      fresh.push_back(std::make_shared<LevelFileSink>(base, level, day, pass));
    } catch (const std::exception& e) {
      STD_ERROR("config local file system for logger error: %s", e.what());
    }
  }
  writer().AddFiles(fresh);
}

void RemoveRotateHooks() { writer().RemoveFiles(); }

void Stdout(std::string text) {
  writer().Push(
      Entry{Stream::Stdout, spdlog::level::info, spdlog::log_clock::now(), 0, spdlog::source_loc{}, std::move(text)});
}

void Drain() { writer().Drain(); }
void Shutdown() {
  // A writer that was never made has nothing to write and no thread to end.
  if (Writer* w = made.load()) w->Shutdown();
}
void Start() { writer().Start(); }
void SetQueueLines(size_t lines) { writer().SetBound(lines); }
uint64_t DroppedLines() { return writer().Dropped(); }

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction previousAction[NSIG];

void onFatalSignal(int sig, siginfo_t* info, void*) {
  // Only the first crash drains: a second thread that crashes meanwhile goes
  // straight on to its signal's own action.
  static std::atomic<bool> drained{false};
  if (!drained.exchange(true))
    if (Writer* w = made.load()) w->CrashDrain();
  // The action from before (the default, or a sanitizer's report) ends the
  // process. A fault comes back by itself when the instruction runs again,
  // with its own details; a sent signal is sent again, and stays blocked
  // until this handler returns.
  sigaction(sig, &previousAction[sig], nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

}  // namespace

void InstallCrashDrain() {
  writer();
  // Until the writer's formatters first look it up.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  utcOffsetSeconds.store(tm.tm_gmtoff, std::memory_order_relaxed);
  // Once only: a second time would take this handler for the one before it.
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kFatalSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = onFatalSignal;
      sa.sa_flags = SA_SIGINFO;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, &previousAction[sig]);
    }
  });
}

}  // namespace Log
