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

// Charges the room's fee for the player's seat. The charge is pending until
// the platform answers: answered 200, the room holds the fee; answered
// anything else (or not at all), nothing is held and the seat is given up
// (ChargeRefused in Game.h). A fee already held or pending for the player is
// not charged twice (returns false).
bool Charge(const RoomPtr& room, const std::string& uid);
// Refunds the player's held fee, if the room holds one; a pending charge is
// given up instead, and refunded only once the platform has answered it 200.
// Returns whether a refund was sent or is owed.
bool Release(const RoomPtr& room, const std::string& uid);
// Refunds every held fee of the room in one wallet call and gives up its
// pending charges as Release does.
void ReleaseAll(const RoomPtr& room);
// Gives up every pending charge of the room as Release does (a room handed
// out again).
void GiveUpPending(GameRoom& room);
// Whether the room holds a fee for the player (taken by the platform).
bool Holds(const GameRoom& room, const std::string& uid);
// Whether the player's charge for a seat of the room is still unanswered.
bool IsPending(const GameRoom& room, const std::string& uid);
// The sum of the fees the room holds.
uint64_t HeldSum(const GameRoom& room);
// Settles the game: pays `prizes` (in order) out of the held fees, at most
// their sum, and releases them all. The wallet call is made even when it
// carries no entry.
void PayOut(const RoomPtr& room, std::vector<Utils::UserInfo> prizes);
// Charges queued and not yet answered, over every room (metrics, tests).
size_t ChargesInFlight();
// Forgets every charge in flight (tests, with the world).
void ResetCharges();

// At start, from every call left in the wallet outbox: each fee still held
// (no game of an earlier run is alive) is refunded once to `walletUrl`, in one
// call per room; a charge that was never sent is dropped instead; a charge of
// unknown outcome is only listed for the operator (a credit no certain debit
// backs is never sent); a refused charge took nothing and owes nothing.
Utils::RecoveryPlan PlanRecovery(const std::vector<Utils::FoundCall>& calls, const std::string& walletUrl);

}  // namespace Module::Escrow
