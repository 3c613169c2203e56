#pragma once
// /metrics on the operator listener: the counters of Utils/Metrics.h and the
// gauges read at scrape time, in the Prometheus text format. Never served on
// the client listener: it tells how busy the server is.
#include "GmWeb/Routes.h"
#include "Utils/Metrics.h"

namespace GmWeb {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The gauges now: open sockets, the wallet backlog, and the rooms in use
// counted under the game lock (held for that count only).
Metrics::Gauges CurrentGauges();

// GET only; any other method gets 405 with Allow: GET.
Response MetricsPage(const Request& req);

}  // namespace GmWeb
