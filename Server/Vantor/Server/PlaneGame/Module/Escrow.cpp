#include "Module/Escrow.h"

#include "Base/Log/Log.h"

namespace Module::Escrow {

bool Hold(const RoomPtr& room, const std::string& uid) {
  if (!room || room->Held.count(uid)) return false;
  room->Held[uid] = room->AdmissionFee;
  Utils::Rcfcz(uid, room->AdmissionFee, 2);
  return true;
}

bool Release(const RoomPtr& room, const std::string& uid) {
  if (!room) return false;
  auto it = room->Held.find(uid);
  if (it == room->Held.end()) return false;
  const uint32_t fee = it->second;
  room->Held.erase(it);
  Utils::Rcfcz(uid, fee, 1);
  return true;
}

void ReleaseAll(const RoomPtr& room) {
  if (!room || room->Held.empty()) return;
  std::vector<Utils::UserInfo> refunds;
  for (const auto& [uid, fee] : room->Held) refunds.push_back(Utils::UserInfo{fee, 1, UidNumber(uid)});
  room->Held.clear();
  Utils::PostWallet(refunds);
}

bool Holds(const GameRoom& room, const std::string& uid) { return room.Held.count(uid) > 0; }

uint64_t HeldSum(const GameRoom& room) {
  uint64_t sum = 0;
  for (const auto& [_, fee] : room.Held) sum += fee;
  return sum;
}

void PayOut(const RoomPtr& room, std::vector<Utils::UserInfo> prizes) {
  if (!room) return;
  int64_t budget = static_cast<int64_t>(HeldSum(*room));
  std::vector<Utils::UserInfo> paid;
  for (auto& p : prizes) {
    if (p.goldCoins > budget) {
      LOG_ERROR("payout above the held fees: room %d user %d asks %d, %d left", room->Id, p.userId, p.goldCoins,
                budget);
      p.goldCoins = budget;
    }
    budget -= p.goldCoins;
    paid.push_back(p);
  }
  room->Held.clear();
  Utils::PostWallet(paid);
}

}  // namespace Module::Escrow
