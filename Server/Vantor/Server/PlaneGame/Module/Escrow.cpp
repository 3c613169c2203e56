#include "Module/Escrow.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "Base/Log/Log.h"
#include "Module/GameRecord.h"

namespace Module::Escrow {

namespace {

// Tells this run's rooms from an earlier run's, whose numbers and
// generations start over.
const std::string& RunId() {
  static const std::string id = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count()) +
                                "-" + std::to_string(::getpid());
  return id;
}

nlohmann::json Meta(const char* kind, const GameRoom& room,
                    const std::vector<std::pair<std::string, uint32_t>>& users) {
  nlohmann::json m;
  m["escrow"] = kind;
  m["run"] = RunId();
  m["room"] = room.Id;
  m["gen"] = room.Generation;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [uid, fee] : users) list.push_back({{"uid", uid}, {"fee", fee}});
  m["users"] = std::move(list);
  return m;
}

std::vector<std::pair<std::string, uint32_t>> AllHeld(const GameRoom& room) {
  return {room.Held.begin(), room.Held.end()};
}

}  // namespace

bool Hold(const RoomPtr& room, const std::string& uid) {
  if (!room || room->Held.count(uid)) return false;
  room->Held[uid] = room->AdmissionFee;
  record::Wallet(*room, "hold", {{room->AdmissionFee, 2, UidNumber(uid)}},
                 Utils::Rcfcz(uid, room->AdmissionFee, 2, Meta("hold", *room, {{uid, room->AdmissionFee}})));
  return true;
}

bool Release(const RoomPtr& room, const std::string& uid) {
  if (!room) return false;
  auto it = room->Held.find(uid);
  if (it == room->Held.end()) return false;
  const uint32_t fee = it->second;
  room->Held.erase(it);
  record::Wallet(*room, "release", {{fee, 1, UidNumber(uid)}},
                 Utils::Rcfcz(uid, fee, 1, Meta("release", *room, {{uid, fee}})));
  return true;
}

void ReleaseAll(const RoomPtr& room) {
  if (!room || room->Held.empty()) return;
  std::vector<Utils::UserInfo> refunds;
  for (const auto& [uid, fee] : room->Held) refunds.push_back(Utils::UserInfo{fee, 1, UidNumber(uid)});
  nlohmann::json meta = Meta("release", *room, AllHeld(*room));
  room->Held.clear();
  record::Wallet(*room, "release", refunds, Utils::PostWallet(refunds, std::move(meta)));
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
  nlohmann::json meta = Meta("payout", *room, AllHeld(*room));
  room->Held.clear();
  record::Wallet(*room, "payout", paid, Utils::PostWallet(paid, std::move(meta)));
}

Utils::RecoveryPlan PlanRecovery(const std::vector<Utils::FoundCall>& calls, const std::string& walletUrl) {
  struct Open {
    std::string uid;
    uint32_t fee = 0;
    uint64_t charge = 0;
    std::string state;
  };
  // Fees by the room use they were held for (run, room, generation), then user.
  std::map<std::string, std::map<std::string, Open>> open;
  for (const auto& found : calls) {
    const nlohmann::json& m = found.call.meta;
    if (!m.is_object() || !m.contains("escrow") || !m.contains("users") || !m["users"].is_array()) continue;
    const std::string kind = m.value("escrow", "");
    const std::string use = m.value("run", "") + "/" + std::to_string(m.value("room", int64_t{0})) + "/" +
                            std::to_string(m.value("gen", uint64_t{0}));
    for (const auto& u : m["users"]) {
      if (!u.is_object() || !u.contains("uid") || !u["uid"].is_string()) continue;
      const std::string uid = u["uid"].get<std::string>();
      if (kind == "hold")
        open[use][uid] = Open{uid, u.value("fee", uint32_t{0}), found.call.id, found.state};
      else if (kind == "release" || kind == "payout")
        open[use].erase(uid);
    }
  }

  Utils::RecoveryPlan plan;
  size_t refunded = 0;
  for (const auto& [use, users] : open) {
    std::vector<Utils::UserInfo> refunds;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [uid, o] : users) {
      if (o.state == "queued") {
        plan.drop.insert(o.charge);  // never charged: nothing is owed
      } else if (o.state == "done") {
        refunds.push_back(Utils::UserInfo{o.fee, 1, UidNumber(uid)});
        list.push_back({{"uid", uid}, {"fee", o.fee}});
      } else if (o.state == "failed") {
        LOG_WARN("escrow: the charge of user %s (call %d) was refused and its game is gone; nothing to refund", uid,
                 o.charge);
      } else {
        plan.notes[o.charge] =
            "its fee was held for a game the restart ended: if the platform applied this charge, refund it";
      }
    }
    if (refunds.empty()) continue;
    Utils::WalletCall call;
    call.url = walletUrl;
    Utils::UserInfoReq req;
    req.userWallets = refunds;
    call.body = Utils::EncodeUserInfoReq(req);
    nlohmann::json meta;
    meta["escrow"] = "release";
    const size_t a = use.find('/'), b = use.rfind('/');
    meta["run"] = use.substr(0, a);
    meta["room"] = std::stoll(use.substr(a + 1, b - a - 1));
    meta["gen"] = std::stoull(use.substr(b + 1));
    meta["users"] = std::move(list);
    call.meta = std::move(meta);
    plan.add.push_back(std::move(call));
    refunded += refunds.size();
  }
  if (refunded > 0)
    LOG_WARN("escrow: %d fee(s) held by games of an earlier run are refunded (%d wallet call(s))", refunded,
             plan.add.size());
  return plan;
}

}  // namespace Module::Escrow
