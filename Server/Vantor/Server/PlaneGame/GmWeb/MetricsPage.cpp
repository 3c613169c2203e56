/*
 * Answers a metrics scrape with gauges gathered at that moment and rendered as text; a request
 * that NotGet turns down gets the response it filled in. Room, charge and away counts are taken in
 * one hold of the game lock, so they agree with each other. The socket count and wallet backlog
 * are read after its release and may be slightly newer.
 */
#include "GmWeb/MetricsPage.h"

#include <mutex>

#include "GmWeb/Health.h"
#include "GmWeb/Http.h"
#include "Module/Away.h"
#include "Module/Escrow.h"
#include "Module/Model.h"
#include "Utils/HttpUtil.h"

namespace GmWeb {

namespace http = boost::beast::http;

namespace {

// GameEnd decides first; StartPending is asked only when it is neither 1 nor 2.
Metrics::RoomState stateOf(const Module::GameRoom& room) {
  if (room.GameEnd == 1) return Metrics::Playing;
  if (room.GameEnd == 2) return Metrics::Settling;
  return Module::StartPending(room) ? Metrics::Starting : Metrics::Lobby;
}

}  // namespace

Metrics::Gauges CurrentGauges() {
  Metrics::Gauges g;
  {
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    for (const auto& [_, r] : Module::gameRooms)
      if (r && r->Status == 2) ++g.rooms[Metrics::ModeIndex(r->Mode)][stateOf(*r)];
    g.chargesPending = static_cast<int64_t>(Module::Escrow::ChargesInFlight());
    g.playersAway = Module::Away::Count();
  }
  g.connections = OpenConnections();
  g.walletOutboxDepth = Utils::WalletBacklog();
  return g;
}

Response MetricsPage(const Request& req) {
  Response res;
  if (NotGet(req, res)) return res;
  res = Response{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/plain; version=0.0.4");
  res.set(http::field::cache_control, "no-store");
  res.body() = Metrics::Render(CurrentGauges());
  return res;
}

}  // namespace GmWeb
