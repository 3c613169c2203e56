#include "Module/Game.h"

#include "Message.pb.h"

// Placeholder bodies until this part of the game is built.
namespace Module {

void ClearSocket() {}
void SweepOnce() {}
void DiscReq(const ConnPtr&, const std::string&) {}
void SendDataReq(const ConnPtr&, const std::string&) {}

}  // namespace Module
