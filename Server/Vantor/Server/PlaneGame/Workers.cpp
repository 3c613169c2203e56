#include "Workers.h"

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "Module/GameRecord.h"
#include "Module/RoomTable.h"
#include "Utils/ChatRoom.h"
#include "Utils/HttpUtil.h"

namespace Server {

using std::chrono::seconds;

std::vector<Worker> GameWorkers() {
  return {
      // Wallet calls already queued are finished first so that no payout is
      // dropped; they also hand the finished games to the record writer.
      // The server waits VANTOR_WALLET_STOP_SECONDS at most: what is not sent
      // by then stays in the outbox for the next start, and the call in
      // flight ends with the process.
      {"wallet",
       [](StopLimit limit) {
         if (limit && !Utils::WalletFlushFor(*limit)) return false;
         Utils::WalletFlush();
         Utils::WalletShutdown();
         return true;
       },
       seconds(Base::settings().walletStopSeconds)},
      // Broadcasts only log their outcome. Those still queued are dropped
      // (the rooms they announce are gone); the one in flight ends within the
      // 2 s of its call.
      {"chat",
       [](StopLimit) {
         Utils::ChatShutdown();
         return true;
       },
       std::nullopt},
      // A stuck disk must not hang the stop.
      {"game record writer", [](StopLimit limit) { return Module::record::StopGameRecords(limit); }, seconds(2)},
      // Room rows are worth a short wait, not a stop that hangs on a dead
      // database.
      {"room table", [](StopLimit limit) { return Module::StopRoomTable(limit); }, seconds(2)},
      // Last: every worker above may log until it ends.
      {"log writer",
       [](StopLimit) {
         Log::Shutdown();
         return true;
       },
       std::nullopt},
  };
}

std::vector<std::string> Workers::Stop(Wait wait) const {
  std::vector<std::string> busy;
  for (const Worker& w : order_) {
    const StopLimit limit = wait == Wait::Bounded ? w.serverLimit : std::nullopt;
    if (w.stop(limit)) continue;
    busy.push_back(w.name);
    // Said while the log writer still runs (it is stopped last).
    LOG_WARN("%s still busy at the stop; its thread ends with the process", w.name);
  }
  return busy;
}

}  // namespace Server
