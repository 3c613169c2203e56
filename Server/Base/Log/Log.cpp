#include "Base/Log/Log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <mutex>
#include <vector>

namespace Log {
namespace {

// Level names as the system writes them: warn is WARNING, critical is FATAL.
class LevelWordFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view word;
    switch (msg.level) {
      case spdlog::level::trace:
        word = "TRACE";
        break;
      case spdlog::level::debug:
        word = "DEBUG";
        break;
      case spdlog::level::info:
        word = "INFO";
        break;
      case spdlog::level::warn:
        word = "WARNING";
        break;
      case spdlog::level::err:
        word = "ERROR";
        break;
      case spdlog::level::critical:
        word = "FATAL";
        break;
      default:
        word = "UNKNOWN";
        break;
    }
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

// One daily file family for one level word, with the link <word>.log that
// always names the current file. A file that cannot be opened is tried once,
// then not again for kReopenPause: the entries meanwhile reach the console
// only, and the logging thread (which may hold the game lock) never waits.
class LevelFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LevelFileSink(const std::string& base, spdlog::level::level_enum level, unsigned day, bool pass)
      : base_(base), link_(base + ".log"), level_(level), day_(day), pass_(pass) {
    formatter_ = NewLineFormatter();
    if (std::string err = open(spdlog::log_clock::now()); !err.empty()) throw std::runtime_error(err);
  }
  ~LevelFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::critical || msg.level < spdlog::level::debug) return;
    if (!(msg.level == level_ || (pass_ && msg.level > level_))) return;
    if (!file_ || dayOf(msg.time) != openDay_) {
      // Until the new day's file opens, the old one takes the entries.
      if (msg.time >= retryAt_) {
        // One line per failed attempt, and one attempt per pause.
        if (std::string err = open(msg.time); !err.empty())
          fmt::print(stderr, "log file open failed: {}; next try in {} s\n", err, kReopenPause.count());
      }
      if (!file_) return;
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() && !writeFailed_) {
      writeFailed_ = true;
      fmt::print(stderr, "log file write failed: {}\n", current_);
    }
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  static constexpr std::chrono::seconds kReopenPause{60};

  static std::string dayOf(spdlog::log_clock::time_point t) {
    std::time_t secs = spdlog::log_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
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
    if (file_) std::fclose(file_);
    file_ = f;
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
  std::string current_;
  std::string openDay_;
  spdlog::log_clock::time_point retryAt_{};
  bool writeFailed_ = false;
};

struct Loggers {
  std::shared_ptr<spdlog::logger> main;
  std::shared_ptr<spdlog::logger> plain;
  std::vector<spdlog::sink_ptr> hooks;
  std::mutex hookMutex;

  Loggers() {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(NewLineFormatter());
    main = std::make_shared<spdlog::logger>("vantor", console);
    main->set_level(spdlog::level::debug);
    main->flush_on(spdlog::level::warn);

    auto plainSink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    plainSink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "time=\"%Y-%m-%dT%H:%M:%S%z\" level=%l msg=\"%v\"", spdlog::pattern_time_type::local, "\n"));
    plain = std::make_shared<spdlog::logger>("std", plainSink);
    plain->set_level(spdlog::level::info);
    // The plain logger writes a line for every client frame. Standard error
    // is buffered and flushed by every server-log line and at least once a
    // second, so that a frame does not cost a write of its own.
    plain->flush_on(spdlog::level::err);
    std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
    spdlog::register_logger(main);
    spdlog::register_logger(plain);
    spdlog::flush_every(std::chrono::seconds(1));
  }
};

Loggers& loggers() {
  static Loggers l;
  return l;
}

std::atomic<size_t> messageMax{8192};

}  // namespace

void SetMessageMax(size_t bytes) { messageMax.store(bytes ? bytes : 1, std::memory_order_relaxed); }

std::string Capped(std::string message) {
  const size_t max = messageMax.load(std::memory_order_relaxed);
  if (message.size() <= max) return message;
  const size_t dropped = message.size() - max;
  size_t cut = max;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  message.resize(cut);
  message += fmt::format("...({} bytes cut)", dropped + (max - cut));
  return message;
}

std::shared_ptr<spdlog::sinks::sink> NewLevelFileSink(const std::string& base, spdlog::level::level_enum level,
                                                      unsigned day, bool pass) {
  return std::make_shared<LevelFileSink>(base, level, day, pass);
}

spdlog::logger& logger() { return *loggers().main; }
spdlog::logger& stdLogger() { return *loggers().plain; }

std::unique_ptr<spdlog::formatter> NewLineFormatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  f->add_flag<LevelWordFlag>('*');
  f->add_flag<CallerFlag>('&');
  f->set_pattern("%Y-%m-%d %H:%M:%S.%e|%*|%&|%t|%v");
  return f;
}

void AddRotateHook(const std::string& path, unsigned day, bool pass) {
  static const std::pair<spdlog::level::level_enum, const char*> kWords[] = {
      {spdlog::level::debug, "debug"},
      {spdlog::level::info, "info"},
      {spdlog::level::warn, "warn"},
      {spdlog::level::err, "error"},
  };
  auto& l = loggers();
  std::lock_guard<std::mutex> lk(l.hookMutex);
  std::error_code ec;
  std::filesystem::create_directories(path.empty() ? "." : path, ec);
  for (const auto& [level, word] : kWords) {
    std::string base = (path.empty() ? std::string(".") : path) + "/" + word;
    try {
      auto sink = NewLevelFileSink(base, level, day, pass);
      l.hooks.push_back(sink);
      l.main->sinks().push_back(sink);
    } catch (const std::exception& e) {
      STD_ERROR("config local file system for logger error: %s", e.what());
    }
  }
}

void RemoveRotateHooks() {
  auto& l = loggers();
  std::lock_guard<std::mutex> lk(l.hookMutex);
  auto& sinks = l.main->sinks();
  for (auto& h : l.hooks) std::erase(sinks, h);
  l.hooks.clear();
}

}  // namespace Log
