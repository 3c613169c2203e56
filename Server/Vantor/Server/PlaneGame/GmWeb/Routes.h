#pragma once
#include <boost/beast/http.hpp>
#include <functional>
#include <string>

namespace GmWeb {

struct RouteReply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using RouteHandler = std::function<RouteReply(const Request&)>;

// A route that answers later, from another thread: it calls the answer once.
using RouteAnswer = std::function<void(RouteReply)>;
using AsyncRouteHandler = std::function<void(const Request&, RouteAnswer)>;

// The /dev/ API, matched on method and exact path (query ignored). A route
// that answers later is found by FindAsyncRoute only.
const RouteHandler* FindRoute(const std::string& method, const std::string& path);
const AsyncRouteHandler* FindAsyncRoute(const std::string& method, const std::string& path);

}  // namespace GmWeb
