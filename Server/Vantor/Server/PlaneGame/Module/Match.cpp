// Matchmaking: players who ask for the same fee and size are grouped in one
// room of mode 2. The queue MatchGameplayers doubles as the index of the open
// groups: every waiting entry sits in its group's room.
//
// Every function here runs with the game lock held.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Base/Log/Log.h"
#include "GmWeb/Frame.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Escrow.h"
#include "Module/Fanout.h"
#include "Module/Game.h"
#include "Module/GameRecord.h"
#include "Utils/HttpUtil.h"

namespace Module {

namespace {

std::optional<int64_t> freeSeatKey(const GameRoom& room) {
  for (int64_t key = 0; key < 4; ++key)
    if (!room.Players.count(key)) return key;
  return std::nullopt;
}

void dropFromQueue(const std::string& uid) {
  auto& q = MatchGameplayers;
  q.erase(std::remove_if(q.begin(), q.end(), [&](const PlayerPtr& p) { return !p || p->Uid == uid; }), q.end());
}

// An entry can only lead to a group that can still take a player: a seat
// request may have filled a matchmaking room without clearing the queue.
bool openGroup(const PlayerPtr& entry, uint32_t fee, int64_t size) {
  if (!entry || entry->AdmissionFee != fee || entry->MaxNum != size) return false;
  const RoomPtr& room = entry->GameRoom;
  return room && room->Status == 2 && room->GameEnd == 0 && static_cast<int64_t>(room->Players.size()) < room->MaxNum &&
         freeSeatKey(*room);
}

// The seat is what the fee pays for, in a matchmaking room as in a created one.
void takeSeat(const RoomPtr& room, const PlayerPtr& player, int64_t key) {
  room->Players[key] = player;
  Escrow::Charge(room, player->Uid);
}

void startGame(const RoomPtr& room, const PlayerPtr& first) {
  for (const auto& [_, p] : room->Players)
    if (p) p->Status = StStarting;
  LOG_INFO("广播开始玩游戏");
  room->StartPlayerNum = static_cast<int64_t>(room->Players.size());
  countdonw2(first, 2);
  KvMessage::RoomStartGameRsp start;
  GmWeb::BroadInfo(room, KvMessage::Room_Start_Game_Rsp, start.SerializeAsString());
  Utils::ChatRoomBroadcastAsync(room->ChatRoomId, 1, room->Id, "通知语聊房开始游戏失败");
}

// Runs two seconds after a group filled up. The world may have moved on while
// nothing was held: a player may have cancelled, the room may have been
// dissolved, or even handed to another group (then none of this group sits in
// it any more).
void completeGroup(const RoomPtr& room, uint64_t generation, const std::vector<PlayerPtr>& group,
                   const PlayerPtr& joiner) {
  std::lock_guard<std::mutex> matchLock(lock2);
  if (!SameUse(*room, generation) || room->Mode != 2 || GameUnderWay(*room)) return;
  std::vector<PlayerPtr> seated;
  bool sameUse = false;
  for (const auto& [_, p] : room->Players) {
    if (!p) continue;
    seated.push_back(p);
    if (std::find(group.begin(), group.end(), p) != group.end()) sameUse = true;
  }
  if (!sameUse) return;
  // A group plays for the fees the platform took: while a charge is
  // unanswered the start is looked at again a second later (a refused one
  // has given its seat up by then).
  const bool unanswered =
      std::any_of(seated.begin(), seated.end(), [&](const PlayerPtr& p) { return Escrow::IsPending(*room, p->Uid); });
  if (seated.size() == 1 && !unanswered) {
    // Nobody left to play with: the last one gets its fee back.
    CancenMatch(seated.front()->Uid);
    return;
  }
  if (RefuseStartWhileDraining(room)) return;
  if (unanswered) {
    After(Seconds(1), [room, generation, group, joiner] { completeGroup(room, generation, group, joiner); });
    return;
  }
  PlayerPtr first = std::find(seated.begin(), seated.end(), joiner) != seated.end() ? joiner : seated.front();
  startGame(room, first);
}

// A cancel between the start order and the game leaves one player: its
// room is not given up for someone else's cancel. The start is called off and
// the one left is back where it was before it: waiting in matchmaking (with
// a new match countdown) or seated in a created room, its fee still held. It
// hears of the leave and gets the seat list again.
void CallOffStart(const RoomPtr& room, const PlayerPtr& leaver, std::map<int64_t, PlayerPtr>::iterator seat) {
  const std::string uid = leaver->Uid;
  KvMessage::QuitRsp quit;
  quit.set_playerstatus(leaver->Status);
  quit.set_seatid(leaver->SeatId);
  quit.set_uid(uid);
  GmWeb::BroadInfo(room, KvMessage::Quit_Rsq, quit.SerializeAsString());
  KvMessage::RoomQuitUserRsp gone;
  gone.set_uid(uid);
  GmWeb::BroadInfoRoom(room, KvMessage::Room_Quit_Rsp, gone.SerializeAsString());

  StopCountdown(room);  // the entry countdown
  room->Players.erase(seat);
  auto member = room->RoomPlayers.find(uid);
  if (member != room->RoomPlayers.end() && member->second == leaver) room->RoomPlayers.erase(member);
  Escrow::Release(room, uid);
  dropFromQueue(uid);
  if (leaver->GameRoom == room) leaver->GameRoom = nullptr;
  leaver->Status = StIdle;
  RemoveFromRegistries(uid);

  room->StartPlayerNum = 0;
  room->PlayerNum = 0;
  const auto& [key, left] = *room->Players.begin();
  if (!left) return;
  left->SeatId = static_cast<uint32_t>(key);
  LOG_INFO("开始前取消匹配，取消开局%d", room->Id);
  if (room->Mode == 2) {
    left->Status = StMatching;
    dropFromQueue(left->Uid);
    MatchGameplayers.push_back(left);
    broadRoomInfo(room, ConnOf(*left));
    countdonw3(left->Uid, room->Id);
    return;
  }
  left->Status = StSeated;
  if (UidNumber(uid) == room->Homeowner) {
    room->Homeowner = UidNumber(left->Uid);
    KvMessage::RoomChangeOfHomeownerRsp owner;
    owner.set_uid(left->Uid);
    GmWeb::BroadInfoRoom(room, KvMessage::Room_Change_Of_Homeowner_Rsp, owner.SerializeAsString());
  }
  broadRoomInfo(room, ConnOf(*left));
}

}  // namespace

void match(const PlayerPtr& player, const ConnPtr& conn, uint32_t fee, int64_t size) {
  if (!player) return;
  LOG_INFO("进入匹配模式");
  std::lock_guard<std::mutex> matchLock(lock2);

  PlayerPtr found;
  for (const auto& entry : MatchGameplayers) {
    if (openGroup(entry, fee, size)) {
      found = entry;
      break;
    }
  }

  if (found) {
    RoomPtr room = found->GameRoom;
    player->Status = StMatching;
    MatchGameplayers.push_back(player);
    player->GameRoom = room;
    room->RoomPlayers[player->Uid] = player;
    const int64_t key = *freeSeatKey(*room);
    player->SeatId = static_cast<uint32_t>(key);
    takeSeat(room, player, key);
    broadRoomInfo(room, conn ? conn : ConnOf(*player));

    KvMessage::RoomJoinUserRsp joined;
    joined.set_playerid(player->Uid);
    joined.set_nick(player->Name);
    joined.set_headurl(player->HeadImg);
    joined.set_seatid(player->SeatId);
    LOG_INFO("回传数据====%s", joined.ShortDebugString());
    GmWeb::broadInfoExceptUid(room, KvMessage::Room_Join_User_Rsp, joined.SerializeAsString(), player->Uid);

    LOG_INFO("room.MaxNum%d", room->MaxNum);
    LOG_INFO("len====%d", room->Players.size());
    if (static_cast<int64_t>(room->Players.size()) == room->MaxNum) {
      LOG_INFO("开始清除匹配信息");
      StopCountdown(room);
      std::vector<PlayerPtr> group;
      for (const auto& [_, p] : room->Players) {
        if (!p) continue;
        dropFromQueue(p->Uid);
        group.push_back(p);
      }
      After(Seconds(2), [room, generation = room->Generation, group, joiner = player] {
        completeGroup(room, generation, group, joiner);
      });
    }
  }
  LOG_INFO("roomCreated====%s", found ? "true" : "false");
  if (found) return;

  RoomPtr room = GetIdleRoom(fee, size, 2);
  if (!room) {
    LOG_ERROR("no free room for a match of fee %d and size %d", fee, size);
    if (conn) GmWeb::BroadErrorMsg(kNoFreeRoom, conn);
    return;
  }
  player->Status = StMatching;
  MatchGameplayers.push_back(player);
  player->SeatId = 0;
  room->RoomType = 2;
  player->GameRoom = room;
  room->RoomPlayers[player->Uid] = player;
  takeSeat(room, player, freeSeatKey(*room).value_or(0));
  broadRoomInfo(room, conn ? conn : ConnOf(*player));
  countdonw3(player->Uid, room->Id);
}

void CancenMatch(const std::string& uid) {
  PlayerPtr player = FindPlayer(uid);
  if (!player || !player->GameRoom) return;
  RoomPtr room = player->GameRoom;
  if (room->GameEnd != 0) {
    GmWeb::BroadErrorMsg("游戏已开始，不能取消匹配", ConnOf(*player));
    return;
  }

  auto seat = std::find_if(room->Players.begin(), room->Players.end(),
                           [&](const auto& kv) { return kv.second && kv.second->Uid == uid; });
  const bool seated = seat != room->Players.end();
  if (seated && StartPending(*room)) {
    if (room->Players.size() == 2) {
      CallOffStart(room, player, seat);
      return;
    }
    // The start was ordered: the others play on without this player.
    LeaveBeforeStart(room, player, true);
    RemoveFromRegistries(uid);
    return;
  }
  player->Status = StIdle;
  // Only a fee the room still holds is paid back.
  Escrow::Release(room, uid);
  dropFromQueue(uid);
  if (seated) room->Players.erase(seat);

  KvMessage::RoomQuitUserRsp gone;
  gone.set_uid(uid);
  const std::string goneBody = gone.SerializeAsString();
  GmWeb::BroadInfoRoom(room, KvMessage::Room_Quit_Rsp, goneBody);
  auto member = room->RoomPlayers.find(uid);
  if (member != room->RoomPlayers.end() && member->second == player) room->RoomPlayers.erase(member);
  RemoveFromRegistries(uid);
  if (player->GameRoom == room) player->GameRoom = nullptr;

  if (!room->Players.empty()) return;
  LOG_INFO("开始解散房间");
  StopCountdown(room);
  GmWeb::BroadInfoRoom(room, KvMessage::Room_Quit_Rsp, goneBody);
  DissolveRoom(room, player, record::kMatchCancelled);
}

void CancelMatchReq(const ConnPtr& conn, const std::string& body) {
  Fanout::Debit(conn);  // a leave: counted, never refused
  KvMessage::CancelMatchReq req;
  (void)req.ParseFromString(body);
  CancenMatch(UidOf(conn));
}

}  // namespace Module
