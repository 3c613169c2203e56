/*
 * Turns request text into work on the shared rooms and answers with an SqlResponse. A game start
 * decodes the JSON leniently, takes an idle room, then seats the players one by one while Busy and
 * a set of listed uids look for conflicts; the first conflict frees the room and ends the start.
 * Seating and the room scan of the page run under GameMutex, because both read gameRooms. The
 * table fill takes no game lock: an atomic flag admits one fill at a time and the insert runs on
 * the room-table worker.
 */
#include "Module/RoomAdmin.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "Base/Text.h"
#include "Module/Game.h"
#include "Module/RoomTable.h"

namespace Module {

namespace {

using ojson = nlohmann::ordered_json;

// The size check comes first because this form of std::equal reads as many characters from b as a
// has. The casts matter too: tolower is undefined for a negative char, which a UTF-8 byte can be.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Keeps the first error only, so the reply names the earliest field that failed while decoding
// goes on through the rest.
void noteError(std::string& error, const std::string& what) {
  if (error.empty()) error = what;
}

void readText(const ojson& v, const char* key, std::string& out, std::string& error) {
  if (v.is_null()) return;
  if (v.is_string())
    out = v.get<std::string>();
  else
    noteError(error, std::string("json: cannot decode ") + v.type_name() + " into field " + key + " of type string");
}

// The JSON parser marks whole numbers without a minus sign as unsigned, so -1, 1.0 and "5" are
// refused here. 4294967295 is accepted and 4294967296 is not, since the cast would wrap it to 0. A
// refused or null value leaves out as it was.
void readCoins(const ojson& v, uint32_t& out, std::string& error) {
  if (v.is_null()) return;
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
    out = static_cast<uint32_t>(v.get<uint64_t>());
  else
    noteError(error, "json: cannot decode " + v.dump() + " into field Money of type uint32");
}

// Always yields a description, blank if the entry is null or not an object. The caller can
// therefore push one result per entry, and the positions in the list stay those of the document.
PlayerDescription describe(const ojson& entry, std::string& error) {
  PlayerDescription d;
  if (entry.is_null()) return d;
  if (!entry.is_object()) {
    noteError(error, std::string("json: cannot decode ") + entry.type_name() + " into a player");
    return d;
  }
  // In document order, so that of two spellings of one key the later wins.
  for (const auto& [key, value] : entry.items()) {
    if (sameKey(key, "Uid"))
      readText(value, "Uid", d.Uid, error);
    else if (sameKey(key, "Name"))
      readText(value, "Name", d.Name, error);
    else if (sameKey(key, "HeadImg"))
      readText(value, "HeadImg", d.HeadImg, error);
    else if (sameKey(key, "Money"))
      readCoins(value, d.Money, error);
  }
  return d;
}

// Whether the user is in a room in use other than `fresh`: its registered
// record belongs to one (or has reserved one), or it holds a seat in one (a
// player of an earlier list is seated without being registered).
class Busy {
 public:
  // Collects the seated uids once, so checking several players does not walk all rooms again for
  // each. It reads gameRooms, so the game lock must be held from here until the last check. The
  // fresh room is skipped because its own players are being seated while the checks run.
  explicit Busy(const RoomPtr& fresh) : fresh_(fresh) {
    for (const auto& [_, r] : gameRooms) {
      if (!r || r == fresh || r->Status != 2) continue;
      for (const auto& [__, p] : r->Players)
        if (p) seated_.insert(p->Uid);
    }
  }

  bool operator()(const std::string& uid) const {
    if (seated_.count(uid)) return true;
    PlayerPtr p = FindPlayer(uid);
    if (!p) return false;
    // Either creator status counts as busy whatever room the record points to, even none.
    if (p->Status == StCreator || p->Status == StCreatorOld) return true;
    // A record that still points to a room whose Status is no longer 2 does not keep its user from
    // a new game.
    return p->GameRoom && p->GameRoom != fresh_ && p->GameRoom->Status == 2;
  }

 private:
  RoomPtr fresh_;
  std::unordered_set<std::string> seated_;
};

void printLine(const std::string& line) { Log::Stdout(line + "\n"); }

}  // namespace

std::string DecodeRequestUserData(std::string_view body, std::vector<PlayerDescription>& out) {
  out.clear();
  // Bad UTF-8 in a text is decoded with the bytes replaced, not refused.
  ojson j = ojson::parse(ValidUtf8(std::string(body)), nullptr, false);
  // Parsing was told not to throw, so malformed text comes back as a discarded value. An empty
  // body also ends here and gets its own message.
  if (j.is_discarded()) return body.empty() ? "EOF" : "invalid JSON";
  if (!j.is_object()) return std::string("json: cannot decode ") + j.type_name() + " into RequestUserData";
  // Points into j, which outlives the loop below. When several keys match "data", the last one is
  // used.
  const ojson* data = nullptr;
  for (const auto& [key, value] : j.items())
    if (sameKey(key, "data")) data = &value;
  // A missing or null list is no error: out stays empty and the caller goes on with zero players.
  if (!data || data->is_null()) return "";
  if (!data->is_array()) return std::string("json: cannot decode ") + data->type_name() + " into field data";
  std::string error;
  out.reserve(data->size());
  for (const auto& entry : *data) out.push_back(describe(entry, error));
  return error;
}

// The index must lie within the list, as at() throws otherwise. The name and picture are held to
// the byte limits from the settings, while Uid and Money are taken over unchanged. NumberOfRounds
// starts with one blank entry rather than empty.
PlayerPtr createPlayer(size_t i, std::vector<GamePlane> planes, const std::vector<PlayerDescription>& list,
                       const RoomPtr& room) {
  auto p = std::make_shared<GamePlayer>();
  const PlayerDescription& d = list.at(i);
  p->GamePlane = std::move(planes);
  p->GameRoom = room;
  p->Uid = d.Uid;
  p->Name = Base::Utf8Prefix(d.Name, static_cast<size_t>(Base::settings().nickMaxBytes));
  p->HeadImg = Base::Utf8Prefix(d.HeadImg, static_cast<size_t>(Base::settings().avatarMaxBytes));
  p->Money = d.Money;
  p->Status = StIdle;
  p->FinishNum = 0;
  p->Num = 0;
  p->NumberOfRounds.assign(1, GameNumberOfRounds{});
  return p;
}

GameInitResult GameInit(std::string_view body) {
  GameInitResult result;
  std::vector<PlayerDescription> list;
  // A decode error is only recorded here. The start continues with whatever did decode, so the
  // result can carry badBody together with an ordinary response.
  if (std::string err = DecodeRequestUserData(body, list); !err.empty()) {
    LOG_ERROR("发生了错误%s", err);
    result.badBody = true;
  }

  // Refused before the lock: a list no room can seat costs no room and no
  // time under the lock, however long it is.
  if (list.size() > kRoomSeats) {
    result.response = SqlResponse{666, kTooManyPlayers, nullptr};
    LOG_INFO("response===%s (%d players listed)", result.response.Render(), list.size());
    return result;
  }

  std::lock_guard<std::mutex> game(GameMutex());
  if (Draining()) {
    result.response = SqlResponse{666, kDraining, nullptr};
    return result;
  }
  RoomPtr room = GetIdleRoom(1, 1, 1);
  if (!room) {
    result.response = SqlResponse{666, kNoFreeRoom, nullptr};
    return result;
  }
  // Status 2 is what marks a room as in use for Busy and GetRoomPage. It is set under the same
  // lock that took the room.
  room->Status = 2;
  room->DataList = DataList;
  room->RankPlayers.clear();

  // Nobody of the list may be anywhere else, nor twice in it: the room goes
  // back to the pool as it came out.
  Busy busy(room);
  std::unordered_set<std::string> listed;
  std::vector<PlayerPtr> seated;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& uid = list[i].Uid;
    std::vector<GamePlane> planes;
    // Each player gets four planes numbered "0" to "3", each carrying the player's uid.
    for (int k = 0; k < 4; ++k) planes.push_back(GamePlane{std::to_string(k), 0, 0, uid});
    PlayerPtr p = createPlayer(i, std::move(planes), list, room);
    const auto key = static_cast<int64_t>(i);
    if (!room->Players.count(key)) room->Players[key] = p;
    // The insert reports false for a uid seen earlier in this list, so the list a, b, a is refused
    // at its third entry. Two entries without a Uid clash the same way, as both are the empty
    // text.
    if (busy(uid) || !listed.insert(uid).second) {
      FreeRoom(room);
      result.response = SqlResponse{666, kPlayerInRoom, nullptr};
      LOG_INFO("response===%s", result.response.Render());
      return result;
    }
    seated.push_back(p);
  }
  // The start waits for these players: the entry countdown gives the room up
  // when they never come, and nobody else takes a seat meanwhile. No fee is
  // held for them, so giving up refunds nothing.
  room->StartPlayerNum = static_cast<int64_t>(seated.size());
  // A second pass, so countdonw2 is reached only after the whole list was accepted. A refusal at
  // the last entry leaves no such call to undo.
  for (const auto& p : seated) {
    LOG_INFO("玩家id%s", p->Uid);
    countdonw2(p, 4);
  }

  ojson data;
  data["roomId"] = std::to_string(room->Id);
  data["dialogId"] = 0;
  result.response = SqlResponse{200, "成功", std::move(data)};
  LOG_INFO("response===%s", result.response.Render());
  return result;
}

namespace {
// Set from the queueing of a fill until its insert has run.
std::atomic<bool> fillPending{false};
}  // namespace

bool RoomFillPending() { return fillPending.load(); }

void RoomInit2(std::function<void(SqlResponse)> done) {
  // The exchange tests and claims the flag in one step, so of two callers arriving together
  // exactly one goes on to queue the insert.
  if (fillPending.exchange(true)) {
    // One line a second at most: a caller in a loop must not fill the log
    // in place of the table.
    static std::atomic<int64_t> lastLine{0};
    static std::atomic<uint64_t> unsaid{0};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t last = lastLine.load();
    // Of several threads that see a new second, the one whose compare-exchange succeeds writes the
    // line and takes the count. The others add themselves to unsaid and turn up in a later line.
    if (now != last && lastLine.compare_exchange_strong(last, now))
      LOG_INFO("room fill: another fill is queued or running; this call adds no rows (%d more since the last line)",
               unsaid.exchange(0));
    else
      ++unsaid;
    done(SqlResponse{666, kFillBusy, nullptr});
    return;
  }
  RoomRow blank;
  // The settings are read here on the caller's thread; the worker gets a finished copy of the row.
  blank.Logo = Base::settings().gameIconUrl;
  PostRoomTable([blank, done = std::move(done)](Engine& engine) {
    Engine::Result r;
    // An exception has to be caught before the flag is cleared below. If it left this task,
    // fillPending would stay true and later fills would be refused.
    try {
      r = engine.Insert(std::vector<RoomRow>(kRoomFillRows, blank));
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    LOG_INFO("aff==%d", r.rows);
    LOG_INFO("errpppp%s", r.error);
    // Cleared before done runs, so a new fill asked for from within done is accepted.
    fillPending = false;
    done(SqlResponse{});
  });
}

// One leading sign is allowed, so "+7" gives 7 and "-5" gives -5, while "", "-", " 7" and "7a" are
// invalid syntax. The error is cleared at the start, so a caller may reuse the same string.
int64_t ParseNumber(const std::string& text, std::string& error) {
  error.clear();
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool allDigits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!allDigits) {
    error = "parsing \"" + text + "\": invalid syntax";
    return 0;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further than the positive: 9223372036854775808 is out of range,
  // but with a minus sign it is the smallest int64_t and is accepted. Texts too long even for
  // uint64_t are reported by from_chars itself.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && magnitude > kMax + (negative ? 1 : 0))) {
    error = "parsing \"" + text + "\": value out of range";
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // The smallest value is returned directly, since its magnitude has no positive int64_t that
  // could be negated.
  if (negative) return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

SqlResponse GetRoomPage(const std::string& pageText, const std::string& pageSizeText) {
  std::string err;
  int64_t page = ParseNumber(pageText, err);
  LOG_INFO("page %s", err.empty() ? std::string("ok") : err);
  int64_t pageSize = ParseNumber(pageSizeText, err);
  printLine("page " + Log::EscapeControls(pageText) + " pageSize " + Log::EscapeControls(pageSizeText));

  struct Vo {
    int64_t id, playerNum, status;
  };
  // Plain copies of the few fields needed, so that logging, sorting and building the JSON happen
  // after the lock is released.
  std::vector<Vo> rooms;
  {
    std::lock_guard<std::mutex> game(GameMutex());
    for (const auto& [_, r] : gameRooms) {
      if (!r || r->Status != 2 || r->Mode != 1) continue;
      rooms.push_back(Vo{r->Id, r->PlayerNum + static_cast<int64_t>(r->GzPlayers.size()), r->GameEnd});
    }
  }
  for (const auto& v : rooms) LOG_INFO("房间正在使用中%d", v.id);
  // Sorted by id so that the page boundaries do not depend on the order of gameRooms.
  std::sort(rooms.begin(), rooms.end(), [](const Vo& a, const Vo& b) { return a.id < b.id; });

  if (page < 1) page = 1;
  // Only a negative size falls back to 20. A size of 0, which is also what an unreadable text
  // parses to, gives an empty page that still reports the total.
  if (pageSize < 0) pageSize = 20;
  const auto total = static_cast<int64_t>(rooms.size());
  int64_t from = 0, to = 0;
  // A size above the total returns all rooms whatever page was asked for.
  if (pageSize > total) {
    to = total;
  } else if (pageSize > 0) {
    // Rounds up: 45 rooms at 20 a page make 3 pages. Page 3 then covers indexes 40 to 44, as
    // min(60, 45) cuts the end, and page 4 leaves from and to at 0 and is empty.
    const int64_t pages = total / pageSize + (total % pageSize ? 1 : 0);
    if (page <= pages) {
      // page <= pages keeps both products within total + pageSize.
      from = (page - 1) * pageSize;
      to = std::min(page * pageSize, total);
    }
  }
  printLine("数据总量: " + std::to_string(total));

  const std::string& logo = Base::settings().gameIconUrl;
  ojson records = ojson::array();
  for (int64_t i = from; i < to; ++i) {
    ojson vo;
    vo["id"] = rooms[i].id;
    vo["playerNum"] = rooms[i].playerNum;
    vo["status"] = rooms[i].status;
    vo["logo"] = logo;
    records.push_back(std::move(vo));
  }
  ojson data;
  data["records"] = std::move(records);
  data["total"] = total;
  return SqlResponse{200, "成功", std::move(data)};
}

}  // namespace Module
