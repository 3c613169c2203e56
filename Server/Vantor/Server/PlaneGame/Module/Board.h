#pragma once
// The board rules on their own: the paths, the safe squares, what a point
// lets a player do, the effect of a move on the planes, who plays after it and
// when the game is over. The play (Plane.cpp) applies them to the live game;
// the replay tool applies them to a game record, so a record is checked
// against the very rules the game was played by.
//
// Nothing here sends, logs a turn or touches a timer; the functions change
// only the records they are given. In the server they run with the game lock
// held.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Module/Model.h"

namespace Module::board {

// The goal's index on every board path.
inline constexpr uint32_t kGoal = 56;
// The first index of the home lane.
inline constexpr uint32_t kHomeLane = 51;

// The 57 squares of board path 0..3; empty for any other number.
std::vector<int> Path(int path);
// Board path by number of seated players n and in-game seat s; -1 when there
// is none. With two players they sit opposite each other.
int PathFor(size_t n, uint32_t s);
// Landing on one of these captures nothing.
bool IsSafeSquare(int square);
// The square of index `idx` on the player's path; -1 when the path is not set up.
int SquareAt(const GamePlayer& p, uint32_t idx);

// Playing or playing under trusteeship: the states that take turns.
bool TakesTurns(const GamePlayer& p);
// The next seat after `seat` (cyclically) whose player takes turns; `seat`
// itself when there is none, and for a seat above 3.
uint32_t NextActiveSeat(uint32_t seat, const GameRoom& room);

// The current round's points (the round at `Num`), repairing a history that
// lost the Num + 1 invariant rather than reading past its end.
std::vector<uint32_t>& CurrentRound(GamePlayer& p);
// Adds a thrown point to the round history: after a six it joins the current
// round, otherwise it opens a new one.
void RecordPoint(GamePlayer& p, uint32_t point);
// Opens a new, empty round (after a third six).
void OpenEmptyRound(GamePlayer& p);
// The current round ends in three sixes.
bool ThreeSixes(GamePlayer& p);

// What a point lets the player do, planes in the order "0" to "3".
struct Choices {
  std::vector<int> moves;     // planes on the board that stay within the goal
  std::vector<int> takeOffs;  // planes in the hangar, on a six
  bool empty() const { return moves.empty() && takeOffs.empty(); }
};
Choices ChoicesFor(const GamePlayer& p, uint32_t point);

// Puts a plane from the hangar on its start square.
void TakeOff(GamePlane& plane);

// What a move did.
struct Landing {
  bool arrived = false;     // the plane reached the goal
  bool allHome = false;     // ... and it was the player's fourth
  PlayerPtr capturedOwner;  // the owner of the plane sent back, if any
  int capturedPlane = -1;   // its index in the owner's planes
  int square = -1;          // the square the plane landed on
};
// Moves the plane `point` squares along the mover's path (the caller has
// checked that it is on the board and stays within the goal) and applies
// what follows on the board: arrival at the goal (the player's fourth makes it
// arrived and counts in the room), or the capture of a lone opposing plane on
// a square that is not safe. An arrival or a capture ends the mover's chain of
// sixes.
Landing Advance(GameRoom& room, GamePlayer& mover, GamePlane& plane, uint32_t point);
// Who plays after the move; none when nobody does (the game is over or
// nobody else can play).
std::optional<uint32_t> NextAfterMove(const GameRoom& room, const GamePlayer& mover, const Landing& landing,
                                      uint32_t point);
// After a move: the game is over by arrivals.
bool EndsByArrivals(const GameRoom& room);

// The furthest index among the player's planes on the board (0 when none).
uint32_t FurthestFlying(const GamePlayer& p);
// `a` finishes below `b` among players still playing: fewer planes home, or
// as many and a less advanced furthest plane.
bool RanksBelow(const GamePlayer& a, const GamePlayer& b);

}  // namespace Module::board
