/*
 * Answers the operator listener's HTTP requests from a table of exact paths. Create registers the
 * first routes and opens the listener; InitSw adds the token route later and prints the port
 * Create stored, so it belongs after Create. For each request GmRoute copies the handler out of
 * the table under routesMutex and calls it with the lock released. GmCmd passes a command to a
 * registered service and returns its first answer as JSON, while rtcTokenHandler builds a token
 * from variables shared by all requests and guarded by tokenMutex.
 */
#include "GmWeb/GmRoutes.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Base/Log/Log.h"
#include "Base/Service/Service.h"
#include "Base/Settings.h"
#include "GmWeb/Health.h"
#include "GmWeb/Http.h"
#include "GmWeb/JsonFields.h"
#include "GmWeb/MetricsPage.h"
#include "GmWeb/Token.h"

namespace GmWeb {

namespace http = boost::beast::http;

namespace {

// Tokens of the voice channel live as long as their privileges.
constexpr uint32_t kTokenSeconds = 180;

using Handler = Response (*)(const Request&);

// The process-wide route table of the operator listener; routes join it
// while it already serves.
std::mutex routesMutex;
// The reference is unguarded: hold routesMutex for as long as it is used, as handle, GmRoute and
// ResetGmRoutes do.
std::map<std::string, Handler>& routeTable() {
  static std::map<std::string, Handler> table;
  return table;
}

void handle(const std::string& path, Handler h) {
  std::lock_guard<std::mutex> lk(routesMutex);
  // Registering a path again replaces its handler.
  routeTable()[path] = h;
}

// Stays 0 until Create has a listener, and is 0 again if Serve fails.
std::atomic<int> servingPort{0};

// The request being served. Token requests are served one at a time so that
// each token is built from its own request. Nothing carries over from one
// request to the next: a role one caller asked for is never handed to
// another.
std::mutex tokenMutex;
uint32_t int_uid = 0;
std::string channel_name;
uint32_t role_num = 0;
std::string rtc_token;

// Takes the response by value and changes only status, type and body, so the CORS headers a
// handler has already set are kept.
Response plainText(http::status status, const std::string& text, Response res) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = text;
  return res;
}

// The pointer form of any_cast yields null unless the stored type matches exactly, hence one
// branch per type. A type not listed, such as uint32_t, and an empty value both leave `j` null and
// come out as the text null.
std::string toJson(const std::any& v) {
  nlohmann::json j;
  if (const auto* s = std::any_cast<std::string>(&v))
    j = *s;
  else if (const auto* c = std::any_cast<const char*>(&v))
    j = std::string(*c);
  else if (const auto* i = std::any_cast<int>(&v))
    j = *i;
  else if (const auto* l = std::any_cast<int64_t>(&v))
    j = *l;
  else if (const auto* d = std::any_cast<double>(&v))
    j = *d;
  else if (const auto* b = std::any_cast<bool>(&v))
    j = *b;
  else if (const auto* o = std::any_cast<nlohmann::json>(&v))
    j = *o;
  // Characters that a browser could take for markup are sent escaped.
  std::string out;
  for (char c : j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

std::string printable(const std::any& v) {
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  return toJson(v);
}

// Serves successes too: rtcTokenHandler passes the token as `message` with status 200, giving
// {"code":"200","token":"..."}. The code is a string, and ordered_json keeps it ahead of the
// token.
Response errorResponse(Response res, const std::string& message, http::status status) {
  res.set(http::field::content_type, "application/json");
  res.set(http::field::access_control_allow_origin, "*");
  res.result(status);
  nlohmann::ordered_json j;
  j["code"] = std::to_string(static_cast<unsigned>(status));
  j["token"] = message;
  res.body() = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return res;
}

std::string generateRtcToken(uint32_t uid, const std::string& channel, uint16_t tokenRole) {
  std::string token = IssueToken(channel, uid, tokenRole, kTokenSeconds, kTokenSeconds);
  // An empty token is returned without this printout; the caller's own log line then says "none".
  if (!token.empty()) {
    const std::string lines =
        Log::Sprintf("uid is %u\nChannelName is %s\nRole is %d\n", uid, Log::EscapeControls(channel),
                     static_cast<int>(tokenRole));
    Log::Stdout(lines.c_str());
  }
  return token;
}

}  // namespace

Response GmCmd(const Request& req) {
  Response res{http::status::ok, req.version()};
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_headers, "Content-Type");
  if (req.method() != http::verb::post)
    return plainText(http::status::method_not_allowed, "Invalid request method", res);
  std::vector<JsonField> payload{{"msg_id", JsonField::Int64}, {"msg_body", JsonField::Text}};
  if (DecodeJsonFields(req.body(), "Payload", payload, false).status != JsonFieldsResult::Ok)
    return plainText(http::status::internal_server_error, "Error unmarshalling JSON", res);
  // The indexes follow the order of the field list above, so reordering that list means changing
  // these too.
  const int64_t msgId = payload[0].i;
  const std::string& msgBody = payload[1].text;
  LOG_INFO("http analy struct message:{%d %s}", msgId, msgBody);
  // Runs on an io thread, never under the game lock: a registered service
  // may take its time to answer.
  Service::Result r = Service::Call("logicMgr", "GMOnHandle", {msgId, msgBody});
  // A failed call still answers 200, with an empty body; the reason appears only in the log.
  if (!r.error.empty()) {
    LOG_ERROR("%s", r.error);
    return res;
  }
  // A service that returns no values yields an empty std::any, which is sent as null.
  const std::any first = r.answer.empty() ? std::any() : r.answer.front();
  LOG_INFO("http send message:%s", printable(first));
  res.set(http::field::content_type, "application/json");
  res.body() = toJson(first) + "\n";
  return res;
}

Response rtcTokenHandler(const Request& req) {
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json; charset=UTF-8");
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "POST, OPTIONS");
  res.set(http::field::access_control_allow_headers, "*");
  // A browser's preflight needs only the headers set above, so it is answered before the token
  // lock is taken.
  if (req.method() == http::verb::options) return res;
  if (req.method() != http::verb::post)
    return plainText(http::status::not_found, "Unsupported method. Please check.", res);

  // Held to the end of the function, because the log line at the bottom still reads the shared
  // variables.
  std::lock_guard<std::mutex> lk(tokenMutex);
  std::vector<JsonField> request{
      {"uid", JsonField::Uint32}, {"ChannelName", JsonField::Text}, {"role", JsonField::Uint32}};
  JsonFieldsResult decoded = DecodeJsonFields(req.body(), "rtc_int_token_struct", request, true);
  // Only a type mismatch names the offending field; other decoding failures get the general answer
  // below.
  if (decoded.status == JsonFieldsResult::WrongType)
    return errorResponse(res, "Bad request. Wrong type provided for field " + decoded.wrongType,
                         http::status::bad_request);
  if (decoded.status != JsonFieldsResult::Ok) return errorResponse(res, "Bad request.", http::status::bad_request);

  int_uid = static_cast<uint32_t>(request[0].u);
  channel_name = request[1].text;
  role_num = static_cast<uint32_t>(request[2].u);
  const uint16_t role = static_cast<uint16_t>(TokenRoleFor(role_num));
  rtc_token = generateRtcToken(int_uid, channel_name, role);
  res = errorResponse(std::move(res), rtc_token, http::status::ok);
  // The channel name is the caller's text: quoted, so it cannot forge a line.
  STD_INFO("POST /fetch_rtc_token uid=%u ChannelName=%s role=%u token=%s", int_uid,
           nlohmann::json(channel_name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), role_num,
           rtc_token.empty() ? "none" : "issued");
  return res;
}

Response GmRoute(const Request& req, const std::string& path) {
  Handler h = nullptr;
  {
    // The lock covers the lookup alone. Held during the call, a slow service behind GmCmd would
    // block every other request and registration.
    std::lock_guard<std::mutex> lk(routesMutex);
    if (auto it = routeTable().find(path); it != routeTable().end()) h = it->second;
  }
  if (!h) return plainText(http::status::not_found, "404 page not found", Response{http::status::ok, req.version()});
  // A handler that throws ends its own request with an empty 500 instead of unwinding into the io
  // thread.
  try {
    return h(req);
  } catch (const std::exception& e) {
    LOG_ERROR("http handler fault %s %s: %s", std::string(req.method_string()), path, e.what());
    return Response{http::status::internal_server_error, req.version()};
  }
}

bool Create(int64_t port) {
  // Registered before Serve opens the port, so the first request already finds these routes.
  handle("/gmApi/cmd", GmCmd);
  handle("/healthz", Healthz);
  handle("/readyz", Readyz);
  handle("/metrics", MetricsPage);
  LOG_INFO("Starting GMWeb server at port:%d", port);
  if (port < 0 || port > 65535) {
    LOG_ERROR("GMWeb server listen failed: no port %d", port);
    return false;
  }
  const int bound = Serve(Base::settings().gmHost + ":" + std::to_string(port), GmSite());
  // Serve returns the port actually bound, which differs from `port` when that is 0, or 0 when it
  // could not listen.
  servingPort = bound;
  return bound > 0;
}

void InitSw() {
  // GmRoute consults the table on each request, so the route works at once on the open listener.
  handle("/fetch_rtc_token", rtcTokenHandler);
  const std::string line = Log::Sprintf("Starting server at port %d\n", servingPort.load());
  Log::Stdout(line);
}

uint32_t TokenRoleFor(uint32_t requested) {
  return requested == kRolePublisher ? kRolePublisher : kRoleSubscriber;
}

// Clears only the table: an open listener keeps running and answers 404 until routes are
// registered again.
void ResetGmRoutes() {
  std::lock_guard<std::mutex> lk(routesMutex);
  routeTable().clear();
}

}  // namespace GmWeb
