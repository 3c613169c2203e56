#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Common/ServerConf.h"

namespace Base {

// The hooks through which the frame drives the game it hosts.
class ServerExecute {
 public:
  virtual ~ServerExecute() = default;
  virtual void LogicEnd() = 0;
  virtual void LogicStart() = 0;
  virtual void LogicStep() = 0;
  virtual void OnServerReady() = 0;
  virtual void Run() = 0;
  // A graceful stop has begun: no new game and no new client from here on,
  // while the games in play go on. Returns how many are in play.
  virtual int64_t DrainStart() { return 0; }
  // The games still in play; asked every pass of the main loop while draining.
  virtual int64_t GamesInPlay() { return 0; }
};

class ServerBase {
 public:
  bool running = false;
  Common::ServerConf Config;
  ServerExecute* Execute = nullptr;

  void start();
  void stop();
  // Reads the command line, the host address and the configuration file;
  // ends the process on an unusable command line or a missing file.
  void readServerConfig(const std::vector<std::string>& args, const std::string& program);
};

// The process-wide frame object, created at the very start and never freed.
extern ServerBase* Server;
// The host address found at start-up.
const std::string& HostIp();

// Builds the frame, runs start-up, the main loop and the stop sequence.
void NewServer(ServerExecute* execute, int argc, char** argv);

}  // namespace Base
