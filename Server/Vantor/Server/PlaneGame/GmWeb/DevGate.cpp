/*
 * Decides whether a /dev/ request may be served and produces its answer. ServeDev first asks
 * CheckDev for a verdict, then deals with the wrong listener, preflights, refusals and routes in
 * that order, trying an asynchronous route before a plain one. The reply goes out through the
 * answer callback, either directly or from the route's own later callback. Refusals are kept in
 * atomic counters, so requests on several threads can be counted while their log lines are thinned
 * out.
 */
#include "GmWeb/DevGate.h"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "GmWeb/Http.h"
#include "Module/SqlResponse.h"

namespace GmWeb {

namespace http = boost::beast::http;

namespace {

constexpr char kRefused[] = "无权访问该接口";

std::atomic<uint64_t> refusals{0};

// The casts to unsigned char are needed because std::tolower is undefined for negative values
// other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// "Authorization: Bearer <token>", compared in constant time.
bool carriesToken(const Request& req, const std::string& token) {
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return false;
  std::string_view v(it->value().data(), it->value().size());
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme name matches in any case, but the token after it must match exactly.
  if (v.size() < kScheme.size() || !iequals(v.substr(0, kScheme.size()), kScheme)) return false;
  v.remove_prefix(kScheme.size());
  // The length test has to come first, as CRYPTO_memcmp reads token.size() bytes from both sides.
  return v.size() == token.size() && CRYPTO_memcmp(v.data(), token.data(), token.size()) == 0;
}

// Fetch metadata that modern browsers send with every request: anything but
// the server's own origin, or a request the user typed, is refused.
bool fromAnotherSite(const Request& req) {
  const auto it = req.find("Sec-Fetch-Site");
  // A client that does not send the header, such as a command-line tool, is not treated as another
  // site.
  if (it == req.end()) return false;
  std::string_view v(it->value().data(), it->value().size());
  return iequals(v, "cross-site") || iequals(v, "same-site");
}

const char* reasonText(DevVerdict v) {
  switch (v) {
    case DevVerdict::Network:
      return "address outside VANTOR_DEV_ALLOW";
    case DevVerdict::CrossSite:
      return "sent by a browser from another site";
    case DevVerdict::Token:
      return "no valid bearer token";
    default:
      return "";
  }
}

// One warning a second at most, with the refusals it stands for.
void logRefusal(DevVerdict v, const std::string& method, const std::string& path, const std::string& peer) {
  ++refusals;
  static std::atomic<int64_t> lastLogged{0};
  static std::atomic<uint64_t> unlogged{0};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastLogged.load();
  // Threads that arrive in the same second may both pass the first test; the exchange lets one of
  // them log and sends the others to the counter. With three refusals in one second, one line is
  // written and the next line, in a later second, reports 2 more.
  if (now == last || !lastLogged.compare_exchange_strong(last, now)) {
    ++unlogged;
    return;
  }
  // Dumping the path as JSON escapes quotes and control characters, so a newline in it cannot
  // split the log line. The replace handler matters because dump throws on invalid UTF-8 by
  // default.
  const std::string shown = nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  LOG_WARN("dev route refused: %s %s from %s: %s (%d more refused since the last line)", method, shown, peer,
           reasonText(v), unlogged.exchange(0));
}

DevResponse fromReply(RouteReply reply, unsigned version, bool cors) {
  DevResponse res{reply.status, version};
  if (cors) SetCors(res);
  res.set(http::field::content_type, reply.contentType);
  res.body() = std::move(reply.body);
  return res;
}

DevResponse notFound(unsigned version, DevSite site) {
  DevResponse res{http::status::not_found, version};
  if (site == DevSite::Client) SetCors(res);
  res.set(http::field::content_type, site == DevSite::Client ? "text/plain" : "text/plain; charset=utf-8");
  res.body() = "404 page not found";
  return res;
}

}  // namespace

// Matches "/dev" and "/dev/x" but not "/devices".
bool IsDevPath(const std::string& path) { return path == "/dev" || path.rfind("/dev/", 0) == 0; }

uint64_t DevRefusals() { return refusals.load(); }

DevVerdict CheckDev(const Request& req, const std::string& peer, DevSite site) {
  const Base::Settings& s = Base::settings();
  const DevSite home = s.devListener == Base::DevListener::Operator ? DevSite::Operator : DevSite::Client;
  // Tested first, so the wrong listener gives the same verdict whatever the caller's address or
  // token.
  if (site != home) return DevVerdict::OtherSite;
  if (!s.devAllow.empty() && !Base::InNetworks(peer, s.devAllow)) return DevVerdict::Network;
  if (Base::DevRestricted(s) && fromAnotherSite(req)) return DevVerdict::CrossSite;
  if (!s.devToken.empty() && !carriesToken(req, s.devToken)) return DevVerdict::Token;
  return DevVerdict::Serve;
}

void ServeDev(const Request& req, const std::string& path, const std::string& peer, DevSite site,
              std::function<void(DevResponse)> answer) {
  const unsigned version = req.version();
  const bool restricted = Base::DevRestricted(Base::settings());
  const DevVerdict verdict = CheckDev(req, peer, site);
  if (verdict == DevVerdict::OtherSite) {
    // Only the client listener sends cross-origin headers, so a preflight there gets 204 while
    // other requests fall through to the 404.
    if (site == DevSite::Client && req.method() == http::verb::options) {
      DevResponse res{http::status::no_content, version};
      SetCors(res);
      return answer(std::move(res));
    }
    return answer(notFound(version, site));
  }
  // A preflight carries no credential; without the cross-origin headers it
  // lets no browser through.
  if (req.method() == http::verb::options) {
    DevResponse res{http::status::no_content, version};
    if (!restricted) SetCors(res);
    return answer(std::move(res));
  }
  const std::string method(req.method_string());
  if (verdict != DevVerdict::Serve) {
    logRefusal(verdict, method, path, peer);
    // A missing or wrong token gives 401 with a Bearer challenge; network and cross-site refusals
    // give 403, since those tests run before the token is looked at.
    const bool token = verdict == DevVerdict::Token;
    DevResponse res{token ? http::status::unauthorized : http::status::forbidden, version};
    if (token) res.set(http::field::www_authenticate, "Bearer");
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = Module::SqlResponse{666, kRefused, nullptr}.Render();
    return answer(std::move(res));
  }
  // The fault barrier: a fault ends this request only.
  auto fault = [&](const std::exception& e) {
    LOG_ERROR("http handler fault %s %s: %s", method, path, e.what());
    DevResponse res{http::status::internal_server_error, version};
    if (!restricted) SetCors(res);
    answer(std::move(res));
  };
  // Covers the route lookup and the handler call itself; an exception thrown later on another
  // thread does not reach this catch.
  try {
    if (const AsyncRouteHandler* later = FindAsyncRoute(method, path)) {
      (*later)(req, [answer, version, restricted](RouteReply reply) {
        answer(fromReply(std::move(reply), version, !restricted));
      });
      return;
    }
    if (const RouteHandler* now = FindRoute(method, path)) return answer(fromReply((*now)(req), version, !restricted));
  } catch (const std::exception& e) {
    return fault(e);
  }
  DevResponse res = notFound(version, site);
  // notFound adds cross-origin headers for the client listener, so they are taken off again when
  // access is restricted.
  if (restricted) {
    for (const char* h : {"Access-Control-Allow-Origin", "Access-Control-Allow-Headers", "Access-Control-Allow-Methods",
                          "Access-Control-Expose-Headers", "Access-Control-Allow-Credentials"})
      res.erase(h);
  }
  answer(std::move(res));
}

}  // namespace GmWeb
