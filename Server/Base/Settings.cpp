/*
 * Builds the process settings from environment variables, with defaults taken from the
 * configuration file or from the Settings struct. The first call of settings() already reads the
 * environment with an empty configuration; LoadSettings reads it again with the real one and
 * replaces the result through SetSettings, which also passes the log limits on. Range and network
 * texts that do not parse leave their target unchanged and put the reason into an error field. The
 * rest matches addresses against the parsed networks and works out the connection caps.
 */
#include "Base/Settings.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Base/Log/Log.h"

namespace Base {
namespace {

// A variable that is set but empty gives an empty string, not the fallback.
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
  // The number must reach the end of the text, so "30s", "" and "0" all give the fallback. A
  // default of 0 can therefore be kept but not requested explicitly.
  return (end != v && *end == '\0' && n > 0) ? n : fallback;
}

Settings fromEnvironment(const Common::ServerConf& conf) {
  Settings s;
  if (const char* v = std::getenv("VANTOR_SECOND_MS")) {
    long ms = std::strtol(v, nullptr, 10);
    // Trailing text is tolerated here: "250ms" counts as 250. Zero, negative or non-numeric text
    // keeps the default of 1000.
    if (ms > 0) s.second = std::chrono::milliseconds(ms);
  }
  // The path is appended without a separator, so BaseURL has to end in a slash.
  s.walletUrl = env("VANTOR_WALLET_URL", conf.BaseURL + "api/inner/operatingWallet");
  s.walletSecret = env("VANTOR_WALLET_SECRET", "");
  s.gameIconUrl = env("VANTOR_GAME_ICON_URL", "");
  s.rtcAppId = env("VANTOR_RTC_APP_ID", "");
  s.rtcAppCertificate = env("VANTOR_RTC_APP_CERTIFICATE", "");
  s.gmHost = env("VANTOR_GM_HOST", "");
  if (const char* v = std::getenv("VANTOR_DEV_ALLOW")) {
    // A variable set to an empty text is an error too, since ParseNetworks refuses an empty entry.
    if (std::string err = ParseNetworks(v, s.devAllow); !err.empty())
      s.devError = "VANTOR_DEV_ALLOW \"" + std::string(v) + "\": " + err;
  }
  s.devToken = env("VANTOR_DEV_TOKEN", "");
  // The first problem found stays in devError: after a bad network list, a short token is not
  // reported as well. Length is counted in bytes, so 15 fails and 16 passes.
  if (!s.devToken.empty() && s.devToken.size() < kMinDevTokenBytes && s.devError.empty())
    s.devError = "VANTOR_DEV_TOKEN is shorter than " + std::to_string(kMinDevTokenBytes) + " characters";
  if (!s.devToken.empty() && s.devToken.find_first_of(" \t\r\n") != std::string::npos && s.devError.empty())
    s.devError = "VANTOR_DEV_TOKEN holds a blank or a line break";
  if (const char* v = std::getenv("VANTOR_DEV_LISTENER")) {
    const std::string l = v;
    // "web" needs no assignment because it is the struct's default.
    if (l == "operator")
      s.devListener = DevListener::Operator;
    else if (l != "web" && s.devError.empty())
      s.devError = "VANTOR_DEV_LISTENER \"" + l + "\": expected web or operator";
  }
  s.devIp = env("VANTOR_DEV_IP", "");
  s.devDir = env("VANTOR_DEV_DIR", "");
  s.gameDbHost = env("VANTOR_GAME_DB_HOST", conf.DBHost);
  s.gameDbPort = env("VANTOR_GAME_DB_PORT", conf.DBPort);
  s.gameDbUser = env("VANTOR_GAME_DB_USER", conf.DBUser);
  s.gameDbPassword = env("VANTOR_GAME_DB_PASSWORD", conf.DBPassword);
  s.gameDbName = env("VANTOR_GAME_DB_NAME", conf.DBName);
  // Each call passes the field's own initial value as the fallback, so the defaults live only in
  // the struct.
  s.idleSeconds = positive("VANTOR_IDLE_SECONDS", s.idleSeconds);
  s.acceptBackoffMs = positive("VANTOR_ACCEPT_BACKOFF_MS", s.acceptBackoffMs);
  s.maxConnections = positive("VANTOR_MAX_CONNECTIONS", s.maxConnections);
  s.gmMaxConnections = positive("VANTOR_GM_MAX_CONNECTIONS", s.gmMaxConnections);
  s.bufferBudgetBytes = positive("VANTOR_BUFFER_BUDGET_BYTES", s.bufferBudgetBytes);
  s.queueBytes = positive("VANTOR_QUEUE_BYTES", s.queueBytes);
  s.chatMaxBytes = positive("VANTOR_CHAT_MAX_BYTES", s.chatMaxBytes);
  s.logMessageMaxBytes = positive("VANTOR_LOG_MAX_BYTES", s.logMessageMaxBytes);
  s.logQueueLines = positive("VANTOR_LOG_QUEUE_LINES", s.logQueueLines);
  s.nickMaxBytes = positive("VANTOR_NICK_MAX_BYTES", s.nickMaxBytes);
  s.avatarMaxBytes = positive("VANTOR_AVATAR_MAX_BYTES", s.avatarMaxBytes);
  s.fanoutBurst = positive("VANTOR_FANOUT_BURST", s.fanoutBurst);
  s.fanoutPerSecond = positive("VANTOR_FANOUT_PER_SECOND", s.fanoutPerSecond);
  s.ioThreads = positive("VANTOR_IO_THREADS", s.ioThreads);
  s.walletBacklogMax = positive("VANTOR_WALLET_BACKLOG_MAX", s.walletBacklogMax);
  s.drainSeconds = positive("VANTOR_DRAIN_SECONDS", s.drainSeconds);
  s.reconnectSeconds = positive("VANTOR_RECONNECT_SECONDS", s.reconnectSeconds);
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
  // Runs once, at the first use, so code that asks before LoadSettings gets environment values and
  // log limits, with the configuration-based defaults still empty.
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
  // Assigns in place: references returned by settings() stay valid but see the new values. No lock
  // is taken, so call it while no other thread reads them.
  mutableSettings() = s;
  applyLogLimits(s);
}

std::string ParseRoomIds(const std::string& text, int64_t& first, int64_t& last) {
  // Splits at the first dash, so "-5-10" has an empty first number and is refused.
  const auto dash = text.find('-');
  if (dash == std::string::npos) return "expected first-last, e.g. 100-199";
  auto number = [](const std::string& digits, int64_t& out) {
    // At most 10 digits keeps stoll from overflowing; the comparison with kMaxRoomId then does the
    // real range check.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    out = std::stoll(digits);
    return out <= kMaxRoomId;
  };
  int64_t a = 0, b = 0;
  if (!number(text.substr(0, dash), a) || !number(text.substr(dash + 1), b))
    return "expected two whole numbers from 0 to " + std::to_string(kMaxRoomId) + " joined by -";
  if (a > b) return "the first number is above the last";
  // As a <= b holds here, this refuses just "0-0"; "0-5" passes because it holds rooms 1 to 5.
  if (b == 0) return "room 0 is never handed out: the range holds no room";
  first = a;
  last = b;
  return "";
}

namespace {

// An address as 16 bytes, IPv4 as IPv4-mapped IPv6; false when it is neither.
bool addressBytes(const std::string& text, std::array<uint8_t, 16>& out, bool& v4) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out = {};
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    v4 = false;
    return true;
  }
  return false;
}

bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  for (int i = 0; i < 16 && prefix > 0; ++i, prefix -= 8) {
    // Whole bytes are compared until fewer than 8 bits remain. A prefix of 108 compares 13 full
    // bytes, then the top 4 bits of the next with mask 0xf0; a prefix of 0 matches everything.
    const uint8_t mask = prefix >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - prefix));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::string ParseNetworks(const std::string& text, std::vector<Network>& out) {
  std::vector<Network> found;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item = trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // Also catches an empty text, a doubled comma and a trailing comma, where start equals the
    // text's length and substr yields "".
    if (item.empty()) return "an empty entry; expected addresses or networks joined by commas, e.g. 127.0.0.1,10.0.0.0/8";
    const auto slash = item.find('/');
    Network n;
    bool v4 = false;
    if (!addressBytes(item.substr(0, slash), n.addr, v4)) return "\"" + item + "\" is no IPv4 or IPv6 address";
    const int width = v4 ? 32 : 128;
    int prefix = width;
    if (slash != std::string::npos) {
      const std::string digits = item.substr(slash + 1);
      // Checking the digits and their count first keeps stoi from throwing; /0 is accepted.
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(digits) > width)
        return "\"" + item + "\": the prefix length must be a number from 0 to " + std::to_string(width);
      prefix = std::stoi(digits);
    }
    n.prefix = prefix + (v4 ? 96 : 0);
    found.push_back(n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Written only once the whole list has parsed, so a bad entry leaves the caller's list as it
  // was.
  out = std::move(found);
  return "";
}

bool InNetworks(const std::string& address, const std::vector<Network>& networks) {
  std::array<uint8_t, 16> a{};
  bool v4 = false;
  if (!addressBytes(address, a, v4)) return false;
  for (const Network& n : networks)
    if (samePrefix(a, n.addr, n.prefix)) return true;
  return false;
}

bool DevRestricted(const Settings& s) {
  return !s.devAllow.empty() || !s.devToken.empty() || s.devListener == DevListener::Operator;
}

int64_t ConnectionCap(const Settings& s) {
  rlimit lim{};
  int64_t room = std::numeric_limits<int64_t>::max();
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    room = std::max<int64_t>(1, static_cast<int64_t>(lim.rlim_cur) - kReservedDescriptors - OperatorConnectionCap(s));
  // A maxConnections of 2000 is cut to that 896, while 0 means all the room there is.
  return s.maxConnections > 0 ? std::min(s.maxConnections, room) : room;
}

// The floor of 1 matters for values given through SetSettings, as the environment reader accepts
// only positive ones.
int64_t OperatorConnectionCap(const Settings& s) { return std::max<int64_t>(1, s.gmMaxConnections); }

}  // namespace Base
