// The end of a game: finishing order, prize payout, result message and the
// reset that makes the room and its players ready for the next game; and a
// player leaving a running game.
//
// RankPlayers counts from the bottom: key 0 is last place, the highest key
// first place. Every function here runs with the game lock held.
#include <algorithm>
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
#include "Module/RoomTable.h"
#include "Utils/HttpUtil.h"
#include "Utils/Metrics.h"

namespace Module {

namespace {

bool isRanked(const GameRoom& room, const PlayerPtr& player) {
  for (const auto& [_, p] : room.RankPlayers)
    if (p == player) return true;
  return false;
}

// A place is decided: it takes the lowest free key. Without holes that is the
// number of entries; a player who came home and then left holds the top key
// in advance, and the lowest free key lets the places still to be decided fill
// the keys below it. A player already ranked keeps its one place.
void appendRank(GameRoom& room, const PlayerPtr& player) {
  if (!player || isRanked(room, player)) return;
  int64_t key = 0;
  while (room.RankPlayers.count(key)) ++key;
  room.RankPlayers[key] = player;
}

bool isPlaying(const PlayerPtr& p) { return p && (p->Status == StPlaying || p->Status == StTrustee); }

// The first arrival is still seated (state 5) while a later arrival ends the
// game; it takes the place above everyone ranked so far.
void appendArrivedExcept(GameRoom& room, const std::string& moverUid) {
  for (const auto& [_, p] : room.Players) {
    if (p && p->Status == StArrived && p->Uid != moverUid) {
      appendRank(room, p);
      return;
    }
  }
}

void appendOtherSeated(GameRoom& room, const PlayerPtr& leaver) {
  for (const auto& [_, p] : room.Players)
    if (p && p != leaver) appendRank(room, p);
}

std::string rankingText(const GameRoom& room) {
  std::string out = "[";
  for (const auto& [key, p] : room.RankPlayers) {
    if (out.size() > 1) out += " ";
    out += std::to_string(key) + ":" + (p ? p->Uid : std::string());
  }
  return out + "]";
}

int64_t seatedCount(const GameRoom& room) { return static_cast<int64_t>(room.Players.size()); }

// The leaver is gone; the turn passes to the seat after its own, whoever held
// it.
void continueAfterLeaver(const RoomPtr& room, const PlayerPtr& leaver, const char* countdownLog) {
  StopCountdown(room);
  uint32_t next = getNextSeatId(leaver->SeatId, room);
  LOG_INFO("返回的seatId%d", next);
  PlayerPtr nextPlayer = getPlayerBySeatId(next, room);
  if (!nextPlayer || nextPlayer == leaver) {
    LOG_WARN("no player left to take the turn after seat %d", leaver->SeatId);
    return;
  }
  LOG_INFO("%s%d", countdownLog, nextPlayer->SeatId);
  broadInfoSz(nextPlayer);
}

// Only the leaver's own room and entries go; another player who reuses the
// user id later is a different record.
void dropFromRoom(GameRoom& room, const PlayerPtr& leaver) {
  for (auto it = room.Players.begin(); it != room.Players.end();) {
    if (it->second && it->second->Uid == leaver->Uid)
      it = room.Players.erase(it);
    else
      ++it;
  }
  auto member = room.RoomPlayers.find(leaver->Uid);
  if (member != room.RoomPlayers.end() && member->second == leaver) room.RoomPlayers.erase(member);
}

}  // namespace

void addRank(const RoomPtr& room, const PlayerPtr& player) {
  if (!room) return;
  for (const auto& [_, p] : room->Players) {
    if (isPlaying(p)) {
      LOG_INFO("添加第三名%s", p->Uid);
      appendRank(*room, p);
      break;
    }
  }
  if (player) {
    LOG_INFO("添加第er名%s", player->Uid);
    appendRank(*room, player);
  }
}

void rank34(const RoomPtr& room, const PlayerPtr& player) {
  if (!room) return;
  std::vector<PlayerPtr> open;
  for (const auto& [_, p] : room->Players) {
    if (!isPlaying(p)) continue;
    LOG_INFO("添加第一名，第二名玩家%d", p->SeatId);
    open.push_back(p);
  }
  if (open.size() == 2 && open[1]->FinishNum < open[0]->FinishNum) LOG_WARN("四个人结束了游戏");
  // Fewer planes home is worse; then the less advanced furthest flying plane.
  // On a full tie the player met first in the walk takes the lower place.
  std::stable_sort(open.begin(), open.end(),
                   [](const PlayerPtr& a, const PlayerPtr& b) { return board::RanksBelow(*a, *b); });
  for (const auto& p : open) appendRank(*room, p);
  LOG_INFO("添加第二名");
  if (player) appendRank(*room, player);
}

void FinishAfterMove(const RoomPtr& room, const PlayerPtr& mover) {
  if (!room || !mover || room->GameEnd != 1) return;
  switch (room->StartPlayerNum) {
    case 4:
      if (room->RunnerNum == 0) {
        rank34(room, mover);
        appendArrivedExcept(*room, mover->Uid);
      } else if (room->RunnerNum == 1) {
        addRank(room, mover);
        appendArrivedExcept(*room, mover->Uid);
      }
      break;
    case 3:
      if (room->RunnerNum == 0)
        rank34(room, mover);
      else
        addRank(room, mover);
      break;
    case 2:
      addRank(room, mover);
      break;
    default:
      break;
  }
  endGame(mover->Uid);
}

void endGame(const std::string& uid) {
  STD_INFO("广播游戏结束");
  PlayerPtr owner = FindPlayer(uid);
  if (!owner || !owner->GameRoom) return;
  RoomPtr room = owner->GameRoom;
  // Settled once: a second call for the same game must not pay the pot again.
  if (room->GameEnd != 1) return;
  room->GameEnd = 2;
  Metrics::GameFinished(room->Mode);
  StopCountdown(room);

  const auto ranked = static_cast<uint32_t>(room->RankPlayers.size());
  const uint32_t pot = room->AdmissionFee * ranked;  // unsigned 32-bit, as the wallet's coins

  KvMessage::EndGameRsp rsp;
  std::vector<Utils::UserInfo> wallet;
  if (room->Mode == 1 || room->Mode == 2) {
    LOG_INFO("排行数据%s", rankingText(*room));
    uint32_t prize = pot;
    if (room->Mode == 1) prize = static_cast<uint32_t>(0.95 * static_cast<double>(pot));
    const uint32_t firstPrize = ranked >= 4 ? (prize >> 1) : prize;
    const uint32_t paidPlaces = ranked >= 4 ? 2 : 1;
    // Highest key first: first place leads every list.
    uint32_t place = 0;
    for (auto it = room->RankPlayers.rbegin(); it != room->RankPlayers.rend(); ++it, ++place) {
      const PlayerPtr& p = it->second;
      if (!p) continue;
      const uint32_t money = place < paidPlaces ? firstPrize : 0;
      rsp.add_money(money);
      rsp.add_seatid(p->SeatId);
      rsp.add_kick(p->Kick);
      rsp.add_bekick(p->BeKick);
      if (money > 0) wallet.push_back(Utils::UserInfo{money, 1, UidNumber(p->Uid)});
    }
    if (room->Mode == 1) {
      const auto share = static_cast<uint32_t>(0.05 * static_cast<double>(pot));
      wallet.push_back(Utils::UserInfo{share, 1, room->Homeowner});
    }
    // Queued before the result goes out; the game never waits for the answer.
    Escrow::PayOut(room, std::move(wallet));
  } else {
    // No pot is played for outside the two modes: the fees go back.
    Escrow::ReleaseAll(room);
  }
  record::Settled(*room, rsp);

  StopCountdown(room);
  GmWeb::BroadInfo(room, KvMessage::Eng_Game_Rsp, rsp.SerializeAsString());
  LOG_INFO("发送结束数据%s", rsp.ShortDebugString());

  for (const auto& [_, p] : room->Players) {
    if (!p) continue;
    p->Status = StGameOver;
    p->FinishNum = 0;
    p->Num = 0;
    p->Kick = 0;
    p->BeKick = 0;
    p->GameRoomId = room->Id;
    if (room->Mode == 2) p->GameRoom = nullptr;
    p->NumberOfRounds.assign(1, GameNumberOfRounds{});
  }
  for (const auto& p : room->GzPlayers) {
    if (!p) continue;
    p->GameRoomId = room->Id;
    p->GameRoom = nullptr;
    p->Status = StIdle;
  }

  if (room->Mode != 1 && room->Mode != 2) return;
  for (const auto& [_, p] : room->Players) {
    if (!p) continue;
    p->Status = StIdle;
    if (PlayerPtr entry = FindPlayer(p->Uid)) entry->Status = StIdle;
  }
  if (room->Mode == 1) {
    const std::string homeowner = std::to_string(room->Homeowner);
    for (auto it = room->Players.begin(); it != room->Players.end();) {
      const PlayerPtr& p = it->second;
      if (p && p->Uid == homeowner) {
        ++it;
        continue;
      }
      if (p) {
        LOG_INFO("踢出玩家%s", p->Uid);
        p->GameRoom = nullptr;
      }
      it = room->Players.erase(it);
    }
    ResetGame(*room);
  } else {
    FreeRoom(room);
  }
  SaveRoomRow(*room);
}

void Quit(const std::string& uid) {
  PlayerPtr leaver = FindPlayer(uid);
  if (!leaver) {
    if (auto conn = ConnOf(uid)) GmWeb::BroadErrorMsg("该玩家已退出", conn);
    return;
  }
  if (!leaver->GameRoom) {
    if (auto conn = ConnOf(uid)) GmWeb::BroadErrorMsg("该玩家已退出房间", conn);
    return;
  }
  RoomPtr room = leaver->GameRoom;
  const bool seated =
      std::any_of(room->Players.begin(), room->Players.end(), [&](const auto& kv) { return kv.second == leaver; });

  KvMessage::QuitRsp quit;
  quit.set_playerstatus(leaver->Status);
  quit.set_seatid(leaver->SeatId);
  quit.set_uid(uid);
  GmWeb::BroadInfo(room, KvMessage::Quit_Rsq, quit.SerializeAsString());
  if (room->GameEnd == 0) {
    KvMessage::RoomQuitUserRsp gone;
    gone.set_uid(uid);
    GmWeb::BroadInfoRoom(room, KvMessage::Room_Quit_Rsp, gone.SerializeAsString());
  }

  LOG_INFO("玩家退出");
  if (room->GameEnd == 0) {
    if (seated && StartPending(*room)) {
      LeaveBeforeStart(room, leaver, false);
      RemoveFromRegistries(uid);
      return;
    }
    // No game was played for the fee: it goes back.
    Escrow::Release(room, uid);
  }
  const bool cameHome = leaver->Status == StArrived;
  if (room->Players.empty()) {
    Dissolve_The_Game(leaver, record::kAllLeft);
  } else {
    for (const auto& [key, p] : room->Players) {
      LOG_INFO("player----%s", uid);
      if (!p || p->Uid != uid) continue;
      if (UidNumber(uid) == room->Homeowner) {
        LOG_INFO("查看房主信息");
        for (int64_t step = 1; step <= 3; ++step) {
          auto next = room->Players.find((key + step) % 4);
          if (next != room->Players.end() && next->second) {
            room->Homeowner = UidNumber(next->second->Uid);
            break;
          }
        }
        leaver->Status = StIdle;
        LOG_INFO("玩家是否移交房主%d", room->Mode);
        if (room->Mode == 1) {
          KvMessage::RoomChangeOfHomeownerRsp change;
          change.set_uid(std::to_string(room->Homeowner));
          GmWeb::BroadInfoRoom(room, KvMessage::Room_Change_Of_Homeowner_Rsp, change.SerializeAsString());
          LOG_INFO("广播玩家移交房主");
        }
      }
      break;
    }
  }

  if (room->GameEnd == 1) {
    --room->PlayerNum;
    if (leaver->Status == StLobby) {
      auto& gz = room->GzPlayers;
      auto it = std::find_if(gz.begin(), gz.end(), [&](const PlayerPtr& p) { return p && p->Uid == uid; });
      if (it != gz.end()) gz.erase(it);
    } else if (leaver->Status == StArrived) {
      // Home before leaving: it keeps the first place it earned, held at the
      // top key while the places below are still being decided.
      room->RankPlayers[std::max<int64_t>(room->StartPlayerNum - 1, 0)] = leaver;
      record::Leave(*room, *leaver, false);
    } else {
      ++room->RunnerNum;
      record::Leave(*room, *leaver, true);
      LOG_INFO("add rankplayer====%d", leaver->SeatId);
      appendRank(*room, leaver);
      // A homeowner who came home and leaves is ranked as a runner; its
      // arrival must no longer count towards the end of the game, or the game
      // would end with an unfinished player left out of the ranking.
      if (cameHome && room->ArrivalNum > 0) --room->ArrivalNum;
      switch (room->StartPlayerNum) {
        case 2:
          appendOtherSeated(*room, leaver);
          endGame(uid);
          break;
        case 3:
          if (room->RunnerNum == 2) {
            LOG_WARN("3个人情况下逃跑了两个");
            appendOtherSeated(*room, leaver);
            endGame(uid);
          } else {
            continueAfterLeaver(room, leaver, "玩家退出导致的托管倒计时");
          }
          break;
        case 4:
          if (room->RunnerNum == 2) {
            leaver->Status = StIdle;
            rank34(room, nullptr);
            // A player already home is still seated and takes first place.
            appendArrivedExcept(*room, uid);
            endGame(uid);
          } else {
            continueAfterLeaver(room, leaver, "玩家退出导致的托管2倒计时");
          }
          break;
        default:
          break;
      }
    }
  }

  LOG_INFO("删除用户%s%d", uid, seatedCount(*room));
  dropFromRoom(*room, leaver);
  RemoveFromRegistries(uid);
  // A waiting player that quits must not keep leading new players to its group.
  std::erase_if(MatchGameplayers, [&](const PlayerPtr& p) { return p == leaver; });

  if (leaver->GameRoom == room) leaver->GameRoom = nullptr;
  if (room->Players.empty())
    DissolveRoom(room, leaver, record::kAllLeft);
  else
    FreeIfAbandoned(room);
}

void LeaveOldSeat(const PlayerPtr& player, const RoomPtr& next, const ConnPtr& conn) {
  if (!player || player->Uid.empty()) return;
  RoomPtr old = player->GameRoom;
  if (!old || old == next) return;
  const bool seated =
      std::any_of(old->Players.begin(), old->Players.end(), [&](const auto& kv) { return kv.second == player; });
  if (!seated) return;
  Quit(player->Uid);
  // Quit forgets the player as it forgets any leaver; this one stays, on its
  // way to the next room.
  GamePlayers[player->Uid] = player;
  Register(player->Uid, conn);
  if (player->GameRoom == old) player->GameRoom = nullptr;
  player->Status = StIdle;
}

void QuitGame(const ConnPtr& conn, const std::string& body) {
  Fanout::Debit(conn);  // a leave: counted, never refused
  KvMessage::QuitReq req;
  (void)req.ParseFromString(body);
  Quit(UidOf(conn));
}

}  // namespace Module
