#include "Module/Game.h"

#include "Message.pb.h"

// Placeholder bodies until this part of the game is built.
namespace Module {

void RoomInfoReq(const ConnPtr&, const std::string&) {}
void JoinRoomReq(const ConnPtr&, const std::string&) {}
void JoinRoom(const std::string&, uint32_t, const ConnPtr&) {}
void GetUserInfo(const ConnPtr&, const std::string&) {}
void GetUserMoneyReq(const ConnPtr&, const std::string&) {}
PlayerPtr createPlayer2(const std::string&, const ConnPtr&, const std::string&, const std::string&, uint32_t) { return nullptr; }
void broadRoomInfo(const RoomPtr&, const ConnPtr&) {}

}  // namespace Module
