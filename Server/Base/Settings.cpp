#include "Base/Settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "Base/Log/Log.h"

namespace Base {
namespace {

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

// A positive whole number from the environment, else the default.
int64_t positive(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return (end != v && *end == '\0' && n > 0) ? n : fallback;
}

Settings fromEnvironment(const Common::ServerConf& conf) {
  Settings s;
  if (const char* v = std::getenv("VANTOR_SECOND_MS")) {
    long ms = std::strtol(v, nullptr, 10);
    if (ms > 0) s.second = std::chrono::milliseconds(ms);
  }
  s.walletUrl = env("VANTOR_WALLET_URL", conf.BaseURL + "api/inner/operatingWallet");
  s.walletSecret = env("VANTOR_WALLET_SECRET", "");
  s.gameIconUrl = env("VANTOR_GAME_ICON_URL", "");
  s.rtcAppId = env("VANTOR_RTC_APP_ID", "");
  s.rtcAppCertificate = env("VANTOR_RTC_APP_CERTIFICATE", "");
  s.gmHost = env("VANTOR_GM_HOST", "");
  s.devIp = env("VANTOR_DEV_IP", "");
  s.devDir = env("VANTOR_DEV_DIR", "");
  s.gameDbHost = env("VANTOR_GAME_DB_HOST", conf.DBHost);
  s.gameDbPort = env("VANTOR_GAME_DB_PORT", conf.DBPort);
  s.gameDbUser = env("VANTOR_GAME_DB_USER", conf.DBUser);
  s.gameDbPassword = env("VANTOR_GAME_DB_PASSWORD", conf.DBPassword);
  s.gameDbName = env("VANTOR_GAME_DB_NAME", conf.DBName);
  s.idleSeconds = positive("VANTOR_IDLE_SECONDS", s.idleSeconds);
  s.acceptBackoffMs = positive("VANTOR_ACCEPT_BACKOFF_MS", s.acceptBackoffMs);
  s.maxConnections = positive("VANTOR_MAX_CONNECTIONS", s.maxConnections);
  s.gmMaxConnections = positive("VANTOR_GM_MAX_CONNECTIONS", s.gmMaxConnections);
  s.bufferBudgetBytes = positive("VANTOR_BUFFER_BUDGET_BYTES", s.bufferBudgetBytes);
  s.queueBytes = positive("VANTOR_QUEUE_BYTES", s.queueBytes);
  s.chatMaxBytes = positive("VANTOR_CHAT_MAX_BYTES", s.chatMaxBytes);
  s.logMessageMaxBytes = positive("VANTOR_LOG_MAX_BYTES", s.logMessageMaxBytes);
  s.logQueueLines = positive("VANTOR_LOG_QUEUE_LINES", s.logQueueLines);
  s.ioThreads = positive("VANTOR_IO_THREADS", s.ioThreads);
  s.walletBacklogMax = positive("VANTOR_WALLET_BACKLOG_MAX", s.walletBacklogMax);
  s.drainSeconds = positive("VANTOR_DRAIN_SECONDS", s.drainSeconds);
  s.walletStopSeconds = positive("VANTOR_WALLET_STOP_SECONDS", s.walletStopSeconds);
  if (const char* v = std::getenv("VANTOR_ROOM_IDS")) {
    if (std::string err = ParseRoomIds(v, s.roomIdFirst, s.roomIdLast); !err.empty())
      s.roomIdsError = "VANTOR_ROOM_IDS \"" + std::string(v) + "\": " + err;
  }
  return s;
}

void applyLogLimits(const Settings& s) {
  Log::SetMessageMax(static_cast<size_t>(s.logMessageMaxBytes));
  Log::SetQueueLines(static_cast<size_t>(s.logQueueLines));
}

Settings& mutableSettings() {
  static Settings s = [] {
    Settings fresh = fromEnvironment(Common::ServerConf{});
    applyLogLimits(fresh);
    return fresh;
  }();
  return s;
}

}  // namespace

void LoadSettings(const Common::ServerConf& conf) { SetSettings(fromEnvironment(conf)); }

const Settings& settings() { return mutableSettings(); }
void SetSettings(const Settings& s) {
  mutableSettings() = s;
  applyLogLimits(s);
}

std::string ParseRoomIds(const std::string& text, int64_t& first, int64_t& last) {
  const auto dash = text.find('-');
  if (dash == std::string::npos) return "expected first-last, e.g. 100-199";
  auto number = [](const std::string& digits, int64_t& out) {
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    out = std::stoll(digits);
    return out <= kMaxRoomId;
  };
  int64_t a = 0, b = 0;
  if (!number(text.substr(0, dash), a) || !number(text.substr(dash + 1), b))
    return "expected two whole numbers from 0 to " + std::to_string(kMaxRoomId) + " joined by -";
  if (a > b) return "the first number is above the last";
  if (b == 0) return "room 0 is never handed out: the range holds no room";
  first = a;
  last = b;
  return "";
}

int64_t ConnectionCap(const Settings& s) {
  rlimit lim{};
  int64_t room = std::numeric_limits<int64_t>::max();
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    room = std::max<int64_t>(1, static_cast<int64_t>(lim.rlim_cur) - kReservedDescriptors - OperatorConnectionCap(s));
  return s.maxConnections > 0 ? std::min(s.maxConnections, room) : room;
}

int64_t OperatorConnectionCap(const Settings& s) { return std::max<int64_t>(1, s.gmMaxConnections); }

}  // namespace Base
