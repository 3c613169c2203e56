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

// The /dev/ API, matched on method and exact path (query ignored).
const RouteHandler* FindRoute(const std::string& method, const std::string& path);

}  // namespace GmWeb
