#pragma once
#include "Base/ServerBase.h"

namespace Server {

// The game server's hooks: the start hook brings the game up in a fixed order.
class Vantor final : public Base::ServerExecute {
 public:
  void LogicEnd() override;
  void LogicStart() override;
  void LogicStep() override {}
  void OnServerReady() override;
  void Run() override {}
  int64_t DrainStart() override;
  int64_t GamesInPlay() override;

 private:
  void datainit();
};

}  // namespace Server
