#include "Utils/HttpPost.h"

#include <curl/curl.h>

#include <cctype>
#include <map>
#include <mutex>
#include <string_view>

namespace Utils {
namespace {

constexpr long kTimeoutMs = 2000;

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<HttpResult*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts a new header set.
    auto sp = line.find(' ');
    r->statusLine = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    r->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// These fail before a connection exists; for any other error the counters of
// bytes written tell.
bool requestMayHaveBeenSent(CURL* curl, CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return false;
    default:
      break;
  }
  long requestBytes = 0;
  curl_off_t bodyBytes = 0;
  // A counter that cannot be read proves nothing.
  if (curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestBytes) != CURLE_OK) return true;
  if (curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &bodyBytes) != CURLE_OK) return true;
  return requestBytes > 0 || bodyBytes > 0;
}

}  // namespace

// One POST through a fresh handle, 2 s for the whole exchange, no retry.
HttpResult httpPost(const std::string& url, const std::string& body, const std::vector<std::string>& headers) {
  ensureCurl();
  HttpResult r;
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // curl would otherwise wait for a 100 Continue on larger bodies.
  list = curl_slist_append(list, "Expect:");
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM: we are threaded
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    r.completed = true;
    r.requestSent = true;
  } else {
    r.error = err[0] ? std::string(err) : std::string(curl_easy_strerror(rc));
    r.requestSent = requestMayHaveBeenSent(curl, rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

namespace {

bool carriesCredential(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "set-cookie" || name == "set-cookie2" || name == "cookie" || name == "authorization" ||
         name == "proxy-authorization" || name == "www-authenticate" || name == "proxy-authenticate";
}

}  // namespace

// Headers the way they are shown on standard output: map[Name:[v1 v2] ...].
std::string showHeaders(const HttpResult& r) {
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [k, v] : r.headers) byName[k].push_back(carriesCredential(k) ? "(withheld)" : v);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : byName) {
    if (!first) out += ' ';
    first = false;
    out += k + ":[";
    for (size_t i = 0; i < vs.size(); ++i) out += (i ? " " : "") + vs[i];
    out += ']';
  }
  return out + "]";
}

std::string UrlWithoutPassword(const std::string& url) {
  // The user part ends at the first '@' before the path; its password
  // starts after its first ':'.
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority(url.data() + start, (end == std::string::npos ? url.size() : end) - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  return url.substr(0, start + colon + 1) + kPasswordShown + url.substr(start + at);
}

std::string UrlToSend(const std::string& recorded, const std::string& configured) {
  if (recorded != configured && recorded == UrlWithoutPassword(configured)) return configured;
  return recorded;
}

}  // namespace Utils
