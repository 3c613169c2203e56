// The room's countdown slot and the three countdowns that run in it (turn,
// entry, match), the start of a turn and the trusteeship request.
//
// A countdown counts the ticks of one timer, one per game second. Each tick
// is an asio wait whose handler takes the game lock and first checks that the
// timer was not stopped (and, for a turn, not replaced in the slot): a
// countdown that lost its timer never acts again.
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "Base/Log/Log.h"
#include "GmWeb/Frame.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Fanout.h"
#include "Module/Game.h"
#include "Module/GameRecord.h"
#include "Module/Turn.h"
#include "Utils/Metrics.h"

namespace Module {

using namespace turn;

namespace {

constexpr int kTurnTicks = 11;
constexpr int kTurnSecondsShown = 10;
constexpr int kEntryTicks = 61;
constexpr int kMatchTicks = 31;

// Counts `total` ticks of a countdown's timer, tick i coming i + 1 game
// seconds after the start. `onTick` runs under the game lock and returns
// false to end the count; the timer is stopped on every way out.
class TickCount : public std::enable_shared_from_this<TickCount> {
 public:
  TickCount(RoomPtr room, CountdownPtr cd, int total, std::function<bool(int)> onTick)
      : room_(std::move(room)),
        generation_(room_->Generation),
        cd_(std::move(cd)),
        total_(total),
        onTick_(std::move(onTick)) {}

  void Start() {
    start_ = Clock::now();
    Arm();
  }

 private:
  void Arm() {
    cd_->timer.expires_at(OnGrid(start_ + Seconds(next_ + 1)));
    cd_->timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->Fire(ec); });
  }

  void Fire(const boost::system::error_code& ec) {
    if (ec) return;  // cancelled by Countdown::stop
    std::lock_guard<std::mutex> lk(GameMutex());
    if (cd_->stopped) return;
    // A countdown belongs to one use of its room, and to a running server.
    if (Stopping() || !SameUse(*room_, generation_)) {
      cd_->stop();
      return;
    }
    const int i = next_++;
    if (!onTick_(i) || next_ >= total_) {
      cd_->stop();
      return;
    }
    if (!cd_->stopped) Arm();
  }

  RoomPtr room_;
  uint64_t generation_;
  CountdownPtr cd_;
  int total_;
  std::function<bool(int)> onTick_;
  Clock::time_point start_;
  int next_ = 0;
};

void Count(const RoomPtr& room, const CountdownPtr& cd, int total, std::function<bool(int)> onTick) {
  std::make_shared<TickCount>(room, cd, total, std::move(onTick))->Start();
}

// The turn countdown's expiry: trusteeship, then the step the turn waited for.
void ExpireTurn(const RoomPtr& room, const PlayerPtr& p, int type, const std::string& planeId) {
  LOG_INFO("operate time out update status 9%s", p->Uid);
  // The turn's owner is played for even when its connection failed (state
  // 0): that keeps the game going. A player whose planes are all home, or
  // who no longer sits in the room, is never pulled back into the turn order.
  if (p->Status == StArrived || !IsSeatedIn(*room, *p)) return;
  Metrics::TurnTimeout();
  p->Status = StTrustee;
  record::Trustee(*room, *p, true, true);
  KvMessage::TrusteeshipRsp rsp;
  rsp.set_trust(true);
  rsp.set_seatid(p->SeatId);
  GmWeb::BroadInfo(room, KvMessage::Trusteeship_Rsp, rsp.SerializeAsString());
  StopCountdown(room);
  if (room->GameEnd == 1) {
    Progress(Log::Sprintf("自动摇筛子 %d", kTurnSecondsShown));
    if (type >= 1 && type <= 3) Metrics::AutoPlay();
    switch (type) {
      case 1:
        ThrowTheDice2(p->Uid);
        break;
      case 2:
        StartFly2(p->Uid, planeId);
        break;
      case 3:
        Move2(p->Uid, planeId);
        break;
      default:
        LOG_ERROR("未知的倒计时类型%d", type);
    }
  }
  Progress(Log::Sprintf("托管结束 %d", kTurnSecondsShown));
}

}  // namespace

CountdownPtr NewCountdown(const RoomPtr& room) {
  if (!room) return nullptr;
  auto cd = std::make_shared<Countdown>(GameIo());
  cd->generation = ++room->tickerGeneration;
  room->ticker = cd;
  return cd;
}

void StopCountdown(const RoomPtr& room) {
  if (!room || !room->ticker || room->ticker->stopped) return;
  LOG_INFO("停止倒计时");
  room->ticker->stop();
}

void broadInfoSz(const PlayerPtr& player) {
  if (!player || !player->GameRoom) return;
  RoomPtr room = player->GameRoom;
  LOG_INFO("开启倒计时等待下一位玩家摇筛子,先开始倒计时，防止不能停止倒计时%d", player->SeatId);
  // A new turn ends whatever counted before it, even if a caller forgot to.
  if (room->ticker && !room->ticker->stopped) room->ticker->stop();
  NewCountdown(room);
  room->turn = {TurnStep::Throw, player->SeatId};
  countdonw(player, 1, "");
  KvMessage::GameStartRsp rsp;
  rsp.set_result(0);
  rsp.set_seatid(player->SeatId);
  rsp.set_castsecond(kTurnSecondsShown);
  GmWeb::BroadInfo(room, KvMessage::Start_Game_Rsp, rsp.SerializeAsString());
}

void countdonw(const PlayerPtr& player, int type, const std::string& planeId) {
  if (!player || !player->GameRoom) return;
  RoomPtr room = player->GameRoom;
  CountdownPtr cd = room->ticker;
  if (!cd || cd->stopped) return;
  room->turnSince = Clock::now();
  Count(room, cd, kTurnTicks, [room, player, type, planeId, cd](int i) {
    if (room->ticker != cd || player->GameRoom != room) return false;
    if (i < kTurnTicks - 1) {
      Progress(Log::Sprintf("托管倒计时 %d %d", i, player->SeatId));
      return true;
    }
    ExpireTurn(room, player, type, planeId);
    return false;
  });
}

void countdonw2(const PlayerPtr& player, int tag) {
  if (!player || !player->GameRoom) return;
  RoomPtr room = player->GameRoom;
  CountdownPtr cd = NewCountdown(room);
  Count(room, cd, kEntryTicks, [room, player, tag](int i) {
    if (i < kEntryTicks - 1) {
      Progress(Log::Sprintf("进房倒计时 %d %d", i, tag));
      return true;
    }
    LOG_WARN("开始游戏一直没进入游戏数据回退");
    // Only a start still waiting for its players is given up; the game it
    // waited for may be running already.
    if (!StartPending(*room)) return false;
    DissolveRoom(room, player->GameRoom == room ? player : nullptr, record::kEntryTimeout);
    return false;
  });
}

void countdonw3(const std::string& uid, int64_t) {
  PlayerPtr player = FindPlayer(uid);
  if (!player || !player->GameRoom) return;
  RoomPtr room = player->GameRoom;
  CountdownPtr cd = NewCountdown(room);
  // The countdown is the group's, not its first player's: it goes on when
  // that player cancels and others wait.
  Count(room, cd, kMatchTicks, [room](int i) {
    if (i < kMatchTicks - 1) {
      KvMessage::RoomDjsRsp rsp;
      rsp.set_time(static_cast<uint32_t>(i));
      GmWeb::BroadInfoRoom(room, KvMessage::Room_Djs_Rsp, rsp.SerializeAsString());
      Progress(Log::Sprintf("匹配倒计时 %d", i));
      return true;
    }
    // Once the group is complete its start is under way: there is nothing
    // left for the match countdown to decide.
    if (GameUnderWay(*room)) return false;
    StopCountdown(room);
    std::vector<PlayerPtr> seated;
    for (const auto& [_, p] : room->Players)
      if (p) seated.push_back(p);
    if (seated.size() <= 1) {
      if (!seated.empty()) CancenMatch(seated.front()->Uid);
      return false;
    }
    if (RefuseStartWhileDraining(room)) return false;
    std::erase_if(MatchGameplayers,
                  [&](const PlayerPtr& q) { return std::find(seated.begin(), seated.end(), q) != seated.end(); });
    for (const auto& p : seated) p->Status = StStarting;
    room->StartPlayerNum = static_cast<int64_t>(seated.size());
    After(Seconds(1), [room, generation = room->Generation] {
      // A leave in that second may have dissolved the room or let the game
      // start already.
      if (!SameUse(*room, generation) || !StartPending(*room)) return;
      PlayerPtr anchor;
      for (auto it = room->Players.begin(); !anchor && it != room->Players.end(); ++it) anchor = it->second;
      if (!anchor) return;
      LOG_INFO("广播开始玩游戏");
      countdonw2(anchor, 2);
      GmWeb::BroadInfo(room, KvMessage::Room_Start_Game_Rsp, KvMessage::RoomStartGameRsp().SerializeAsString());
    });
    return false;
  });
}

void Trusteeship(const ConnPtr& conn, const std::string& body) {
  if (!FanoutAllowed(conn)) return;
  KvMessage::TrusteeshipReq req;
  const bool trust = req.ParseFromString(body) && req.trust();
  PlayerPtr p = PlayerOf(conn);
  if (!p) {
    GmWeb::BroadErrorMsg(kNoPlayer, conn);
    return;
  }
  if (!p->GameRoom) {
    GmWeb::BroadErrorMsg(kNoRoom, conn);
    return;
  }
  // Only a player of the turn order switches; pulling an arrived or idle
  // player back into it would corrupt the turn order and the ranking.
  if (!IsActive(*p)) {
    GmWeb::BroadErrorMsg(kTrusteeNotSwitchable, conn);
    return;
  }
  p->Status = trust ? StTrustee : StPlaying;
  record::Trustee(*p->GameRoom, *p, trust, false);
  KvMessage::TrusteeshipRsp rsp;
  rsp.set_trust(trust);
  rsp.set_seatid(p->SeatId);
  GmWeb::BroadInfo(p->GameRoom, KvMessage::Trusteeship_Rsp, rsp.SerializeAsString());
}

}  // namespace Module
