#pragma once
// Who may reach the /dev/ API, and on which listener. The settings
// VANTOR_DEV_ALLOW (networks), VANTOR_DEV_TOKEN (a shared bearer token) and
// VANTOR_DEV_LISTENER (web or operator) each add a condition; with none of
// them set the client listener serves every caller, with the cross-origin
// headers, as it always did. Once any is set the /dev/ replies carry no
// cross-origin headers and a request a browser marks as sent from another
// site is refused, so a web page cannot drive the API through an operator's
// browser.
#include <boost/beast/http.hpp>
#include <functional>
#include <string>

#include "GmWeb/Routes.h"

namespace GmWeb {

using DevResponse = boost::beast::http::response<boost::beast::http::string_body>;

enum class DevSite { Client, Operator };

// Whether the path belongs to the /dev/ API ("/dev" or under "/dev/").
bool IsDevPath(const std::string& path);

// What the gate says of one request, before any route runs.
enum class DevVerdict {
  Serve,         // passes every condition set
  OtherSite,     // /dev/ lives on the other listener: answered as an unknown path
  Network,       // the caller's address is outside VANTOR_DEV_ALLOW
  CrossSite,     // a browser sent it from another site
  Token,         // no or the wrong bearer token
};
DevVerdict CheckDev(const Request& req, const std::string& peer, DevSite site);

// Serves one /dev/ request that arrived on `site` from the address `peer`:
// refused, answered as an unknown path, or routed. `answer` is called once,
// at once or later from another thread (a route that waits for its worker).
void ServeDev(const Request& req, const std::string& path, const std::string& peer, DevSite site,
              std::function<void(DevResponse)> answer);

// Refusals since start, by any reason (tests, metrics).
uint64_t DevRefusals();

}  // namespace GmWeb
