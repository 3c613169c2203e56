#pragma once
#include <cstdint>
#include <string>

namespace Common {

// The settings of the .conf file. Every field starts at its zero value and
// keeps it when the file has no line for it.
struct ServerConf {
  std::string GameName;
  std::string ServerName;
  bool Debug = false;
  int64_t ClientPort = 0;
  std::string DBHost;
  std::string DBPort;
  std::string DBUser;
  std::string DBPassword;
  std::string DBName;
  std::string LogLevel;
  int64_t GMPort = 0;
  std::string WEBPort;
  std::string BaseURL;
};

}  // namespace Common
