#include "Module/Game.h"

#include "Message.pb.h"

// Placeholder bodies until this part of the game is built.
namespace Module {

void Initmap2() {}
void Move(const ConnPtr&, const std::string&) {}
void Move2(const std::string&, const std::string&) {}
void ThrowTheDice(const ConnPtr&, const std::string&) {}
void ThrowTheDice2(const std::string&) {}
void StartFly(const ConnPtr&, const std::string&) {}
void StartFly2(const std::string&, const std::string&) {}
void setNextTurn(bool, const PlayerPtr&, KvMessage::ThrowTheDiceRsp&) {}
uint32_t getNextSeatId(uint32_t, const RoomPtr&) { return 0; }
PlayerPtr getPlayerBySeatId(uint32_t, const RoomPtr&) { return nullptr; }
void broadInfoSz(const PlayerPtr&) {}
void countdonw(const PlayerPtr&, int, const std::string&) {}
void countdonw2(const PlayerPtr&, int) {}
void countdonw3(const std::string&, int64_t) {}
void Trusteeship(const ConnPtr&, const std::string&) {}
void StopCountdown(const RoomPtr&) {}
CountdownPtr NewCountdown(const RoomPtr&) { return nullptr; }

}  // namespace Module
