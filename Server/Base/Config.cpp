/*
 * Turns command line options into a tag, finds this host's IPv4 address, and builds a
 * configuration path from a tag and an address. Opening that file is left to the caller, who hands
 * ReadConfigLines a stream. Each recognised key goes through a constant table of setters that
 * convert the text and store it in the ServerConf, so a field that no line names keeps the value
 * it came with.
 */
#include "Base/Config.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <system_error>

#include "Base/Settings.h"

namespace Base {

// Returns at the first help flag or error, leaving later arguments unexamined; a repeated -tag
// overwrites the earlier one.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      cl.outcome = CommandLine::Outcome::Error;
      cl.message = "bad flag syntax: " + a;
      return cl;
    }
    std::optional<std::string> value;
    // Splits at the first "=" only: "-tag=a=b" gives the value "a=b", and "-tag=" gives a value
    // that is present but empty, so no further argument is taken.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      cl.outcome = CommandLine::Outcome::Help;
      return cl;
    }
    if (name != "tag") {
      cl.outcome = CommandLine::Outcome::Error;
      cl.message = "flag provided but not defined: -" + name;
      return cl;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        cl.outcome = CommandLine::Outcome::Error;
        cl.message = "flag needs an argument: -" + name;
        return cl;
      }
      // The next argument is taken whatever it looks like: "-tag -h" sets the tag to "-h". The
      // increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    cl.tag = *value;
  }
  return cl;
}

std::string UsageText(const std::string& program) {
  return "Usage of " + program + ":\n  -tag string\n    \t--tag=dev (default \"dev\")\n";
}

namespace {

std::string trimSpaces(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Strips every quote at either end, paired or not, and keeps those inside.
std::string trimQuotes(const std::string& s) {
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('"');
  return s.substr(b, e - b + 1);
}

// Anything but an optional sign and decimal digits gives 0, and values out of range clamp to the
// nearest limit.
int64_t parseInt(const std::string& v) {
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  // Accumulate negatively so that the minimum is reachable; clamp on overflow.
  int64_t acc = 0;
  for (char c : s) {
    int d = c - '0';
    // Tests acc * 10 - d >= min without computing it, as division truncates toward zero. With acc
    // at -922337203685477580, a digit 8 passes and reaches the minimum exactly, while a 9 makes
    // the bound -922337203685477579 and clamps.
    if (acc < (std::numeric_limits<int64_t>::min() + d) / 10)
      return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  // The minimum has no positive counterpart in int64_t, so negating it would overflow.
  if (acc == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return -acc;
}

bool parseBool(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

using Setter = std::function<void(Common::ServerConf&, const std::string&)>;

// The returned setters capture the member pointer by value, so they outlive the two helper
// lambdas. Keys match exactly, case included.
const std::map<std::string, Setter>& setters() {
  auto text = [](std::string Common::ServerConf::*f) {
    return [f](Common::ServerConf& c, const std::string& v) { c.*f = trimQuotes(v); };
  };
  auto integer = [](int64_t Common::ServerConf::*f) {
    return [f](Common::ServerConf& c, const std::string& v) { c.*f = parseInt(v); };
  };
  static const std::map<std::string, Setter> table = {
      {"GameName", text(&Common::ServerConf::GameName)},
      {"ServerName", text(&Common::ServerConf::ServerName)},
      {"Debug", [](Common::ServerConf& c, const std::string& v) { c.Debug = parseBool(v); }},
      {"ClientPort", integer(&Common::ServerConf::ClientPort)},
      {"DBHost", text(&Common::ServerConf::DBHost)},
      {"DBPort", text(&Common::ServerConf::DBPort)},
      {"DBUser", text(&Common::ServerConf::DBUser)},
      {"DBPassword", text(&Common::ServerConf::DBPassword)},
      {"DBName", text(&Common::ServerConf::DBName)},
      {"LogLevel", text(&Common::ServerConf::LogLevel)},
      {"GMPort", integer(&Common::ServerConf::GMPort)},
      {"WEBPort", text(&Common::ServerConf::WEBPort)},
      {"BaseURL", text(&Common::ServerConf::BaseURL)},
  };
  return table;
}

}  // namespace

void ReadConfigLines(std::istream& in, Common::ServerConf& conf, std::vector<std::string>* unknownKeys,
                     std::vector<size_t>* linesWithoutEquals) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Settings from earlier lines stay applied, and neither list records the stop.
    if (line.size() >= kMaxLine) return;  // an over-long line ends the reading
    // trimSpaces removes spaces only, so a CR left from a CRLF line end would make "Debug=1" read
    // as false.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      // Blank lines and comments are meant to be skipped; any other text
      // most likely lost its "=" by mistake.
      const std::string text = trimSpaces(line);
      const bool comment = !text.empty() && (text[0] == '#' || text[0] == ';' || text.rfind("//", 0) == 0);
      if (!text.empty() && !comment && linesWithoutEquals) linesWithoutEquals->push_back(number);
      continue;
    }
    std::string key = trimSpaces(line.substr(0, eq));
    std::string value = trimSpaces(line.substr(eq + 1));
    auto it = setters().find(key);
    if (it == setters().end()) {
      if (unknownKeys) unknownKeys->push_back(key);
      continue;
    }
    // Runs for every occurrence of a key, so the last of several lines wins.
    it->second(conf, value);
  }
}

std::optional<std::string> FirstInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
  std::optional<std::string> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) continue;
      // A mapped address ::ffff:a.b.c.d keeps its IPv4 part in the last four bytes, already in
      // network order as in_addr needs.
      std::memcpy(&v4, &s6->sin6_addr.s6_addr[12], 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4, buf, sizeof buf)) found = buf;
  }
  freeifaddrs(list);
  return found;
}

std::string ConfigPath(const std::string& tag, const std::string& hostIp) {
  const Settings& s = settings();
  // Without the empty check, an empty hostIp would match an unset devIp.
  if (!s.devIp.empty() && hostIp == s.devIp) return s.devDir + "/Config/" + tag + ".conf";
  return "../Config/" + tag + ".conf";
}

}  // namespace Base
