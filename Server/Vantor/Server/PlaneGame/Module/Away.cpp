// The reconnection window: a broken connection marks its player away, a new
// connection naming the same user takes it back, and the end of the window
// lets it leave as it would have at once.
#include "Module/Away.h"

#include <algorithm>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "GmWeb/Frame.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Game.h"
#include "Module/GameRecord.h"
#include "Module/Turn.h"
#include "Utils/Metrics.h"

namespace Module::Away {

namespace {

int64_t awayNow = 0;

int64_t WindowSeconds() { return Base::settings().reconnectSeconds; }

bool PlaysInGame(const GamePlayer& p) {
  return p.Status == StPlaying || p.Status == StTrustee || p.Status == StArrived;
}

// The seat key of the player in its room, or -1.
int64_t AwaySeatKey(const GameRoom& room, const GamePlayer& p) {
  for (const auto& [key, q] : room.Players)
    if (q.get() == &p) return key;
  return -1;
}

// What the player would lose by leaving: a seat (with its held or pending
// fee), a part in a starting or running game, or a place in matchmaking.
bool HoldsPlace(const GamePlayer& p) {
  const RoomPtr& room = p.GameRoom;
  if (!room || room->Status != 2 || AwaySeatKey(*room, p) < 0) return false;
  switch (p.Status) {
    case StMatching:
    case StSeated:
    case StStarting:
    case StPlaying:
    case StTrustee:
    case StArrived:
      return true;
    default:
      return false;
  }
}

// The seat the room knows the player by: its in-game seat once it entered
// the game screen, its seat key before.
uint32_t SeatShown(const GameRoom& room, const GamePlayer& p) {
  if (PlaysInGame(p)) return p.SeatId;
  const int64_t key = AwaySeatKey(room, p);
  return key < 0 ? 0 : static_cast<uint32_t>(key);
}

void TellTrust(const RoomPtr& room, const GamePlayer& p, bool trust) {
  KvMessage::TrusteeshipRsp rsp;
  rsp.set_trust(trust);
  rsp.set_seatid(SeatShown(*room, p));
  GmWeb::BroadInfo(room, KvMessage::Trusteeship_Rsp, rsp.SerializeAsString());
}

// The window ran out: the player leaves as its broken connection would have
// made it leave, once.
void End(const PlayerPtr& player, uint64_t window) {
  if (!player->Away || player->AwayWindow != window) return;
  player->Away = false;
  player->AwayTimer.reset();
  --awayNow;
  Metrics::AwayExpired();
  const std::string uid = player->Uid;
  LOG_INFO("away: the reconnection window of %s ran out; it leaves", uid);
  // Forgotten on another path meanwhile (its room dissolved, say): a record
  // of the same user made since is not this one's to touch.
  if (FindPlayer(uid) != player) return;
  const GmWeb::ConnPtr conn = ConnOf(uid);
  RoomPtr room = player->GameRoom;
  if (player->Status != StIdle) GmWeb::OnDisconnect(player, conn);
  if (FindPlayer(uid) == player) RemoveFromRegistries(uid);
  if (room) FreeIfAbandoned(room);
}

// What a returning connection needs to draw its room. False when the player
// has nothing to come back to (its game ended meanwhile, say).
bool SendRoom(const PlayerPtr& player, const GmWeb::ConnPtr& conn) {
  RoomPtr room = player->GameRoom;
  if (!room || room->Status != 2 || AwaySeatKey(*room, *player) < 0) return false;
  switch (player->Status) {
    case StMatching:
    case StSeated:
      broadRoomInfo(room, conn);
      return true;
    case StStarting:
      // The start was ordered meanwhile: the client enters the game screen
      // (Get_User_Info_Req), which counts its arrival.
      broadRoomInfo(room, conn);
      GmWeb::sendData(conn, KvMessage::Room_Start_Game_Rsp, KvMessage::RoomStartGameRsp().SerializeAsString());
      return true;
    case StPlaying:
    case StTrustee:
    case StArrived:
      break;
    default:
      return false;
  }
  GmWeb::sendData(conn, KvMessage::Get_User_Info_Rsp, GameScreenAnswer(*room, *player, true));
  if (room->GameEnd != 1) return true;  // the others are still entering
  KvMessage::ResumeRsp rsp;
  rsp.set_seatid(room->turn.seat);
  uint32_t step = 0;
  if (room->turn.step == TurnStep::Throw) step = 1;
  if (room->turn.step == TurnStep::Choose) step = 2;
  rsp.set_step(step);
  if (step != 0) {
    if (step == 2)
      if (PlayerPtr thrower = getPlayerBySeatId(room->turn.seat, room)) rsp.set_point(turn::LastPoint(*thrower));
    // The room was told 10 seconds when the countdown started; the server
    // acts a second after they are up.
    const auto elapsed = (Clock::now() - room->turnSince) / Base::GameSecond();
    rsp.set_castsecond(static_cast<uint32_t>(std::clamp<int64_t>(10 - static_cast<int64_t>(elapsed), 0, 10)));
  }
  turn::FillPlayers(*room, rsp.mutable_players());
  for (const auto& [_, p] : room->Players)
    if (p && p->Status == StTrustee) rsp.add_trustseats(p->SeatId);
  rsp.set_selfseatid(player->SeatId);
  GmWeb::sendData(conn, KvMessage::Resume_Rsp, rsp.SerializeAsString());
  return true;
}

}  // namespace

bool Begin(const PlayerPtr& player, const GmWeb::ConnPtr& conn) {
  if (!player || WindowSeconds() <= 0) return false;
  if (player->Away) return true;
  if (FindPlayer(player->Uid) != player || !HoldsPlace(*player)) return false;
  (void)conn;
  RoomPtr room = player->GameRoom;
  player->Away = true;
  const uint64_t window = ++player->AwayWindow;
  ++awayNow;
  player->AwayTrustChosen = player->Status == StTrustee;
  LOG_INFO("away: %s lost its connection; its place is kept for %d s", player->Uid, WindowSeconds());
  // A running game goes on for it, as for a player who let its turn run out.
  if (player->Status == StPlaying) {
    player->Status = StTrustee;
    record::Trustee(*room, *player, true, true);
  }
  TellTrust(room, *player, true);
  player->AwayTimer = After(Seconds(WindowSeconds()), [player, window] { End(player, window); });
  return true;
}

bool TakeBack(const GmWeb::ConnPtr& conn, const std::string& uid) {
  if (!conn || WindowSeconds() <= 0 || !ValidUid(uid)) return false;
  PlayerPtr player = FindPlayer(uid);
  if (!player) return false;
  if (!player->Away && (ConnOf(uid) == conn || !HoldsPlace(*player))) return false;
  GiveUpOtherUser(conn, uid);
  Register(uid, conn);
  player->LastHeartbeat = Clock::now();
  RoomPtr told;
  if (player->Away) {
    player->Away = false;
    ++player->AwayWindow;
    if (player->AwayTimer) player->AwayTimer->cancel();
    player->AwayTimer.reset();
    --awayNow;
    Metrics::AwayReturned();
    LOG_INFO("away: %s came back", uid);
    if (RoomPtr room = player->GameRoom; room && HoldsPlace(*player)) {
      if (player->Status == StTrustee && !player->AwayTrustChosen) {
        player->Status = StPlaying;
        record::Trustee(*room, *player, false, true);
      }
      told = room;
    }
  } else {
    LOG_INFO("away: %s continues on a new connection", uid);
  }
  // The answer first, then the room (the returning connection included)
  // hears that the player is back.
  const bool answered = SendRoom(player, conn);
  if (told) TellTrust(told, *player, player->Status == StTrustee);
  return answered;
}

int64_t Count() { return awayNow; }

void Reset() { awayNow = 0; }

}  // namespace Module::Away
