// The settings read from the environment at start: the game second and the
// addresses and credentials whose defaults come from the configuration file.
#include "Base/Settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

// The variables SetUp clears and TearDown restores, so that values from the shell running the
// tests cannot change a result.
const char* const kVariables[] = {
    "VANTOR_SECOND_MS",       "VANTOR_WALLET_URL",    "VANTOR_WALLET_SECRET",
    "VANTOR_GAME_ICON_URL",   "VANTOR_RTC_APP_ID",    "VANTOR_RTC_APP_CERTIFICATE",
    "VANTOR_DEV_IP",          "VANTOR_DEV_DIR",       "VANTOR_GAME_DB_HOST",
    "VANTOR_GAME_DB_PORT",    "VANTOR_GAME_DB_USER",  "VANTOR_GAME_DB_PASSWORD",
    "VANTOR_GAME_DB_NAME",    "VANTOR_IDLE_SECONDS",  "VANTOR_ACCEPT_BACKOFF_MS",
    "VANTOR_MAX_CONNECTIONS", "VANTOR_QUEUE_BYTES",   "VANTOR_CHAT_MAX_BYTES",
    "VANTOR_LOG_MAX_BYTES",   "VANTOR_DRAIN_SECONDS", "VANTOR_DEV_ALLOW",
    "VANTOR_DEV_TOKEN",       "VANTOR_DEV_LISTENER",
};

// Starts every test from an environment without the server's variables and
// puts back the environment and the settings afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Base::settings();
    for (const char* name : kVariables) {
      // Copies the value into a std::string before the variable is removed, because the pointer
      // from getenv need not stay valid after unsetenv.
      if (const char* v = std::getenv(name)) env_[name] = v;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      auto it = env_.find(name);
      // A variable that did not exist before is removed, not set to an empty string. The two
      // differ for the server: an empty VANTOR_DEV_ALLOW is an error, a missing one is not.
      if (it == env_.end())
        unsetenv(name);
      else
        setenv(name, it->second.c_str(), 1);
    }
    Base::SetSettings(saved_);
  }

  static Common::ServerConf conf() {
    Common::ServerConf c;
    // The trailing slash matters: the default wallet address is this text with
    // api/inner/operatingWallet joined on, and the test expects a single slash between them.
    c.BaseURL = "http://platform.example/base/";
    c.DBHost = "db.example";
    c.DBPort = "3307";
    c.DBUser = "conf-user";
    c.DBPassword = "conf-password";
    c.DBName = "conf-db";
    return c;
  }

 private:
  Base::Settings saved_;
  std::map<std::string, std::string> env_;
};

TEST_F(SettingsTest, GameSecondIsAPositiveNumberOfMillisecondsElseOneSecond) {
  struct Case {
    std::optional<std::string> value;  // none: the variable is not set
    long ms;
  } cases[] = {
      {std::nullopt, 1000}, {"250", 250}, {"1", 1},      {"5000", 5000}, {"0", 1000},
      {"-3", 1000},         {"", 1000},   {"abc", 1000}, {" ", 1000},
  };
  // The fixture clears the environment once per test, not once per case, so each round sets or
  // removes the variable itself before loading. Zero, negative, empty and non-numeric values all
  // give 1000.
  for (const auto& c : cases) {
    if (c.value)
      setenv("VANTOR_SECOND_MS", c.value->c_str(), 1);
    else
      unsetenv("VANTOR_SECOND_MS");
    Base::LoadSettings(conf());
    EXPECT_EQ(Base::GameSecond().count(), c.ms) << "VANTOR_SECOND_MS=" << c.value.value_or("(unset)");
  }
}

TEST_F(SettingsTest, DefaultsComeFromTheConfigurationAndTheEnvironmentOverridesThem) {
  Base::LoadSettings(conf());
  const Base::Settings& d = Base::settings();
  EXPECT_EQ(d.walletUrl, "http://platform.example/base/api/inner/operatingWallet");
  EXPECT_EQ(d.gameDbHost, "db.example");
  EXPECT_EQ(d.gameDbPort, "3307");
  EXPECT_EQ(d.gameDbUser, "conf-user");
  EXPECT_EQ(d.gameDbPassword, "conf-password");
  EXPECT_EQ(d.gameDbName, "conf-db");
  // No secret or credential has a built-in value.
  for (const std::string* s : {&d.walletSecret, &d.gameIconUrl, &d.rtcAppId, &d.rtcAppCertificate, &d.devIp, &d.devDir})
    EXPECT_TRUE(s->empty()) << *s;

  // Each value is different, so two settings filled from each other's variables would show up in
  // the comparison.
  const std::map<std::string, std::string> set = {
      {"VANTOR_WALLET_URL", "http://wallet.example/w"},
      {"VANTOR_WALLET_SECRET", "s"},
      {"VANTOR_GAME_ICON_URL", "http://icon.example/i.png"},
      {"VANTOR_RTC_APP_ID", "app"},
      {"VANTOR_RTC_APP_CERTIFICATE", "cert"},
      {"VANTOR_DEV_IP", "10.0.0.9"},
      {"VANTOR_DEV_DIR", "/dev/dir"},
      {"VANTOR_GAME_DB_HOST", "h"},
      {"VANTOR_GAME_DB_PORT", "1"},
      {"VANTOR_GAME_DB_USER", "u"},
      {"VANTOR_GAME_DB_PASSWORD", "p"},
      {"VANTOR_GAME_DB_NAME", "n"},
  };
  for (const auto& [k, v] : set) setenv(k.c_str(), v.c_str(), 1);
  Base::LoadSettings(conf());
  const Base::Settings& e = Base::settings();
  // Keyed by variable name like the map above, so one comparison covers all twelve settings and a
  // failure shows which variable went to the wrong field.
  const std::map<std::string, std::string> got = {
      {"VANTOR_WALLET_URL", e.walletUrl},
      {"VANTOR_WALLET_SECRET", e.walletSecret},
      {"VANTOR_GAME_ICON_URL", e.gameIconUrl},
      {"VANTOR_RTC_APP_ID", e.rtcAppId},
      {"VANTOR_RTC_APP_CERTIFICATE", e.rtcAppCertificate},
      {"VANTOR_DEV_IP", e.devIp},
      {"VANTOR_DEV_DIR", e.devDir},
      {"VANTOR_GAME_DB_HOST", e.gameDbHost},
      {"VANTOR_GAME_DB_PORT", e.gameDbPort},
      {"VANTOR_GAME_DB_USER", e.gameDbUser},
      {"VANTOR_GAME_DB_PASSWORD", e.gameDbPassword},
      {"VANTOR_GAME_DB_NAME", e.gameDbName},
  };
  EXPECT_EQ(got, set);
}

TEST_F(SettingsTest, ResourceLimitsTakePositiveNumbersElseTheirDefaults) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop read a different setting in each case, through the .*
    // operator below.
    int64_t Base::Settings::*field;
    int64_t fallback;
  };
  // The shifted defaults are mebibytes: 256 << 20 is 268435456 bytes and 4 << 20 is 4194304 bytes.
  // A default of 0 can come only from leaving the variable out or from a refused value, since 0
  // itself is not accepted as a setting.
  const Case cases[] = {
      {"VANTOR_IDLE_SECONDS", &Base::Settings::idleSeconds, 20},
      {"VANTOR_ACCEPT_BACKOFF_MS", &Base::Settings::acceptBackoffMs, 500},
      {"VANTOR_MAX_CONNECTIONS", &Base::Settings::maxConnections, 0},
      {"VANTOR_GM_MAX_CONNECTIONS", &Base::Settings::gmMaxConnections, 64},
      {"VANTOR_BUFFER_BUDGET_BYTES", &Base::Settings::bufferBudgetBytes, 256 << 20},
      {"VANTOR_QUEUE_BYTES", &Base::Settings::queueBytes, 4 << 20},
      {"VANTOR_CHAT_MAX_BYTES", &Base::Settings::chatMaxBytes, 1024},
      {"VANTOR_LOG_MAX_BYTES", &Base::Settings::logMessageMaxBytes, 8192},
      {"VANTOR_DRAIN_SECONDS", &Base::Settings::drainSeconds, 0},
  };
  // The first part is the variable's text, or none for an unset variable; the second is the
  // expected number, or none where the default must apply. The text 12x is refused as a whole and
  // not read as 12.
  const std::pair<std::optional<std::string>, std::optional<int64_t>> values[] = {
      {std::nullopt, std::nullopt}, {"7", 7},          {"0", std::nullopt}, {"-3", std::nullopt},
      {"12x", std::nullopt},        {"", std::nullopt}};
  for (const auto& c : cases) {
    for (const auto& [text, want] : values) {
      SCOPED_TRACE(std::string(c.name) + "=" + text.value_or("<unset>"));
      if (text)
        setenv(c.name, text->c_str(), 1);
      else
        unsetenv(c.name);
      Base::LoadSettings(conf());
      EXPECT_EQ(Base::settings().*c.field, want.value_or(c.fallback));
    }
    // The last value tried would otherwise still be set while the next limit is tested.
    unsetenv(c.name);
  }
}

TEST_F(SettingsTest, TheConnectionCapStaysBelowTheDescriptorLimit) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The room is worked out by subtracting from this limit, which makes sense only when the limit
  // is a finite number.
  ASSERT_NE(lim.rlim_cur, RLIM_INFINITY);
  Base::Settings s;
  // The operator port's connections have descriptors of their own.
  const int64_t room = static_cast<int64_t>(lim.rlim_cur) - Base::kReservedDescriptors - s.gmMaxConnections;
  EXPECT_EQ(Base::OperatorConnectionCap(s), s.gmMaxConnections);
  // Zero means no cap of its own, so the result is all the room left once the reserved descriptors
  // and the operator connections are taken off the limit.
  s.maxConnections = 0;
  EXPECT_EQ(Base::ConnectionCap(s), room);
  // The expected value is the smaller of 10 and the room, so the check also holds on a machine
  // with a very low descriptor limit.
  s.maxConnections = 10;
  EXPECT_EQ(Base::ConnectionCap(s), std::min<int64_t>(10, room));
  // A setting above the room is cut down to it; it does not raise the cap and is not an error
  // here.
  s.maxConnections = room + 1000;
  EXPECT_EQ(Base::ConnectionCap(s), room);
}

// The /dev/ settings: a list of networks, a token and the listener; a value
// that cannot be used is an error (start-up ends on it), never a wider door.
TEST_F(SettingsTest, DevSettingsAreReadOrRefused) {
  struct Case {
    std::map<std::string, std::string> env;
    size_t networks;
    bool token;
    Base::DevListener listener;
    std::string error;  // the start of devError; "" for none
  };
  // Spaces around the commas are accepted, but an empty entry is not, so a trailing comma is
  // refused. Prefixes end at 32 for IPv4 and 128 for IPv6, which makes 33 and 129 the first ones
  // out of range. A token needs 16 characters: the one with 15 is too short, while the one with a
  // space has 17 and is refused for the space alone.
  const Case cases[] = {
      {{}, 0, false, Base::DevListener::Web, ""},
      {{{"VANTOR_DEV_ALLOW", "127.0.0.1, 10.0.0.0/8,::1 ,fd00::/8"}}, 4, false, Base::DevListener::Web, ""},
      {{{"VANTOR_DEV_ALLOW", "0.0.0.0/0"}}, 1, false, Base::DevListener::Web, ""},
      {{{"VANTOR_DEV_ALLOW", ""}}, 0, false, Base::DevListener::Web, "VANTOR_DEV_ALLOW \"\": an empty entry"},
      {{{"VANTOR_DEV_ALLOW", "10.0.0.0/8,"}}, 0, false, Base::DevListener::Web, "VANTOR_DEV_ALLOW"},
      {{{"VANTOR_DEV_ALLOW", "10.0.0.0/33"}}, 0, false, Base::DevListener::Web, "VANTOR_DEV_ALLOW"},
      {{{"VANTOR_DEV_ALLOW", "::/129"}}, 0, false, Base::DevListener::Web, "VANTOR_DEV_ALLOW"},
      {{{"VANTOR_DEV_ALLOW", "10.0.0/8"}}, 0, false, Base::DevListener::Web, "VANTOR_DEV_ALLOW"},
      {{{"VANTOR_DEV_ALLOW", "localhost"}}, 0, false, Base::DevListener::Web, "VANTOR_DEV_ALLOW"},
      {{{"VANTOR_DEV_ALLOW", "10.0.0.0/"}}, 0, false, Base::DevListener::Web, "VANTOR_DEV_ALLOW"},
      {{{"VANTOR_DEV_TOKEN", "0123456789abcdef"}}, 0, true, Base::DevListener::Web, ""},
      {{{"VANTOR_DEV_TOKEN", "0123456789abcde"}}, 0, true, Base::DevListener::Web, "VANTOR_DEV_TOKEN is shorter"},
      {{{"VANTOR_DEV_TOKEN", "0123456789 abcdef"}}, 0, true, Base::DevListener::Web, "VANTOR_DEV_TOKEN holds"},
      {{{"VANTOR_DEV_LISTENER", "operator"}}, 0, false, Base::DevListener::Operator, ""},
      {{{"VANTOR_DEV_LISTENER", "web"}}, 0, false, Base::DevListener::Web, ""},
      {{{"VANTOR_DEV_LISTENER", "gm"}}, 0, false, Base::DevListener::Web, "VANTOR_DEV_LISTENER \"gm\""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    // Removes what the previous case set; a refused list left behind would give the next case an
    // error of its own.
    for (const char* name : {"VANTOR_DEV_ALLOW", "VANTOR_DEV_TOKEN", "VANTOR_DEV_LISTENER"}) unsetenv(name);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    Base::LoadSettings(conf());
    const Base::Settings& s = Base::settings();
    if (c.error.empty()) {
      EXPECT_EQ(s.devError, "");
      EXPECT_EQ(s.devAllow.size(), c.networks);
      // Any one of the three settings is enough to count as restricted. A network list that covers
      // all IPv4 addresses counts too, because only the number of entries is looked at.
      EXPECT_EQ(Base::DevRestricted(s), c.networks > 0 || c.token || c.listener == Base::DevListener::Operator);
    } else {
      // rfind with position 0 can match only at the start, so this asks whether devError begins
      // with the expected text.
      EXPECT_EQ(s.devError.rfind(c.error, 0), 0u) << s.devError;
    }
    // Checked after errors too: a refused token is still stored, and a refused listener name
    // leaves the listener at Web.
    EXPECT_EQ(!s.devToken.empty(), c.token);
    EXPECT_EQ(s.devListener, c.listener);
  }
}

TEST(Networks, AnAddressIsInANetworkOfItsPrefix) {
  struct Case {
    std::string networks, address;
    bool in;
  };
  // A prefix of 25 bits leaves 7 for the host, so the last number runs from 0 to 127 and 128 is
  // outside. The IPv4 network with prefix 0 takes no IPv6 address, but the IPv6 one with prefix 0
  // takes an IPv4 address as well. Text that is no address, such as "-" or an empty string, is in
  // no network.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},  // an IPv4 caller on a dual-stack socket
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits do not matter
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::/0", "127.0.0.1", true},
      {"10.0.0.0/8,::1", "::1", true},
      {"127.0.0.1", "-", false},
      {"127.0.0.1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.networks + " " + c.address);
    std::vector<Base::Network> n;
    // The returned text is the error, empty on success. ASSERT ends the test here because a list
    // that failed to parse would make the lookup below meaningless.
    ASSERT_EQ(Base::ParseNetworks(c.networks, n), "");
    EXPECT_EQ(Base::InNetworks(c.address, n), c.in);
  }
}

}  // namespace
