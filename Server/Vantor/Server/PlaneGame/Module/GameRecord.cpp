/*
 * Keeps a log of each game in room.record and, once the game is over, writes it as one JSON line
 * to a file named by the day it ended. Begin opens the log. Throw, TakeOff, Move, Trustee and
 * Leave add events only after that, while Wallet notes fees before the start as well. Settled and
 * Dissolved move the log out of the room into a Finished, so the room can be used again at once.
 * Submit takes it first to the wallet worker, which reads the call ids, then to the writer thread,
 * which builds the line and writes it.
 */
#include "Module/GameRecord.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "Base/Log/Log.h"
#include "Base/SerialWorker.h"
#include "Message.pb.h"

namespace Module::record {

namespace {

using SysClock = std::chrono::system_clock;
using ojson = nlohmann::ordered_json;

// Plain values copied from the player, so that the writer thread never has to look at a live
// player.
struct RankEntry {
  std::string uid;
  uint32_t seat = 0;
  uint32_t kick = 0;
  uint32_t beKick = 0;
  uint32_t prize = 0;
};

// A game that is over, as the writer gets it.
struct Finished {
  int64_t room = 0;
  int64_t mode = 0;
  uint32_t fee = 0;
  std::string outcome;  // settled or dissolved
  std::string reason;
  RecordLog log;
  SysClock::time_point end;
  std::vector<RankEntry> ranking;
  std::vector<uint64_t> walletIds;  // beside log.wallet, read on the wallet worker
};

// Guards g_dir, which Submit's task reads on the wallet worker while SetRecordDir may run on
// another thread.
std::mutex g_dirMu;
std::string g_dir = "../Log";

int64_t SinceStart(const GameRoom& room) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SysClock::now() - room.record.start).count();
}

// The reference may become invalid when the next event is added, so a caller fills one event
// completely before it notes another, as Move does.
RecordEvent& Note(GameRoom& room, RecordKind kind, const GamePlayer& p) {
  RecordEvent& e = room.record.events.emplace_back();
  e.kind = kind;
  e.seat = p.SeatId;
  e.ms = SinceStart(room);
  return e;
}

// Local time with milliseconds and offset, as the wallet records have it.
std::string TimeText(SysClock::time_point t) {
  const time_t secs = SysClock::to_time_t(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  tm local{};
  localtime_r(&secs, &local);
  char base[32], zone[8];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  std::string z = zone;
  // strftime gives the offset as "+0800"; a colon at index 3 makes it "+08:00".
  if (z.size() == 5) z.insert(3, ":");
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  return std::string(base) + frac + z;
}

// These names go into the files as the "e" value, so renaming one changes the format for whoever
// reads the records.
const char* KindName(RecordKind k) {
  switch (k) {
    case RecordKind::Throw:
      return "throw";
    case RecordKind::TakeOff:
      return "takeoff";
    case RecordKind::Move:
      return "move";
    case RecordKind::Capture:
      return "capture";
    case RecordKind::Trustee:
      return "trustee";
    case RecordKind::Leave:
      return "leave";
  }
  return "?";
}

// ordered_json keeps keys in the order they are added, so the order of the statements here is the
// order in the file.
std::string BuildLine(const Finished& f) {
  ojson j;
  j["v"] = 1;
  j["room"] = f.room;
  j["mode"] = f.mode;
  j["fee"] = f.fee;
  j["outcome"] = f.outcome;
  if (!f.reason.empty()) j["reason"] = f.reason;
  // The start is null for a game that was ordered but dissolved before Begin.
  j["start"] = f.log.started ? ojson(TimeText(f.log.start)) : ojson(nullptr);
  j["end"] = TimeText(f.end);

  std::map<uint32_t, std::vector<int>> paths;  // by seat
  ojson players = ojson::array();
  for (const auto& p : f.log.players) {
    players.push_back({{"uid", p.uid}, {"seat", p.seat}, {"path", p.path}});
    paths[p.seat] = board::Path(p.path);
  }
  j["players"] = std::move(players);
  // Turns an index on a seat's path into a board square. With a path of 40, 41, 42, index 1 gives
  // 41 and index 3 gives -1, as does a seat that is not among the players.
  auto squareOf = [&](uint32_t seat, uint32_t idx) {
    auto it = paths.find(seat);
    return it != paths.end() && idx < it->second.size() ? it->second[idx] : -1;
  };

  ojson events = ojson::array();
  for (const auto& e : f.log.events) {
    ojson o;
    o["t"] = e.ms;
    o["e"] = KindName(e.kind);
    o["seat"] = e.seat;
    switch (e.kind) {
      case RecordKind::Throw:
        o["point"] = e.point;
        o["draw"] = e.draw;
        if (e.row > 0) o["row"] = e.row;
        if (e.flag) o["forced"] = true;
        break;
      case RecordKind::TakeOff:
        o["plane"] = e.plane;
        o["square"] = e.square;
        break;
      case RecordKind::Move:
        o["plane"] = e.plane;
        o["from"] = e.from;
        o["to"] = e.to;
        // The move event stores only the square it landed on, so the square it left is worked out
        // from the path.
        o["fromSquare"] = squareOf(e.seat, e.from);
        o["toSquare"] = e.square;
        break;
      case RecordKind::Capture:
        o["victim"] = e.victim;
        o["plane"] = e.plane;
        o["square"] = e.square;
        break;
      case RecordKind::Trustee:
        o["on"] = e.flag;
        o["by"] = e.byServer ? "server" : "player";
        break;
      case RecordKind::Leave:
        o["runner"] = e.flag;
        break;
    }
    events.push_back(std::move(o));
  }
  j["events"] = std::move(events);

  if (f.outcome == "settled") {
    ojson ranking = ojson::array();
    for (size_t i = 0; i < f.ranking.size(); ++i) {
      const RankEntry& r = f.ranking[i];
      ranking.push_back({{"place", i + 1},
                         {"uid", r.uid},
                         {"seat", r.seat},
                         {"kick", r.kick},
                         {"beKick", r.beKick},
                         {"prize", r.prize}});
    }
    j["ranking"] = std::move(ranking);
  }

  ojson wallet = ojson::array();
  ojson refunds = ojson::array();
  for (size_t i = 0; i < f.log.wallet.size(); ++i) {
    const RecordWallet& w = f.log.wallet[i];
    // The ids run parallel to log.wallet; 0 stands for a note that has no call.
    const uint64_t id = i < f.walletIds.size() ? f.walletIds[i] : 0;
    ojson entries = ojson::array();
    for (const auto& e : w.entries) {
      entries.push_back({{"userId", e.userId}, {"goldCoins", e.goldCoins}, {"type", e.type}});
      // Refund entries are gathered a second time with their call's id, so a dissolved game shows
      // what went back without a search through the wallet list.
      if (w.kind == "release") refunds.push_back({{"userId", e.userId}, {"goldCoins", e.goldCoins}, {"id", id}});
    }
    wallet.push_back({{"id", id}, {"kind", w.kind}, {"entries", std::move(entries)}});
  }
  j["wallet"] = std::move(wallet);
  if (f.outcome == "dissolved") j["refunds"] = std::move(refunds);
  // Indent -1 keeps the record on one line, and line breaks inside strings are escaped. Invalid
  // UTF-8, in a user id for instance, is replaced instead of making dump throw and lose the
  // record.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// ---- the writer -------------------------------------------------------------

// Owned by the writer's one thread: the open file, its name, and whether
// the last write failed (so that a failing disk is reported once).
class Writer {
 public:
  void Write(const std::string& dir, const std::string& name, const std::string& line) {
    const std::filesystem::path path = std::filesystem::path(dir) / name;
    // A file moved or deleted by hand is started again rather than written
    // into the void.
    std::error_code gone;
    // The path differs once the date in the name or the directory has changed; file_ is null at
    // first and after a failure, so each new record tries to open the file again.
    if (path != path_ || !file_ || !std::filesystem::exists(path, gone)) {
      Close();
      std::error_code ec;
      // An error here is not looked at, because fopen then fails and reports it.
      std::filesystem::create_directories(dir, ec);
      // Append mode lets a restart on the same day continue the file.
      file_ = std::fopen(path.c_str(), "ab");
      if (!file_) return Fail(path.string(), std::strerror(errno));
      path_ = path;
      Prune(dir);
    }
    const std::string text = line + "\n";
    // Flushing after each record means that a crash of the process does not lose lines still held
    // in the stdio buffer.
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
      Fail(path.string(), std::strerror(errno));
      Close();
      return;
    }
    if (failing_) LOG_INFO("game records are written again to %s", path.string());
    failing_ = false;
  }

 private:
  void Close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    path_.clear();
  }

  void Fail(const std::string& path, const char* why) {
    if (!failing_) LOG_ERROR("game record not written to %s: %s (further failures are not logged)", path, why);
    failing_ = true;
  }

  // The newest kKeepDays files stay; the names sort by date.
  static void Prune(const std::string& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      // "games_", eight digits and ".jsonl" make 20 characters; files with other names are left
      // alone.
      if (name.size() == 20 && name.starts_with("games_") && name.ends_with(".jsonl")) files.push_back(entry.path());
    }
    if (files.size() <= kKeepDays) return;
    std::sort(files.begin(), files.end());
    // Deletes from the oldest on: with 33 files and a limit of 30, indexes 0 to 2 go. Adding on
    // the left avoids an unsigned subtraction that could wrap.
    for (size_t i = 0; i + kKeepDays < files.size(); ++i) std::filesystem::remove(files[i], ec);
  }

  FILE* file_ = nullptr;
  std::filesystem::path path_;
  bool failing_ = false;
};

struct WriterThread {
  Base::SerialWorker thread{"game record writer"};
  Writer writer;
};

// Never destroyed: StopGameRecords ends the thread, or the process ends
// with it after a stop that could not wait longer.
WriterThread& writerThread() {
  // The first use may come from the wallet worker or from a flush or stop; a local static is
  // initialised once even if they race.
  static WriterThread* w = new WriterThread;
  return *w;
}

void Submit(std::shared_ptr<Finished> f) {
  // The outbox ids are given on the wallet worker, and by the time this task
  // runs there every call of the game has been given its id.
  Utils::AfterWalletCalls([f = std::move(f)]() mutable {
    f->walletIds.clear();
    // Every note gets an entry, 0 when it has no call, so that index i means the same note in both
    // lists.
    for (const auto& w : f->log.wallet) f->walletIds.push_back(w.call ? w.call->id : 0);
    writerThread().thread.Post([f = std::move(f), dir = RecordDir()] {
      // An exception costs this one record and does not leave the writer's task.
      try {
        writerThread().writer.Write(dir, RecordFileName(f->end), BuildLine(*f));
      } catch (const std::exception& e) {
        LOG_ERROR("game record of room %d not written: %s", f->room, e.what());
      }
    });
  });
}

// A refund in the lobby, before any game was ordered, closes the seat it was
// charged for: the fee went and came back, and no game will ever be played
// for it. Its charge and the refund are not kept for the next game's record,
// so that a lobby where players sit down and leave again holds no more notes
// than seats. Returns false, dropping nothing, when a charge of the refund is
// not among the notes.
bool DropLobbyRound(RecordLog& log, const std::vector<Utils::UserInfo>& refunds) {
  // Finds the newest charge with the same user and amount. `taken` holds the indexes already
  // matched, so two equal refunds cannot claim one charge.
  auto chargeOf = [&](const Utils::UserInfo& refund, const std::vector<size_t>& taken) -> std::optional<size_t> {
    for (size_t i = log.wallet.size(); i-- > 0;) {
      const RecordWallet& w = log.wallet[i];
      if (w.kind == "hold" && w.entries.size() == 1 && w.entries[0].userId == refund.userId &&
          w.entries[0].goldCoins == refund.goldCoins && std::find(taken.begin(), taken.end(), i) == taken.end())
        return i;
    }
    return std::nullopt;
  };
  // All charges are found before one is erased, so a miss leaves the notes as they were.
  std::vector<size_t> charges;
  for (const auto& refund : refunds) {
    std::optional<size_t> i = chargeOf(refund, charges);
    if (!i) return false;
    charges.push_back(*i);
  }
  // Highest index first: erasing 3 and then 1 works, while erasing 1 first would shift 3 to 2.
  std::sort(charges.rbegin(), charges.rend());
  for (size_t i : charges) log.wallet.erase(log.wallet.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

std::shared_ptr<Finished> TakeFinished(GameRoom& room, const char* outcome, const char* reason) {
  auto f = std::make_shared<Finished>();
  f->room = room.Id;
  f->mode = room.Mode;
  f->fee = room.AdmissionFee;
  f->outcome = outcome;
  f->reason = reason ? reason : "";
  f->end = SysClock::now();
  f->log = std::move(room.record);
  // A moved-from log has no dependable content, so it is reset for the next use of the room.
  room.record = RecordLog{};
  return f;
}

}  // namespace

// Clears events and players but keeps the wallet notes, because the fees held for this game were
// charged before it started.
void Begin(GameRoom& room) {
  RecordLog& r = room.record;
  r.started = true;
  r.start = SysClock::now();
  r.events.clear();
  r.players.clear();
  // The path depends on how many are seated as well as on the seat, so it is fixed now, before a
  // leave can change the number.
  const size_t seated = room.Players.size();
  for (const auto& [_, p] : room.Players)
    if (p) r.players.push_back(RecordPlayer{p->Uid, p->SeatId, board::PathFor(seated, p->SeatId)});
}

void Throw(GameRoom& room, const GamePlayer& p, uint32_t point, int draw, int row, bool forced) {
  if (!room.record.started) return;
  RecordEvent& e = Note(room, RecordKind::Throw, p);
  e.point = point;
  e.draw = draw;
  e.row = row;
  e.flag = forced;
}

void TakeOff(GameRoom& room, const GamePlayer& p, int plane) {
  if (!room.record.started) return;
  RecordEvent& e = Note(room, RecordKind::TakeOff, p);
  e.plane = plane;
  e.square = board::SquareAt(p, 0);
}

// Call this after the plane has moved: `to` is read from the plane, so the caller must pass the
// old index. For a move from 4 to 7 it passes 4, and 7 is found here. A capture becomes a second
// event under the mover's seat, with the other player's seat as victim.
void Move(GameRoom& room, const GamePlayer& p, int plane, uint32_t from, const board::Landing& landing) {
  if (!room.record.started) return;
  RecordEvent& e = Note(room, RecordKind::Move, p);
  e.plane = plane;
  e.from = from;
  e.to = p.GamePlane[static_cast<size_t>(plane)].CurPosIndex;
  e.square = landing.square;
  if (landing.capturedOwner) {
    RecordEvent& c = Note(room, RecordKind::Capture, p);
    c.victim = landing.capturedOwner->SeatId;
    c.plane = landing.capturedPlane;
    c.square = landing.square;
  }
}

void Trustee(GameRoom& room, const GamePlayer& p, bool on, bool byServer) {
  if (!room.record.started) return;
  RecordEvent& e = Note(room, RecordKind::Trustee, p);
  e.flag = on;
  e.byServer = byServer;
}

void Leave(GameRoom& room, const GamePlayer& p, bool runner) {
  if (!room.record.started) return;
  Note(room, RecordKind::Leave, p).flag = runner;
}

void Wallet(GameRoom& room, const char* kind, const std::vector<Utils::UserInfo>& entries,
            std::shared_ptr<const Utils::WalletCall> call) {
  // Only a refund in the lobby can cancel its charge. Once a start is ordered or the game has
  // begun, both stay in the record, as does a refund whose charge was not found.
  if (std::string_view(kind) == "release" && !room.record.started && !GameUnderWay(room) &&
      DropLobbyRound(room.record, entries))
    return;
  RecordWallet w;
  w.kind = kind;
  for (const auto& e : entries) w.entries.push_back(RecordWalletEntry{e.userId, e.goldCoins, e.type});
  // The call is kept, not its id, because the id is given later on the wallet worker.
  w.call = std::move(call);
  room.record.wallet.push_back(std::move(w));
}

void Settled(GameRoom& room, const KvMessage::EndGameRsp& result) {
  auto f = TakeFinished(room, "settled", nullptr);
  int i = 0;
  // The last entry of RankPlayers takes first place. `i` advances only for players that exist, so
  // the amounts in `result` must follow the same order: with amounts 150 and 50 and three players,
  // the prizes are 150, 50 and 0.
  for (auto it = room.RankPlayers.rbegin(); it != room.RankPlayers.rend(); ++it) {
    const PlayerPtr& p = it->second;
    if (!p) continue;
    const uint32_t prize = i < result.money_size() ? result.money(i) : 0;
    f->ranking.push_back(RankEntry{p->Uid, p->SeatId, p->Kick, p->BeKick, prize});
    ++i;
  }
  Submit(std::move(f));
}

void Dissolved(GameRoom& room, const char* reason) {
  // A room dissolved while still a lobby leaves no record.
  if (!room.record.started && !StartPending(room)) return;
  if (!room.record.started) {
    // Ordered but never started: the players are those seated, by seat key
    // (in-game seats are only given as they enter), without a path.
    room.record.players.clear();
    for (const auto& [key, p] : room.Players)
      if (p) room.record.players.push_back(RecordPlayer{p->Uid, static_cast<uint32_t>(key), -1});
  }
  Submit(TakeFinished(room, "dissolved", reason ? reason : kOther));
}

void Forget(GameRoom& room) { room.record = RecordLog{}; }

void SetRecordDir(std::string dir) {
  std::lock_guard lock(g_dirMu);
  g_dir = std::move(dir);
}

std::string RecordDir() {
  std::lock_guard lock(g_dirMu);
  return g_dir;
}

// Prune relies on this form, its length and its sorting by date, so change the two together. Local
// time is used, so a game that runs past midnight goes into the file of the day it ended.
std::string RecordFileName(SysClock::time_point t) {
  const time_t secs = SysClock::to_time_t(t);
  tm local{};
  localtime_r(&secs, &local);
  char name[32];
  std::strftime(name, sizeof name, "games_%Y%m%d.jsonl", &local);
  return name;
}

bool FlushGameRecords(std::optional<std::chrono::milliseconds> limit) {
  // Records pass through the wallet worker first; without this wait the writer could be flushed
  // before they reach it. The limit applies only to the writer's flush.
  Utils::WalletFlush();
  return writerThread().thread.Flush(limit);
}

// Does not wait for the wallet worker, so records still queued there have not reached the writer
// when the stop begins.
bool StopGameRecords(std::optional<std::chrono::milliseconds> limit) { return writerThread().thread.Stop(limit); }

}  // namespace Module::record
