#pragma once
// One plain HTTP POST to the platform's back end through libcurl, for the
// wallet worker and the chat-room worker: a fresh handle per call, 2 seconds
// for the whole exchange, no retry. Blocks; never call it with the game lock
// held.
#include <string>
#include <utility>
#include <vector>

namespace Utils {

inline constexpr char kJsonContentType[] = "Content-Type: application/json; charset=UTF-8";

struct HttpResult {
  bool completed = false;
  // Whether any byte of the request may have reached the server: when it did
  // not, a failed call certainly had no effect there.
  bool requestSent = false;
  std::string error;       // transport error text when not completed
  std::string statusLine;  // "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

HttpResult httpPost(const std::string& url, const std::string& body, const std::vector<std::string>& headers);

// Headers the way they are shown on standard output: map[Name:[v1 v2] ...].
// The values of headers that carry credentials (cookies, authorization) are
// shown as "(withheld)".
std::string showHeaders(const HttpResult& r);

// The text written in place of a password.
inline constexpr char kPasswordShown[] = "***";

// `url` with the password of its user part ("scheme://user:password@host")
// replaced by kPasswordShown; a URL without one comes back as it is. Every
// URL that is logged or written to a file goes through here.
std::string UrlWithoutPassword(const std::string& url);

// The URL to send a recorded call to: `recorded` itself, unless it is the
// redacted form of `configured`, whose password it then gets back. A URL
// written by an older server with the password in it is used as it is.
std::string UrlToSend(const std::string& recorded, const std::string& configured);

}  // namespace Utils
