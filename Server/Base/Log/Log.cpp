#include "Base/Log/Log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <filesystem>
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
// always names the current file.
class LevelFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LevelFileSink(const std::string& base, spdlog::level::level_enum level, unsigned day, bool pass)
      : inner_(base + "_%Y%m%d.log", 0, 0, false, static_cast<uint16_t>(day)),
        link_(base + ".log"),
        level_(level),
        pass_(pass) {
    inner_.set_formatter(NewLineFormatter());
    relink();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::critical || msg.level < spdlog::level::debug) return;
    if (!(msg.level == level_ || (pass_ && msg.level > level_))) return;
    try {
      inner_.log(msg);
      relink();
    } catch (const std::exception& e) {
      fmt::print(stderr, "log file write failed: {}\n", e.what());
    }
  }
  void flush_() override { inner_.flush(); }

 private:
  void relink() {
    std::string current = inner_.filename();
    if (current == linked_) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path tmp = link_ + ".tmp";
    fs::remove(tmp, ec);
    fs::create_symlink(fs::path(current).filename(), tmp, ec);
    if (!ec) fs::rename(tmp, link_, ec);
    if (ec) fmt::print(stderr, "log link update failed: {}\n", ec.message());
    linked_ = current;
  }

  spdlog::sinks::daily_file_format_sink_st inner_;
  std::string link_;
  std::string linked_;
  spdlog::level::level_enum level_;
  bool pass_;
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

}  // namespace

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
      auto sink = std::make_shared<LevelFileSink>(base, level, day, pass);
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
