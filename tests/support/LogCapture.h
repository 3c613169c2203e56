/*
 * Hooks a string-backed sink into the server's logger and takes that same sink out again on
 * destruction.
 */
#pragma once
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "Base/Log/Log.h"

namespace testing_support {

// Collects what the server log receives while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    Log::logger().sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(Log::logger().sinks(), sink_); }
  std::string Text() const { return out_.str(); }

 private:
  // Declared before sink_, which writes through a reference to it, so it is destroyed later.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace testing_support
