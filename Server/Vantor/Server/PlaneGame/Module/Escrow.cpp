#include "Module/Escrow.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "Base/Log/Log.h"
#include "Module/Game.h"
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

nlohmann::json Meta(const char* kind, int64_t roomId, uint64_t generation,
                    const std::vector<std::pair<std::string, uint32_t>>& users) {
  nlohmann::json m;
  m["escrow"] = kind;
  m["run"] = RunId();
  m["room"] = roomId;
  m["gen"] = generation;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [uid, fee] : users) list.push_back({{"uid", uid}, {"fee", fee}});
  m["users"] = std::move(list);
  return m;
}

nlohmann::json Meta(const char* kind, const GameRoom& room,
                    const std::vector<std::pair<std::string, uint32_t>>& users) {
  return Meta(kind, room.Id, room.Generation, users);
}

std::vector<std::pair<std::string, uint32_t>> AllHeld(const GameRoom& room) {
  return {room.Held.begin(), room.Held.end()};
}

// Who refunds a charge taken after its seat was given up, decided once
// between the wallet worker (at the answer) and the game (at the leave).
enum ChargeState : int { Waiting, AnswerOnItsWay, SeatGivenUp };

// A charge the platform has not answered yet. The room's Pending names it
// while the seat still waits for it; once the seat is given up, only this
// entry remains, so that a charge answered 200 later is refunded.
struct InFlight {
  RoomPtr room;
  uint64_t generation = 0;  // the room use the fee was charged for
  std::string uid;
  uint32_t fee = 0;
  std::shared_ptr<const Utils::WalletCall> call;
  std::shared_ptr<std::atomic<int>> state;
};
std::map<uint64_t, InFlight> inFlight;  // by charge number; game lock
uint64_t lastCharge = 0;

const char* outcomeText(Utils::WalletOutcome o) {
  return o == Utils::WalletOutcome::Unknown ? "its outcome is unknown" : "the platform refused it";
}

// The seat no longer waits for charge `id`: a fee taken goes back. When its
// answer has not come yet, the wallet worker refunds it the moment it does
// (so a stop's last flush includes that refund); otherwise Answered does.
void giveUp(uint64_t id) {
  auto it = inFlight.find(id);
  if (it == inFlight.end()) return;
  int expected = Waiting;
  it->second.state->compare_exchange_strong(expected, SeatGivenUp);
}

// The wallet worker's answer to charge `id`, under the game lock.
// `refunded`: the worker has queued the refund already (the seat was given
// up before the answer came).
void Answered(uint64_t id, Utils::WalletOutcome outcome, bool refunded) {
  auto it = inFlight.find(id);
  if (it == inFlight.end()) return;  // the world was reset (tests)
  InFlight f = std::move(it->second);
  inFlight.erase(it);
  const bool taken = outcome == Utils::WalletOutcome::Done;
  if (refunded) {
    LOG_INFO("escrow: user %s left room %d before its charge was answered; the fee of %d went back", f.uid, f.room->Id,
             f.fee);
    return;
  }
  GameRoom& room = *f.room;
  auto pending = room.Pending.find(f.uid);
  const bool waiting = !Stopping() && SameUse(room, f.generation) && room.Status == 2 &&
                       pending != room.Pending.end() && pending->second == id;
  if (!taken)
    LOG_WARN("escrow: the charge of %d coins of user %s for room %d was not taken (%s); no fee is held", f.fee, f.uid,
             room.Id, outcomeText(outcome));
  if (waiting) {
    room.Pending.erase(pending);
    if (taken) {
      room.Held[f.uid] = f.fee;
      record::Wallet(room, "hold", {{f.fee, 2, UidNumber(f.uid)}}, f.call);
      // Every player had arrived on the game screen and waited for this fee.
      if (StartPending(room) && room.StartPlayerNum >= 2 && room.PlayerNum == room.StartPlayerNum) StartGame(f.room);
    } else {
      ChargeRefused(f.room, f.uid);
    }
    return;
  }
  // The seat was given up while the charge was on its way: a fee taken goes
  // back, as the leave would have sent it.
  if (!taken) return;
  LOG_INFO("escrow: user %s left room %d before its charge was answered; the fee of %d goes back", f.uid, room.Id,
           f.fee);
  Utils::Rcfcz(f.uid, f.fee, 1, Meta("release", room.Id, f.generation, {{f.uid, f.fee}}));
}

}  // namespace

bool Charge(const RoomPtr& room, const std::string& uid) {
  if (!room || room->Held.count(uid) || room->Pending.count(uid)) return false;
  const uint64_t id = ++lastCharge;
  const uint32_t fee = room->AdmissionFee;
  room->Pending[uid] = id;
  auto state = std::make_shared<std::atomic<int>>(Waiting);
  // The answer comes back to the game like any other event: posted to the
  // game's io_context and handled under the game lock. Only a fee taken for a
  // seat already given up is refunded on the worker, at once.
  boost::asio::io_context* io = &GameIo();
  auto onAnswer = [io, id, state, uid, fee,
                   refund = Meta("release", *room, {{uid, fee}})](Utils::WalletOutcome outcome) {
    bool refunded = false;
    if (outcome == Utils::WalletOutcome::Done) {
      int expected = Waiting;
      if (!state->compare_exchange_strong(expected, AnswerOnItsWay)) {
        Utils::Rcfcz(uid, fee, 1, refund);
        refunded = true;
      }
    }
    boost::asio::post(*io, [id, outcome, refunded] {
      std::lock_guard<std::mutex> game(GameMutex());
      Answered(id, outcome, refunded);
    });
  };
  auto call = Utils::Rcfcz(uid, fee, 2, Meta("hold", *room, {{uid, fee}}), std::move(onAnswer));
  inFlight[id] = InFlight{room, room->Generation, uid, fee, std::move(call), std::move(state)};
  return true;
}

bool Release(const RoomPtr& room, const std::string& uid) {
  if (!room) return false;
  if (auto pending = room->Pending.find(uid); pending != room->Pending.end()) {
    giveUp(pending->second);  // refunded once the platform has taken it
    room->Pending.erase(pending);
    return true;
  }
  auto it = room->Held.find(uid);
  if (it == room->Held.end()) return false;
  const uint32_t fee = it->second;
  room->Held.erase(it);
  record::Wallet(*room, "release", {{fee, 1, UidNumber(uid)}},
                 Utils::Rcfcz(uid, fee, 1, Meta("release", *room, {{uid, fee}})));
  return true;
}

void GiveUpPending(GameRoom& room) {
  for (const auto& [_, id] : room.Pending) giveUp(id);
  room.Pending.clear();
}

void ReleaseAll(const RoomPtr& room) {
  if (!room) return;
  GiveUpPending(*room);
  if (room->Held.empty()) return;
  std::vector<Utils::UserInfo> refunds;
  for (const auto& [uid, fee] : room->Held) refunds.push_back(Utils::UserInfo{fee, 1, UidNumber(uid)});
  nlohmann::json meta = Meta("release", *room, AllHeld(*room));
  room->Held.clear();
  record::Wallet(*room, "release", refunds, Utils::PostWallet(refunds, std::move(meta)));
}

bool Holds(const GameRoom& room, const std::string& uid) { return room.Held.count(uid) > 0; }

bool IsPending(const GameRoom& room, const std::string& uid) { return room.Pending.count(uid) > 0; }

size_t ChargesInFlight() { return inFlight.size(); }

void ResetCharges() { inFlight.clear(); }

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
  GiveUpPending(*room);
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
