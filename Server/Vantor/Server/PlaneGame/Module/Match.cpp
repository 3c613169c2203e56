#include "Module/Game.h"

#include "Message.pb.h"

// Placeholder bodies until this part of the game is built.
namespace Module {

void match(const PlayerPtr&, const ConnPtr&, uint32_t, int64_t) {}
void CancelMatchReq(const ConnPtr&, const std::string&) {}
void CancenMatch(const std::string&) {}

}  // namespace Module
