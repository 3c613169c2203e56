// The play: the board paths, the throw, the take-off, the move and the turn
// order. Every request is checked against what the room's turn waits for
// before anything changes, so a refused request leaves the game, and its
// running countdown, exactly as they were.
#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>

#include "Base/Log/Log.h"
#include "GmWeb/Frame.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Board.h"
#include "Module/Draw.h"
#include "Module/Game.h"
#include "Module/GameRecord.h"
#include "Module/ShortText.h"
#include "Module/Turn.h"
#include "Utils/Metrics.h"

namespace Module {

namespace turn {

bool IsActive(const GamePlayer& p) { return board::TakesTurns(p); }

// Both links must agree: the player points to this room, and one of the room's seats holds this
// very record. A spectator can have GameRoom set without a seat, and comparing pointers instead of
// user ids keeps out another record with the same id.
bool IsSeatedIn(const GameRoom& room, const GamePlayer& p) {
  if (p.GameRoom.get() != &room) return false;
  for (const auto& [_, q] : room.Players)
    if (q.get() == &p) return true;
  return false;
}

// The one gate for throws, take-offs and moves. A cleared gate has step None, so it refuses both
// Throw and Choose for everyone, even for seat 0, which is also the gate's default seat.
bool TurnAllows(const GameRoom& room, const GamePlayer& p, TurnStep step) {
  return room.GameEnd == 1 && room.turn.step == step && room.turn.seat == p.SeatId && IsActive(p) &&
         IsSeatedIn(room, p);
}

// The length is tested first, so id[0] is read only from a one-character id: "2" gives 2, while
// "", "12" and "x" give -1.
int PlaneIndex(const std::string& id) {
  if (id.size() != 1 || id[0] < '0' || id[0] > '3') return -1;
  return id[0] - '0';
}

// 0 means the current round holds no point yet. Take-off and move both rely on that: 0 is not 6,
// and Move2 refuses it outright.
uint32_t LastPoint(GamePlayer& p) {
  auto& r = CurrentRound(p);
  return r.empty() ? 0 : r.back();
}

// Players go out in seat-key order, but each carries its in-game SeatId, which can differ from the
// key. Empty seats are left out, so a position in the list is not a seat number.
void FillPlayers(const GameRoom& room, google::protobuf::RepeatedPtrField<KvMessage::PlayerRsp>* out) {
  for (const auto& [_, p] : room.Players) {
    if (!p) continue;
    auto* pr = out->Add();
    pr->set_seatid(p->SeatId);
    for (const auto& plane : p->GamePlane) {
      auto* pl = pr->add_planes();
      pl->set_planeid(plane.Id);
      pl->set_currentindex(plane.CurPosIndex);
      pl->set_planestatus(static_cast<uint32_t>(plane.IsFly));
    }
  }
}

// Last action of every step that passes the turn on or gives the same player another throw. Call
// it after the step's own broadcast, so that clients hear the result before the next turn.
void HandOff(const RoomPtr& room, uint32_t seat) {
  auto next = getPlayerBySeatId(seat, room);
  if (!next) {
    LOG_ERROR("没有找到下一个玩家 seat=%d", seat);
    // With nobody to play, the gate is cleared, so no throw or choice is accepted from a seat that
    // does not exist.
    room->turn = {};
    return;
  }
  broadInfoSz(next);
  if (next->Status != StTrustee) return;
  // Read after broadInfoSz, so that it is the timer in the slot when the one-second wait begins.
  // The lambda's shared pointer keeps that timer alive, so no later countdown can reuse its
  // address and pass the comparison below.
  CountdownPtr turnTimer = room->ticker;
  After(Seconds(1), [room, next, turnTimer] {
    // Anything that touched the turn in that second (a throw, a leave, the
    // end of the game) replaced or stopped the turn's timer.
    if (!turnTimer || room->ticker != turnTimer || turnTimer->stopped) return;
    // The player may have taken its game back within the second; it then throws by hand and this
    // automatic throw is dropped.
    if (next->Status != StTrustee || !TurnAllows(*room, *next, TurnStep::Throw)) return;
    Metrics::AutoPlay();
    ThrowTheDice2(next->Uid);
  });
}

void Refuse(const GamePlayer& p, const char* text) { GmWeb::BroadErrorMsg(text, ConnOf(p)); }

void Progress(const std::string& line) { Log::Stdout(line.c_str() + std::string("\n")); }

}  // namespace turn

using namespace turn;

// Weights act as cumulative upper bounds, so the rows must come in ascending order. With weights
// 2000, 5000 and 10000, a draw of 1999 takes the first row and 2000 the second. If no row among
// those looked at exceeds the draw, the result is 0; a negative Ds also becomes 0.
uint32_t PointForDraw(std::span<const scheme::SzItem> candidates, int draw) {
  const size_t looked = std::min(candidates.size(), kDrawRows);
  for (size_t i = 0; i < looked; ++i)
    if (draw < candidates[i].Weight) return static_cast<uint32_t>(std::max(candidates[i].Ds, 0));
  return 0;
}

namespace {

// The point for `draw` from the rows of the category the player throws in,
// and the dice table row it came from (counted from 1; 0 for none).
std::pair<uint32_t, int> PointFromTable(const GameRoom& room, const GamePlayer& p, int draw) {
  int seated = 0;
  for (const auto& [_, q] : room.Players)
    if (q) ++seated;
  // The rows' PlayerNum is a code and not a head count: 1 for four seated players, 2 for fewer.
  const int playerNum = seated >= 4 ? 1 : 2;

  bool lastPlaneRows = p.FinishNum == 3;
  bool nearGoal = false;
  if (lastPlaneRows) {
    // Starts at the full distance, so a last plane still in the hangar is not taken for one near
    // the goal. A plane 6 squares short counts as near, one 7 short does not.
    uint32_t d = kGoal;
    for (const auto& plane : p.GamePlane)
      if (plane.IsFly == 1) {
        d = kGoal - std::min(plane.CurPosIndex, kGoal);
        break;
      }
    nearGoal = d <= 6;
  }

  // Before the last plane only FinialPlane 2 rows for this table size fit. For the last plane,
  // FinialPlane and FinialArea must both be 1; near the goal the table size stops mattering and
  // FinialPoint 6 decides.
  auto fits = [&](const scheme::SzItem& row) {
    if (!lastPlaneRows) return row.FinialPlane == 2 && row.PlayerNum == playerNum;
    if (row.FinialPlane != 1 || row.FinialArea != 1) return false;
    return nearGoal ? row.FinialPoint == 6 : row.PlayerNum == playerNum;
  };

  if (!room.DataList) return {0, 0};
  // The two vectors run in parallel: rows[i] is the table row that candidates[i] was copied from.
  // Both keep the table's order, which the cumulative weights depend on.
  std::vector<scheme::SzItem> candidates;
  std::vector<int> rows;
  for (size_t i = 0; i < room.DataList->size(); ++i)
    if (fits((*room.DataList)[i])) {
      candidates.push_back((*room.DataList)[i]);
      rows.push_back(static_cast<int>(i) + 1);
    }
  const uint32_t point = PointForDraw(candidates, draw);
  int row = 0;
  // Repeats the limit and the test of PointForDraw to find which row gave the point. Change both
  // together, or the recorded row will no longer match the point.
  for (size_t i = 0; i < std::min(candidates.size(), kDrawRows); ++i)
    if (draw < candidates[i].Weight) {
      row = rows[i];
      break;
    }
  return {point, row};
}

// A player stuck in the hangar for five rounds without a second point in
// any of them is given a six.
uint32_t ApplyForcedSix(GamePlayer& p, uint32_t point) {
  // Only a plane on the board rules the gift out; planes already at the goal have IsFly 2 and do
  // not count.
  for (const auto& plane : p.GamePlane)
    if (plane.IsFly == 1) return point;
  if (p.Num < 5) return point;
  LOG_INFO("没有飞机起飞的情况下，进入了第七轮");
  CurrentRound(p);
  // Looks at the five rounds before the current one: with Num 7 these are rounds 2 to 6. Fewer
  // than five earlier rounds were turned away above, so the index cannot go negative.
  for (int64_t i = p.Num - 5; i < p.Num; ++i) {
    const auto& pts = p.NumberOfRounds[static_cast<size_t>(i)].NumberOfRounds;
    if (pts.size() > 1) {
      LOG_INFO("上一次%d", pts.front());
      return point;
    }
  }
  return 6;
}

// A step's reply, with the players and planes nested in it, built in one block
// on the stack instead of some forty small heap allocations per step.
class StepReply {
 public:
  // The arena works inside block_, so block_ must stay declared before arena_: members are
  // destroyed in reverse order, and the arena has to go first. A reply that outgrows the block
  // continues on the heap.
  StepReply() : arena_(Options(block_)) {}
  template <typename M>
  M& New() {
    // The arena owns the message: never delete it, and do not keep the reference beyond the
    // StepReply's life.
    return *google::protobuf::Arena::CreateMessage<M>(&arena_);
  }

 private:
  template <size_t N>
  static google::protobuf::ArenaOptions Options(char (&block)[N]) {
    google::protobuf::ArenaOptions o;
    o.initial_block = block;
    o.initial_block_size = N;
    return o;
  }
  alignas(16) char block_[8192];
  google::protobuf::Arena arena_;
};

// Counts occupied seats rather than map entries, since an entry may hold a null player.
uint32_t SeatedCount(const GameRoom& room) {
  uint32_t n = 0;
  for (const auto& [_, q] : room.Players)
    if (q) ++n;
  return n;
}

// The automatic take-off or move that a throw hands to the server. A player
// under trusteeship gets it one second later, and only if the turn is still
// the one this throw set up.
void RunAutomatic(const RoomPtr& room, const PlayerPtr& p, bool takeOff, const std::string& planeId, bool onlyChoice) {
  auto step = [takeOff](const std::string& uid, const std::string& plane) {
    if (takeOff)
      StartFly2(uid, plane);
    else
      Move2(uid, plane);
  };
  // Outside trusteeship the step runs at once, nested in the throw and under the same hold of the
  // game lock. It can hand the turn on before this function returns, so the caller must not rely
  // on the turn afterwards.
  if (p->Status != StTrustee) {
    step(p->Uid, planeId);
    return;
  }
  CountdownPtr choiceTimer = room->ticker;
  After(Seconds(1), [room, p, planeId, onlyChoice, choiceTimer, step] {
    if (!choiceTimer || room->ticker != choiceTimer || choiceTimer->stopped) return;
    // If the player ended its trusteeship during the second, a real choice is left to it. A single
    // possible step is still carried out, as it would be for a player acting by hand.
    if (!onlyChoice && p->Status != StTrustee) return;
    if (!TurnAllows(*room, *p, TurnStep::Choose)) return;
    Metrics::AutoPlay();
    step(p->Uid, planeId);
  });
}

}  // namespace

// Must run before games start: GetUserInfo and StartGame copy a player's path out of Maps. A
// player left without a path has its moves refused in Move2. Paths already copied are not touched
// by the clear.
void Initmap2() {
  Maps.clear();
  for (int k = 0; k <= 3; ++k) Maps[k] = board::Path(k);
}

// ---- Turn order -------------------------------------------------------------

uint32_t getNextSeatId(uint32_t seat, const RoomPtr& room) {
  if (!room) return seat;
  return board::NextActiveSeat(seat, *room);
}

// Searches by in-game SeatId, not by the map key. Seat ids are given in order of arrival at the
// game screen, so the player under key 2 has SeatId 0 if it arrived first.
PlayerPtr getPlayerBySeatId(uint32_t seat, const RoomPtr& room) {
  if (!room) return nullptr;
  for (const auto& [_, p] : room->Players) {
    if (!p) continue;
    LOG_DEBUG("每一个人的seatId%d", p->SeatId);
    if (p->SeatId == seat) return p;
  }
  return nullptr;
}

// Only fills in the reply. The turn itself changes later, in HandOff or when the throw opens the
// choice.
void setNextTurn(bool continues, const PlayerPtr& player, KvMessage::ThrowTheDiceRsp& rsp) {
  if (continues) {
    rsp.set_skipreason(0);
    rsp.set_nextturn(player->SeatId);
    return;
  }
  uint32_t next = getNextSeatId(player->SeatId, player->GameRoom);
  LOG_INFO("获取下一个人的uid%d", next);
  rsp.set_skipreason(1);
  rsp.set_nextturn(next);
}

// ---- The throw -------------------------------------------------------------

void ThrowTheDice(const ConnPtr& conn, const std::string&) {
  auto p = PlayerOf(conn);
  if (!p) {
    GmWeb::BroadErrorMsg(kNoPlayer, conn);
    return;
  }
  // Trusteeship is checked here and not in ThrowTheDice2, because the server's own throws for such
  // a player enter there directly.
  if (p->Status == StTrustee) {
    GmWeb::BroadErrorMsg(kUnderTrustee, conn);
    return;
  }
  if (!p->GameRoom) {
    GmWeb::BroadErrorMsg(kNoRoom, conn);
    return;
  }
  ThrowTheDice2(p->Uid);
}

void ThrowTheDice2(const std::string& uid) {
  auto p = FindPlayer(uid);
  if (!p) {
    LOG_INFO("该玩家已退出");
    return;
  }
  RoomPtr room = p->GameRoom;
  // A game being settled ends the request without an answer. A room with no game (GameEnd 0) goes
  // on to TurnAllows and is told it is not its turn.
  if (!room || room->GameEnd == 2) {
    LOG_INFO("游戏已经结束");
    return;
  }
  if (!TurnAllows(*room, *p, TurnStep::Throw)) {
    Refuse(*p, kNotYourTurn);
    return;
  }
  if (room->ticker && !room->ticker->stopped) {
    LOG_INFO("停止倒计时");
    room->ticker->stop();
  } else {
    LOG_INFO("计时器为空");
  }
  // Closes the gate while the throw is worked out. It opens again below, either for this player's
  // choice or through HandOff.
  room->turn = {};

  // Draws run from 0 to 9999, so the last weight of a category must reach 10000. If it were 9990,
  // the draws 9990 to 9999 would find no row and give point 0.
  std::uniform_int_distribution<int> dist(0, 9999);
  const int draw = dist(Rng());
  auto [point, row] = PointFromTable(*room, *p, draw);
  if (point == 0) LOG_ERROR("骰子表没有覆盖抽取值 room=%d", room->Id);
  // Kept so that the record can tell a given six from a drawn one. A natural six leaves the two
  // equal and is not marked.
  const uint32_t drawn = point;
  point = ApplyForcedSix(*p, point);
  const int64_t roundBefore = p->Num;  // the round the chain of sixes is counted in
  // The order matters: the forced six judges the rounds before this point is stored, while the
  // three-sixes check needs it stored. StartFly2 and Move2 later read the point back from here, so
  // a client never supplies it.
  board::RecordPoint(*p, point);
  record::Throw(*room, *p, point, draw, row, point != drawn);

  const board::Choices choices = board::ChoicesFor(*p, point);
  const std::vector<int>& moves = choices.moves;
  const std::vector<int>& takeOffs = choices.takeOffs;

  bool passes = choices.empty();
  if (!passes && point == 6) {
    LOG_INFO("这是第几轮%d", roundBefore);
    // A third six forfeits the turn even though planes could move. The check is skipped when there
    // is no choice, since the turn passes then anyway.
    if (board::ThreeSixes(*p)) {
      passes = true;
      board::OpenEmptyRound(*p);
    }
  }

  StepReply reply;
  auto& rsp = reply.New<KvMessage::ThrowTheDiceRsp>();
  rsp.set_result(0);
  rsp.set_seatid(p->SeatId);
  rsp.set_point(point);
  setNextTurn(!passes, p, rsp);

  // 1 means the server takes no step, 3 a take-off and 4 a move. With a six, one movable plane and
  // two in the hangar, a player under trusteeship gets 4, because moves come before take-offs,
  // while any other player gets 1 and chooses.
  uint32_t autoMove = 1;
  int chosen = -1;
  if (!passes) {
    if (p->Status == StTrustee) {
      autoMove = moves.empty() ? 3 : 4;
      chosen = moves.empty() ? takeOffs.front() : moves.front();
    } else if (moves.size() == 1 && takeOffs.empty()) {
      autoMove = 4;
      chosen = moves.front();
    } else if (moves.empty() && takeOffs.size() == 1) {
      autoMove = 3;
      chosen = takeOffs.front();
    }
  }
  rsp.set_automove(autoMove);
  FillPlayers(*room, rsp.mutable_players());
  LOG_INFO("发送骰子数据=======%s", ShortText(rsp));
  (void)getPlayerBySeatId(rsp.nextturn(), room);  // the next player is looked up on every throw
  const std::string body = rsp.SerializeAsString();
  // Sent before any automatic step, because that step broadcasts its own result and clients must
  // see the throw first.
  GmWeb::BroadInfo(room, KvMessage::Throw_The_Dice_Rsp, body);

  if (passes) {
    LOG_INFO("player======,%d", p->SeatId);
    LOG_INFO("nextPlayer========,%d", rsp.nextturn());
    HandOff(room, rsp.nextturn());
    return;
  }

  // The gate has to be open and the countdown in its slot before RunAutomatic: the step it calls
  // checks the gate, and the delayed variant captures the timer.
  room->turn = {TurnStep::Choose, p->SeatId};
  NewCountdown(room);
  // The countdown gets the first movable plane, or else the first one able to take off. Its codes
  // differ from autoMove's: 2 is a take-off and 3 a move.
  if (autoMove == 1) {
    LOG_INFO("下一个人是自己行动的时候，要自己选择棋子起飞，或者选择棋子行走");
    if (!moves.empty())
      countdonw(p, 3, p->GamePlane[static_cast<size_t>(moves.front())].Id);
    else
      countdonw(p, 2, p->GamePlane[static_cast<size_t>(takeOffs.front())].Id);
    return;
  }
  const std::string planeId = p->GamePlane[static_cast<size_t>(chosen)].Id;
  const bool takeOff = autoMove == 3;
  countdonw(p, takeOff ? 2 : 3, planeId);
  // Worked out anew because a player under trusteeship also gets here with several choices open,
  // and then this is false.
  const bool onlyChoice = takeOff ? (moves.empty() && takeOffs.size() == 1) : (moves.size() == 1 && takeOffs.empty());
  RunAutomatic(room, p, takeOff, planeId, onlyChoice);
}

// ---- Take-off ----------------------------------------------------------------

namespace {

// The sender of a take-off or move request that may act by hand, or nullptr
// after telling it why not. An undecodable body gets an empty error.
template <typename Req>
PlayerPtr handSender(const ConnPtr& conn, const std::string& body, Req& req) {
  if (!req.ParseFromString(body)) {
    GmWeb::sendData(conn, KvMessage::Pb_Error_Rsp, KvMessage::PbErrorRsp().SerializeAsString());
    return nullptr;
  }
  auto p = PlayerOf(conn);
  if (!p) {
    GmWeb::BroadErrorMsg(kNoPlayer, conn);
    return nullptr;
  }
  if (p->Status == StTrustee) {
    GmWeb::BroadErrorMsg(kUnderTrustee, conn);
    return nullptr;
  }
  if (!p->GameRoom) {
    GmWeb::BroadErrorMsg(kNoRoom, conn);
    return nullptr;
  }
  return p;
}

// The player whose take-off or move this is, while the turn waits for its
// choice; nullptr (after logging or refusing) otherwise.
PlayerPtr choosingPlayer(const std::string& uid, const char* unknownLog, RoomPtr& room) {
  auto p = FindPlayer(uid);
  if (!p) {
    LOG_INFO("%s", unknownLog);
    return nullptr;
  }
  // Set even when the turn check below refuses, so callers may use the room only if a player is
  // returned.
  room = p->GameRoom;
  if (!room || room->GameEnd == 2) {
    LOG_INFO("游戏已经结束");
    return nullptr;
  }
  if (!TurnAllows(*room, *p, TurnStep::Choose)) {
    Refuse(*p, kNotYourTurn);
    return nullptr;
  }
  return p;
}

}  // namespace

void StartFly(const ConnPtr& conn, const std::string& body) {
  KvMessage::PlaneStartReq req;
  if (auto p = handSender(conn, body, req)) StartFly2(p->Uid, req.planeid());
}

void StartFly2(const std::string& uid, const std::string& planeId) {
  RoomPtr room;
  auto p = choosingPlayer(uid, "已没有该用户", room);
  if (!p) return;
  int idx = PlaneIndex(planeId);
  if (idx < 0 || static_cast<size_t>(idx) >= p->GamePlane.size() ||
      p->GamePlane[static_cast<size_t>(idx)].Id != planeId) {
    Refuse(*p, kBadPlaneId);
    return;
  }
  // The choice step also opens for other points: after a 4 with several planes on the board, a
  // take-off request passes the gate and is stopped here.
  if (LastPoint(*p) != 6) {
    Refuse(*p, kTakeOffNeedsSix);
    return;
  }
  auto& plane = p->GamePlane[static_cast<size_t>(idx)];
  if (plane.IsFly != 0) {
    Refuse(*p, kNotInHangar);
    return;
  }
  StopCountdown(room);
  room->turn = {};
  board::TakeOff(plane);
  record::TakeOff(*room, *p, idx);

  StepReply reply;
  auto& rsp = reply.New<KvMessage::PlaneStartRsp>();
  rsp.set_seatid(p->SeatId);
  rsp.set_planeid(planeId);
  rsp.set_playernum(SeatedCount(*room));
  // Only a six leads here, and a six earns another throw, so the turn stays with the same seat and
  // HandOff below goes back to it.
  rsp.set_nextturn(p->SeatId);
  FillPlayers(*room, rsp.mutable_players());
  LOG_INFO("发送起飞数据%s", ShortText(rsp));
  GmWeb::BroadInfo(room, KvMessage::Start_Plane_Rsp, rsp.SerializeAsString());
  HandOff(room, p->SeatId);
}

// ---- The move ----------------------------------------------------------------

void Move(const ConnPtr& conn, const std::string& body) {
  KvMessage::MoveReq req;
  if (auto p = handSender(conn, body, req)) Move2(p->Uid, req.planeid());
}

void Move2(const std::string& uid, const std::string& planeId) {
  RoomPtr room;
  auto p = choosingPlayer(uid, "已没有该玩家", room);
  if (!p) return;
  int idx = PlaneIndex(planeId);
  if (idx < 0 || static_cast<size_t>(idx) >= p->GamePlane.size()) {
    Refuse(*p, kBadPlaneId);
    return;
  }
  const uint32_t point = LastPoint(*p);
  LOG_INFO("查询上一次的点数%d", point);
  auto& plane = p->GamePlane[static_cast<size_t>(idx)];
  // The range comes first: a plane at the goal is out of range, not "not
  // taken off".
  if (point == 0 || point + plane.CurPosIndex > kGoal) {
    // The goal needs an exact throw: a plane 3 squares short can use 1, 2 or 3, while a 4 is
    // refused and does not bounce back.
    Refuse(*p, kOutOfRange);
    return;
  }
  if (board::SquareAt(*p, kGoal) < 0) LOG_ERROR("玩家没有棋盘路径 uid=%s", p->Uid);
  if (plane.IsFly != 1 || board::SquareAt(*p, kGoal) < 0) {
    LOG_INFO("飞机没有起飞不能行走%s %d %d", plane.Id, plane.CurPosIndex, plane.IsFly);
    Refuse(*p, kNotOnBoard);
    return;
  }

  // The move is valid: from here on it runs to its end.
  StopCountdown(room);
  room->turn = {};
  // Saved before Advance changes the plane, since the record needs the starting square. The reply
  // further down reads the position after the move.
  const uint32_t from = plane.CurPosIndex;
  const board::Landing landing = board::Advance(*room, *p, plane, point);
  LOG_INFO("update plane rand%s %d %d", plane.Id, plane.CurPosIndex, plane.IsFly);
  record::Move(*room, *p, idx, from, landing);

  StepReply reply;
  auto& rsp = reply.New<KvMessage::MoveRsp>();
  const uint32_t self = p->SeatId;
  // May be empty; the reply then carries no next turn and nothing is handed on at the end.
  const std::optional<uint32_t> next = board::NextAfterMove(*room, *p, landing, point);
  if (landing.arrived) {
    rsp.mutable_finishevent()->set_seatid(self);
    rsp.mutable_finishevent()->set_planeid(plane.Id);
  }
  // capturedPlane is an index into the captured owner's planes, not the mover's, and is used only
  // when there is an owner.
  if (const PlayerPtr& owner = landing.capturedOwner) {
    auto* kick = rsp.mutable_tkickevent();
    kick->set_playernum(1);
    auto* kp = kick->add_kickplayer();
    kp->set_seatid(owner->SeatId);
    kp->set_planenum(1);
    kp->set_planeid(owner->GamePlane[static_cast<size_t>(landing.capturedPlane)].Id);
  }

  rsp.set_curposindex(plane.CurPosIndex);
  rsp.set_planeid(planeId);
  rsp.set_step(point);
  rsp.set_playernum(SeatedCount(*room));
  rsp.set_seatid(self);
  if (next) rsp.set_nextturn(*next);
  FillPlayers(*room, rsp.mutable_players());
  LOG_INFO("发送移动结果数据%s", ShortText(rsp));
  GmWeb::BroadInfo(room, KvMessage::Move_Rsp, rsp.SerializeAsString());

  // The gate required GameEnd 1 on entry, so any other value means the game stopped running during
  // this step and must not be handed on.
  if (room->GameEnd != 1) return;
  LOG_INFO("游戏没结束的情况");
  // Judged after the broadcast, so clients see the deciding move before the game is finished.
  const bool ends = board::EndsByArrivals(*room);
  switch (room->StartPlayerNum) {
    case 4:
      if (!ends && next) LOG_INFO("下一个玩家%d", *next);
      break;
    case 3:
      break;
    case 2:
      if (!ends && next) {
        LOG_INFO("当前玩家%d", self);
        LOG_INFO("下一个玩家是谁,%d", *next);
      }
      break;
    default:
      LOG_ERROR("开局人数异常 room=%d StartPlayerNum=%d", room->Id, room->StartPlayerNum);
      return;
  }
  // The end takes precedence over a next seat: even if one was found and announced, no further
  // turn is opened.
  if (ends) {
    FinishAfterMove(room, p);
    return;
  }
  if (next) HandOff(room, *next);
}

}  // namespace Module
