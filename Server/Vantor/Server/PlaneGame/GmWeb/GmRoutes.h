#pragma once
// The operator listener on GMPort: the operator command route, the voice
// channel token route and the health routes (GmWeb/Health.h). Each sets its
// own headers; paths match exactly.
#include <cstdint>
#include <string>

#include "GmWeb/Routes.h"

namespace GmWeb {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Registers /gmApi/cmd, /healthz, /readyz and /metrics and opens the operator listener on `port` of every
// address (of VANTOR_GM_HOST when set; 0: a port the system chooses). False
// when it cannot listen; the reason is logged.
bool Create(int64_t port);

// Registers /fetch_rtc_token on the operator listener and announces the port
// that serves it.
void InitSw();

// The operator listener's route table: 404 for a path it does not hold.
Response GmRoute(const Request& req, const std::string& path);

// The handlers, whatever their registration.
Response GmCmd(const Request& req);
Response rtcTokenHandler(const Request& req);

// The role a token request gets: publisher when it asks for 1, subscriber
// for anything else (2, another number, none).
uint32_t TokenRoleFor(uint32_t requested);
// Tests: forget the registrations.
void ResetGmRoutes();

}  // namespace GmWeb
