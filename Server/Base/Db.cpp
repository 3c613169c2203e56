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

Opened OpenConnection(const DBInit& init, const OpenOptions& options) {
  initLibraryOnce();
  Opened out;
  unsigned port = 0;
  if (!parsePort(init.Port, port)) {
    out.stage = Opened::BadPort;
    out.error = "dial tcp: invalid port \"" + init.Port + "\"";
    return out;
  }
  MYSQL* h = mysql_init(nullptr);
  if (!h) {
    out.stage = Opened::Setup;
    out.error = "out of memory";
    return out;
  }
  unsigned connectTimeout = options.connectTimeoutSeconds;
  unsigned ioTimeout = options.ioTimeoutSeconds;
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" must not silently mean the local socket
  if (mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout) ||
      mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &ioTimeout) || mysql_optionsv(h, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout) ||
      mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol) ||
      (!options.charset.empty() && mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, options.charset.c_str()))) {
    out.stage = Opened::Setup;
    out.error = mysql_error(h);
    mysql_close(h);
    return out;
  }
  if (!mysql_real_connect(h, init.Host.c_str(), init.User.c_str(), init.Password.c_str(),
                          init.DBName.empty() ? nullptr : init.DBName.c_str(), port, nullptr, 0) ||
      mysql_ping(h) != 0) {
    out.stage = Opened::Connect;
    out.error = mysql_error(h);
    mysql_close(h);
    return out;
  }
  out.conn = h;
  return out;
}

void Db::connect() {
  closeAll();
  // The same time-outs as the source name's, plus one on connecting so that
  // an unreachable host cannot hold up start-up.
  Opened o = OpenConnection(init_, OpenOptions{kIoTimeoutSeconds, kIoTimeoutSeconds, ""});
  // Creating the pool takes any port text, and connecting is the first ping:
  // like a pool that opens its first connection on demand, a bad port or a
  // refused connection is a failed ping.
  if (o.stage == Opened::Setup) {
    LOG_ERROR("DB连接失败 err:%s", o.error);
    return;
  }
  if (!o.conn) {
    LOG_ERROR("DB Ping Error:%s", o.error);
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  conn.push_back(o.conn);
  alive_ = true;
}

}  // namespace Base
