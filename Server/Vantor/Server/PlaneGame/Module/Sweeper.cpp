// Heartbeat clean-up and two small connection-level handlers: the disconnect
// notice and the in-room text relay.
#include "Module/Sweeper.h"

#include <ctime>
#include <limits>
#include <unordered_set>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "GmWeb/Frame.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Away.h"
#include "Module/Fanout.h"
#include "Module/Game.h"

namespace Module {

namespace {

constexpr int64_t kSweepPeriod = 30;       // game seconds between two passes
constexpr int64_t kHeartbeatTimeout = 20;  // game seconds of silence tolerated

// A steady-clock instant as wall-clock text, for the log.
std::string WallText(Clock::time_point t) {
  auto wall = std::chrono::system_clock::now() -
              std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - t);
  std::time_t secs = std::chrono::system_clock::to_time_t(wall);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Watchers without a user id are entered in ClientUserIds only; once they no
// longer watch any room the entry says nothing that its absence would not,
// and dropping it lets a closed connection go.
void DropIdleWatchers() {
  std::unordered_set<GmWeb::Conn*> watching;
  for (const auto& [_, room] : gameRooms) {
    if (!room) continue;
    for (const auto& g : room->GzPlayers)
      if (g && g->Uid.empty())
        if (auto c = g->WatchConn.lock()) watching.insert(c.get());
  }
  for (auto it = ClientUserIds.begin(); it != ClientUserIds.end();) {
    if (it->second.empty() && !watching.count(it->first.get()))
      it = ClientUserIds.erase(it);
    else
      ++it;
  }
}

struct Sweeper : std::enable_shared_from_this<Sweeper> {
  explicit Sweeper(boost::asio::io_context& io) : timer(io) {}

  void arm() {
    timer.expires_at(timer.expiry() + Seconds(kSweepPeriod));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> game(GameMutex());
        if (Stopping()) return;
        SweepOnce();
      }
      self->arm();
    });
  }

  boost::asio::steady_timer timer;
};

// The running sweeper, so that a second start replaces the first.
std::weak_ptr<Sweeper> running;

}  // namespace

bool IsSilent(const GamePlayer& player, Clock::time_point now) {
  if (!player.LastHeartbeat) return true;
  return now - *player.LastHeartbeat > Seconds(kHeartbeatTimeout);
}

void ClearSocket() {
  STD_INFO("开启定时清理心跳");
  if (auto old = running.lock()) old->timer.cancel();
  auto sweeper = std::make_shared<Sweeper>(GameIo());
  sweeper->timer.expires_after(std::chrono::milliseconds(0));
  running = sweeper;
  sweeper->arm();
}

void StopSweeper() {
  if (auto s = running.lock()) s->timer.cancel();
}

void SweepOnce() { SweepAt(Clock::now()); }

void SweepAt(Clock::time_point now) {
  // Every player record, whether or not a connection names it still: one
  // that no connection speaks for can send nothing and turns silent, and
  // what it holds (a room it created, a lobby place) is given up with it.
  // QuitRoom may change the registry while the pass runs: walk a copy and
  // skip records that are gone by the time they come up.
  std::vector<std::pair<std::string, PlayerPtr>> entries(GamePlayers.begin(), GamePlayers.end());
  const double second = std::chrono::duration<double>(Base::GameSecond()).count();
  for (const auto& [uid, record] : entries) {
    PlayerPtr player = FindPlayer(uid);
    if (!player || player != record) continue;
    const GmWeb::ConnPtr conn = ConnOf(uid);
    double silent = player->LastHeartbeat ? std::chrono::duration<double>(now - *player->LastHeartbeat).count() / second
                                          : std::numeric_limits<double>::infinity();
    STD_INFO("second%f", silent);
    // An away player is kept until its reconnection window decides.
    if (player->Away || !IsSilent(*player, now)) continue;
    STD_INFO("player.LastHeartbeat%s", player->LastHeartbeat ? WallText(*player->LastHeartbeat) : "-");
    STD_INFO("timenow%s", WallText(now));
    STD_INFO("清楚用户数据%s", uid);
    // Silent but holding a place: kept for the window like a broken
    // connection's player (the connection goes all the same).
    if (Away::Begin(player, conn)) {
      if (conn) conn->Close();
      continue;
    }
    QuitRoom(player, conn);
    RemoveFromRegistries(player->Uid);
    // Nothing names the connection any more: whatever it sends would reach
    // no player, so its socket goes too.
    if (conn) conn->Close();
  }
  DropIdleWatchers();
  Fanout::Prune();
  // A room can lose its last member on a path that does not look at the room
  // (a connection that failed, a kick): it goes back to the pool here.
  for (const auto& [_, room] : gameRooms) {
    DropGhostSeats(room);
    FreeIfAbandoned(room);
  }
}

void DiscReq(const ConnPtr&, const std::string& body) {
  KvMessage::DiscReq req;
  req.ParseFromString(body);
  // The notice is accepted and has no effect; the room is only looked at.
  (void)gameRooms.find(req.roomid());
}

void SendDataReq(const ConnPtr& conn, const std::string& body) {
  KvMessage::SendMsgReq req;
  req.ParseFromString(body);
  const std::string uid = UidOf(conn);
  PlayerPtr player = FindPlayer(uid);
  if (!player || !player->GameRoom) return;
  // Every member gets a copy: one client must not make the server multiply
  // a large text.
  if (req.data().size() > static_cast<size_t>(Base::settings().chatMaxBytes)) {
    GmWeb::BroadErrorMsg(kChatTooLong, conn);
    return;
  }
  if (!FanoutAllowed(conn)) return;
  KvMessage::SendMsgRsp rsp;
  rsp.set_data(req.data());
  rsp.set_uid(uid);
  GmWeb::BroadInfo(player->GameRoom, KvMessage::Send_Msg_Rsp, rsp.SerializeAsString());
}

}  // namespace Module
