#pragma once
// A database of its own for one test on the throw-away MariaDB server that
// the test command starts (VANTOR_TEST_DB_*), so that tests running at the
// same time never see each other's rows. Created empty, dropped at the end.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "Module/RoomTable.h"

namespace testing_support {

class ScratchDb {
 public:
  // nullopt when the test server is not configured (the test skips).
  static std::optional<Base::DBInit> Server() {
    const char* host = std::getenv("VANTOR_TEST_DB_HOST");
    const char* port = std::getenv("VANTOR_TEST_DB_PORT");
    const char* user = std::getenv("VANTOR_TEST_DB_USER");
    const char* password = std::getenv("VANTOR_TEST_DB_PASSWORD");
    const char* name = std::getenv("VANTOR_TEST_DB_NAME");
    if (!host || !port || !user || !password || !name) return std::nullopt;
    return Base::DBInit{host, port, user, password, name};
  }

  explicit ScratchDb(const Base::DBInit& server) : init_(server) {
    static std::atomic<int> next{0};
    init_.DBName = server.DBName + "_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
    admin_.Open(Module::EngineOptions{server});
    admin_.Exec("DROP DATABASE IF EXISTS `" + init_.DBName + "`", {});
    admin_.Exec("CREATE DATABASE `" + init_.DBName + "`", {});
  }
  ~ScratchDb() { admin_.Exec("DROP DATABASE IF EXISTS `" + init_.DBName + "`", {}); }
  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;

  const Base::DBInit& init() const { return init_; }
  Module::EngineOptions options() const { return Module::EngineOptions{init_}; }
  // The first column of the first row of `sql` in this database (opening
  // the connection creates the room table when it is missing).
  std::string Query(const std::string& sql) {
    if (!own_.IsOpen()) own_.Open(options());
    return own_.QueryScalar(sql, {});
  }
  // Runs a statement that answers no rows; returns "" or the error.
  std::string Exec(const std::string& sql, const std::vector<Module::Engine::Value>& values = {}) {
    if (!own_.IsOpen()) own_.Open(options());
    return own_.Exec(sql, values).error;
  }

 private:
  Base::DBInit init_;
  Module::Engine admin_;
  Module::Engine own_;
};

}  // namespace testing_support
