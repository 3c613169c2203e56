#pragma once
// What one connection may make the server write to a whole room. Requests
// that enter or open a room, speak to it (chat, invite, trusteeship, kick)
// draw one token each from the connection's bucket, which holds up to
// VANTOR_FANOUT_BURST tokens and refills at VANTOR_FANOUT_PER_SECOND per game
// second; a request that finds the bucket empty is refused with
// kTooFrequent and does nothing. Leaves are never refused: they draw a token
// as well, and may run the bucket into debt (down to minus the burst), which
// later requests pay off. Every leave follows an entry that paid, so the
// frames one connection causes in a room grow with the game clock, not with
// what it sends.
//
// Game lock held for every call; the refill is worked out from the clock
// when a token is asked for, so nothing waits and no timer runs.
#include <cstddef>

#include "GmWeb/Conn.h"
#include "Module/Model.h"

namespace Module {

inline constexpr const char* kTooFrequent = "操作过于频繁，请稍后再试";

namespace Fanout {

// Takes a token for a request of `conn`; false, taking nothing, when the
// bucket holds less than one. A request without a connection is let through.
bool Take(const GmWeb::ConnPtr& conn, Clock::time_point now = Clock::now());
// Takes a token for a leave, which is never refused.
void Debit(const GmWeb::ConnPtr& conn, Clock::time_point now = Clock::now());
// Forgets the buckets of connections that no longer exist.
void Prune();
// Buckets held (tests).
size_t Tracked();
// Forgets every bucket (tests, with the world).
void Reset();

}  // namespace Fanout

// Take, answering kTooFrequent to the connection when it is refused.
bool FanoutAllowed(const GmWeb::ConnPtr& conn);

}  // namespace Module
