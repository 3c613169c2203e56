#include "GmWeb/Routes.h"

#include <mutex>
#include <vector>

#include "Base/Log/Log.h"
#include "GmWeb/Static.h"
#include "Module/Gettoken.h"
#include "Module/Model.h"
#include "Module/RoomAdmin.h"
#include "Module/SqlResponse.h"
#include "Utils/CsvReaderUtil.h"

namespace GmWeb {
namespace {

RouteReply envelope(const Module::SqlResponse& r) {
  return RouteReply{boost::beast::http::status::ok, "application/json; charset=utf-8", r.Render()};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: '+' is a blank, %XX a byte; a '%'
// that starts no escape stays as it is.
std::string unescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The first value of the query parameter `name`; "" when it is absent.
std::string queryValue(const Request& req, std::string_view name) {
  const auto raw = req.target();
  std::string_view target(raw.data(), raw.size());
  const auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (unescape(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1));
  }
  return "";
}

// A body that does not decode has been answered 400 already; the operation
// goes on with what did decode, and its envelope follows as the body.
RouteReply gameInit(const Request& req) {
  Module::GameInitResult r = Module::GameInit(req.body());
  STD_INFO("接收到了===login1%s", r.response.Render());
  RouteReply reply = envelope(r.response);
  if (r.badBody) reply.status = boost::beast::http::status::bad_request;
  return reply;
}

RouteReply getRoomPage(const Request& req) {
  Module::SqlResponse r = Module::GetRoomPage(queryValue(req, "page"), queryValue(req, "pageSize"));
  STD_INFO("接收到了===login1%s", r.Render());
  return envelope(r);
}

// Answered once the insert has run, from the room-table worker's thread.
void roomInit(const Request&, RouteAnswer answer) {
  Module::RoomInit2([answer = std::move(answer)](Module::SqlResponse r) { answer(envelope(r)); });
}

// Reloads the dice table; rooms reserved from now on throw with the new rows.
// A table that cannot be read or does not cover the draw leaves the old rows.
RouteReply gameConfigReload(const Request&) {
  static std::mutex reloading;
  std::lock_guard<std::mutex> one(reloading);
  Utils::DiceLoad load = Utils::ReadFile();
  if (!load.error.empty()) {
    LOG_ERROR("%s", load.error);
    return envelope(Module::SqlResponse{666, load.error, nullptr});
  }
  {
    std::lock_guard<std::mutex> game(Module::GameMutex());
    Module::DataList = load.rows;
  }
  return envelope(Module::SqlResponse{});
}

// The diagnostic line shows whether a token was issued, never the token.
RouteReply getToken(const Request&) {
  const Module::SqlResponse r = Module::Gettoken();
  Module::SqlResponse shown = r;
  if (!r.Data.get<std::string>().empty()) shown.Data = "(withheld)";
  STD_INFO("接收到了===login1%s", shown.Render());
  return envelope(r);
}

struct Route {
  std::string method;
  std::string path;
  RouteHandler handler;          // answers at once
  AsyncRouteHandler later = {};  // or answers later
};

// Registered in this order (GET /ping, between the reload and the page, is
// the WebSocket layer's).
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"POST", "/dev/game/start", gameInit},
      {"GET", "/dev/game/configReload", gameConfigReload},
      {"GET", "/dev/game/getRoomPage", getRoomPage},
      {"GET", "/dev/game/getToken", getToken},
      {"GET", "/dev/room/init", nullptr, roomInit},
  };
  return table;
}

}  // namespace

const RouteHandler* FindRoute(const std::string& method, const std::string& path) {
  for (const auto& r : routes())
    if (r.method == method && r.path == path) return r.handler ? &r.handler : nullptr;
  static const RouteHandler page = ServeStaticRequest;
  if (method == "GET" && IsStaticPath(path)) return &page;
  return nullptr;
}

const AsyncRouteHandler* FindAsyncRoute(const std::string& method, const std::string& path) {
  for (const auto& r : routes())
    if (r.method == method && r.path == path && r.later) return &r.later;
  return nullptr;
}

}  // namespace GmWeb
