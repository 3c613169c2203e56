#pragma once
// The heartbeat sweeper's pass with an explicit clock, so that the 20-second
// boundary can be checked exactly.
#include "Module/Model.h"

namespace Module {

// The answer to an in-room text longer than VANTOR_CHAT_MAX_BYTES, which is
// relayed to nobody.
inline constexpr const char* kChatTooLong = "消息过长";

// Whether a player's last sign of life lies more than the heartbeat timeout
// (20 game seconds) before `now`; a player never stamped is always silent.
bool IsSilent(const GamePlayer& player, Clock::time_point now);
// One sweep pass as of `now` (game lock held).
void SweepAt(Clock::time_point now);
// Cancels the running sweeper, if any (tests; the server's runs for good).
void StopSweeper();

}  // namespace Module
