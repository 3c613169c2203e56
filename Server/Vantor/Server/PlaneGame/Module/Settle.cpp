#include "Module/Game.h"

#include "Message.pb.h"

// Placeholder bodies until this part of the game is built.
namespace Module {

void QuitGame(const ConnPtr&, const std::string&) {}
void Quit(const std::string&) {}
void addRank(const RoomPtr&, const PlayerPtr&) {}
void rank34(const RoomPtr&, const PlayerPtr&) {}
void endGame(const std::string&) {}
void FinishAfterMove(const RoomPtr&, const PlayerPtr&) {}

}  // namespace Module
