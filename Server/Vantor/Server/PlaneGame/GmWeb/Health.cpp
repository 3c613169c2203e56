/*
 * Reports over HTTP whether the process is up and whether it can take players. Start-up code sets
 * two flags through the Mark functions; Healthz reads the first alone, while Readyz collects those
 * flags, connection counts, wallet figures and database state into a ReadyState. ReadyReply writes
 * that out as JSON, with ReadyState's own methods giving the verdict, and jsonReply turns the
 * verdict into status 200 or 503.
 */
#include "GmWeb/Health.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "Base/Settings.h"
#include "GmWeb/Http.h"
#include "Module/Model.h"
#include "Module/RoomTable.h"
#include "Utils/HttpUtil.h"

namespace GmWeb {

namespace http = boost::beast::http;

namespace {

// Atomic because these are set during start-up while io threads may already be answering health
// requests.
std::atomic<bool> tablesLoaded{false};
std::atomic<bool> accepting{false};

Response jsonReply(bool ok, const nlohmann::ordered_json& j, unsigned version) {
  // 503 lets a checker that reads only the status take the instance out.
  Response res{ok ? http::status::ok : http::status::service_unavailable, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = j.dump() + "\n";
  return res;
}

// ReadyState::DbReachable compares against the text "failed", so changing that word here would
// make a failing database count as reachable.
const char* outcomeName(Module::Engine::Outcome o) {
  switch (o) {
    case Module::Engine::Outcome::Ok:
      return "ok";
    case Module::Engine::Outcome::Failed:
      return "failed";
    default:
      return "none";
  }
}

}  // namespace

// `out` is written only when the answer is true. HEAD is refused as well, since only GET passes.
bool NotGet(const Request& req, Response& out) {
  if (req.method() == http::verb::get) return false;
  out = Response{http::status::method_not_allowed, req.version()};
  out.set(http::field::allow, "GET");
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.body() = "Invalid request method";
  return true;
}

void MarkTablesLoaded() { tablesLoaded = true; }
void MarkAccepting() { accepting = true; }
void ResetHealth() {
  tablesLoaded = false;
  accepting = false;
}

// The values are read one after another without a common lock, so they may belong to slightly
// different moments.
ReadyState CurrentReadyState() {
  const Base::Settings& s = Base::settings();
  const Module::RoomTableHealth db = Module::RoomTableState();
  ReadyState r;
  r.tablesLoaded = tablesLoaded.load();
  r.listening = accepting.load();
  r.stopping = Module::Stopping();
  r.draining = Module::Draining();
  r.connections = OpenConnections(WebSite());  // the client port, against its own cap
  r.connectionCap = Base::ConnectionCap(s);
  r.walletBacklog = Utils::WalletBacklog();
  r.walletBacklogMax = s.walletBacklogMax;
  r.walletUnwritten = Utils::WalletUnwritten();
  r.dbOpened = db.opened;
  r.dbLastStatement = outcomeName(db.last);
  r.roomIdFirst = s.roomIdFirst;
  r.roomIdLast = s.roomIdLast;
  return r;
}

// With connectionCap 500, the 500th open connection makes Accepting() false and the reply a 503. A
// walletBacklog equal to its maximum still counts as ready.
Response ReadyReply(const ReadyState& s, unsigned version) {
  nlohmann::ordered_json j;
  j["ready"] = s.Ready();
  j["tablesLoaded"] = s.tablesLoaded;
  j["accepting"] = s.Accepting();
  j["stopping"] = s.stopping;
  j["draining"] = s.draining;
  j["connections"] = s.connections;
  j["connectionCap"] = s.connectionCap;
  j["walletBacklog"] = s.walletBacklog;
  j["walletBacklogMax"] = s.walletBacklogMax;
  j["walletUnwritten"] = s.walletUnwritten;
  j["database"] = {{"reachable", s.DbReachable()}, {"opened", s.dbOpened}, {"lastStatement", s.dbLastStatement}};
  j["roomIds"] = {{"first", s.roomIdFirst}, {"last", s.roomIdLast}};
  return jsonReply(s.Ready(), j, version);
}

Response Healthz(const Request& req) {
  Response res;
  if (NotGet(req, res)) return res;
  // Read once, so that the status text, the field and the HTTP code agree even if the flag changes
  // meanwhile.
  const bool loaded = tablesLoaded.load();
  nlohmann::ordered_json j;
  j["status"] = loaded ? "up" : "starting";
  j["tablesLoaded"] = loaded;
  return jsonReply(loaded, j, req.version());
}

Response Readyz(const Request& req) {
  Response res;
  if (NotGet(req, res)) return res;
  return ReadyReply(CurrentReadyState(), req.version());
}

}  // namespace GmWeb
