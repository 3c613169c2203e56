#include "Module/Game.h"

#include "Message.pb.h"

// Placeholder bodies until this part of the game is built.
namespace Module {

void RoomInit(int64_t, int64_t) {}
RoomPtr GetIdleRoom(uint32_t, int64_t, int64_t) { return nullptr; }
void CreateGameReq(const ConnPtr&, const std::string&) {}
void RoomStartGameReq(const ConnPtr&, const std::string&) {}
void RoomKickUserReq(const ConnPtr&, const std::string&) {}
void RoomQuitReq(const ConnPtr&, const std::string&) {}
void RoomCloseReq(const ConnPtr&, const std::string&) {}
void QuitRoom(const PlayerPtr&, const ConnPtr&) {}
void DissolveTheGame(const ConnPtr&, const std::string&) {}
void Dissolve_The_Game(const PlayerPtr&) {}
void RoomInviteReq(const ConnPtr&, const std::string&) {}
void RoomRestartReq(const ConnPtr&, const std::string&) {}

}  // namespace Module
