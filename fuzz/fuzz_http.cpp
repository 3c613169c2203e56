// Requests of any shape for the /dev/ routes: the request line, headers,
// query string and body go through the HTTP parser the server uses, and a
// request that parses is handed to its route the way the session does.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Base/Log/Log.h"
#include "GmWeb/Routes.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (Log::logger().set_level(spdlog::level::off), true);
  (void)quiet;
  http::request_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_done()) return 0;
  const GmWeb::Request& req = parser.get();
  std::string path(req.target());
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  if (const GmWeb::RouteHandler* h = GmWeb::FindRoute(std::string(req.method_string()), path)) {
    try {
      (void)(*h)(req);
    } catch (const std::exception&) {
      // The session answers a handler's fault with 500; it is no crash.
    }
  }
  return 0;
}
