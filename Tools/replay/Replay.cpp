/*
 * Replays a recorded game event by event on a room of its own and reports the first point where
 * the record departs from the board rules. Check hands the record to a Game, whose Run sets up the
 * players, applies the events and, for a settled game, checks the ranking. Throws, take-offs and
 * moves are held against expect_, the seat and step due next, and then move it on. A breach is
 * thrown as Broken, which Run turns into text; exceptions of the JSON library pass through Run to
 * Check.
 */
#include "Replay.h"

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "Module/Board.h"
#include "Module/Model.h"

namespace replay {

namespace {

using nlohmann::json;
using namespace Module;

// A rule broken by the record.
struct Broken {
  std::string what;
  std::optional<size_t> event = std::nullopt;  // the event to name, when not the one being replayed
};

// Throws for a missing key as well as a wrong type, and 3.0 counts as wrong, since only numbers
// stored as integers pass.
int64_t Int(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) throw Broken{std::string("no whole number \"") + key + "\""};
  return it->get<int64_t>();
}

std::string Describe(const json& e) {
  std::string kind = e.value("e", std::string("?"));
  std::string out = kind + " seat " + std::to_string(e.value("seat", -1));
  if (kind == "throw") out += " point " + std::to_string(e.value("point", -1));
  if (kind == "takeoff" || kind == "move" || kind == "capture") out += " plane " + std::to_string(e.value("plane", -1));
  if (kind == "move")
    out += " from " + std::to_string(e.value("from", -1)) + " to " + std::to_string(e.value("to", -1));
  if (kind == "capture") out += " of seat " + std::to_string(e.value("victim", -1));
  return out;
}

// One object serves one Run, as SetUp adds to the members without clearing them. The record is
// held by reference and must outlive the object.
class Game {
 public:
  explicit Game(const json& record) : record_(record) {}

  // Returns "" or the first broken rule, naming its event.
  std::string Run() {
    try {
      SetUp();
    } catch (const Broken& b) {
      return "players: " + b.what;
    }
    const json& events = record_.at("events");
    size_t i = 0;
    try {
      for (; i < events.size(); ++i) Apply(events, i);
      // Apply notices an unconfirmed capture only when another event follows, so a capture by the
      // last move is caught here. At this point i is past the end, and the handler needs
      // Broken::event to index events.
      if (pendingCapture_)
        throw Broken{"the record names no capture after it, but " + pendingCapture_->what, pendingCapture_->event};
    } catch (const Broken& b) {
      // With a capturing move at index 9 and a throw at index 10, the breach appears at i = 10 but
      // the text names event 10, the move.
      if (b.event) i = *b.event;
      return "event " + std::to_string(i + 1) + " (" + Describe(events[i]) + "): " + b.what;
    }
    try {
      if (record_.value("outcome", std::string()) == "settled") CheckRanking();
    } catch (const Broken& b) {
      return "ranking: " + b.what;
    }
    return "";
  }

 private:
  struct PendingCapture {
    size_t event = 0;  // the move that captured
    uint32_t victim = 0;
    int plane = 0;
    int square = 0;
    std::string what;
  };

  void SetUp() {
    const json& players = record_.at("players");
    if (!players.is_array()) throw Broken{"not a list"};
    room_.StartPlayerNum = static_cast<int64_t>(players.size());
    room_.GameEnd = 1;
    // Without a start value the paths are read but not compared, and GamePlaneIndex is not set.
    const bool started = !record_.value("start", json()).is_null();
    for (const auto& pj : players) {
      auto p = std::make_shared<GamePlayer>();
      p->Uid = pj.at("uid").get<std::string>();
      const int64_t seat = Int(pj, "seat");
      const int64_t path = Int(pj, "path");
      if (seat < 0 || seat > 3 || bySeat_.count(static_cast<uint32_t>(seat)))
        throw Broken{"seat " + std::to_string(seat) + " of " + p->Uid + " is not a free seat 0 to 3"};
      p->SeatId = static_cast<uint32_t>(seat);
      if (started) {
        const int start = board::PathFor(players.size(), p->SeatId);
        if (path != start)
          throw Broken{"player " + p->Uid + " on seat " + std::to_string(seat) + " plays path " + std::to_string(path) +
                       "; with " + std::to_string(players.size()) + " players that seat starts on path " +
                       std::to_string(start)};
        p->GamePlaneIndex = board::Path(start);
      }
      // Plane() uses the event's plane number as an index into this list, so there must be four
      // entries in the order 0 to 3.
      for (int k = 0; k < 4; ++k) p->GamePlane.push_back(GamePlane{std::to_string(k), 0, 0, p->Uid});
      p->Status = StPlaying;
      // All three containers share the one player object. Of these, Leave removes it from
      // room_.Players alone, so bySeat_ and everyone_ still know a player who left.
      bySeat_[p->SeatId] = p;
      room_.Players[seat] = p;
      everyone_.push_back(p);
    }
  }

  // room_.Players is asked as well as bySeat_, since a seat whose player has left stays in bySeat_
  // and must take no further events.
  PlayerPtr Seat(const json& e) {
    const int64_t seat = Int(e, "seat");
    auto it = bySeat_.find(static_cast<uint32_t>(seat));
    if (seat < 0 || it == bySeat_.end() || !room_.Players.count(seat)) throw Broken{"no player on that seat"};
    return it->second;
  }

  GamePlane& Plane(GamePlayer& p, const json& e) {
    const int64_t plane = Int(e, "plane");
    if (plane < 0 || plane > 3) throw Broken{"no plane " + std::to_string(plane)};
    return p.GamePlane[static_cast<size_t>(plane)];
  }

  // ended_ is tested first because the move or leave that ends a game does not update expect_.
  // Trustee and Leave do not come through here, so those events are accepted out of turn.
  void ExpectStep(TurnStep step, uint32_t seat) {
    if (ended_) throw Broken{"the game was already over"};
    if (expect_.step == TurnStep::None) throw Broken{"nobody was to play"};
    if (expect_.step != step || expect_.seat != seat) {
      const char* what = expect_.step == TurnStep::Throw ? "throw" : "take off or move a plane";
      throw Broken{"seat " + std::to_string(expect_.seat) + " was to " + what};
    }
  }

  void CheckSquare(const GamePlayer& p, uint32_t idx, const json& e, const char* key) {
    const int want = board::SquareAt(p, idx);
    if (Int(e, key) != want)
      throw Broken{"index " + std::to_string(idx) + " of that player's path is square " + std::to_string(want) +
                   ", not " + std::to_string(Int(e, key))};
  }

  void Apply(const json& events, size_t i) {
    const json& e = events[i];
    const std::string kind = e.value("e", std::string());
    // A capture must follow its move directly; even a trustee or leave event in between breaks the
    // record.
    if (pendingCapture_ && kind != "capture")
      throw Broken{"the record names no capture after it, but " + pendingCapture_->what, pendingCapture_->event};
    if (kind == "throw") return Throw(e);
    if (kind == "takeoff") return TakeOff(e);
    if (kind == "move") return Move(e, i);
    if (kind == "capture") return Capture(e);
    if (kind == "trustee") return Trustee(e);
    if (kind == "leave") return Leave(e);
    throw Broken{"unknown event \"" + kind + "\""};
  }

  void Throw(const json& e) {
    PlayerPtr p = Seat(e);
    ExpectStep(TurnStep::Throw, p->SeatId);
    const int64_t point = Int(e, "point");
    if (point < 0 || point > 6) throw Broken{"a die has no point " + std::to_string(point)};
    const auto pt = static_cast<uint32_t>(point);
    // The point must be recorded first: ThreeSixes gets only the player, and LastPoint later reads
    // the point back for the take-off or move.
    board::RecordPoint(*p, pt);
    bool passes = board::ChoicesFor(*p, pt).empty();
    // Three sixes lose the turn even when a plane could use the last one.
    if (!passes && pt == 6 && board::ThreeSixes(*p)) {
      passes = true;
      board::OpenEmptyRound(*p);
    }
    expect_ = passes ? TurnGate{TurnStep::Throw, board::NextActiveSeat(p->SeatId, room_)}
                     : TurnGate{TurnStep::Choose, p->SeatId};
  }

  // An empty round gives 0, which TakeOff refuses as not a 6 and Move refuses outright.
  uint32_t LastPoint(GamePlayer& p) {
    auto& r = board::CurrentRound(p);
    return r.empty() ? 0 : r.back();
  }

  void TakeOff(const json& e) {
    PlayerPtr p = Seat(e);
    ExpectStep(TurnStep::Choose, p->SeatId);
    GamePlane& plane = Plane(*p, e);
    const uint32_t point = LastPoint(*p);
    if (point != 6) throw Broken{"the last point was " + std::to_string(point) + "; only a 6 takes a plane off"};
    if (plane.IsFly != 0) throw Broken{"the plane is not in the hangar"};
    board::TakeOff(plane);
    CheckSquare(*p, 0, e, "square");
    expect_ = {TurnStep::Throw, p->SeatId};
  }

  void Move(const json& e, size_t i) {
    PlayerPtr p = Seat(e);
    ExpectStep(TurnStep::Choose, p->SeatId);
    GamePlane& plane = Plane(*p, e);
    if (plane.IsFly != 1) throw Broken{"the plane is not on the board"};
    const uint32_t point = LastPoint(*p);
    const int64_t from = Int(e, "from"), to = Int(e, "to");
    if (from != plane.CurPosIndex)
      throw Broken{"the plane stands at index " + std::to_string(plane.CurPosIndex) + ", not " + std::to_string(from)};
    // The goal may not be overshot: from two short of kGoal, a 2 lands on it and a 3 is refused.
    if (point == 0 || plane.CurPosIndex + point > board::kGoal)
      throw Broken{"a point of " + std::to_string(point) + " takes the plane beyond the goal"};
    if (to != from + point)
      throw Broken{"a point of " + std::to_string(point) + " moves it from index " + std::to_string(from) + " to " +
                   std::to_string(from + point) + ", not to " + std::to_string(to)};
    CheckSquare(*p, static_cast<uint32_t>(from), e, "fromSquare");
    CheckSquare(*p, static_cast<uint32_t>(to), e, "toSquare");
    const board::Landing landing = board::Advance(room_, *p, plane, point);
    if (landing.allHome) arrivals_.push_back(p);
    // The capture is worked out from the rules and kept so that the next event can be compared
    // with it; i lets a missing capture be blamed on this move.
    if (landing.capturedOwner)
      pendingCapture_ = PendingCapture{i, landing.capturedOwner->SeatId, landing.capturedPlane, landing.square,
                                       "the plane captures plane " + std::to_string(landing.capturedPlane) +
                                           " of seat " + std::to_string(landing.capturedOwner->SeatId) + " on square " +
                                           std::to_string(landing.square)};
    const std::optional<uint32_t> next = board::NextAfterMove(room_, *p, landing, point);
    if (board::EndsByArrivals(room_))
      ended_ = true;
    else
      expect_ = next ? TurnGate{TurnStep::Throw, *next} : TurnGate{};
  }

  void Capture(const json& e) {
    if (!pendingCapture_) throw Broken{"the move before captures nothing"};
    const PendingCapture c = *pendingCapture_;
    pendingCapture_.reset();
    if (Int(e, "victim") != c.victim || Int(e, "plane") != c.plane || Int(e, "square") != c.square)
      throw Broken{"the move before it: " + c.what};
  }

  void Trustee(const json& e) {
    PlayerPtr p = Seat(e);
    if (board::TakesTurns(*p)) p->Status = e.value("on", false) ? StTrustee : StPlaying;
  }

  void Leave(const json& e) {
    PlayerPtr p = Seat(e);
    if (e.value("runner", true)) {
      runners_.push_back(p);
      ++room_.RunnerNum;
      // A player who came home and then ran is ranked with the runners; staying in arrivals_ would
      // claim two places for one player.
      std::erase(arrivals_, p);
      // The turn passes to the seat after the leaver's, whoever held it.
      const uint32_t next = board::NextActiveSeat(p->SeatId, room_);
      // The first runner ends a game of two, the second a larger one. With four players the first
      // only passes the throw on.
      if (room_.StartPlayerNum == 2 || room_.RunnerNum >= 2)
        ended_ = true;
      else if (next != p->SeatId)
        expect_ = {TurnStep::Throw, next};
    }
    // Comes after NextActiveSeat, so that search still sees the leaver in the room. A leave with
    // runner false does these two steps alone and keeps any place in arrivals_.
    p->Status = StIdle;
    room_.Players.erase(static_cast<int64_t>(p->SeatId));
  }

  // First makes sure that the ranking names everyone exactly once, then walks it in three
  // stretches. As ranked is then as long as everyone_, the index arithmetic below stays in range.
  void CheckRanking() {
    const json& ranking = record_.at("ranking");
    std::vector<PlayerPtr> ranked;
    std::set<std::string> seen;
    for (const auto& r : ranking) {
      const std::string uid = r.at("uid").get<std::string>();
      auto it = std::find_if(everyone_.begin(), everyone_.end(), [&](const PlayerPtr& p) { return p->Uid == uid; });
      if (it == everyone_.end()) throw Broken{"player " + uid + " did not play"};
      if (!seen.insert(uid).second) throw Broken{"player " + uid + " is ranked twice"};
      ranked.push_back(*it);
    }
    for (const auto& p : everyone_)
      if (!seen.count(p->Uid)) throw Broken{"player " + p->Uid + " is not ranked"};

    // Best first: arrivals in the order they came home, then those still
    // playing by planes home and furthest plane, then the runners, the
    // last to leave first.
    auto place = [&](size_t k) { return "place " + std::to_string(k + 1) + " (" + ranked[k]->Uid + ")"; };
    size_t k = 0;
    for (const auto& a : arrivals_) {
      if (ranked[k] != a)
        throw Broken{place(k) + ": player " + a->Uid + " brought all planes home " +
                     (k == 0 ? "first" : "before those ranked below it")};
      ++k;
    }
    // Four players, one arrival and one runner give k = 1 and stayersEnd = 3: place 1 is the
    // arrival, places 2 and 3 the stayers, place 4 the runner.
    const size_t stayersEnd = ranked.size() - runners_.size();
    for (size_t j = k; j < stayersEnd; ++j) {
      if (std::find(runners_.begin(), runners_.end(), ranked[j]) != runners_.end() ||
          std::find(arrivals_.begin(), arrivals_.end(), ranked[j]) != arrivals_.end())
        throw Broken{place(j) + ": that player left the game or came home, and is not ranked as such"};
      if (j > k && board::RanksBelow(*ranked[j - 1], *ranked[j]))
        throw Broken{place(j) + " is ahead of " + place(j - 1) + " on the board (planes home, then furthest plane)"};
    }
    for (size_t j = 0; j < runners_.size(); ++j) {
      // runners_ is in leaving order and read backwards: if A left and then B, B takes the better
      // place and A the last.
      const PlayerPtr& want = runners_[runners_.size() - 1 - j];
      if (ranked[stayersEnd + j] != want)
        throw Broken{place(stayersEnd + j) + ": the runners rank last, the first to leave lowest (" + want->Uid + ")"};
    }
  }

  const json& record_;
  GameRoom room_;
  std::map<uint32_t, PlayerPtr> bySeat_;
  std::vector<PlayerPtr> everyone_;
  TurnGate expect_{TurnStep::Throw, 0};  // the game opens with seat 0's throw
  bool ended_ = false;
  std::optional<PendingCapture> pendingCapture_;
  std::vector<PlayerPtr> arrivals_;
  std::vector<PlayerPtr> runners_;
};

}  // namespace

Verdict Check(const json& record) {
  Verdict v;
  // value() throws on JSON that is not an object, so this test must come first.
  if (!record.is_object()) {
    v.what = "not a game record";
    return v;
  }
  v.game = "room " + std::to_string(record.value("room", int64_t{0})) + " " +
           (record.value("start", json()).is_string() ? record["start"].get<std::string>()
                                                      : record.value("end", std::string("?")));
  try {
    const std::string broken = Game(record).Run();
    v.ok = broken.empty();
    v.what = v.ok ? "ok" : broken;
  } catch (const json::exception& e) {
    v.what = std::string("not a game record: ") + e.what();
  }
  return v;
}

Verdict CheckLine(const std::string& line) {
  // With exceptions switched off, a parse error yields a discarded value, which has to be tested
  // before use.
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return Verdict{false, "?", "not JSON"};
  return Check(j);
}

}  // namespace replay
