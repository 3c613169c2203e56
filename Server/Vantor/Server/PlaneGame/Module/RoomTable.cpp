/*
 * Writes room rows to MySQL through prepared statements on a small pool of connections. Callers
 * queue tasks with PostRoomTable, and one worker thread runs them against a single Engine, where
 * Exec, Insert, Update and QueryScalar all end in run. Each run borrows a connection with acquire
 * and hands it back with release. The mutex guards the pool and its counters but is not held while
 * connecting or executing. Open has to succeed first; until then acquire refuses with the stored
 * error.
 */
#include "Module/RoomTable.h"

#include <errmsg.h>
#include <mysql.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "Base/Log/Log.h"
#include "Base/SerialWorker.h"
#include "Base/Settings.h"
#include "Module/Model.h"

namespace Module {

namespace {

using Clock = std::chrono::steady_clock;

// Run by each Open. IF NOT EXISTS leaves a table that is already there untouched, even if its
// columns differ from these.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS `game_room` ("
    "`id` INT(11) NOT NULL AUTO_INCREMENT, `player_num` INT(11), `game_end` INT(11), `status` INT(11), "
    "`type` INT(11), `mode` INT(11), `logo` VARCHAR(255), PRIMARY KEY (`id`)) DEFAULT CHARSET=utf8mb4";
// Insert pushes its values in this column order. The id is left out, so the server assigns it.
constexpr char kInsertHead[] =
    "INSERT INTO `game_room` (`player_num`,`game_end`,`status`,`type`,`mode`,`logo`) VALUES ";
constexpr char kRowMarks[] = "(?,?,?,?,?,?)";

// Errors after which a connection is not used again.
bool connectionLost(unsigned code) {
  // The last code does not mean a broken link: the client's command state is confused, and the
  // connection is just as unusable for the next statement.
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONN_HOST_ERROR ||
         code == CR_CONNECTION_ERROR || code == CR_COMMANDS_OUT_OF_SYNC;
}

double millisSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

// Owns the MySQL handle, so dropping the unique_ptr closes the connection. born is set when it
// connects and not renewed by use, so its age counts from opening. reused tells run that the
// connection came from the pool and may have been dropped by the server meanwhile.
struct Engine::Conn {
  MYSQL* h = nullptr;
  Clock::time_point born;
  bool reused = false;
  ~Conn() {
    if (h) mysql_close(h);
  }
};

Engine::Engine() = default;

Engine::~Engine() {
  std::lock_guard lock(mu_);
  idle_.clear();
}

std::string Engine::Open(const EngineOptions& options) {
  {
    std::lock_guard lock(mu_);
    idle_.clear();
    openCount_ = 0;
    open_ = false;
    // Kept for acquire, which opens further connections with the same options.
    options_ = options;
  }
  // The password stays out of the log: the source name is shown redacted.
  Base::DBInit shown = options.db;
  if (!shown.Password.empty()) shown.Password = "***";
  LOG_INFO("game db %s", Base::Db::BuildSourceName(shown));

  Base::Opened o = Base::OpenConnection(
      options.db, Base::OpenOptions{options.connectTimeoutSeconds, options.ioTimeoutSeconds, "utf8mb4"});
  if (!o.conn) {
    std::lock_guard lock(mu_);
    openError_ = o.error;
    // Set by hand because no statement ran; otherwise RoomTableState would not show the failed
    // connect as the last outcome.
    lastOutcome_ = Outcome::Failed;
    return o.error;
  }
  {
    std::lock_guard lock(mu_);
    // Must come before the Exec below, since acquire refuses while open_ is false. The new
    // connection goes into the pool, where that Exec picks it up.
    open_ = true;
    openCount_ = 1;
    auto c = std::make_unique<Conn>();
    c->h = o.conn;
    c->born = Clock::now();
    idle_.push_back(std::move(c));
  }
  Result made = Exec(kCreateTable, {});
  if (!made.error.empty()) {
    std::lock_guard lock(mu_);
    // Without its table the engine counts as closed. The pool is emptied, and later statements
    // fail in acquire with this error.
    idle_.clear();
    openCount_ = 0;
    open_ = false;
    openError_ = made.error;
    return made.error;
  }
  return "";
}

bool Engine::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

// Counts the connections in the pool, those lent to a statement and any still being connected.
size_t Engine::OpenConns() const {
  std::lock_guard lock(mu_);
  return openCount_;
}

size_t Engine::IdleConns() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// Hands out the most recently returned connection that is young enough, else opens a new one. On
// failure it returns null with error filled in. Each connection obtained here must go back through
// release, or its place in openCount_ is lost.
std::unique_ptr<Engine::Conn> Engine::acquire(std::string& error) {
  EngineOptions options;
  {
    std::lock_guard lock(mu_);
    if (!open_) {
      error = openError_;
      return nullptr;
    }
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (Clock::now() - c->born < kConnMaxLifetime) {
        c->reused = true;
        return c;
      }
      --openCount_;  // retired on its way out of the pool
    }
    if (openCount_ >= kMaxOpenConns) {
      error = "too many open connections";
      return nullptr;
    }
    // The place is claimed before the lock is dropped for the slow connect, so that callers
    // connecting at the same time cannot pass kMaxOpenConns together. A failed connect gives it
    // back.
    ++openCount_;
    options = options_;
  }
  Base::Opened o = Base::OpenConnection(
      options.db, Base::OpenOptions{options.connectTimeoutSeconds, options.ioTimeoutSeconds, "utf8mb4"});
  if (!o.conn) {
    std::lock_guard lock(mu_);
    --openCount_;
    error = o.error;
    return nullptr;
  }
  auto c = std::make_unique<Conn>();
  c->h = o.conn;
  c->born = Clock::now();
  return c;
}

// A connection that is unhealthy, too old or one too many for the pool is not kept: c goes out of
// scope on return and its destructor closes it.
void Engine::release(std::unique_ptr<Conn> c, bool healthy) {
  std::lock_guard lock(mu_);
  if (healthy && open_ && idle_.size() < kMaxIdleConns && Clock::now() - c->born < kConnMaxLifetime) {
    idle_.push_back(std::move(c));
    return;
  }
  // Open resets the count to 0, so a connection lent out before that may come back with nothing
  // left to subtract; an unsigned count would wrap.
  if (openCount_ > 0) --openCount_;
}

// Carries one statement from borrowing a connection to the log line. logSql is what gets logged,
// which lets a long insert appear in short form. A non-null scalar asks for the first column of
// the first row.
Engine::Result Engine::run(const std::string& sql, const std::vector<Value>& values, const std::string& logSql,
                           std::string* scalar) {
  const auto began = Clock::now();
  Result r;
  // A pooled connection the server has dropped fails before anything was
  // executed: the statement goes once more on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Drops the error of a first attempt, so that a successful second one is not reported as
    // failed.
    r.error.clear();
    std::unique_ptr<Conn> c = acquire(r.error);
    if (!c) break;
    MYSQL_STMT* st = mysql_stmt_init(c->h);
    if (!st) {
      r.error = "out of memory";
      release(std::move(c), false);
      break;
    }
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      const unsigned code = mysql_stmt_errno(st);
      r.error = mysql_stmt_error(st);
      mysql_stmt_close(st);
      // Only a connection from the pool earns a second attempt; a new one that fails at once
      // points to a problem that repeating would not cure.
      const bool retry = c->reused && connectionLost(code);
      release(std::move(c), !connectionLost(code));
      if (retry) continue;
      break;
    }
    // The binds point into `values`, which outlives the statement.
    std::vector<MYSQL_BIND> binds(values.size());
    // Sized in full up front, because the binds keep pointers to its elements.
    std::vector<unsigned long> lengths(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      if (const auto* n = std::get_if<int64_t>(&values[i])) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(n);
      } else {
        const std::string& s = std::get<std::string>(values[i]);
        lengths[i] = s.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        b.length = &lengths[i];
      }
    }
    bool ok = (values.empty() || !mysql_stmt_bind_param(st, binds.data())) && mysql_stmt_execute(st) == 0;
    if (ok && scalar) {
      // Only the first column is fetched, as text.
      char buf[256] = {0};
      unsigned long len = 0;
      my_bool isNull = 0;
      MYSQL_BIND out{};
      out.buffer_type = MYSQL_TYPE_STRING;
      out.buffer = buf;
      out.buffer_length = sizeof buf - 1;
      out.length = &len;
      out.is_null = &isNull;
      ok = mysql_stmt_field_count(st) == 1 && !mysql_stmt_bind_result(st, &out);
      if (ok) {
        const int f = mysql_stmt_fetch(st);
        // len is the full length of the column, even when it did not fit. A text of 300 bytes sets
        // it to 300, and the minimum keeps the 255 that are in buf.
        if (f == 0 || f == MYSQL_DATA_TRUNCATED) scalar->assign(buf, std::min<unsigned long>(len, sizeof buf - 1));
        // Only 1 is an error. When there is no row, the call succeeds and scalar stays as it was.
        ok = f != 1;
        // Reads off the remaining rows, which were not buffered on the client and would still be
        // waiting on the connection.
        while (f == 0 && mysql_stmt_fetch(st) == 0) {
        }
      }
    }
    // The code and message are read before the statement is closed, as closing frees the handle
    // that holds them.
    const unsigned code = ok ? 0 : mysql_stmt_errno(st);
    if (!ok) r.error = mysql_stmt_error(st);
    if (ok) r.rows = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    // The client library reports the unsigned form of -1 when it has no row count; it is shown as
    // 0.
    if (ok && r.rows < 0) r.rows = 0;
    mysql_stmt_close(st);
    release(std::move(c), ok || !connectionLost(code));
    // A failure while executing is not tried again. If the connection breaks there, the server may
    // already have applied the statement, and a repeated insert would add its rows twice.
    break;
  }
  lastOutcome_ = r.error.empty() ? Outcome::Ok : Outcome::Failed;
  if (r.error.empty())
    LOG_INFO("[%.3fms] [rows:%d] %s", millisSince(began), r.rows, logSql);
  else
    LOG_ERROR("%s [%.3fms] [rows:%d] %s", r.error, millisSince(began), r.rows, logSql);
  return r;
}

Engine::Result Engine::Exec(const std::string& sql, const std::vector<Value>& values) {
  return run(sql, values, sql, nullptr);
}

// An empty result can mean no row, an empty text or a failure; only error, which may be null,
// tells the failure apart.
std::string Engine::QueryScalar(const std::string& sql, const std::vector<Value>& values, std::string* error) {
  std::string out;
  Result r = run(sql, values, sql, &out);
  if (error) *error = r.error;
  return out;
}

// Builds one statement with a group of marks per row, so 1000 rows carry 6000 values. MySQL allows
// 65535 marks in a prepared statement, which limits a single call to 10922 rows.
Engine::Result Engine::Insert(const std::vector<RoomRow>& rows) {
  if (rows.empty()) return {};
  std::string sql = kInsertHead;
  // sizeof counts the closing zero of the 13-character group, and that extra byte makes room for
  // the comma: 14 bytes a row.
  sql.reserve(sql.size() + rows.size() * (sizeof kRowMarks));
  std::vector<Value> values;
  values.reserve(rows.size() * 6);
  std::string logo, stored;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) sql += ',';
    sql += kRowMarks;
    const RoomRow& r = rows[i];
    // A text that is not valid UTF-8 is stored with the bad bytes replaced, as
    // the JSON replies show it, rather than refused by the table's character
    // set. The rows of a fill share one logo: it is checked once.
    if (i == 0 || r.Logo != logo) {
      logo = r.Logo;
      stored = ValidUtf8(logo);
    }
    values.insert(values.end(), {r.PlayerNum, r.GameEnd, r.Status, r.Type, r.Mode, stored});
  }
  const std::string shown = std::string(kInsertHead) + kRowMarks + " x" + std::to_string(rows.size());
  return run(sql, values, shown, nullptr);
}

// Writes only the fields that are not zero or empty; the other columns keep their stored values.
// With PlayerNum 3 and Status 2 alone it sets player_num and status and binds 3, 2 and the id.
Engine::Result Engine::Update(const RoomRow& row) {
  std::string sets;
  std::vector<Value> values;
  auto column = [&](const char* name, Value v) {
    if (!sets.empty()) sets += ',';
    sets += std::string("`") + name + "`=?";
    values.push_back(std::move(v));
  };
  if (row.PlayerNum) column("player_num", row.PlayerNum);
  if (row.GameEnd) column("game_end", row.GameEnd);
  if (row.Status) column("status", row.Status);
  if (row.Type) column("type", row.Type);
  if (row.Mode) column("mode", row.Mode);
  if (!row.Logo.empty()) column("logo", ValidUtf8(row.Logo));
  // With nothing to set, the SQL would have an empty SET list, so no statement is sent.
  if (values.empty()) return {};
  // Pushed last because the mark of the WHERE clause is the last one in the text.
  values.push_back(row.Id);
  return Exec("UPDATE `game_room` SET " + sets + " WHERE `id` = ?", values);
}

// ---- the worker -------------------------------------------------------------

namespace {

struct RoomTableWorker {
  // One thread: the writes run one at a time, in the order they were queued.
  Base::SerialWorker thread{"room table"};
  Engine engine;
};

// Never destroyed: a stop must not wait on a statement stuck on a dead
// server; StopRoomTable ends the thread when it can.
RoomTableWorker& worker() {
  static RoomTableWorker* w = new RoomTableWorker;
  return *w;
}

}  // namespace

// Asks the engine directly instead of queueing, so the answer does not wait for statements ahead
// of it. The mutex taken by IsOpen is free while a statement executes.
RoomTableHealth RoomTableState() {
  const Engine& e = worker().engine;
  return RoomTableHealth{e.IsOpen(), e.LastOutcome()};
}

void PostRoomTable(std::function<void(Engine&)> task) {
  RoomTableWorker& w = worker();
  // Holding w by reference is sound because the worker object is never deleted. The catch keeps a
  // failing task's exception from reaching the thread's own loop.
  w.thread.Post([&w, task = std::move(task)] {
    try {
      task(w.engine);
    } catch (const std::exception& e) {
      LOG_ERROR("room table write failed: %s", e.what());
    }
  });
}

// Connecting happens on the worker, so the caller does not learn the result here. Call this before
// queueing writes: tasks run in order, and a write ahead of it finds the engine closed.
void OpenRoomTable(const EngineOptions& options) {
  PostRoomTable([options](Engine& engine) {
    std::string err = engine.Open(options);
    if (err.empty()) return;
    Log::Stdout("连接数据库失败 " + err + "\n");
  });
}

EngineOptions RoomTableOptionsFromSettings() {
  const Base::Settings& s = Base::settings();
  EngineOptions o;
  o.db = Base::DBInit{s.gameDbHost, s.gameDbPort, s.gameDbUser, s.gameDbPassword, s.gameDbName};
  return o;
}

bool FlushRoomTable(std::chrono::milliseconds limit) { return worker().thread.Flush(limit); }

bool StopRoomTable(std::optional<std::chrono::milliseconds> limit) { return worker().thread.Stop(limit); }

// Dumping the text as a JSON string replaces each bad byte sequence with U+FFFD, and parsing it
// back undoes the quotes and escapes. Valid text comes out unchanged, while "a", the byte 0xFF and
// "b" become "a", U+FFFD and "b".
std::string ValidUtf8(const std::string& text) {
  using nlohmann::json;
  return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// The values are matched by position, so their order must follow the fields of RoomRow.
RoomRow RowOf(const GameRoom& room) {
  return RoomRow{room.Id, room.PlayerNum, room.GameEnd, room.Status, room.Type, room.Mode, room.Logo};
}

// The row is copied on the caller's thread before queueing, so the worker does not touch the live
// room and later changes to it do not alter this write.
void SaveRoomRow(const GameRoom& room) {
  PostRoomTable([row = RowOf(room)](Engine& engine) { engine.Update(row); });
}

}  // namespace Module
