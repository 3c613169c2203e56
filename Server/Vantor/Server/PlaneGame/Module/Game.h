#pragma once
// The game's operations. Every function here runs with the game lock held
// (see Model.h); handlers take the connection the frame came from and the
// frame's body.
#include <cstdint>
#include <string>
#include <vector>

#include "GmWeb/Conn.h"
#include "Module/Model.h"

namespace KvMessage {
class ThrowTheDiceRsp;
}

namespace Module {

using GmWeb::ConnPtr;

// ---- Board, dice, turns, countdowns, trusteeship (Plane.cpp) --------------
void Initmap2();
void Move(const ConnPtr& conn, const std::string& body);
void Move2(const std::string& uid, const std::string& planeId);
void ThrowTheDice(const ConnPtr& conn, const std::string& body);
void ThrowTheDice2(const std::string& uid);
void StartFly(const ConnPtr& conn, const std::string& body);
void StartFly2(const std::string& uid, const std::string& planeId);
void setNextTurn(bool continues, const PlayerPtr& player, KvMessage::ThrowTheDiceRsp& rsp);
uint32_t getNextSeatId(uint32_t seat, const RoomPtr& room);
PlayerPtr getPlayerBySeatId(uint32_t seat, const RoomPtr& room);
// Starts the player's turn: a new timer in the slot, the turn countdown, and
// GameStartRsp to the room.
void broadInfoSz(const PlayerPtr& player);
// Turn countdown of type 1 (throw), 2 (take-off) or 3 (move) on the timer now
// in the room's slot.
void countdonw(const PlayerPtr& player, int type, const std::string& planeId);
// Entry countdown: dissolves the game when the players never all arrive.
void countdonw2(const PlayerPtr& player, int tag);
// Match countdown of a matchmaking room.
void countdonw3(const std::string& uid, int64_t roomId);
void Trusteeship(const ConnPtr& conn, const std::string& body);
// Stops the timer in the room's slot, if any ("停止倒计时").
void StopCountdown(const RoomPtr& room);
// Puts a new timer into the room's slot without stopping the one there.
CountdownPtr NewCountdown(const RoomPtr& room);

// Refusal of a seat (or a return to the table) while a game is starting or running.
inline constexpr const char* kGameUnderWay = "游戏已经开始，不能加入";
// Refusal of anything that leads to a new game while the server drains.
inline constexpr const char* kDraining = "服务器维护中，暂停开局";

// ---- Sessions and room entry (Player.cpp) ---------------------------------
void RoomInfoReq(const ConnPtr& conn, const std::string& body);
void JoinRoomReq(const ConnPtr& conn, const std::string& body);
void JoinRoom(const std::string& uid, uint32_t roomId, const ConnPtr& conn);
void GetUserInfo(const ConnPtr& conn, const std::string& body);
void GetUserMoneyReq(const ConnPtr& conn, const std::string& body);
PlayerPtr createPlayer2(const std::string& uid, const ConnPtr& conn, const std::string& avatar, const std::string& nick,
                        uint32_t money);
void broadRoomInfo(const RoomPtr& room, const ConnPtr& conn);
// The game-screen answer (Get_User_Info_Rsp) for `self`: the players in the
// game, `self`'s in-game seat, the counts. `returning`: `self` comes back
// after its connection broke and is told its seat in any state of the game.
std::string GameScreenAnswer(const GameRoom& room, const GamePlayer& self, bool returning);
// Every seated player has arrived: planes, GameEnd 1, first turn.
void StartGame(const RoomPtr& room);
// A lobby member leaves without a word (it was told of its leave already):
// it is forgotten and its room freed if nobody is left in it.
void ForgetLobbyMember(const PlayerPtr& player);
// A connection closed: an anonymous watcher stops watching at once.
void ForgetConnection(const ConnPtr& conn);
// A connection speaks for one user at a time: when a request on it names
// `uid` (a valid user id) while the connection still has another user's
// player, that player leaves first, exactly as it would had the connection
// closed (seat given up and its fee refunded, a room it created and nobody
// sat in freed, a running game left as a runner), and is forgotten.
void GiveUpOtherUser(const ConnPtr& conn, const std::string& uid);

// ---- Room management (Room.cpp) -------------------------------------------
void RoomInit(int64_t first, int64_t end);
// The room numbers GetIdleRoom hands out, both included (VANTOR_ROOM_IDS):
// instances behind one gateway get disjoint ranges. Default 0 to
// Base::kMaxRoomId; room 0 is never handed out.
void SetRoomIds(int64_t first, int64_t last);
// None when every room of the range is in use.
RoomPtr GetIdleRoom(uint32_t fee, int64_t capacity, int64_t mode);
inline constexpr const char* kNoFreeRoom = "没有空闲的房间";
void CreateGameReq(const ConnPtr& conn, const std::string& body);
void RoomStartGameReq(const ConnPtr& conn, const std::string& body);
void RoomKickUserReq(const ConnPtr& conn, const std::string& body);
void RoomQuitReq(const ConnPtr& conn, const std::string& body);
void RoomCloseReq(const ConnPtr& conn, const std::string& body);
void QuitRoom(const PlayerPtr& player, const ConnPtr& conn);
void DissolveTheGame(const ConnPtr& conn, const std::string& body);
void Dissolve_The_Game(const PlayerPtr& player, const char* reason = nullptr);
void RoomInviteReq(const ConnPtr& conn, const std::string& body);
void RoomRestartReq(const ConnPtr& conn, const std::string& body);
// (These take the room by value: it is often named by a player that they detach.)
// Dissolves the room: everyone in it is told, every held fee is refunded in
// one wallet call, its seated players and spectators (and `leaver`) are
// forgotten, and the room is freed. A room that is already free is left alone.
// `reason` goes into the game record (GameRecord.h).
void DissolveRoom(RoomPtr room, const PlayerPtr& leaver, const char* reason = nullptr);
// Returns the room to the pool: its timer stops, its seats, members and
// spectators are cleared and their players detached, and its use generation
// changes so that nothing delayed from this use acts on the next.
void FreeRoom(RoomPtr room);
// Frees the room when nobody is seated and no member is left in it.
void FreeIfAbandoned(RoomPtr room);
// A seated player leaves a room whose start was ordered before the game runs:
// it is unseated and refunded; the start goes on when at least two remain
// (the game begins at once if they have all arrived), otherwise the room is
// dissolved with refunds.
// `announce` sends the leave to the room (Quit has sent it already).
void LeaveBeforeStart(RoomPtr room, const PlayerPtr& leaver, bool announce);
// Seats whose player is no longer known (its record left the registries on a
// path that did not look at the seat) are given up as a leave would: the fee
// goes back, the homeowner role passes on. Only outside a running game.
void DropGhostSeats(RoomPtr room);
// A player about to enter another room first leaves the seat it still holds
// (the homeowner after a game, a player whose connection failed): as any
// leaver, refunded before a game and ranked as a runner during one.
void LeaveOldSeat(const PlayerPtr& player, const RoomPtr& next, const ConnPtr& conn);
// Refunds every fee held for a game that has not been settled, dissolving its
// room (the server is stopping).
void DissolveAllHeld();
// The platform did not take the charge for the player's seat in the room
// (refused, or its outcome is unknown): the player is told, and gives the
// seat or its place in matchmaking up as a leave would, with nothing to refund.
void ChargeRefused(const RoomPtr& room, const std::string& uid);
// Sent to a player whose charge was not taken.
inline constexpr const char* kChargeRefused = "扣款失败，该玩家余额不足，不能进行游戏";
// Rooms whose game was started (ordered or running) and is not over yet.
int64_t RoomsInPlay();
// While the server drains a matchmaking group does not start: its seated
// players are told so and keep their seats (and held fees) until the stop.
// Returns whether the start was refused.
bool RefuseStartWhileDraining(const RoomPtr& room);

// ---- Heartbeat, clean-up and relay (Sweeper.cpp; MyHeartBeatReq in Heartbeat.cpp)
// Starts the sweeper: a pass every 30 game seconds.
void ClearSocket();
// One sweep pass (the sweeper's tick; tests call it directly).
void SweepOnce();
void DiscReq(const ConnPtr& conn, const std::string& body);
void SendDataReq(const ConnPtr& conn, const std::string& body);

// ---- Game end, ranking, settlement (Settle.cpp) ---------------------------
void QuitGame(const ConnPtr& conn, const std::string& body);
void Quit(const std::string& uid);
void addRank(const RoomPtr& room, const PlayerPtr& player);
void rank34(const RoomPtr& room, const PlayerPtr& player);  // player may be null
void endGame(const std::string& uid);
// The ranking and settlement that follow a move that ended the game (the move
// step has decided that it ends).
void FinishAfterMove(const RoomPtr& room, const PlayerPtr& mover);

// ---- Matchmaking (Match.cpp) ----------------------------------------------
void match(const PlayerPtr& player, const ConnPtr& conn, uint32_t fee, int64_t size);
void CancelMatchReq(const ConnPtr& conn, const std::string& body);
void CancenMatch(const std::string& uid);

}  // namespace Module
