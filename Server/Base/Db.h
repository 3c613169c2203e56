#pragma once
// The server frame's MySQL connection holder.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct st_mysql MYSQL;

namespace Base {

struct DBInit {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string DBName;
};

// One MariaDB/MySQL connection over TCP, opened on the calling thread.
struct OpenOptions {
  unsigned connectTimeoutSeconds = 5;
  unsigned ioTimeoutSeconds = 5;  // each read and each write on the connection
  std::string charset;            // empty: the client library's default
};
struct Opened {
  enum Stage { Ok, BadPort, Setup, Connect };
  MYSQL* conn = nullptr;  // the caller closes it with mysql_close
  Stage stage = Ok;       // where it failed
  std::string error;
};
// Never blocks longer than the time-outs allow; the password is never part of
// `error`.
Opened OpenConnection(const DBInit& init, const OpenOptions& options);

// A small pool of MariaDB/MySQL connections. Create opens one connection and
// pings it; failures are logged and never stop the caller. Not copyable.
// Nothing borrows from the pool yet, so it holds just the connection that
// Create checked; the limits below are what it must keep once something does.
// Created once at start-up and not shared further; the pool state is guarded
// anyway so that Alive may be asked from any thread.
class Db {
 public:
  static constexpr size_t kMaxOpenConns = 3;
  static constexpr size_t kMaxIdleConns = 3;
  static constexpr std::chrono::seconds kConnMaxLifetime{180};
  static constexpr unsigned kIoTimeoutSeconds = 5;

  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // "user:password@tcp(host:port)/name?readTimeout=5s&writeTimeout=5s".
  // It carries the password: never log it, log RedactedSourceName() instead.
  static std::string BuildSourceName(const DBInit& init);

  // Builds the source name and connects. Logs "DB连接失败 err:%s" when the
  // connection cannot even be set up and "DB Ping Error:%s" when the server
  // does not answer; the caller goes on either way.
  void Create(const DBInit& init);

  const std::string& SourceName() const { return sourceName; }
  // The source name with the password replaced by "***".
  std::string RedactedSourceName() const;
  // Whether the last check reached the server.
  bool Alive() const;

 private:
  void connect();
  void closeAll();

  DBInit init_;
  std::string sourceName;
  mutable std::mutex mu_;
  std::vector<MYSQL*> conn;  // idle connections, at most kMaxIdleConns
  bool alive_ = false;
};

}  // namespace Base

namespace DB {
// The frame's database, set up by the start-up sequence.
extern std::unique_ptr<Base::Db> mysql;
}  // namespace DB
