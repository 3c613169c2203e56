#pragma once
// The reconnection window (VANTOR_RECONNECT_SECONDS). A player whose
// connection breaks, or whom the sweep finds silent, while it holds a seat,
// a place in matchmaking or a part in a game, is marked away instead of
// leaving: the room is told with a trusteeship frame, a running game plays
// for it, and its seat and held fee stay. A connection that names its user
// id within the window takes it back; when the window runs out the player
// leaves exactly as it would have when its connection broke.
//
// Everything here runs with the game lock held. With the window at 0 (the
// default) nothing here acts.
#include <cstdint>
#include <string>

#include "GmWeb/Conn.h"
#include "Module/Model.h"

namespace Module::Away {

// The player's connection `conn` broke or went silent. Returns true when the
// player is (now, or already) away and must not leave; false when it leaves
// as today (no window, or it holds nothing worth keeping).
bool Begin(const PlayerPtr& player, const GmWeb::ConnPtr& conn);

// A request on `conn` names `uid`. When that user's player is away, or holds
// a place through another connection, the connection takes it over: the
// player is registered to `conn`, its away mark cleared and its own
// trusteeship choice restored, and `conn` is sent what it needs to draw the
// room (the seat list, or the game screen and the board). Returns true when
// the request was answered so, and must do nothing else.
bool TakeBack(const GmWeb::ConnPtr& conn, const std::string& uid);

// Players away now.
int64_t Count();

// Tests: forgets the count (the registries are cleared beside it).
void Reset();

}  // namespace Module::Away
