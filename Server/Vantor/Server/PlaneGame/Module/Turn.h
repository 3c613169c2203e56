#pragma once
// Helpers shared by the play (Plane.cpp) and the countdowns (Countdown.cpp).
// Everything here runs with the game lock held.
#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <string>

#include "Module/Board.h"
#include "Module/Model.h"

namespace KvMessage {
class PlayerRsp;
}

namespace Module::turn {

// Error texts of the refusals that keep the turn honest.
inline constexpr const char* kNotYourTurn = "不是你的回合，不能执行操作";
inline constexpr const char* kUnderTrustee = "托管状态下，不能执行操作";
inline constexpr const char* kNoPlayer = "该玩家已退出";
inline constexpr const char* kNoRoom = "该玩家已退出房间";
inline constexpr const char* kBadPlaneId = "飞机编号错误";
inline constexpr const char* kTakeOffNeedsSix = "点数不是6，不能起飞";
inline constexpr const char* kNotInHangar = "该飞机不在机库，不能起飞";
inline constexpr const char* kNotOnBoard = "飞机没有起飞不能行走";
inline constexpr const char* kOutOfRange = "超出范围，不能行走";
inline constexpr const char* kTrusteeNotSwitchable = "当前状态不能切换托管";

using board::kGoal;

// Playing or playing under trusteeship: the states that take turns.
bool IsActive(const GamePlayer& p);
// The player holds a seat of the room (and the room is the player's).
bool IsSeatedIn(const GameRoom& room, const GamePlayer& p);
// The room's running game waits for `step` by this player.
bool TurnAllows(const GameRoom& room, const GamePlayer& p, TurnStep step);

// The plane index "0".."3" named by `id`; -1 for anything else.
int PlaneIndex(const std::string& id);
using board::CurrentRound;
// The point a move uses: the current round's last, 0 when it is empty.
uint32_t LastPoint(GamePlayer& p);

// Every seated player with its planes, as the turn messages carry them.
void FillPlayers(const GameRoom& room, google::protobuf::RepeatedPtrField<KvMessage::PlayerRsp>* out);

// Starts seat `seat`'s turn; a player under trusteeship throws after one
// second if nothing else happened to the turn meanwhile.
void HandOff(const RoomPtr& room, uint32_t seat);

// Sends `text` to the player's own connection.
void Refuse(const GamePlayer& p, const char* text);

// Countdown progress lines go to standard output, as operators expect them there.
void Progress(const std::string& line);

}  // namespace Module::turn
