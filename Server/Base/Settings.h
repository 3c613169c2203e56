#pragma once
#include <chrono>
#include <string>

#include "Common/ServerConf.h"

namespace Base {

// Settings outside the .conf file, read once from the environment at start.
// No secret has a built-in value.
struct Settings {
  std::chrono::milliseconds second{1000};                                      // VANTOR_SECOND_MS: the game's second
  std::string walletUrl;                                                       // VANTOR_WALLET_URL
  std::string walletSecret;                                                    // VANTOR_WALLET_SECRET
  std::string gameIconUrl;                                                     // VANTOR_GAME_ICON_URL
  std::string rtcAppId;                                                        // VANTOR_RTC_APP_ID
  std::string rtcAppCertificate;                                               // VANTOR_RTC_APP_CERTIFICATE
  std::string gmHost;                                                          // VANTOR_GM_HOST: operator listener
  std::string devIp;                                                           // VANTOR_DEV_IP
  std::string devDir;                                                          // VANTOR_DEV_DIR
  std::string gameDbHost, gameDbPort, gameDbUser, gameDbPassword, gameDbName;  // VANTOR_GAME_DB_*
};

// Reads the environment; `conf` supplies the defaults that derive from it.
void LoadSettings(const Common::ServerConf& conf);
const Settings& settings();
// For tests: replace the settings wholesale.
void SetSettings(const Settings& s);

// One game second in milliseconds (VANTOR_SECOND_MS).
inline std::chrono::milliseconds GameSecond() { return settings().second; }

}  // namespace Base
