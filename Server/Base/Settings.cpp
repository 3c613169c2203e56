#include "Base/Settings.h"

#include <cstdlib>

namespace Base {
namespace {

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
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
  return s;
}

Settings& mutableSettings() {
  static Settings s = fromEnvironment(Common::ServerConf{});
  return s;
}

}  // namespace

void LoadSettings(const Common::ServerConf& conf) { mutableSettings() = fromEnvironment(conf); }

const Settings& settings() { return mutableSettings(); }
void SetSettings(const Settings& s) { mutableSettings() = s; }

}  // namespace Base
