#include <unistd.h>

#include "Base/Log/Log.h"
#include "Base/ServerBase.h"
#include "Base/Settings.h"
#include "Module/GameRecord.h"
#include "Module/RoomTable.h"
#include "Utils/HttpUtil.h"
#include "Vantor.h"

int main(int argc, char** argv) {
  Log::InstallCrashDrain();
  Server::Vantor vantor;
  Base::NewServer(&vantor, argc, argv);
  // The stop hooks have run. The connections, timers and io threads end with
  // the process; wallet calls already queued are finished first, for as long
  // as the stop may wait: what is left then is sent at the next start.
  Utils::WalletFlushFor(std::chrono::seconds(Base::settings().walletStopSeconds));
  // The records of the games the stop dissolved follow their refunds.
  // A stuck disk must not hang the stop.
  Module::record::FlushGameRecords(std::chrono::seconds(2));
  // Room rows are worth a short wait, not a stop that hangs on a dead database.
  Module::FlushRoomTable(std::chrono::seconds(2));
  Log::Shutdown();
  _exit(0);
}
