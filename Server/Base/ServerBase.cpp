#include "Base/ServerBase.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>

#include "Base/Config.h"
#include "Base/Log/Log.h"
#include "Base/Service/Service.h"
#include "Base/Settings.h"

namespace Base {

ServerBase* Server = nullptr;

namespace {

std::string ip;
sigset_t killSignals;
std::vector<std::string> unknownKeys;
std::vector<size_t> linesWithoutEquals;

// SIGINT and SIGTERM are blocked in every thread and taken by the main loop
// with sigtimedwait: a signal that arrives during start-up stays pending and
// ends the loop at its first wait.
void routeStopSignals() {
  sigemptyset(&killSignals);
  sigaddset(&killSignals, SIGINT);
  sigaddset(&killSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &killSignals, nullptr);
}

}  // namespace

const std::string& HostIp() { return ip; }

void ServerBase::readServerConfig(const std::vector<std::string>& args, const std::string& program) {
  CommandLine cl = ParseCommandLine(args);
  if (cl.outcome == CommandLine::Outcome::Help) {
    std::cerr << UsageText(program);
    std::exit(0);
  }
  if (cl.outcome == CommandLine::Outcome::Error) {
    std::cerr << cl.message << "\n" << UsageText(program);
    std::exit(2);
  }
  try {
    if (auto found = FirstInterfaceAddress()) {
      ip = *found;
      Log::Stdout(ip + "\n");
    }
  } catch (const std::system_error& e) {
    std::cerr << e.what() << std::endl;
    std::exit(1);
  }
  std::string path = ConfigPath(cl.tag, ip);
  std::ifstream in(path);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    std::cerr << "open " << path << ": " << ec.message() << std::endl;
    std::exit(1);
  }
  ReadConfigLines(in, Config, &unknownKeys, &linesWithoutEquals);
  LoadSettings(Config);
}

void ServerBase::stop() {
  running = false;
  LOG_INFO("系统开始关闭");
}

void ServerBase::start() {
  running = true;
  Execute->LogicStart();
  Execute->OnServerReady();
  const timespec period{0, 16 * 1000 * 1000};
  // With a drain set, SIGTERM first lets the games in play finish (up to the
  // limit); SIGINT, or SIGTERM again, stops at once as without one.
  const int64_t drainSeconds = settings().drainSeconds;
  std::optional<std::chrono::steady_clock::time_point> drainEnds;
  while (running) {
    int sig = sigtimedwait(&killSignals, nullptr, &period);
    if (sig == SIGTERM && drainSeconds > 0 && !drainEnds) {
      drainEnds = std::chrono::steady_clock::now() + std::chrono::seconds(drainSeconds);
      const int64_t inPlay = Execute->DrainStart();
      LOG_INFO("drain started: no new games or connections; %d rooms in play, stop in at most %d s", inPlay,
               drainSeconds);
      continue;
    }
    if (sig == SIGINT || sig == SIGTERM) {
      if (drainEnds)
        LOG_INFO("drain ended: signal %d stops the server now with %d rooms in play", sig, Execute->GamesInPlay());
      stop();
      continue;
    }
    Service::Run();
    if (!drainEnds) continue;
    if (const int64_t inPlay = Execute->GamesInPlay(); inPlay == 0) {
      LOG_INFO("drain ended: every game has finished");
      stop();
    } else if (std::chrono::steady_clock::now() >= *drainEnds) {
      LOG_INFO("drain ended: the limit of %d s ran out with %d rooms in play", drainSeconds, inPlay);
      stop();
    }
  }
  Execute->LogicEnd();
  Service::UnInit();
}

void NewServer(ServerExecute* execute, int argc, char** argv) {
  Server = new ServerBase();
  routeStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "Vantor";
  Server->readServerConfig(args, program);
  Log::AddRotateHook(".././Log", 30, true);
  // A mistyped key changes nothing, but the operator should hear of it.
  for (const auto& key : unknownKeys) LOG_WARN("配置文件中的未知配置项已忽略: %s", key);
  // The line itself is not shown: it may be a password that lost its key.
  for (size_t n : linesWithoutEquals) LOG_WARN("配置文件第%d行没有\"=\"，已忽略", n);
  LOG_INFO("系统初始化");
  Service::Init();
  LOG_INFO("创建服务管理 Success");
  Server->Execute = execute;
  LOG_INFO("============");
  Server->start();
}

}  // namespace Base
