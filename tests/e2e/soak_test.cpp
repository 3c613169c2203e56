// A randomized money soak: many clients do anything in any order (create,
// sit, leave, kick, dissolve, play again, match, cancel, quit, disconnect, go
// silent, watch, hand over to trusteeship) in created and matched rooms. At
// the end every coin is accounted for: what was charged and not refunded is
// exactly the pots of the games that were paid out, no user is ever refunded
// more than it paid, every call the wallet refused is in the journal, and no
// room is left in use.
//
// Seeded: VANTOR_SOAK_SEED replays a run (the seed is printed); the number of
// actions is VANTOR_SOAK_ACTIONS (default 3000). Bounded in actions and time.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

constexpr int kUsers = 16;
constexpr int kSecondMs = 3;
constexpr int kBeatMs = 15;
constexpr int kMaxRoom = 10;
const std::vector<uint32_t> kFees = {100, 700};
constexpr auto kTimeLimit = std::chrono::seconds(90);

struct WalletEntry {
  int64_t coins = 0;
  int type = 0;
  int64_t user = 0;
};

std::vector<WalletEntry> entriesOf(const nlohmann::json& body) {
  std::vector<WalletEntry> out;
  for (const auto& w : body.at("userWallets"))
    out.push_back({w.at("goldCoins").get<int64_t>(), w.at("type").get<int>(), w.at("userId").get<int64_t>()});
  return out;
}

// The payouts the pot rules give, written out: fee, players, mode and the
// credits in the order they are paid (winners first, the homeowner's share
// last in a created room).
struct Pot {
  int64_t fee;
  int players;
  int mode;
  std::vector<int64_t> credits;
};
const std::vector<Pot> kPots = {
    {100, 2, 1, {190, 10}},  {100, 3, 1, {285, 15}},   {100, 4, 1, {190, 190, 20}},
    {700, 2, 1, {1330, 70}}, {700, 3, 1, {1995, 105}}, {700, 4, 1, {1330, 1330, 140}},
    {100, 2, 2, {200}},      {100, 3, 2, {300}},       {100, 4, 2, {200, 200}},
    {700, 2, 2, {1400}},     {700, 3, 2, {2100}},      {700, 4, 2, {1400, 1400}},
};

bool isRefundAmount(int64_t coins) {
  for (uint32_t f : kFees)
    if (coins == f) return true;
  return false;
}

uint64_t seedFromEnv() {
  if (const char* s = std::getenv("VANTOR_SOAK_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

int actionsFromEnv() {
  if (const char* s = std::getenv("VANTOR_SOAK_ACTIONS")) return std::atoi(s);
  return 3000;
}

class Soak {
 public:
  // `drops`: connections also break at random moments, and a new connection
  // of the same user comes back (with a reconnection window set).
  Soak(int port, uint64_t seed, bool drops = false) : port_(port), rng_(seed), drops_(drops) {
    for (int i = 0; i < kUsers; ++i) {
      uids_.push_back(std::to_string(7001 + i));
      clients_.push_back(std::make_unique<GameClient>(port_, uids_.back(), kBeatMs));
      lastRoom_.push_back(1);
    }
  }

  // Plays `n` random actions (bounded by `deadline`).
  void play(int n, std::chrono::steady_clock::time_point deadline) {
    std::mt19937 pause(static_cast<unsigned>(rng_()));
    for (int i = 0; i < n && std::chrono::steady_clock::now() < deadline; ++i) {
      step();
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(pause)));
    }
  }

  void step() {
    const int i = pick(kUsers);
    GameClient& c = *clients_[i];
    const uint32_t room = 1 + pick(kMaxRoom);
    switch (pick(drops_ ? 22 : 20)) {
      case 0:
      case 1:
        c.create(1, 2 + pick(3), fee(), pick(2) ? std::optional<uint32_t>(5) : std::nullopt, false);
        break;
      case 2:
      case 3:
        lobby(c, room);
        lastRoom_[i] = room;
        break;
      case 4:
      case 5:
        c.join(lastRoom_[i]);
        break;
      case 6:
        c.start();
        break;
      case 7:
        c.ws.send(KvMessage::Room_Quit_Req);
        break;
      case 8:
        c.ws.send(KvMessage::Close_Game_Req);
        break;
      case 9:
        c.ws.send(KvMessage::Quit_Req);
        break;
      case 10: {
        KvMessage::RoomKickUserReq k;
        k.set_uid(uids_[pick(kUsers)]);
        c.ws.send(KvMessage::Room_Kick_User_Req, k);
        break;
      }
      case 11:
        c.ws.send(KvMessage::Dissolve_The_Game_Req);
        break;
      case 12:
        c.ws.send(KvMessage::Room_Restart_Req);
        break;
      case 13:
      case 14:
        c.create(2, 2 + pick(2), fee(), std::nullopt, false);
        break;
      case 15:
        c.ws.send(KvMessage::Cancel_Match_Req);
        break;
      case 16:
        c.enter(room);
        break;
      case 17:
        c.trust(true);
        break;
      case 18:
        // A new connection for the same user, beating or silent.
        clients_[i] = std::make_unique<GameClient>(port_, uids_[i], pick(3) ? kBeatMs : 0);
        lobby(*clients_[i], room);
        lastRoom_[i] = room;
        break;
      case 19:
        watch(room);
        break;
      case 20:
      case 21:
        // The socket breaks; the user's next request that names it comes
        // from a new connection (the player is away until then).
        c.ws.drop();
        clients_[i] = std::make_unique<GameClient>(port_, uids_[i], kBeatMs);
        break;
    }
    settle();
  }

  // Everyone goes away: the server is left to clean up.
  void leaveAll() {
    clients_.clear();
    watchers_.clear();
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  uint32_t fee() { return kFees[pick(static_cast<int>(kFees.size()))]; }

  static void lobby(GameClient& c, uint32_t room) {
    KvMessage::RoomInfoReq r;
    r.set_roomid(room);
    r.set_uid(c.uid);
    c.ws.send(KvMessage::Room_Info_Req, r);
  }

  void watch(uint32_t room) {
    if (watchers_.size() >= 4) watchers_.erase(watchers_.begin() + pick(static_cast<int>(watchers_.size())));
    watchers_.push_back(std::make_unique<GameClient>(port_, "", 0));
    KvMessage::GetUserInfoReq r;
    r.set_roomid(room);
    watchers_.back()->ws.send(KvMessage::Get_User_Info_Req, r);
  }

  // Most players whose game starts do go to the game screen and let the
  // server play for them, so that games are played to their end.
  void settle() {
    for (size_t i = 0; i < clients_.size(); ++i) {
      while (auto f = clients_[i]->ws.next(0)) {
        if (f->id == KvMessage::Room_Start_Game_Rsp && pick(10) < 9) {
          clients_[i]->enter(lastRoom_[i]);
          clients_[i]->trust(true);
        }
      }
    }
    for (auto& w : watchers_)
      while (w->ws.next(0)) {
      }
  }

  int port_;
  std::mt19937_64 rng_;
  std::vector<std::string> uids_;
  std::vector<std::unique_ptr<GameClient>> clients_;
  std::vector<std::unique_ptr<GameClient>> watchers_;
  std::vector<uint32_t> lastRoom_;
  bool drops_;
};

// Checks the books of every wallet call body in the order the wallet
// received them: no user is refunded more than it paid, every payout is one
// the pot rules give, and what was charged and not refunded is exactly the
// pots paid out.
void reconcile(const std::vector<std::string>& bodies) {
  std::map<int64_t, int64_t> charged, refunded;
  int64_t debits = 0, refunds = 0, pots = 0, games = 0;
  for (const auto& text : bodies) {
    const auto entries = entriesOf(nlohmann::json::parse(text));
    bool allRefunds = !entries.empty();
    for (const auto& e : entries) allRefunds = allRefunds && e.type == 1 && isRefundAmount(e.coins);
    if (!entries.empty() && entries.front().type == 2) {
      ASSERT_EQ(entries.size(), 1u) << text;
      charged[entries[0].user] += entries[0].coins;
      debits += entries[0].coins;
      continue;
    }
    if (allRefunds) {
      for (const auto& e : entries) {
        refunded[e.user] += e.coins;
        refunds += e.coins;
        EXPECT_LE(refunded[e.user], charged[e.user]) << "user " << e.user << " refunded more than it paid: " << text;
      }
      continue;
    }
    // A payout: it must be one of the pot rules' payouts, and it stands for
    // the fees of that pot.
    std::vector<int64_t> credits;
    for (const auto& e : entries) {
      EXPECT_EQ(e.type, 1) << text;
      credits.push_back(e.coins);
    }
    const Pot* match = nullptr;
    for (const auto& p : kPots)
      if (p.credits == credits) match = &p;
    ASSERT_NE(match, nullptr) << "a payout no pot rule gives: " << text;
    pots += match->fee * match->players;
    ++games;
  }
  std::cout << "money soak: " << games << " games paid out, " << debits << " charged, " << refunds << " refunded"
            << std::endl;
  EXPECT_EQ(debits - refunds, pots) << "fees charged and not refunded must be exactly the pots paid out";
  EXPECT_GT(games, 0) << "no game was played to its end; the soak proves little";
}

bool isCharge(const std::string& body) {
  const auto entries = entriesOf(nlohmann::json::parse(body));
  return !entries.empty() && entries.front().type == 2;
}

bool answeredOk(const FakeBackend::Request& r) {
  if (r.answeredStatus == 0) return false;  // never answered
  return nlohmann::json::parse(r.answeredBody, nullptr, false).value("code", 0) == 200;
}

// A platform that refuses one charge in six (a wallet without the coins),
// never answers one in a hundred and fifty (the server's outcome is then
// unknown), and refuses every ninth credit (the operator replays those).
FakeBackend::WalletRule platformRule() {
  auto counts = std::make_shared<std::pair<unsigned, unsigned>>(0, 0);
  return [counts](const std::string& body) {
    if (isCharge(body)) {
      const unsigned n = ++counts->first;
      if (n % 150 == 0) return FakeBackend::Verdict::Drop;
      return n % 6 == 0 ? FakeBackend::Verdict::Refuse : FakeBackend::Verdict::Answer;
    }
    return ++counts->second % 9 == 0 ? FakeBackend::Verdict::Refuse : FakeBackend::Verdict::Answer;
  };
}

// Random play against one server, then the books. `window`: the server's
// reconnection window in game seconds (0: none), with connections breaking
// and coming back at random.
void PlayAndReconcile(int window) {
  const uint64_t seed = seedFromEnv();
  const int actions = actionsFromEnv();
  std::cout << "money soak seed " << seed << " (VANTOR_SOAK_SEED to replay), " << actions << " actions" << std::endl;
  SCOPED_TRACE("VANTOR_SOAK_SEED=" + std::to_string(seed));

  FakeBackend backend;
  backend.setWalletRule(platformRule());
  ServerOptions o;
  o.baseUrl = backend.baseUrl();
  o.secondMs = kSecondMs;
  o.szCsv = testing_support::SzCsvFair();
  if (window > 0) o.env["VANTOR_RECONNECT_SECONDS"] = std::to_string(window);
  ServerProcess server(o);
  server.start();

  {
    Soak soak(server.webPort(), seed, window > 0);
    soak.play(actions, std::chrono::steady_clock::now() + kTimeLimit);
    soak.leaveAll();
  }
  // Silent players are swept after 20 game seconds, by a pass every 30.
  std::this_thread::sleep_for(std::chrono::milliseconds(200 * kSecondMs));
  ASSERT_EQ(server.stop(SIGTERM), 0);
  const std::string log = server.stderrText();
  const size_t at = log.find("停服时仍在使用的房间数");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(log.compare(at, std::string("停服时仍在使用的房间数0\n").size(), "停服时仍在使用的房间数0\n"), 0)
      << "a room was left in use with nobody in it: " << log.substr(at, log.find('\n', at) - at);

  // The journal holds exactly the calls the wallet refused.
  std::vector<nlohmann::json> refused, journaled;
  for (const auto& r : backend.requests())
    if (r.path == "/api/inner/operatingWallet" && r.answeredStatus != 0 && !answeredOk(r))
      refused.push_back(nlohmann::json::parse(r.body));
  std::ifstream journal(server.binDir() + "/Log/wallet_journal.log");
  for (std::string line; std::getline(journal, line);)
    if (!line.empty()) journaled.push_back(nlohmann::json::parse(line).at("body"));
  EXPECT_EQ(journaled, refused);

  // Every credit the game made counts (a refused one is the operator's to
  // replay); a charge counts only when the platform took it.
  std::vector<std::string> bodies;
  for (const auto& r : backend.requests())
    if (r.path == "/api/inner/operatingWallet" && (!isCharge(r.body) || answeredOk(r))) bodies.push_back(r.body);
  reconcile(bodies);
}

TEST(MoneySoak, EveryCoinIsAccountedForAfterRandomPlay) { PlayAndReconcile(0); }

// Away players keep fees and seats, are played for, come back or run out of
// their window: the books still balance to the coin.
TEST(MoneySoak, EveryCoinIsAccountedForWithAReconnectionWindow) { PlayAndReconcile(10); }

// The call a kill cut off: the one the outbox shows as being sent, with no
// outcome after it (the wallet calls are sent one at a time).
struct CutOff {
  std::optional<std::string> body;  // none when no call was in flight
  bool charge = false;
  size_t attempts = 0;  // calls this run started to send
};

CutOff readOutbox(const std::string& path) {
  std::ifstream in(path);
  std::map<uint64_t, nlohmann::json> queued;
  std::map<uint64_t, std::string> state;
  CutOff out;
  for (std::string line; std::getline(in, line);) {
    auto r = nlohmann::json::parse(line, nullptr, false);
    if (r.is_discarded() || !r.contains("id")) continue;
    const uint64_t id = r["id"];
    const std::string st = r["state"];
    if (st == "queued") queued[id] = r;
    if (st == "sending") ++out.attempts;
    state[id] = st;
  }
  for (const auto& [id, st] : state)
    if (st == "sending") {
      EXPECT_FALSE(out.body) << "two calls in flight at once";
      out.body = queued.at(id).at("body").dump();
      out.charge = queued.at(id).contains("meta") && queued.at(id)["meta"].value("escrow", "") == "hold";
    }
  return out;
}

std::string slurpFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t walletRequests(const FakeBackend& backend) {
  size_t n = 0;
  for (const auto& r : backend.requests())
    if (r.path == "/api/inner/operatingWallet") ++n;
  return n;
}

// The same play with the server killed (SIGKILL) at random moments and started
// again in the same folder. The books still balance once the operator has
// settled the calls listed as of unknown outcome: a cut-off charge that the
// wallet applied is refunded by hand, a cut-off credit it never received is
// paid by hand; nothing else is touched.
TEST(MoneySoak, EveryCoinIsAccountedForAcrossKills) {
  const uint64_t seed = seedFromEnv();
  const int actions = actionsFromEnv();
  constexpr int kRounds = 5;
  std::cout << "money crash soak seed " << seed << " (VANTOR_SOAK_SEED to replay), " << actions << " actions"
            << std::endl;
  SCOPED_TRACE("VANTOR_SOAK_SEED=" + std::to_string(seed));

  FakeBackend backend;
  backend.setWalletRule(platformRule());
  ServerOptions o;
  o.baseUrl = backend.baseUrl();
  o.secondMs = kSecondMs;
  o.szCsv = testing_support::SzCsvFair();
  ServerProcess server(o);
  std::mt19937_64 rng(seed);
  std::vector<std::string> operatorCalls;
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  for (int round = 0; round < kRounds; ++round) {
    const size_t before = walletRequests(backend);  // the restart may send at once
    server.start();
    Soak soak(server.webPort(), rng());
    const int n = std::uniform_int_distribution<int>(0, 2 * actions / kRounds)(rng);
    soak.play(n, deadline);
    if (round == kRounds - 1) {
      soak.leaveAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * kSecondMs));
      ASSERT_EQ(server.stop(SIGTERM), 0);
      break;
    }
    ASSERT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
    // A request that left before the kill may still be on its way in: count
    // only once the back end has read every connection of the dead process
    // to its end (a loaded machine can take far longer than a fixed pause).
    ASSERT_TRUE(backend.waitForQuiet(1000)) << "the back end still has a connection of the killed server";
    const CutOff cut = readOutbox(server.binDir() + "/Log/wallet_outbox.log");
    const size_t received = walletRequests(backend) - before;
    if (!cut.body) {
      EXPECT_EQ(received, cut.attempts) << slurpFile(server.binDir() + "/Log/wallet_outbox.log");
      continue;
    }
    const bool applied = received == cut.attempts;
    EXPECT_TRUE(applied || received + 1 == cut.attempts) << received << " of " << cut.attempts;
    // A charge the platform refused or never answered took nothing.
    bool taken = false;
    for (const auto& r : backend.requests())
      if (r.path == "/api/inner/operatingWallet" && nlohmann::json::parse(r.body).dump() == *cut.body)
        taken = answeredOk(r);
    if (cut.charge && applied && taken) {
      auto refund = nlohmann::json::parse(*cut.body);
      for (auto& w : refund["userWallets"]) w["type"] = 1;
      operatorCalls.push_back(refund.dump());
    } else if (!cut.charge && !applied) {
      operatorCalls.push_back(*cut.body);
    }
  }

  std::vector<std::string> bodies;
  for (const auto& r : backend.requests())
    if (r.path == "/api/inner/operatingWallet" && (!isCharge(r.body) || answeredOk(r))) bodies.push_back(r.body);
  bodies.insert(bodies.end(), operatorCalls.begin(), operatorCalls.end());
  std::cout << "money crash soak: " << operatorCalls.size() << " call(s) settled by the operator" << std::endl;
  reconcile(bodies);
}

}  // namespace
