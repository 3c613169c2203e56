#pragma once
// The game's own database handle (`Engine`) and the one table it writes,
// game_room. The table is written only: rows are inserted in bulk by the
// operators' room fill and updated by id at the end of a game; nothing of the
// game is ever read back from it.
//
// No statement runs under the game lock or on an io thread. The game queues
// its writes on one ordered worker thread (PostRoomTable), which owns the
// handle: a slow or dead database delays that thread and nothing else, and
// the writes reach the table in the order the game made them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Base/Db.h"

namespace Module {

struct GameRoom;

// The persisted fields of a room, one column each.
struct RoomRow {
  int64_t Id = 0;
  int64_t PlayerNum = 0;
  int64_t GameEnd = 0;
  int64_t Status = 0;
  int64_t Type = 0;
  int64_t Mode = 0;
  std::string Logo;
};

struct EngineOptions {
  Base::DBInit db;
  // Bounds how long one unreachable or silent server can hold the worker.
  unsigned connectTimeoutSeconds = 3;
  unsigned ioTimeoutSeconds = 5;
};

// A small pool of connections to the room table's database. Thread-safe;
// every call blocks on the network, so only the worker (or a test) calls it.
class Engine {
 public:
  static constexpr size_t kMaxIdleConns = 20;
  static constexpr size_t kMaxOpenConns = 100;
  // 1000 seconds: a lifetime of a microsecond would retire every connection
  // right after its statement and make the pool reconnect for the next one.
  static constexpr std::chrono::seconds kConnMaxLifetime{1000};

  struct Result {
    int64_t rows = 0;   // rows the statement affected
    std::string error;  // empty on success
  };
  using Value = std::variant<int64_t, std::string>;

  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Connects once, checks the server and creates the table when it is
  // missing. Returns "" or why the handle cannot be used; after a failure
  // every statement fails with that reason.
  std::string Open(const EngineOptions& options);
  bool IsOpen() const;

  // One multi-row insert; ids are left to the database.
  Result Insert(const std::vector<RoomRow>& rows);
  // Updates the row of `row.Id` with those of its columns that are not zero
  // or empty; with none of them there is nothing to write (no statement).
  Result Update(const RoomRow& row);
  // Runs any statement with its values bound as parameters (tests, checks).
  Result Exec(const std::string& sql, const std::vector<Value>& values);
  // The first row of a query of one column, as text ("" with none).
  std::string QueryScalar(const std::string& sql, const std::vector<Value>& values, std::string* error = nullptr);

  size_t OpenConns() const;
  size_t IdleConns() const;

  // How the last statement (or the opening) ended: none yet, ok or failed.
  enum class Outcome { None, Ok, Failed };
  Outcome LastOutcome() const { return lastOutcome_.load(std::memory_order_relaxed); }

 private:
  struct Conn;
  // `logSql` is what the log shows in place of `sql` (a long statement is
  // shortened); values are never pasted into either.
  Result run(const std::string& sql, const std::vector<Value>& values, const std::string& logSql, std::string* scalar);
  std::unique_ptr<Conn> acquire(std::string& error);
  void release(std::unique_ptr<Conn> c, bool healthy);

  mutable std::mutex mu_;
  bool open_ = false;
  std::string openError_ = "no database handle";
  EngineOptions options_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t openCount_ = 0;
  std::atomic<Outcome> lastOutcome_{Outcome::None};
};

// ---- the worker ---------------------------------------------------------------

// The room table handle as the worker last left it, read without waiting for
// the worker: whether it is open, and how its last statement ended.
struct RoomTableHealth {
  bool opened = false;
  Engine::Outcome last = Engine::Outcome::None;
};
RoomTableHealth RoomTableState();

// Queues `task` on the room-table worker; it gets the handle (opened or not).
void PostRoomTable(std::function<void(Engine&)> task);
// Queues the opening of the handle: on failure "连接数据库失败" and the error
// go to standard output, and the game runs on without the table.
void OpenRoomTable(const EngineOptions& options);
// The options from the VANTOR_GAME_DB_* settings.
EngineOptions RoomTableOptionsFromSettings();
// Waits until everything queued so far has run, at most `limit`; returns
// whether it all ran. Never call it under the game lock.
bool FlushRoomTable(std::chrono::milliseconds limit);
// Runs what is queued and ends the worker's thread, waiting at most `limit`
// when one is given; returns whether the thread has ended (see
// Base::SerialWorker::Stop). A write queued later starts it again.
bool StopRoomTable(std::optional<std::chrono::milliseconds> limit);
// The row of a room as the table stores it.
RoomRow RowOf(const GameRoom& room);
// Queues the update of the room's row (game lock held; never waits).
void SaveRoomRow(const GameRoom& room);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(const std::string& text);

}  // namespace Module
