/*
 * Holds the shared game state (players, connections, rooms, match queue) and the helpers that look
 * it up and reset it. Register and RemoveFromRegistries keep the two connection maps mirrored, and
 * lookups go through them to reach a player. After runs delayed work under the game mutex, so its
 * callbacks may use this state directly. The containers do no locking themselves.
 */
#include "Module/Model.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "Base/Settings.h"
#include "Module/Away.h"
#include "Module/Escrow.h"
#include "Module/Fanout.h"
#include "Utils/HttpUtil.h"

namespace Module {

std::unordered_map<std::string, PlayerPtr> GamePlayers;
std::unordered_map<GmWeb::ConnPtr, std::string> ClientUserIds;
std::unordered_map<std::string, GmWeb::ConnPtr> UserClientIds;
std::map<int64_t, RoomPtr> gameRooms;
std::vector<PlayerPtr> MatchGameplayers;
std::map<int, std::vector<int>> Maps;
DiceRows DataList = std::make_shared<const std::vector<scheme::SzItem>>();

std::mutex lock2, lock3, lock4, lock5, lock6;

std::mutex& GameMutex() {
  static std::mutex m;
  return m;
}

namespace {
boost::asio::io_context* gameIo = nullptr;
// Atomic, so both flags can be read without the game mutex.
std::atomic<bool> stopping{false};
std::atomic<bool> draining{false};
}  // namespace

bool Stopping() { return stopping.load(std::memory_order_acquire); }
void SetStopping(bool value) { stopping.store(value, std::memory_order_release); }
bool Draining() { return draining.load(std::memory_order_acquire); }
void SetDraining(bool value) { draining.store(value, std::memory_order_release); }

boost::asio::io_context& GameIo() {
  // A timer made before SetGameIo stays bound to this context; setting the io later does not move
  // it.
  static boost::asio::io_context fallback;
  return gameIo ? *gameIo : fallback;
}

void SetGameIo(boost::asio::io_context* io) { gameIo = io; }

std::mt19937_64& Rng() {
  static std::mt19937_64 rng;
  return rng;
}

void SeedRandom(uint64_t seed) { Rng().seed(seed); }

std::chrono::milliseconds Seconds(int64_t n) { return Base::GameSecond() * n; }

// Rounds a deadline up, never down, to a multiple of the step, so nearby timers share one wake-up.
// With a game second of 1000 ms, 1000/64 is above 8, so the step is 8 ms and a deadline at 1003 ms
// becomes 1008.
Clock::time_point OnGrid(Clock::time_point deadline) {
  const auto step = std::min<Clock::duration>(std::chrono::milliseconds(8), Clock::duration(Base::GameSecond()) / 64);
  // A zero step would make the modulo below divide by zero.
  if (step <= Clock::duration::zero()) return deadline;
  const auto since = deadline.time_since_epoch();
  const auto rest = since % step;
  return rest == Clock::duration::zero() ? deadline : deadline + (step - rest);
}

// `fn` runs with the game mutex held and must not lock it again. Cancelling cannot recall a
// handler that is already queued, so callbacks should recheck the state they rely on, as
// completeGroup does with SameUse.
std::shared_ptr<boost::asio::steady_timer> After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(GameIo(), OnGrid(Clock::now() + delay));
  // The pending handler keeps its timer alive; a cancelled one runs with an
  // error at the next turn of the io and lets go of the timer and of `fn`.
  timer->async_wait([keep = timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard<std::mutex> lk(GameMutex());
    // Tested after locking, because the stop may be set while this handler waits for the mutex.
    if (Stopping()) return;
    fn();
  });
  return timer;
}

std::string UidOf(const GmWeb::ConnPtr& conn) {
  if (!conn) return "";
  auto it = ClientUserIds.find(conn);
  return it == ClientUserIds.end() ? std::string() : it->second;
}

PlayerPtr FindPlayer(const std::string& uid) {
  auto it = GamePlayers.find(uid);
  return it == GamePlayers.end() ? nullptr : it->second;
}

PlayerPtr PlayerOf(const GmWeb::ConnPtr& conn) {
  auto it = ClientUserIds.find(conn);
  if (it == ClientUserIds.end()) return nullptr;
  return FindPlayer(it->second);
}

GmWeb::ConnPtr ConnOf(const std::string& uid) {
  auto it = UserClientIds.find(uid);
  return it == UserClientIds.end() ? nullptr : it->second;
}

// A player without a uid has no entry in the maps and is reached through its weak WatchConn, which
// gives null once that connection is gone.
GmWeb::ConnPtr ConnOf(const GamePlayer& player) {
  if (player.Uid.empty()) return player.WatchConn.lock();
  return ConnOf(player.Uid);
}

void Register(const std::string& uid, const GmWeb::ConnPtr& conn) {
  if (!conn) return;
  // A user has one connection: a new one replaces the old, which is closed
  // and forgotten so that nothing it does later acts on the player.
  auto user = UserClientIds.find(uid);
  if (user != UserClientIds.end() && user->second && user->second != conn) {
    GmWeb::ConnPtr old = user->second;
    auto c = ClientUserIds.find(old);
    if (c != ClientUserIds.end() && c->second == uid) ClientUserIds.erase(c);
    old->Close();
  }
  // The connection spoke for another user before: that user is no longer
  // reached through it.
  auto self = ClientUserIds.find(conn);
  if (self != ClientUserIds.end() && self->second != uid) {
    auto other = UserClientIds.find(self->second);
    if (other != UserClientIds.end() && other->second == conn) UserClientIds.erase(other);
  }
  UserClientIds[uid] = conn;
  ClientUserIds[conn] = uid;
}

// `uid` must outlive the first erase: a reference to the player's own Uid dangles if the registry
// held the last pointer.
void RemoveFromRegistries(const std::string& uid) {
  GamePlayers.erase(uid);
  auto it = UserClientIds.find(uid);
  if (it != UserClientIds.end()) {
    auto c = ClientUserIds.find(it->second);
    // Only drop the connection's entry while it still names this user.
    if (c != ClientUserIds.end() && c->second == uid) ClientUserIds.erase(c);
    UserClientIds.erase(it);
  }
}

int64_t UidNumber(const std::string& uid) { return Utils::UidNumber(uid); }

bool ValidUid(const std::string& uid) {
  if (uid.empty() || uid.size() > 19 || uid[0] == '0') return false;
  for (char c : uid)
    if (c < '0' || c > '9') return false;
  // 19 digits can still exceed the int64 maximum 9223372036854775807, so the converted number is
  // checked too.
  return Utils::UidNumber(uid) > 0;
}

std::vector<PlayerPtr> SeatedIn(const GameRoom& room, std::initializer_list<uint32_t> states) {
  std::vector<PlayerPtr> out;
  for (const auto& [_, p] : room.Players) {
    if (!p) continue;
    for (uint32_t s : states)
      if (p->Status == s) {
        out.push_back(p);
        // Keeps a player from being added twice when a state is listed twice.
        break;
      }
  }
  return out;
}

// Clears the game's progress only; seats, members, Status and Generation stay as they are.
void ResetGame(GameRoom& room) {
  room.RankPlayers.clear();
  room.GzPlayers.clear();
  room.PlayerNum = 0;
  room.RunnerNum = 0;
  room.ArrivalNum = 0;
  room.GameEnd = 0;
  room.StartPlayerNum = 0;
  room.turn = TurnGate{};
}

bool StartPending(const GameRoom& room) { return room.GameEnd == 0 && room.StartPlayerNum > 0; }

// GameEnd is non-zero once the game has started, despite its name.
bool GameUnderWay(const GameRoom& room) { return room.GameEnd != 0 || StartPending(room); }

// Rooms are reused, so a delayed callback passes the generation it captured: one holding 5 does
// nothing once the room is at 6.
bool SameUse(const GameRoom& room, uint64_t generation) { return room.Status == 2 && room.Generation == generation; }

void ResetWorld() {
  // Tickers stop first, while the rooms are still reachable through the map.
  for (auto& [_, r] : gameRooms)
    if (r && r->ticker) r->ticker->stop();
  GamePlayers.clear();
  ClientUserIds.clear();
  UserClientIds.clear();
  gameRooms.clear();
  MatchGameplayers.clear();
  Escrow::ResetCharges();
  Fanout::Reset();
  Away::Reset();
  // Swapped, not emptied: whoever still holds the old rows keeps them intact.
  DataList = std::make_shared<const std::vector<scheme::SzItem>>();
}

}  // namespace Module
