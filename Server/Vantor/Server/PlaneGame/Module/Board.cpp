/*
 * Turns thrown points into changes of the planes, of the round history and of whose turn it is. A
 * plane stores an index along its owner's path, and only the square number found through that path
 * can be compared between players. A point passes through the round history, then the choices,
 * then the move, whose landing result decides the next seat. The move must be applied first,
 * because the turn and end decisions read the arrival count it updates.
 */
#include "Module/Board.h"

#include <algorithm>

#include "Base/Log/Log.h"

namespace Module::board {

// Paths 1 to 3 start 13 squares apart, wrap past 51 through 76 to square 1, and finish on six
// squares of their own. Path 1 is 14..51, 76, 1..12, 58..63: 38 + 1 + 12 + 6 = 57 squares, so its
// home lane starts at index 51.
std::vector<int> Path(int path) {
  std::vector<int> squares;
  if (path == 0) {
    for (int sq = 1; sq <= 57; ++sq) squares.push_back(sq);
    return squares;
  }
  if (path < 1 || path > 3) return squares;
  squares.reserve(57);
  for (int sq = 13 * path + 1; sq <= 51; ++sq) squares.push_back(sq);
  squares.push_back(76);
  for (int sq = 1; sq <= 13 * path - 1; ++sq) squares.push_back(sq);
  for (int sq = 52 + 6 * path; sq <= 57 + 6 * path; ++sq) squares.push_back(sq);
  return squares;
}

int PathFor(size_t n, uint32_t s) {
  switch (n) {
    case 2:
      return s == 0 ? 0 : s == 1 ? 2 : -1;
    case 3:
      return s < 3 ? static_cast<int>(s) : -1;
    case 4:
      return s < 4 ? static_cast<int>(s) : -1;
    default:
      return -1;
  }
}

// 1, 14, 27 and 40 are the first squares of the four paths; the others lie eight squares further
// on.
bool IsSafeSquare(int square) {
  switch (square) {
    case 1:
    case 9:
    case 14:
    case 22:
    case 27:
    case 35:
    case 40:
    case 48:
      return true;
    default:
      return false;
  }
}

int SquareAt(const GamePlayer& p, uint32_t idx) { return idx < p.GamePlaneIndex.size() ? p.GamePlaneIndex[idx] : -1; }

bool TakesTurns(const GamePlayer& p) { return p.Status == StPlaying || p.Status == StTrustee; }

// The loop never tests `seat` itself, so getting `seat` back does not prove that its player can
// still play.
uint32_t NextActiveSeat(uint32_t seat, const GameRoom& room) {
  if (seat > 3) return seat;
  for (uint32_t k = 1; k <= 3; ++k) {
    uint32_t s = (seat + k) % 4;
    for (const auto& [_, p] : room.Players)
      if (p && p->SeatId == s && TakesTurns(*p)) return s;
  }
  return seat;
}

std::vector<uint32_t>& CurrentRound(GamePlayer& p) {
  if (p.Num < 0) p.Num = 0;
  if (p.NumberOfRounds.size() != static_cast<size_t>(p.Num) + 1) {
    LOG_ERROR("round history out of shape uid=%s Num=%d rounds=%d", p.Uid, p.Num, p.NumberOfRounds.size());
    // Growing adds empty rounds and shrinking drops the latest ones; either way at least one round
    // is left for back().
    p.NumberOfRounds.resize(static_cast<size_t>(p.Num) + 1);
  }
  return p.NumberOfRounds.back().NumberOfRounds;
}

void RecordPoint(GamePlayer& p, uint32_t point) {
  auto& r = CurrentRound(p);
  // The 0 that an arrival or capture appends is not a six, so after [6, 0] a thrown 4 opens a new
  // round.
  if (r.empty() || r.back() == 6) {
    r.push_back(point);
    return;
  }
  ++p.Num;
  GameNumberOfRounds round;
  round.Num = p.Num;
  round.NumberOfRounds.push_back(point);
  p.NumberOfRounds.push_back(std::move(round));
}

void OpenEmptyRound(GamePlayer& p) {
  // Called only for its repair, so that the round added below lands at index Num.
  CurrentRound(p);
  ++p.Num;
  GameNumberOfRounds round;
  round.Num = p.Num;
  p.NumberOfRounds.push_back(std::move(round));
}

bool ThreeSixes(GamePlayer& p) {
  const auto& r = CurrentRound(p);
  if (r.size() < 3) return false;
  uint32_t a = r[r.size() - 1], b = r[r.size() - 2], c = r[r.size() - 3];
  LOG_INFO("第一回合%d", a);
  LOG_INFO("第二回合%d", b);
  LOG_INFO("第三回合%d", c);
  return a == 6 && b == 6 && c == 6;
}

Choices ChoicesFor(const GamePlayer& p, uint32_t point) {
  Choices c;
  // A point of 0 only comes from a table that fails to cover the draw: it
  // moves nothing.
  if (point == 0) return c;
  for (size_t i = 0; i < p.GamePlane.size(); ++i) {
    const auto& plane = p.GamePlane[i];
    // IsFly is 0 in the hangar, 1 on the board and 2 at the goal. The goal needs an exact point:
    // from index 53 a 3 reaches 56, while a 4 is no move.
    if (plane.IsFly == 1 && plane.CurPosIndex + point <= kGoal) c.moves.push_back(static_cast<int>(i));
    if (plane.IsFly == 0 && point == 6) c.takeOffs.push_back(static_cast<int>(i));
  }
  return c;
}

void TakeOff(GamePlane& plane) {
  plane.IsFly = 1;
  plane.CurPosIndex = 0;
}

Landing Advance(GameRoom& room, GamePlayer& mover, GamePlane& plane, uint32_t point) {
  Landing landing;
  plane.CurPosIndex += point;
  landing.square = SquareAt(mover, plane.CurPosIndex);
  if (plane.CurPosIndex == kGoal) {
    landing.arrived = true;
    ++mover.FinishNum;
    CurrentRound(mover).push_back(0);
    plane.IsFly = 2;
    if (mover.FinishNum >= 4) {
      LOG_INFO("endgameplayer%s", mover.Uid);
      landing.allHome = true;
      // This status takes the player out of NextActiveSeat's search.
      mover.Status = StArrived;
      ++room.ArrivalNum;
      LOG_INFO("ArrivalNum%d", room.ArrivalNum);
    }
    return landing;
  }
  // Home lane squares belong to a single path, so no opponent can stand there.
  if (plane.CurPosIndex >= kHomeLane || IsSafeSquare(landing.square)) return landing;

  std::vector<std::pair<PlayerPtr, size_t>> hits;
  for (const auto& [_, other] : room.Players) {
    if (!other || other->Uid == mover.Uid) continue;
    for (size_t i = 0; i < other->GamePlane.size(); ++i) {
      const auto& op = other->GamePlane[i];
      // Squares are compared, not indices: index 15 on path 0 and index 2 on path 1 are both
      // square 16.
      if (op.IsFly != 1 || SquareAt(*other, op.CurPosIndex) != landing.square) continue;
      LOG_INFO("有可以撞的飞机%s %s %d", op.Uid, op.Id, op.CurPosIndex);
      hits.emplace_back(other, i);
    }
  }
  // Two or more planes on one square hold it together.
  if (hits.size() != 1) return landing;
  auto& [owner, index] = hits.front();
  LOG_INFO("have clash plane%s", mover.Uid);
  LOG_INFO("发生了撞棋的被撞飞机uid%s", owner->Uid);
  auto& hit = owner->GamePlane[index];
  hit.IsFly = 0;
  hit.CurPosIndex = 0;
  ++mover.Kick;
  ++owner->BeKick;
  CurrentRound(mover).push_back(0);
  landing.capturedOwner = owner;
  landing.capturedPlane = static_cast<int>(index);
  return landing;
}

std::optional<uint32_t> NextAfterMove(const GameRoom& room, const GamePlayer& mover, const Landing& landing,
                                      uint32_t point) {
  const uint32_t self = mover.SeatId;
  auto nextAfterMover = [&]() -> std::optional<uint32_t> {
    uint32_t s = NextActiveSeat(self, room);
    // Nobody else is active and the mover itself no longer plays: no turn.
    if (s == self && !TakesTurns(mover)) return std::nullopt;
    return s;
  };
  if (landing.arrived) {
    if (!landing.allHome) return self;
    // With four starters the first player home leaves the others playing; the second ends the
    // turns, in step with EndsByArrivals.
    if (room.StartPlayerNum >= 4 && room.ArrivalNum != 2) return nextAfterMover();
    return std::nullopt;
  }
  if (landing.capturedOwner) return self;
  return point == 6 ? std::optional<uint32_t>(self) : nextAfterMover();
}

bool EndsByArrivals(const GameRoom& room) {
  switch (room.StartPlayerNum) {
    case 4:
      return room.ArrivalNum == 2;
    case 3:
    case 2:
      return room.ArrivalNum == 1;
    default:
      return false;
  }
}

uint32_t FurthestFlying(const GamePlayer& p) {
  uint32_t best = 0;
  for (const auto& plane : p.GamePlane)
    if (plane.IsFly == 1) best = std::max(best, plane.CurPosIndex);
  return best;
}

bool RanksBelow(const GamePlayer& a, const GamePlayer& b) {
  // Planes home outweigh any distance; a full tie ranks neither player below the other.
  if (a.FinishNum != b.FinishNum) return a.FinishNum < b.FinishNum;
  return FurthestFlying(a) < FurthestFlying(b);
}

}  // namespace Module::board
