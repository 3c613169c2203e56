#include "GmWeb/Routes.h"

#include <mutex>
#include <vector>

#include "Base/Log/Log.h"
#include "GmWeb/Static.h"
#include "Module/Gettoken.h"
#include "Module/Model.h"
#include "Module/SqlResponse.h"
#include "Utils/CsvReaderUtil.h"

namespace GmWeb {
namespace {

RouteReply envelope(const Module::SqlResponse& r) {
  return RouteReply{boost::beast::http::status::ok, "application/json; charset=utf-8", r.Render()};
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
  RouteHandler handler;
};

// Registered in this order; the operations of the other /dev/ routes join the
// table as they are built.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", "/dev/game/configReload", gameConfigReload},
      {"GET", "/dev/game/getToken", getToken},
  };
  return table;
}

}  // namespace

const RouteHandler* FindRoute(const std::string& method, const std::string& path) {
  for (const auto& r : routes())
    if (r.method == method && r.path == path) return &r.handler;
  static const RouteHandler page = ServeStaticRequest;
  if (method == "GET" && IsStaticPath(path)) return &page;
  return nullptr;
}

}  // namespace GmWeb
