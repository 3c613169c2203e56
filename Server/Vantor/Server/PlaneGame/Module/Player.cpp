// Sessions and room entry: a connection becomes a player, opens a room's
// lobby, takes a seat, and enters the game screen (or watches).
#include <algorithm>
#include <limits>
#include <mutex>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "Base/Text.h"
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

uint32_t ToCoins(int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// A fresh dice history: one empty round.
void ResetRounds(GamePlayer& p) {
  p.FinishNum = 0;
  p.Num = 0;
  p.NumberOfRounds.assign(1, GameNumberOfRounds{});
}

// Board path by number of seated players n and in-game seat s; -1 leaves the
// path as it is. With two players they sit opposite each other.
int PathFor(size_t n, uint32_t s) { return board::PathFor(n, s); }

bool InGame(const GamePlayer& p) { return p.Status == StPlaying || p.Status == StTrustee; }

void AppendListed(KvMessage::GetUserInfoRsp& rsp, const GamePlayer& p) {
  rsp.add_nick(p.Name);
  rsp.add_headurl(p.HeadImg);
  rsp.add_playerid(p.Uid);
  rsp.add_seatid(p.SeatId);
  rsp.add_playerstatus(p.Status);
}

// Whose turn comes first: the arrival that was given in-game seat 0.
PlayerPtr FirstSeat(const GameRoom& room) {
  for (const auto& [_, p] : room.Players)
    if (p && p->SeatId == 0 && InGame(*p)) return p;
  return nullptr;
}

// The record of a connection that watches without being known; one per
// connection and room, so that it is reached through its own connection.
PlayerPtr WatcherFor(const RoomPtr& room, const ConnPtr& conn, bool& isNew) {
  for (const auto& p : room->GzPlayers)
    if (p && p->Uid.empty() && p->WatchConn.lock() == conn) {
      isNew = false;
      return p;
    }
  isNew = true;
  auto w = std::make_shared<GamePlayer>();
  w->WatchConn = conn;
  return w;
}

void Watch(const ConnPtr& conn, uint32_t roomId) {
  auto it = gameRooms.find(roomId);
  if (it == gameRooms.end() || !it->second) {
    GmWeb::BroadErrorMsg("没有该房间信息", conn);
    return;
  }
  RoomPtr room = it->second;
  // Anonymous watchers share the empty user id, so they are not entered in
  // UserClientIds: each is reached through WatchConn instead.
  if (conn) ClientUserIds[conn] = "";
  bool isNew = false;
  PlayerPtr watcher = WatcherFor(room, conn, isNew);

  const size_t n = room->Players.size();
  KvMessage::GetUserInfoRsp rsp;
  if (room->GameEnd == 1) {
    for (size_t k = 0; k < n; ++k) {
      auto s = room->Players.find(static_cast<int64_t>(k));
      if (s != room->Players.end() && s->second && InGame(*s->second)) AppendListed(rsp, *s->second);
    }
    if (isNew) room->GzPlayers.push_back(watcher);
    rsp.set_playernum(static_cast<uint32_t>(n));
    rsp.set_watchingplayers(static_cast<uint32_t>(room->GzPlayers.size()));
    rsp.set_gametype(static_cast<uint32_t>(room->Mode));
    rsp.set_result(0);
    GmWeb::sendData(conn, KvMessage::Get_User_Info_Rsp, rsp.SerializeAsString());

    watcher->Status = StLobby;
    KvMessage::JoinRoomInfoRsp info;
    info.set_playerid(watcher->Uid);
    info.set_nick(watcher->Name);
    info.set_headurl(watcher->HeadImg);
    info.set_seatid(watcher->SeatId);
    info.set_playerstatus(watcher->Status);
    info.set_playernum(static_cast<uint32_t>(n));
    const std::string body = info.SerializeAsString();
    for (const auto& [_, p] : room->Players)
      if (p && InGame(*p)) GmWeb::sendData(ConnOf(*p), KvMessage::Join_Room_Info_Rsp, body);
    for (const auto& g : room->GzPlayers)
      if (g && g->Uid != watcher->Uid) GmWeb::sendData(ConnOf(*g), KvMessage::Join_Room_Info_Rsp, body);
    return;
  }

  if (isNew) room->GzPlayers.push_back(watcher);
  for (size_t k = 0; k < n; ++k) {
    auto s = room->Players.find(static_cast<int64_t>(k));
    if (s != room->Players.end() && s->second && s->second->Status == StPlaying) AppendListed(rsp, *s->second);
  }
  rsp.set_countdown(10);
  rsp.set_gametype(static_cast<uint32_t>(room->Mode));
  rsp.set_playernum(static_cast<uint32_t>(n));
  rsp.set_watchingplayers(static_cast<uint32_t>(room->GzPlayers.size()));
  rsp.set_result(0);
  GmWeb::sendData(conn, KvMessage::Get_User_Info_Rsp, rsp.SerializeAsString());
}

}  // namespace

void StartGame(const RoomPtr& room) {
  // A game is played for the fees the platform took: while a seat's charge
  // is unanswered the game waits (the answer starts it, or gives the seat up).
  for (const auto& [_, p] : room->Players)
    if (p && Escrow::IsPending(*room, p->Uid)) {
      LOG_INFO("房间%d等待玩家%s的入场费扣款结果", room->Id, p->Uid);
      return;
    }
  const size_t seated = room->Players.size();
  for (const auto& [_, p] : room->Players) {
    if (!p) continue;
    p->GamePlane.clear();
    for (int i = 0; i < 4; ++i) p->GamePlane.push_back(GamePlane{std::to_string(i), 0, 0, p->Uid});
    // The paths follow the seats the game starts with: a player who left the
    // game screen before the start changed both.
    int path = PathFor(seated, p->SeatId);
    if (auto m = Maps.find(path); path >= 0 && m != Maps.end()) p->GamePlaneIndex = m->second;
  }
  LOG_INFO("广播开始游戏");
  room->GameEnd = 1;
  record::Begin(*room);
  Metrics::GameStarted(room->Mode);
  StopCountdown(room);
  if (auto first = FirstSeat(*room)) broadInfoSz(first);
}

void ForgetLobbyMember(const PlayerPtr& player) {
  if (!player) return;
  RoomPtr room = player->GameRoom;
  if (room) std::erase(room->GzPlayers, player);
  if (FindPlayer(player->Uid) == player) RemoveFromRegistries(player->Uid);
  player->GameRoom = nullptr;
  player->Status = StIdle;
  if (room) FreeIfAbandoned(room);
}

void ForgetConnection(const ConnPtr& conn) {
  auto it = ClientUserIds.find(conn);
  if (it == ClientUserIds.end() || !it->second.empty()) return;
  // An anonymous watcher: its records in every room it watched go with it.
  for (const auto& [_, room] : gameRooms) {
    if (!room) continue;
    std::erase_if(room->GzPlayers, [&](const PlayerPtr& g) {
      if (!g || !g->Uid.empty()) return false;
      auto c = g->WatchConn.lock();
      return !c || c == conn;
    });
  }
  ClientUserIds.erase(it);
}

void GiveUpOtherUser(const ConnPtr& conn, const std::string& uid) {
  if (!conn || !ValidUid(uid)) return;
  auto it = ClientUserIds.find(conn);
  if (it == ClientUserIds.end() || it->second.empty() || it->second == uid) return;
  const std::string old = it->second;
  PlayerPtr player = FindPlayer(old);
  // Another connection speaks for the old user now, or nothing is left of it.
  if (!player || ConnOf(old) != conn) return;
  LOG_INFO("连接改为用户%s，原用户%s离开", uid, old);
  RoomPtr room = player->GameRoom;
  if (player->Status != StIdle)
    GmWeb::OnDisconnect(player, conn);  // what a closing connection does
  else if (room)
    QuitRoom(player, conn);  // what the sweep does to an idle player nobody speaks for (a kept seat goes)
  if (FindPlayer(old) == player) RemoveFromRegistries(old);
  if (room) FreeIfAbandoned(room);
}

PlayerPtr createPlayer2(const std::string& uid, const ConnPtr& conn, const std::string& avatar, const std::string& nick,
                        uint32_t money) {
  // A record without a user id could never be reached or found again, and the
  // wallet only knows users by a number it can hold.
  if (!ValidUid(uid)) {
    GmWeb::BroadErrorMsg("没有该玩家信息", conn);
    return nullptr;
  }
  // The record's texts go to every member and spectator of each room the
  // player enters, again and again: they are kept short.
  const Base::Settings& s = Base::settings();
  Utils::UserInfoRsp rsp =
      Utils::GetFbData(UidNumber(uid), Base::Utf8Prefix(avatar, static_cast<size_t>(s.avatarMaxBytes)),
                       Base::Utf8Prefix(nick, static_cast<size_t>(s.nickMaxBytes)), money);
  LOG_INFO("查看返回值%s", Utils::ToString(rsp));
  if (rsp.code != 200 || rsp.data.empty()) {
    GmWeb::BroadErrorMsg("没有该玩家信息", conn);
    return nullptr;
  }
  auto p = std::make_shared<GamePlayer>();
  p->Uid = uid;
  p->Name = Base::Utf8Prefix(rsp.data.front().nickName, static_cast<size_t>(s.nickMaxBytes));
  p->HeadImg = Base::Utf8Prefix(rsp.data.front().avatar, static_cast<size_t>(s.avatarMaxBytes));
  p->Money = ToCoins(rsp.data.front().goldCoins);
  p->Status = StIdle;
  ResetRounds(*p);
  GamePlayers[uid] = p;
  return p;
}

void broadRoomInfo(const RoomPtr& room, const ConnPtr& conn) {
  if (!room) return;
  KvMessage::RoomInfoRsp rsp;
  for (int64_t key = 0; key < 4; ++key) {
    auto it = room->Players.find(key);
    if (it == room->Players.end() || !it->second) continue;
    const GamePlayer& p = *it->second;
    rsp.add_playerid(p.Uid);
    rsp.add_nick(p.Name);
    rsp.add_headurl(p.HeadImg);
    rsp.add_money(p.Money);
    rsp.add_seatid(static_cast<uint32_t>(key));
  }
  rsp.set_mode(static_cast<uint32_t>(room->Mode));
  rsp.set_playernum(static_cast<uint32_t>(room->MaxNum));
  rsp.set_admissionfee(room->AdmissionFee);
  LOG_INFO("回传房间信息");
  GmWeb::sendData(conn, KvMessage::Room_Info_Rsp, rsp.SerializeAsString());
}

void RoomInfoReq(const ConnPtr& conn, const std::string& body) {
  if (!FanoutAllowed(conn)) return;
  KvMessage::RoomInfoReq req;
  req.ParseFromString(body);
  LOG_INFO("roomId====%d", req.roomid());
  if (Away::TakeBack(conn, req.uid())) return;
  GiveUpOtherUser(conn, req.uid());
  auto it = req.has_roomid() ? gameRooms.find(req.roomid()) : gameRooms.end();
  if (it == gameRooms.end() || !it->second) {
    GmWeb::BroadErrorMsg("没有该房间信息", conn);
    return;
  }
  RoomPtr room = it->second;
  if (room->Status == 1) {
    GmWeb::BroadErrorMsg("该房间还不能使用", conn);
    return;
  }
  const std::string& uid = req.uid();
  PlayerPtr player = FindPlayer(uid);
  if (!player) {
    LOG_INFO("建立了新玩家");
    player = createPlayer2(uid, conn, "", "", 0);
    if (!player) return;
  }
  LOG_INFO("status====%d", player->Status);
  if (player->Status != StIdle && player->Status != StCreator) {
    LOG_INFO("status====%d", player->Status);
    GmWeb::BroadErrorMsg("该玩家已经加入房间", conn);
    return;
  }
  LeaveOldSeat(player, room, conn);
  player->GameRoom = room;
  player->Status = StLobby;
  player->LastHeartbeat = Clock::now();
  LOG_INFO("status2====%d", player->Status);
  Register(uid, conn);
  room->RoomPlayers[uid] = player;
  broadRoomInfo(room, conn);
}

void JoinRoomReq(const ConnPtr& conn, const std::string& body) {
  if (!FanoutAllowed(conn)) return;
  KvMessage::JoinRoomReq req;
  req.ParseFromString(body);
  LOG_INFO("获取请求的参数%s", req.ShortDebugString());
  if (Away::TakeBack(conn, req.uid())) return;
  GiveUpOtherUser(conn, req.uid());
  if (!req.has_roomid()) {
    GmWeb::BroadErrorMsg("房间不存在，无法加入", conn);
    return;
  }
  JoinRoom(req.uid(), req.roomid(), conn);
}

void JoinRoom(const std::string& uid, uint32_t roomId, const ConnPtr& conn) {
  PlayerPtr player = FindPlayer(uid);
  auto it = gameRooms.find(roomId);
  if (it == gameRooms.end() || !it->second) {
    GmWeb::BroadErrorMsg("房间不存在，无法加入", conn);
    return;
  }
  RoomPtr room = it->second;
  if (room->Status == 1) {
    GmWeb::BroadErrorMsg("房间还没开，不能使用", conn);
    return;
  }
  // A seat is for the next game: one taken while a game starts or runs would
  // be charged for a game its player is not part of.
  if (GameUnderWay(*room)) {
    GmWeb::BroadErrorMsg(kGameUnderWay, conn);
    return;
  }
  // Its game would never start: the fee would only be charged to go back.
  if (Draining()) {
    GmWeb::BroadErrorMsg(kDraining, conn);
    return;
  }
  if (!player) {
    player = createPlayer2(uid, conn, "", "", 0);
    if (!player) {
      GmWeb::BroadErrorMsg("没有该玩家信息", conn);
      return;
    }
  } else if (player->Status != StLobby) {
    GmWeb::BroadErrorMsg("玩家未拉取房间信息", conn);
    return;
  }

  std::lock_guard<std::mutex> seats(lock6);
  room->RoomPlayers[uid] = player;

  std::optional<int64_t> seatKey;
  if (static_cast<int64_t>(room->Players.size()) < room->MaxNum) {
    for (const auto& [_, p] : room->Players) {
      if (!p) continue;
      LOG_INFO("查看房间内剩余玩家%s", p->Uid);
      if (p->Uid == uid) {
        GmWeb::BroadErrorMsg("该玩家已加入", conn);
        return;
      }
    }
    LOG_INFO("加入玩家%s", uid);
    if (player->Money < room->AdmissionFee) {
      GmWeb::BroadErrorMsg("金币不足", conn);
      return;
    }
    // The seat is found before the fee is charged: a joiner for whom no seat
    // key is left stays a lobby member and pays nothing.
    for (int64_t key = 0; key < 4; ++key)
      if (room->Players.find(key) == room->Players.end()) {
        seatKey = key;
        break;
      }
    if (seatKey) {
      player->GameRoom = room;
      player->AdmissionFee = room->AdmissionFee;
      player->MaxNum = room->MaxNum;
      player->Mode = room->Mode;
      player->Status = StSeated;
      ResetRounds(*player);
      Escrow::Charge(room, uid);
      room->Players[*seatKey] = player;
    }
  }

  Register(uid, conn);

  KvMessage::JoinRoomInfoRsp info;
  info.set_playerid(uid);
  info.set_nick(player->Name);
  info.set_headurl(player->HeadImg);
  if (seatKey) info.set_seatid(static_cast<uint32_t>(*seatKey));
  LOG_INFO("广播玩家加入%s", info.ShortDebugString());
  RoomPtr current = player->GameRoom;
  GmWeb::BroadInfoRoom(current, KvMessage::Room_Join_User_Rsp, info.SerializeAsString());

  if (current && current->Mode == 2 && static_cast<int64_t>(room->Players.size()) == room->MaxNum) {
    const std::string homeowner = std::to_string(room->Homeowner);
    auto m = std::find_if(MatchGameplayers.begin(), MatchGameplayers.end(),
                          [&](const PlayerPtr& p) { return p && p->Uid == homeowner; });
    if (m != MatchGameplayers.end()) {
      (*m)->Status = StSeated;
      MatchGameplayers.erase(m);
      GmWeb::BroadInfoRoom(room, KvMessage::Room_Start_Game_Rsp, std::string());
      LOG_INFO("广播开始玩游戏");
      countdonw2(player, 1);
    }
  }
}

std::string GameScreenAnswer(const GameRoom& room, const GamePlayer& self, bool returning) {
  KvMessage::GetUserInfoRsp rsp;
  for (const auto& [_, p] : room.Players)
    if (p && InGame(*p)) AppendListed(rsp, *p);
  // A player who comes back is told its seat whatever its state in the game.
  if (self.Status == StPlaying || (returning && (InGame(self) || self.Status == StArrived)))
    rsp.set_selfseatid(self.SeatId);
  rsp.set_playernum(static_cast<uint32_t>(room.Players.size()));
  rsp.set_watchingplayers(static_cast<uint32_t>(room.GzPlayers.size()));
  rsp.set_gametype(static_cast<uint32_t>(room.Mode));
  rsp.set_result(0);
  return rsp.SerializeAsString();
}

void GetUserInfo(const ConnPtr& conn, const std::string& body) {
  if (!FanoutAllowed(conn)) return;
  KvMessage::GetUserInfoReq req;
  req.ParseFromString(body);
  const std::string uid = UidOf(conn);
  LOG_INFO("获取用户数据%s", uid);
  std::lock_guard<std::mutex> arrivals(lock4);

  if (uid.empty()) {
    Watch(conn, req.roomid());
    return;
  }
  PlayerPtr player = FindPlayer(uid);
  if (!player) {
    GmWeb::BroadErrorMsg("没有该玩家信息", conn);
    return;
  }
  RoomPtr room = player->GameRoom;
  if (!room) {
    GmWeb::BroadErrorMsg("该房间不存在", conn);
    return;
  }

  const size_t seated = room->Players.size();
  for (const auto& [_, p] : room->Players) {
    if (!p) continue;
    LOG_INFO("uid%s", uid);
    LOG_INFO("players[i].Uid%s", p->Uid);
    if (p->Uid == uid && p->Status == StStarting) {
      p->Status = StPlaying;
      LOG_INFO("获取room.PlayerNum%d", room->PlayerNum);
      p->SeatId = static_cast<uint32_t>(room->PlayerNum);
      ++room->PlayerNum;
      int path = PathFor(seated, p->SeatId);
      if (auto m = Maps.find(path); path >= 0 && m != Maps.end()) p->GamePlaneIndex = m->second;
    }
  }
  if (player->Status == StLobby &&
      std::find(room->GzPlayers.begin(), room->GzPlayers.end(), player) == room->GzPlayers.end())
    room->GzPlayers.push_back(player);
  LOG_INFO("返回用户信息");
  GmWeb::sendData(conn, KvMessage::Get_User_Info_Rsp, GameScreenAnswer(*room, *player, false));

  KvMessage::JoinRoomInfoRsp info;
  info.set_playerid(player->Uid);
  info.set_nick(player->Name);
  info.set_headurl(player->HeadImg);
  info.set_seatid(player->SeatId);
  info.set_playerstatus(player->Status);
  info.set_playernum(static_cast<uint32_t>(seated));
  LOG_INFO("通知到玩家加入房间");
  const std::string infoBody = info.SerializeAsString();
  for (const auto& [_, p] : room->Players)
    if (p && p->Uid != uid && InGame(*p)) GmWeb::sendData(ConnOf(*p), KvMessage::Join_Room_Info_Rsp, infoBody);
  for (const auto& g : room->GzPlayers)
    if (g && g->Uid != uid) GmWeb::sendData(ConnOf(*g), KvMessage::Join_Room_Info_Rsp, infoBody);
  LOG_INFO("加入房间的人数%d", seated);
  LOG_INFO("加入房间的观战人数%d", room->GzPlayers.size());

  // Only an ordered start (two players expected at least) can be completed by
  // an arrival; a lobby member looking at an idle room starts nothing.
  if (room->StartPlayerNum >= 2 && room->PlayerNum == room->StartPlayerNum && room->GameEnd == 0) StartGame(room);
}

void GetUserMoneyReq(const ConnPtr& conn, const std::string& body) {
  KvMessage::GetUserMoneyReq req;
  req.ParseFromString(body);
  Utils::UserInfoRsp rsp = Utils::GetFbData(UidNumber(req.uid()), "", "", 0);
  if (rsp.code != 200 || rsp.data.empty()) {
    GmWeb::BroadErrorMsg("获取金币出错", conn);
    return;
  }
  KvMessage::GetUserMoneyRsp out;
  out.set_money(ToCoins(rsp.data.front().goldCoins));
  GmWeb::sendData(conn, KvMessage::Get_User_Money_Rsp, out.SerializeAsString());
}

}  // namespace Module
