#pragma once
// Frames: a 4-byte big-endian length (2 + body length), a 2-byte big-endian
// message id, then the protobuf body. The sending operations below are called
// with the game lock held; they never block (each connection queues its own
// writes).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "GmWeb/Conn.h"
#include "Module/Model.h"

namespace GmWeb {

struct Unpacked {
  uint32_t length = 0;
  uint16_t id = 0;
  std::string body;
};

// Splits a frame of at least 6 bytes; the length field is returned, not checked.
Unpacked unpkgData2(std::string_view frame);
std::string packageData2(int16_t id, std::string_view body, int64_t length);

void sendData(const ConnPtr& conn, int16_t id, const std::string& body);
// To every seated player of the room, then to every spectator.
void BroadInfo(const Module::RoomPtr& room, int16_t id, const std::string& body);
// To every member of the room's lobby.
void BroadInfoRoom(const Module::RoomPtr& room, int16_t id, const std::string& body);
// To every lobby member but `uid`.
void broadInfoExceptUid(const Module::RoomPtr& room, int16_t id, const std::string& body, const std::string& uid);
// The connections BroadInfo and BroadInfoRoom would reach now, for a run of
// frames to the same room: the receivers are found once, not once a frame.
std::vector<ConnPtr> RoomReceivers(const Module::RoomPtr& room);
std::vector<ConnPtr> LobbyReceivers(const Module::RoomPtr& room);
// One frame to each of the connections.
void SendEach(const std::vector<ConnPtr>& to, int16_t id, const std::string& body);
// A PbErrorRsp with `text` to one connection.
void BroadErrorMsg(const std::string& text, const ConnPtr& conn);

// Called by a connection whose write failed (takes the game lock itself).
void OnWriteFailed(const ConnPtr& conn);
// A known player's connection broke: it leaves its room. Called with the game
// lock and `lock` held, only for a player whose state is not idle.
void OnDisconnect(const Module::PlayerPtr& player, const ConnPtr& conn);

// The dispatch table: message id to handler. Handlers run with the game lock held.
using Handler = std::function<void(const ConnPtr&, const std::string& body)>;
std::unordered_map<int16_t, Handler>& CmdExector();
// Fills CmdExector once at start-up.
void InitCmdExector();

// Handles one binary message from a connection: split, look up, run the
// handler under the game lock. Short frames and unknown ids are logged and
// dropped; the connection stays open. Returns false when the handler failed,
// after which the connection is closed (its player is left to the sweeper).
bool Dispatch(const ConnPtr& conn, std::string_view message);

}  // namespace GmWeb
