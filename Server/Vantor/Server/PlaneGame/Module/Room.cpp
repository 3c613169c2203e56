// Room management: the pool, creating a room, ordering the start, kicking,
// leaving (with the homeowner role passing on), dissolving with refunds,
// inviting a chat room and playing again.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "GmWeb/Frame.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Away.h"
#include "Module/Escrow.h"
#include "Module/Fanout.h"
#include "Module/Game.h"
#include "Module/GameRecord.h"
#include "Utils/HttpUtil.h"
#include "Utils/Metrics.h"

namespace Module {

namespace {

constexpr const char* kInviteFailed = "发送邀请失败，通知客户端再发起邀请";
constexpr const char* kUnpaidSeat = "有玩家未支付入场费，不能开始游戏";

std::optional<int64_t> SeatKeyOf(const GameRoom& room, const std::string& uid) {
  for (const auto& [key, p] : room.Players)
    if (p && p->Uid == uid) return key;
  return std::nullopt;
}

std::string SeatsText(const GameRoom& room) {
  std::string out;
  for (const auto& [key, p] : room.Players) {
    if (!out.empty()) out += ' ';
    out += std::to_string(key) + ':' + (p ? p->Uid : std::string());
  }
  return out;
}

void SendRoomQuit(const RoomPtr& room, const std::string& uid) {
  KvMessage::RoomQuitUserRsp rsp;
  rsp.set_uid(uid);
  GmWeb::BroadInfoRoom(room, KvMessage::Room_Quit_Rsp, rsp.SerializeAsString());
}

// The room a creator reserved and has not opened yet (its GameRoom is still
// unset then, so the pool is searched for it).
RoomPtr CreatedRoomOf(const PlayerPtr& creator) {
  const int64_t number = UidNumber(creator->Uid);
  for (const auto& [_, r] : gameRooms) {
    if (!r || r->Status != 2 || r->Mode != 1 || r->Homeowner != number || r->GameEnd != 0) continue;
    auto m = r->RoomPlayers.find(creator->Uid);
    if (m != r->RoomPlayers.end() && m->second == creator) return r;
  }
  return nullptr;
}

// The homeowner left seat `from`: the next occupied seat after it takes over.
// `requeue` is the lobby's rule for a matchmaking room: its new homeowner
// waits for a match again.
void PassHomeowner(const RoomPtr& room, std::optional<int64_t> from, bool requeue) {
  const int64_t start = from.value_or(0);
  // The first occupied seat after `start`, going round.
  auto it = room->Players.upper_bound(start);
  for (size_t seen = 0; seen < room->Players.size(); ++seen, ++it) {
    if (it == room->Players.end()) it = room->Players.begin();
    if (it->first == start) break;
    if (it->second) {
      room->Homeowner = UidNumber(it->second->Uid);
      break;
    }
  }
  LOG_INFO("玩家是否移交房主%d", room->Mode);
  if (room->Mode == 1) {
    KvMessage::RoomChangeOfHomeownerRsp rsp;
    rsp.set_uid(std::to_string(room->Homeowner));
    GmWeb::BroadInfoRoom(room, KvMessage::Room_Change_Of_Homeowner_Rsp, rsp.SerializeAsString());
    LOG_INFO("广播玩家移交房主");
  } else if (room->Mode == 2 && requeue) {
    const std::string owner = std::to_string(room->Homeowner);
    for (const auto& [_, p] : room->Players)
      if (p && p->Uid == owner) {
        p->Status = StMatching;
        MatchGameplayers.push_back(p);
        break;
      }
  }
}

// The homeowner left its seat: the next occupied seat after it takes over,
// or the room is dissolved when nobody is seated any more.
void HandOver(const RoomPtr& room, const PlayerPtr& leaver, std::optional<int64_t> leaverKey) {
  if (room->Players.empty()) {
    DissolveRoom(room, leaver, record::kAllLeft);
    return;
  }
  PassHomeowner(room, leaverKey, true);
}

// Forgets the player's registry entries when they still name this record (a
// newer record of the same user is someone else's business).
void Forget(const PlayerPtr& p) {
  if (p && !p->Uid.empty() && FindPlayer(p->Uid) == p) RemoveFromRegistries(p->Uid);
}

}  // namespace

void DissolveRoom(RoomPtr room, const PlayerPtr& leaver, const char* reason) {
  if (!room || room->Status != 2) return;
  Metrics::GameDissolved(room->Mode);
  GmWeb::BroadInfoRoom(room, KvMessage::Dissolve_The_Game_Rsp, std::string());
  LOG_INFO("通知解散房间");
  StopCountdown(room);
  Escrow::ReleaseAll(room);
  record::Dissolved(*room, reason);
  for (const auto& [_, p] : room->Players) Forget(p);
  for (const auto& g : room->GzPlayers) Forget(g);
  Forget(leaver);
  FreeRoom(room);
}

void FreeRoom(RoomPtr room) {
  if (!room) return;
  StopCountdown(room);
  if (!room->Held.empty() || !room->Pending.empty()) {
    LOG_ERROR("room %d freed while holding fees; refunding them", room->Id);
    Escrow::ReleaseAll(room);
  }
  auto detach = [&](const PlayerPtr& p) {
    if (!p) return;
    if (p->GameRoom == room) {
      p->GameRoom = nullptr;
      p->Status = StIdle;
    } else if (!p->GameRoom && (p->Status == StCreator || p->Status == StCreatorOld)) {
      p->Status = StIdle;  // the creator of this room, not yet in its lobby
    }
  };
  std::erase_if(MatchGameplayers, [&](const PlayerPtr& q) { return !q || q->GameRoom == room; });
  for (const auto& [_, p] : room->Players) detach(p);
  for (const auto& [_, p] : room->RoomPlayers) detach(p);
  for (const auto& g : room->GzPlayers) detach(g);
  room->Players.clear();
  room->RoomPlayers.clear();
  ResetGame(*room);
  record::Forget(*room);
  room->Status = 1;
  ++room->Generation;
}

void FreeIfAbandoned(RoomPtr room) {
  if (!room || room->Status != 2 || room->GameEnd != 0 || !room->Players.empty()) return;
  for (const auto& [uid, p] : room->RoomPlayers) {
    if (!p || FindPlayer(uid) != p) continue;
    if (p->GameRoom == room) return;
    if (!p->GameRoom && (p->Status == StCreator || p->Status == StCreatorOld)) return;
  }
  LOG_INFO("房间%d已无人，回收", room->Id);
  FreeRoom(room);
}

namespace {

using Seat = std::pair<int64_t, PlayerPtr>;

// Seated players leave a room whose start was ordered, all at once: each is
// announced, unseated and refunded, then the room is looked at once (too few
// left: dissolved; otherwise the homeowner role passes on, the in-game seats
// close up, and the game begins when everyone left has arrived). Taking them
// one at a time would walk the remaining seats after each leave.
void LeaveBeforeStartAll(const RoomPtr& room, const std::vector<Seat>& leavers, bool announce) {
  if (leavers.empty()) return;
  if (announce) {
    // Found before anyone leaves: a leaver hears its own leave.
    const auto seats = GmWeb::RoomReceivers(room);
    const auto lobby = GmWeb::LobbyReceivers(room);
    for (const auto& [_, leaver] : leavers) {
      KvMessage::QuitRsp quit;
      quit.set_playerstatus(leaver->Status);
      quit.set_seatid(leaver->SeatId);
      quit.set_uid(leaver->Uid);
      GmWeb::SendEach(seats, KvMessage::Quit_Rsq, quit.SerializeAsString());
      KvMessage::RoomQuitUserRsp gone;
      gone.set_uid(leaver->Uid);
      GmWeb::SendEach(lobby, KvMessage::Room_Quit_Rsp, gone.SerializeAsString());
    }
  }
  std::optional<int64_t> ownerKey;
  std::unordered_set<const GamePlayer*> left;
  for (const auto& [key, leaver] : leavers) {
    room->Players.erase(key);
    auto member = room->RoomPlayers.find(leaver->Uid);
    if (member != room->RoomPlayers.end() && member->second == leaver) room->RoomPlayers.erase(member);
    Escrow::Release(room, leaver->Uid);
    if (leaver->GameRoom == room) leaver->GameRoom = nullptr;
    leaver->Status = StIdle;
    if (UidNumber(leaver->Uid) == room->Homeowner) ownerKey = key;
    left.insert(leaver.get());
  }
  std::erase_if(MatchGameplayers, [&](const PlayerPtr& q) { return left.count(q.get()) > 0; });

  if (room->Players.size() < 2) {
    LOG_INFO("开始前有玩家离开，人数不足，解散房间%d", room->Id);
    DissolveRoom(room, nullptr, record::kTooFewPlayers);
    return;
  }
  if (ownerKey) PassHomeowner(room, ownerKey, false);
  // The arrivals keep their order of arrival; the in-game seats close up so
  // that seat 0 opens the game and the turn order has no hole.
  std::vector<PlayerPtr> arrived;
  for (const auto& [_, p] : room->Players)
    if (p && (p->Status == StPlaying || p->Status == StTrustee)) arrived.push_back(p);
  std::stable_sort(arrived.begin(), arrived.end(),
                   [](const PlayerPtr& a, const PlayerPtr& b) { return a->SeatId < b->SeatId; });
  for (size_t i = 0; i < arrived.size(); ++i) arrived[i]->SeatId = static_cast<uint32_t>(i);
  room->PlayerNum = static_cast<int64_t>(arrived.size());
  room->StartPlayerNum = static_cast<int64_t>(room->Players.size());
  if (room->PlayerNum == room->StartPlayerNum) StartGame(room);
}

}  // namespace

void LeaveBeforeStart(RoomPtr room, const PlayerPtr& leaver, bool announce) {
  if (!room || !leaver) return;
  auto key = SeatKeyOf(*room, leaver->Uid);
  if (!key) return;
  LeaveBeforeStartAll(room, {Seat{*key, leaver}}, announce);
}

void DropGhostSeats(RoomPtr room) {
  if (!room || room->Status != 2 || room->GameEnd != 0) return;
  std::vector<Seat> ghosts;
  for (const auto& [key, p] : room->Players)
    if (p && FindPlayer(p->Uid) != p) ghosts.emplace_back(key, p);
  if (ghosts.empty()) return;
  LOG_INFO("座位上的玩家已不在，清理座位%d，共%d个，首个%s", room->Id, ghosts.size(), ghosts.front().second->Uid);
  // All of them in one pass: each seat and each receiver is visited a
  // bounded number of times, however many seats a start listed.
  if (StartPending(*room)) {
    LeaveBeforeStartAll(room, ghosts, true);
    return;
  }
  std::optional<Seat> owner;
  for (const auto& [key, p] : ghosts) {
    room->Players.erase(key);
    Escrow::Release(room, p->Uid);
    if (UidNumber(p->Uid) == room->Homeowner) owner = Seat{key, p};
  }
  const auto lobby = GmWeb::LobbyReceivers(room);
  for (const auto& [_, p] : ghosts) {
    KvMessage::RoomQuitUserRsp gone;
    gone.set_uid(p->Uid);
    GmWeb::SendEach(lobby, KvMessage::Room_Quit_Rsp, gone.SerializeAsString());
    if (p->GameRoom == room) p->GameRoom = nullptr;
  }
  if (owner) HandOver(room, owner->second, owner->first);
}

void DissolveAllHeld() {
  for (const auto& [_, room] : gameRooms)
    if (room && room->Status == 2 && (!room->Held.empty() || !room->Pending.empty()) && room->GameEnd != 2)
      DissolveRoom(room, nullptr, record::kServerStop);
}

void ChargeRefused(const RoomPtr& room, const std::string& uid) {
  if (!room || room->Status != 2) return;
  auto key = SeatKeyOf(*room, uid);
  if (!key) return;
  PlayerPtr player = room->Players[*key];
  GmWeb::BroadErrorMsg(kChargeRefused, ConnOf(*player));
  if (room->GameEnd != 0) {
    // A game never starts while a seated player's charge is unanswered; should
    // one run all the same, the player leaves it holding no fee.
    Quit(uid);
    return;
  }
  if (StartPending(*room)) {
    LeaveBeforeStart(room, player, true);
    return;
  }
  if (room->Mode == 2) {
    CancenMatch(uid);
    return;
  }
  player->Status = StLobby;
  room->Players.erase(*key);
  SendRoomQuit(room, uid);
  if (UidNumber(uid) == room->Homeowner) HandOver(room, player, key);
}

bool RefuseStartWhileDraining(const RoomPtr& room) {
  if (!Draining()) return false;
  LOG_INFO("房间%d停服排空中，不开局", room->Id);
  for (const auto& [_, p] : room->Players)
    if (p) GmWeb::BroadErrorMsg(kDraining, ConnOf(*p));
  return true;
}

int64_t RoomsInPlay() {
  int64_t n = 0;
  for (const auto& [_, room] : gameRooms)
    if (room && room->Status == 2 && GameUnderWay(*room)) ++n;
  return n;
}

void RoomInit(int64_t first, int64_t end) {
  LOG_INFO("min%d", gameRooms.size());
  LOG_INFO("max%d", gameRooms.size() + 100);
  for (int64_t id = first; id < end; ++id) {
    auto room = std::make_shared<GameRoom>();
    room->Id = id;
    room->Status = 1;
    gameRooms[id] = room;
  }
}

namespace {
// The room numbers this process may hand out; see SetRoomIds.
int64_t roomIdFirst = 0;
int64_t roomIdLast = Base::kMaxRoomId;
}  // namespace

void SetRoomIds(int64_t first, int64_t last) {
  roomIdFirst = first;
  roomIdLast = last;
}

RoomPtr GetIdleRoom(uint32_t fee, int64_t capacity, int64_t mode) {
  for (;;) {
    std::lock_guard<std::mutex> pool(lock5);
    // Room 0 is never handed out; no number outside this process's range is.
    for (auto it = gameRooms.lower_bound(std::max<int64_t>(1, roomIdFirst));
         it != gameRooms.end() && it->first <= roomIdLast; ++it) {
      if (!it->second || it->second->Status != 1) continue;
      RoomPtr room = it->second;
      // Whatever the room's last use left running must not act on this one.
      StopCountdown(room);
      ++room->Generation;
      room->Held.clear();
      Escrow::GiveUpPending(*room);
      room->Status = 2;
      room->MinNum = 2;
      room->AdmissionFee = fee;
      room->MaxNum = capacity;
      room->Mode = mode;
      room->DataList = DataList;
      room->Players.clear();
      room->RoomPlayers.clear();
      ResetGame(*room);
      return room;
    }
    // The pool grows by 100 after its highest number, never past the range.
    auto above = gameRooms.upper_bound(roomIdLast);
    const int64_t next = above == gameRooms.begin() ? roomIdFirst : std::max(roomIdFirst, std::prev(above)->first + 1);
    if (next > roomIdLast) {
      LOG_ERROR("every room from %d to %d is in use", roomIdFirst, roomIdLast);
      return nullptr;
    }
    RoomInit(next, std::min(next + 100, roomIdLast + 1));
  }
}

void CreateGameReq(const ConnPtr& conn, const std::string& body) {
  if (!FanoutAllowed(conn)) return;
  KvMessage::CreateGameReq req;
  req.ParseFromString(body);
  LOG_INFO("data%s", req.ShortDebugString());
  // A player coming back is let in while the server drains: its game goes on.
  if (Away::TakeBack(conn, req.uid())) return;
  if (Draining()) {
    GmWeb::BroadErrorMsg(kDraining, conn);
    return;
  }
  // The board has four paths and a game needs two players.
  if (req.playernum() < 2) {
    GmWeb::BroadErrorMsg("一个人不能游戏", conn);
    return;
  }
  if (req.playernum() > 4) {
    GmWeb::BroadErrorMsg("不能超过房间人数", conn);
    return;
  }
  const std::string& uid = req.uid();
  PlayerPtr player = FindPlayer(uid);
  // A new player needs its balance in the request and a user id the wallet
  // can be asked about.
  if (!player && (!ValidUid(uid) || !req.has_money())) {
    GmWeb::BroadErrorMsg("没有该玩家信息", conn);
    return;
  }
  GiveUpOtherUser(conn, uid);
  Register(uid, conn);
  if (!player) {
    player = createPlayer2(uid, conn, req.headimg(), req.name(), req.money());
    if (!player) {
      GmWeb::BroadErrorMsg("没有该玩家信息", conn);
      return;
    }
  } else if (player->Status != StIdle) {
    GmWeb::BroadErrorMsg("该玩家已经在匹配或者已开房", conn);
    return;
  }
  LeaveOldSeat(player, nullptr, conn);
  player->LastHeartbeat = Clock::now();
  player->AdmissionFee = req.admissionfee();
  player->MaxNum = req.playernum();
  player->Mode = req.mode();

  if (req.mode() == 2) {
    match(player, conn, req.admissionfee(), req.playernum());
    return;
  }
  if (req.mode() != 1) return;

  RoomPtr room = GetIdleRoom(req.admissionfee(), req.playernum(), 1);
  if (!room) {
    GmWeb::BroadErrorMsg(kNoFreeRoom, conn);
    return;
  }
  player->Status = StCreator;
  room->Homeowner = UidNumber(uid);
  room->RoomPlayers[uid] = player;
  KvMessage::CreateGameRsp rsp;
  rsp.set_roomid(static_cast<uint32_t>(room->Id));
  GmWeb::sendData(conn, KvMessage::Create_Game_Rsp, rsp.SerializeAsString());
  if (req.has_chatroomid()) {
    room->RoomType = 1;
    room->ChatRoomId = req.chatroomid();
    Utils::ChatRoomBroadcastAsync(req.chatroomid(), 1, room->Id, kInviteFailed);
  } else {
    room->RoomType = 2;
  }
}

void RoomStartGameReq(const ConnPtr& conn, const std::string&) {
  PlayerPtr player = PlayerOf(conn);
  if (!player) {
    GmWeb::BroadErrorMsg("没有该玩家信息", conn);
    return;
  }
  RoomPtr room = player->GameRoom;
  if (!room) {
    GmWeb::BroadErrorMsg("游戏房间没有", conn);
    return;
  }
  // A start order while a game is starting or running would send every
  // player back to the entry countdown and end the game in a dissolution
  // with every fee refunded.
  bool started = room->GameEnd != 0;
  for (const auto& [_, p] : room->Players)
    if (p && (p->Status == StStarting || p->Status == StPlaying || p->Status == StTrustee || p->Status == StArrived))
      started = true;
  if (started) {
    GmWeb::BroadErrorMsg("游戏已经开始", conn);
    return;
  }
  // A lobby still gathering when the drain began never plays: its fees go
  // back when the drain ends.
  if (Draining()) {
    GmWeb::BroadErrorMsg(kDraining, conn);
    return;
  }
  const auto seated = static_cast<int64_t>(room->Players.size());
  if (seated < room->MinNum) {
    GmWeb::BroadErrorMsg("一个人不能游戏", conn);
    return;
  }
  if (seated > room->MaxNum) {
    GmWeb::BroadErrorMsg("不能超过房间人数", conn);
    return;
  }
  // A game is played for the fees the platform took: a seat whose charge is
  // not answered yet, or kept from the last game (the homeowner's) and not
  // paid for again, stops the start; nothing waits for the platform.
  for (const auto& [_, p] : room->Players)
    if (p && !Escrow::Holds(*room, p->Uid)) {
      GmWeb::BroadErrorMsg(kUnpaidSeat, conn);
      return;
    }
  player->LastHeartbeat = Clock::now();
  LOG_INFO("广播开始玩游戏%s", SeatsText(*room));
  room->StartPlayerNum = seated;
  for (const auto& [_, p] : room->Players)
    if (p) p->Status = StStarting;
  countdonw2(player, 3);
  GmWeb::BroadInfoRoom(room, KvMessage::Room_Start_Game_Rsp, std::string());
}

void RoomKickUserReq(const ConnPtr& conn, const std::string& body) {
  if (!FanoutAllowed(conn)) return;
  KvMessage::RoomKickUserReq req;
  req.ParseFromString(body);
  PlayerPtr target = FindPlayer(req.uid());
  if (!target) {
    GmWeb::BroadErrorMsg("玩家不存在", conn);
    return;
  }
  RoomPtr room = target->GameRoom;
  if (!room) {
    GmWeb::BroadErrorMsg("该房间不存在", conn);
    return;
  }
  const std::string requester = UidOf(conn);
  const int64_t requesterNumber = UidNumber(requester);
  if (requester.empty() || requesterNumber != room->Homeowner) {
    LOG_INFO("房主id%d", room->Homeowner);
    LOG_INFO("uid%d", requesterNumber);
    GmWeb::BroadErrorMsg("不是房主不能踢人", conn);
    return;
  }
  if (GameUnderWay(*room)) {
    GmWeb::BroadErrorMsg("游戏已经开始不能踢人", conn);
    return;
  }
  auto key = SeatKeyOf(*room, target->Uid);
  if (!key) return;
  Escrow::Release(room, target->Uid);
  KvMessage::RoomKickUserRsp rsp;
  rsp.set_uid(target->Uid);
  GmWeb::BroadInfoRoom(room, KvMessage::Room_Kick_User_Rsp, rsp.SerializeAsString());
  room->Players.erase(*key);
  LOG_INFO("开始踢人，查看剩余房间人数%s %s", target->Uid, SeatsText(*room));
  RemoveFromRegistries(target->Uid);
  if (target->GameRoom == room) target->GameRoom = nullptr;
  FreeIfAbandoned(room);
}

void RoomQuitReq(const ConnPtr& conn, const std::string&) {
  // A leave is never refused; it is counted all the same.
  Fanout::Debit(conn);
  PlayerPtr player = PlayerOf(conn);
  if (!player) {
    GmWeb::BroadErrorMsg("改玩家已退出", conn);
    return;
  }
  QuitRoom(player, conn);
}

void RoomCloseReq(const ConnPtr& conn, const std::string& body) { RoomQuitReq(conn, body); }

void QuitRoom(const PlayerPtr& player, const ConnPtr&) {
  if (!player) return;
  RoomPtr room = player->GameRoom;
  switch (player->Status) {
    case StMatching:
      CancenMatch(player->Uid);
      return;
    case StSeated: {
      if (room && GameUnderWay(*room)) {
        Quit(player->Uid);
        return;
      }
      player->Status = StLobby;
      if (!room) return;
      auto key = SeatKeyOf(*room, player->Uid);
      if (key) room->Players.erase(*key);
      Escrow::Release(room, player->Uid);
      SendRoomQuit(room, player->Uid);
      if (UidNumber(player->Uid) == room->Homeowner) HandOver(room, player, key);
      return;
    }
    case StLobby: {
      if (room)
        room->GzPlayers.erase(std::remove(room->GzPlayers.begin(), room->GzPlayers.end(), player),
                              room->GzPlayers.end());
      // A homeowner back in its lobby after a game still holds its seat.
      std::optional<int64_t> kept = room ? SeatKeyOf(*room, player->Uid) : std::nullopt;
      if (kept && !GameUnderWay(*room)) {
        room->Players.erase(*kept);
        Escrow::Release(room, player->Uid);
        if (UidNumber(player->Uid) == room->Homeowner && !room->Players.empty()) PassHomeowner(room, kept, true);
      }
      RemoveFromRegistries(player->Uid);
      if (!room) return;
      KvMessage::QuitRsp quit;
      quit.set_playerstatus(StLobby);
      quit.set_seatid(player->SeatId);
      quit.set_uid(player->Uid);
      GmWeb::BroadInfo(room, KvMessage::Quit_Rsq, quit.SerializeAsString());
      SendRoomQuit(room, player->Uid);
      if (player->GameRoom == room) player->GameRoom = nullptr;
      FreeIfAbandoned(room);
      return;
    }
    case StCreatorOld:
    case StCreator: {
      player->Status = StIdle;
      // A room whose creator leaves before anyone sat down has no one to
      // serve: it goes back to the pool.
      RoomPtr created = CreatedRoomOf(player);
      if (created && created->Players.empty()) DissolveRoom(created, player);
      RemoveFromRegistries(player->Uid);
      if (created) FreeIfAbandoned(created);
      return;
    }
    default:
      Quit(player->Uid);
      return;
  }
}

void DissolveTheGame(const ConnPtr& conn, const std::string&) {
  Fanout::Debit(conn);
  PlayerPtr player = PlayerOf(conn);
  if (!player) {
    GmWeb::BroadErrorMsg("玩家不存在", conn);
    return;
  }
  RoomPtr room = player->GameRoom;
  if (!room) {
    GmWeb::BroadErrorMsg("该房间不存在", conn);
    return;
  }
  LOG_INFO("解散房间%d", room->RoomType);
  if (room->RoomType != 1) return;
  // Dissolving refunds every fee, so it is the homeowner's alone to order.
  if (UidNumber(player->Uid) != room->Homeowner) {
    GmWeb::BroadErrorMsg("不是房主不能解散房间", conn);
    return;
  }
  Dissolve_The_Game(player, record::kHomeownerDissolved);
}

void Dissolve_The_Game(const PlayerPtr& player, const char* reason) {
  if (!player || !player->GameRoom) return;
  DissolveRoom(player->GameRoom, player, reason);
}

void RoomInviteReq(const ConnPtr& conn, const std::string& body) {
  if (!FanoutAllowed(conn)) return;
  KvMessage::RoomInviteReq req;
  req.ParseFromString(body);
  Utils::ChatRoomBroadcastAsync(req.chatroomid(), 1, req.roomid(), kInviteFailed);
  KvMessage::RoomInviteRsp rsp;
  rsp.set_result(0);
  GmWeb::sendData(conn, KvMessage::Room_Invite_Rsp, rsp.SerializeAsString());
}

void RoomRestartReq(const ConnPtr& conn, const std::string&) {
  if (!FanoutAllowed(conn)) return;
  PlayerPtr player = PlayerOf(conn);
  if (!player) {
    GmWeb::BroadErrorMsg("没有该玩家信息", conn);
    return;
  }
  if (Draining()) {
    GmWeb::BroadErrorMsg(kDraining, conn);
    return;
  }
  if (player->Status != StIdle) {
    GmWeb::BroadErrorMsg("该玩家已经在匹配或者已开房", conn);
    return;
  }
  if (player->Money < player->AdmissionFee) {
    GmWeb::BroadErrorMsg("该玩家入场费不足", conn);
    return;
  }
  RoomPtr room;
  if (player->Mode == 1) {
    auto it = gameRooms.find(player->GameRoomId);
    if (it == gameRooms.end() || !it->second) {
      GmWeb::BroadErrorMsg("房间不存在，无法加入", conn);
      return;
    }
    room = it->second;
    if (room->Status != 2) {
      GmWeb::BroadErrorMsg("房间还没开，不能使用", conn);
      return;
    }
    if (GameUnderWay(*room)) {
      GmWeb::BroadErrorMsg(kGameUnderWay, conn);
      return;
    }
  }

  std::lock_guard<std::mutex> restart(lock3);
  player->LastHeartbeat = Clock::now();
  if (player->Mode == 1) {
    LOG_INFO("进入了经典模式");
    player->Status = StLobby;
    player->GameRoom = room;
    room->RoomPlayers[player->Uid] = player;
    broadRoomInfo(room, conn);
    if (player->Uid == std::to_string(room->Homeowner) && SeatKeyOf(*room, player->Uid)) {
      // The homeowner kept its seat through the end of the game and pays for
      // the next one.
      Escrow::Charge(room, player->Uid);
      player->Status = StSeated;
      player->GameRoom = room;
      player->AdmissionFee = room->AdmissionFee;
      player->MaxNum = room->MaxNum;
      player->Mode = room->Mode;
      player->FinishNum = 0;
      player->Num = 0;
      player->NumberOfRounds.assign(1, GameNumberOfRounds{});
    } else {
      JoinRoom(player->Uid, static_cast<uint32_t>(player->GameRoomId), conn);
    }
  } else if (player->Mode == 2) {
    LOG_INFO("进入了匹配模式");
    match(player, conn, player->AdmissionFee, player->MaxNum);
  }
}

}  // namespace Module
