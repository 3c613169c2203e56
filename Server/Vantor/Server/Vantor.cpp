#include "Vantor.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Base/Db.h"
#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "GmWeb/Frame.h"
#include "GmWeb/GmRoutes.h"
#include "GmWeb/Health.h"
#include "GmWeb/Http.h"
#include "Module/Escrow.h"
#include "Module/Game.h"
#include "Module/Model.h"
#include "Module/RoomTable.h"
#include "Module/Sweeper.h"
#include "Scheme/SchemeMgr.h"
#include "Utils/CsvReaderUtil.h"
#include "Utils/HttpUtil.h"
#include "Utils/Metrics.h"

namespace Server {

namespace {

// Start-up cannot go on: the threads already running end with the process.
[[noreturn]] void endStartUp() {
  Log::Shutdown();
  _exit(1);
}

}  // namespace

void Vantor::LogicStart() {
  const auto& conf = Base::Server->Config;

  // The wallet files belong to one process: a second server on the same
  // folder would refund the first one's held fees and rewrite its outbox at
  // recovery. Nothing is read, bound or written before this.
  static auto* walletFiles = new Utils::WalletFilesLock;  // held for the life of the process
  if (std::string err = walletFiles->Take(std::filesystem::path(Utils::WalletOutboxPath()).parent_path().string());
      !err.empty()) {
    LOG_ERROR("%s; the server does not start", err);
    endStartUp();
  }

  ::Metrics::SetDroppedLinesSource([] { return Log::DroppedLines(); });

  LOG_INFO("创建schemeMgr");
  if (std::string err = scheme::Create(); !err.empty()) {
    // The server does not run without its tables.
    LOG_ERROR("%s", err);
    endStartUp();
  }
  LOG_INFO("创建schemeMgr done");

  LOG_INFO("创建logicMgr");
  LOG_INFO("logicMgr done");

  LOG_INFO("创建DB连接");
  DB::mysql = std::make_unique<Base::Db>();
  DB::mysql->Create(Base::DBInit{conf.DBHost, conf.DBPort, conf.DBUser, conf.DBPassword, conf.DBName});
  LOG_INFO("创建DB连接 done");
  // Opened on the room table's own worker: a silent server holds that thread
  // for a few seconds, never the start-up.
  Module::OpenRoomTable(Module::RoomTableOptionsFromSettings());

  // An admin surface closed by a setting that cannot be read must not open
  // wider than the operator asked.
  if (const std::string& err = Base::settings().devError; !err.empty()) {
    LOG_ERROR("%s; the server does not start", err);
    endStartUp();
  }
  if (Base::DevRestricted(Base::settings()))
    LOG_INFO("dev routes on the %s listener; networks: %d, token: %s",
             Base::settings().devListener == Base::DevListener::Operator ? "operator" : "client",
             Base::settings().devAllow.size(), Base::settings().devToken.empty() ? "no" : "yes");

  // The operator routes are the operator's only way in: without them the
  // server does not start.
  if (!GmWeb::Create(conf.GMPort)) {
    LOG_ERROR("GMPort %d cannot be listened on; the server does not start", conf.GMPort);
    endStartUp();
  }

  Module::SeedRandom(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));

  LOG_INFO("初始化web");
  Utils::SetBaseURL(conf.BaseURL);
  const int64_t ioThreads = Base::settings().ioThreads;
  // Half the cores by default: the game runs under one lock anyway, and the
  // kernel's socket work, the log writer and the workers need the other half.
  // One thread also keeps a room's timers and its players' sockets together.
  GmWeb::StartIoThreads(ioThreads > 0 ? static_cast<unsigned>(std::min<int64_t>(ioThreads, 256))
                                      : std::max(1u, std::thread::hardware_concurrency() / 2));
  datainit();

  // Before the first client can queue a payout, so the calls of the last run
  // go first and ids go on after its highest one.
  // Fees held by the games of a run that ended without its stop (a crash, a
  // kill) go back now, once.
  Utils::SetWalletRecoveryPlanner([url = Base::settings().walletUrl](const std::vector<Utils::FoundCall>& calls) {
    return Module::Escrow::PlanRecovery(calls, url);
  });
  if (std::string err = Utils::WalletRecover(); !err.empty()) {
    LOG_ERROR("%s", err);
    endStartUp();
  }

  if (!GmWeb::Webinit(conf.WEBPort)) {
    // A server that cannot be reached must not look as if it ran.
    LOG_ERROR("web server: cannot listen on WEBPort \"%s\"; start-up ends", conf.WEBPort);
    endStartUp();
  }
  GmWeb::MarkAccepting();
  GmWeb::InitSw();
  std::lock_guard<std::mutex> game(Module::GameMutex());
  Module::ClearSocket();
}

void Vantor::datainit() {
  // The io threads are already running; the game lock keeps the world whole.
  const Base::Settings& s = Base::settings();
  if (!s.roomIdsError.empty()) {
    // Two instances that hand out one number would mix their rooms up.
    LOG_ERROR("%s; the server does not start", s.roomIdsError);
    endStartUp();
  }
  std::lock_guard<std::mutex> game(Module::GameMutex());
  Module::SetRoomIds(s.roomIdFirst, s.roomIdLast);
  Module::RoomInit(s.roomIdFirst, std::min(s.roomIdFirst + 100, s.roomIdLast + 1));
  GmWeb::InitCmdExector();
  Utils::DiceLoad dice = Utils::ReadFile();
  if (!dice.error.empty()) {
    LOG_ERROR("%s", dice.error);
    endStartUp();
  }
  Module::DataList = dice.rows;
  Module::Initmap2();
  GmWeb::MarkTablesLoaded();
}

void Vantor::OnServerReady() {
  LOG_INFO("创建客户端连接管理");
  LOG_INFO("服务器启动完成");
}

int64_t Vantor::DrainStart() {
  int64_t inPlay = 0;
  {
    // Under the lock: a request being handled now sees either no drain or
    // the whole of it.
    std::lock_guard<std::mutex> game(Module::GameMutex());
    Module::SetDraining(true);
    inPlay = Module::RoomsInPlay();
  }
  // Connections already open go on (a player may return to its game on one);
  // nobody new comes in. The operator listener stays open for /readyz.
  GmWeb::CloseListeners(GmWeb::WebSite());
  return inPlay;
}

int64_t Vantor::GamesInPlay() {
  std::lock_guard<std::mutex> game(Module::GameMutex());
  return Module::RoomsInPlay();
}

void Vantor::LogicEnd() {
  LOG_INFO("服务器关闭");
  // From here on no frame, timer or sweep changes a game. Every fee still
  // held for a game that was not settled goes back before the wallet queue is
  // flushed for the last time (see main).
  {
    std::lock_guard<std::mutex> game(Module::GameMutex());
    Module::SetStopping(true);
    Module::StopSweeper();
    Module::DissolveAllHeld();
    int64_t inUse = 0;
    std::string which;
    for (const auto& [_, room] : Module::gameRooms)
      if (room && room->Status == 2) {
        ++inUse;
        which += Log::Sprintf(" [room %d mode %d seated %d members %d game %d]", room->Id, room->Mode,
                              room->Players.size(), room->RoomPlayers.size(), room->GameEnd);
      }
    LOG_INFO("停服时仍在使用的房间数%d%s", inUse, which);
  }
  // Clients hear that the server goes away (1001) rather than a broken
  // connection. It waits for the io threads, so the game lock is free by now:
  // with Stopping set, nothing that takes it changes a game any more.
  GmWeb::CloseAllClients();
}

}  // namespace Server
