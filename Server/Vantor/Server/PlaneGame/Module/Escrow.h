#pragma once
// Every admission fee moves through here. A room holds a player's fee from
// the charge for a seat until it is refunded or paid into the pot of the game
// it was charged for; nothing else credits a fee, so the wallet is never
// asked for a credit that no debit backs.
//
// Every function runs with the game lock held; wallet calls are queued, never
// waited for.
//
// The books are durable: each wallet call that moves a fee carries, in the
// outbox record that is on disk before the call is sent, what it does to the
// escrow (meta {"escrow": "hold" | "release" | "payout", "run", "room", "gen",
// "users": [{"uid", "fee"}]}). After a crash the fees still held by games
// that no longer exist are found there and given back once (PlanRecovery).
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

// At start, from every call left in the wallet outbox: each fee still held
// (no game of an earlier run is alive) is refunded once to `walletUrl`, in one
// call per room; a charge that was never sent is dropped instead; a charge of
// unknown outcome is only listed for the operator (a credit no certain debit
// backs is never sent); a refused charge took nothing and owes nothing.
Utils::RecoveryPlan PlanRecovery(const std::vector<Utils::FoundCall>& calls, const std::string& walletUrl);

}  // namespace Module::Escrow
