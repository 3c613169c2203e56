#include "Module/Model.h"

#include <charconv>
#include <limits>

#include "Base/Settings.h"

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
}

boost::asio::io_context& GameIo() {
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

void After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(GameIo(), delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard<std::mutex> lk(GameMutex());
    fn();
  });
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

GmWeb::ConnPtr ConnOf(const GamePlayer& player) {
  if (player.Uid.empty()) return player.WatchConn.lock();
  return ConnOf(player.Uid);
}

void Register(const std::string& uid, const GmWeb::ConnPtr& conn) {
  if (!conn) return;
  UserClientIds[uid] = conn;
  ClientUserIds[conn] = uid;
}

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

int64_t UidNumber(const std::string& uid) {
  int64_t v = 0;
  const char* b = uid.data();
  const char* e = uid.data() + uid.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec == std::errc::result_out_of_range)
    return (!uid.empty() && uid[0] == '-') ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || p != e || b == e) return 0;
  return v;
}

std::vector<PlayerPtr> SeatedIn(const GameRoom& room, std::initializer_list<uint32_t> states) {
  std::vector<PlayerPtr> out;
  for (const auto& [_, p] : room.Players) {
    if (!p) continue;
    for (uint32_t s : states)
      if (p->Status == s) {
        out.push_back(p);
        break;
      }
  }
  return out;
}

void ResetGame(GameRoom& room) {
  room.RankPlayers.clear();
  room.GzPlayers.clear();
  room.PlayerNum = 0;
  room.RunnerNum = 0;
  room.ArrivalNum = 0;
  room.GameEnd = 0;
  room.turn = TurnGate{};
}

void ResetWorld() {
  for (auto& [_, r] : gameRooms)
    if (r && r->ticker) r->ticker->stop();
  GamePlayers.clear();
  ClientUserIds.clear();
  UserClientIds.clear();
  gameRooms.clear();
  MatchGameplayers.clear();
  DataList = std::make_shared<const std::vector<scheme::SzItem>>();
}

}  // namespace Module
