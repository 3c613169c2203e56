#pragma once
// Every admission fee moves through here. A room holds a player's fee from
// the charge for a seat until it is refunded or paid into the pot of the game
// it was charged for; nothing else credits a fee, so the wallet is never
// asked for a credit that no debit backs.
//
// Every function runs with the game lock held; wallet calls are queued, never
// waited for.
#include <cstdint>
#include <string>
#include <vector>

#include "Module/Model.h"
#include "Utils/HttpUtil.h"

namespace Module::Escrow {

// Charges the room's fee for the player's seat and records it as held.
// A fee already held for the player is not charged twice (returns false).
bool Hold(const RoomPtr& room, const std::string& uid);
// Refunds the player's held fee, if the room holds one (returns whether it did).
bool Release(const RoomPtr& room, const std::string& uid);
// Refunds every held fee of the room in one wallet call.
void ReleaseAll(const RoomPtr& room);
// Whether the room holds a fee for the player.
bool Holds(const GameRoom& room, const std::string& uid);
// The sum of the fees the room holds.
uint64_t HeldSum(const GameRoom& room);
// Settles the game: pays `prizes` (in order) out of the held fees, at most
// their sum, and releases them all. The wallet call is made even when it
// carries no entry.
void PayOut(const RoomPtr& room, std::vector<Utils::UserInfo> prizes);

}  // namespace Module::Escrow
