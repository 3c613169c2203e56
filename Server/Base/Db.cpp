#include "Base/Db.h"

#include <mysql.h>

#include <charconv>
#include <mutex>

#include "Base/Log/Log.h"

namespace DB {
std::unique_ptr<Base::Db> mysql;
}  // namespace DB

namespace Base {
namespace {

// mysql_init would initialise the client library on first use, but that
// implicit initialisation is not thread-safe.
void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool parsePort(const std::string& text, unsigned& port) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, port);
  return ec == std::errc() && p == end && port > 0 && port <= 65535;
}

}  // namespace

Db::~Db() { closeAll(); }

std::string Db::BuildSourceName(const DBInit& init) {
  return Log::Sprintf("%s:%s@tcp(%s:%s)/%s?readTimeout=5s&writeTimeout=5s", init.User, init.Password, init.Host,
                      init.Port, init.DBName);
}

void Db::Create(const DBInit& init) {
  init_ = init;
  sourceName = BuildSourceName(init);
  connect();
}

std::string Db::RedactedSourceName() const {
  DBInit masked = init_;
  if (!masked.Password.empty()) masked.Password = "***";
  return BuildSourceName(masked);
}

bool Db::Alive() const {
  std::lock_guard<std::mutex> lk(mu_);
  return alive_;
}

void Db::closeAll() {
  std::lock_guard<std::mutex> lk(mu_);
  for (MYSQL* h : conn) mysql_close(h);
  conn.clear();
  alive_ = false;
}

void Db::connect() {
  closeAll();
  initLibraryOnce();

  unsigned port = 0;
  if (!parsePort(init_.Port, port)) {
    // Creating the pool takes any port text; it is the first ping that
    // cannot reach a server there.
    LOG_ERROR("DB Ping Error:%s", "dial tcp: invalid port \"" + init_.Port + "\"");
    return;
  }
  MYSQL* h = mysql_init(nullptr);
  if (!h) {
    LOG_ERROR("DB连接失败 err:%s", "out of memory");
    return;
  }
  // The same time-outs as the source name's, plus one on connecting so that
  // an unreachable host cannot hold up start-up.
  unsigned timeout = kIoTimeoutSeconds;
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" must not silently mean the local socket
  if (mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout) || mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &timeout) ||
      mysql_optionsv(h, MYSQL_OPT_WRITE_TIMEOUT, &timeout) || mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol)) {
    LOG_ERROR("DB连接失败 err:%s", mysql_error(h));
    mysql_close(h);
    return;
  }

  // Connecting is the first ping: like a pool that opens its first
  // connection on demand, a refused connection is a failed ping.
  bool ok = mysql_real_connect(h, init_.Host.c_str(), init_.User.c_str(), init_.Password.c_str(),
                               init_.DBName.empty() ? nullptr : init_.DBName.c_str(), port, nullptr, 0) != nullptr &&
            mysql_ping(h) == 0;
  if (!ok) {
    LOG_ERROR("DB Ping Error:%s", mysql_error(h));
    mysql_close(h);
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  conn.push_back(h);
  alive_ = true;
}

}  // namespace Base
