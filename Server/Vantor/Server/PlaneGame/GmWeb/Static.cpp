#include "GmWeb/Static.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace GmWeb {
namespace fs = std::filesystem;
namespace {

const std::string kPrefix = "/play";
// A page file is small; a larger one is no page of ours.
constexpr std::uintmax_t kMaxFile = 8u << 20;

const std::map<std::string, std::string>& contentTypes() {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".proto", "text/plain; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  return types;
}

RouteReply notFound() { return RouteReply{boost::beast::http::status::not_found, "text/plain", "404 page not found"}; }

// Only plain names joined by '/': no empty, hidden, dotted or encoded
// segment can reach the file system, so nothing above the folder is named.
bool plainRelative(const std::string& rel) {
  if (rel.empty() || rel.size() > 256) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string seg = rel.substr(start, end - start);
    if (seg.empty() || seg[0] == '.') return false;
    for (char c : seg)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool IsStaticPath(const std::string& path) { return path == kPrefix || path.rfind(kPrefix + "/", 0) == 0; }

RouteReply ServeStatic(const std::string& path, const std::string& webDir) {
  if (!IsStaticPath(path)) return notFound();
  std::string rel = path.size() <= kPrefix.size() + 1 ? "index.html" : path.substr(kPrefix.size() + 1);
  if (!plainRelative(rel)) return notFound();
  auto type = contentTypes().find(fs::path(rel).extension().string());
  if (type == contentTypes().end()) return notFound();

  // A link inside the folder may point anywhere: the file served is the
  // resolved one, and it must still lie inside the resolved folder.
  std::error_code ec;
  const fs::path root = fs::canonical(webDir, ec);
  if (ec) return notFound();
  const fs::path file = fs::canonical(root / rel, ec);
  if (ec) return notFound();
  auto [rootEnd, fileIt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (rootEnd != root.end() || !fs::is_regular_file(file, ec) || fs::file_size(file, ec) > kMaxFile || ec)
    return notFound();

  std::ifstream in(file, std::ios::binary);
  if (!in) return notFound();
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return RouteReply{boost::beast::http::status::ok, type->second, std::move(body)};
}

RouteReply ServeStaticRequest(const Request& req) {
  static const std::string webDir = [] {
    const char* v = std::getenv("VANTOR_WEB_DIR");
    return std::string(v && *v ? v : "../Web");
  }();
  std::string path(req.target());
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  return ServeStatic(path, webDir);
}

}  // namespace GmWeb
