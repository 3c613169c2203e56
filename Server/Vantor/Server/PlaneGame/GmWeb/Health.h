#pragma once
// /healthz and /readyz on the operator listener: what a service manager or
// the platform's gateway asks before it sends players here. Both read
// counters and flags only: no game lock, no query, nothing that waits.
#include <cstdint>
#include <string>

#include "GmWeb/Routes.h"

namespace GmWeb {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Start-up marks: the tables and dice rows are in memory; the client
// listener is open.
void MarkTablesLoaded();
void MarkAccepting();
// Tests: back to the state before start-up.
void ResetHealth();

// What /readyz reports. Ready: tables loaded, accepting connections and the
// wallet backlog within its bound. The database is reported, not required:
// the game runs without its room table.
struct ReadyState {
  bool tablesLoaded = false;
  bool listening = false;  // the client listener is open
  bool stopping = false;   // the stop has begun: no game changes any more
  bool draining = false;   // a graceful stop: games in play finish, no new ones
  int64_t connections = 0;
  int64_t connectionCap = 0;
  int64_t walletBacklog = 0;
  int64_t walletBacklogMax = 0;
  int64_t walletUnwritten = 0;  // credits held back until their outbox record is written
  bool dbOpened = false;
  std::string dbLastStatement;  // none, ok or failed
  int64_t roomIdFirst = 0, roomIdLast = 0;

  bool Accepting() const { return listening && !stopping && !draining && connections < connectionCap; }
  bool DbReachable() const { return dbOpened && dbLastStatement != "failed"; }
  bool Ready() const {
    return tablesLoaded && Accepting() && walletBacklog <= walletBacklogMax && walletUnwritten == 0;
  }
};
ReadyState CurrentReadyState();
Response ReadyReply(const ReadyState& s, unsigned version);

// The operator routes answer a method they do not serve with 405 and
// Allow: GET; true when `out` is that answer.
bool NotGet(const Request& req, Response& out);

// GET only; any other method gets 405 with Allow: GET.
Response Healthz(const Request& req);
Response Readyz(const Request& req);

}  // namespace GmWeb
