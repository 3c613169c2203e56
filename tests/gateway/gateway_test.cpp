// Two instances behind HAProxy running the shipped deploy/haproxy.cfg, all on
// loopback: each instance has its own Bin (so its own wallet outbox), its own
// room range and its own recording wallet back end; the gateway gets their
// ports through the environment the file reads.
//
// Which instance served a connection is read from the number of a room it
// created: instance a hands out 1-9999, instance b 10000-19999, the ranges
// the file routes by.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::HttpCall;
using testing_support::SeatInCreatedRoom;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

const std::string kSecret = "gateway-secret-0123456789abcd";
const std::string kWalletPath = "/api/inner/operatingWallet";
// Clients beat every game second; a game second is 40 ms, so a loaded machine
// does not stall a client for the twenty the sweeper waits.
constexpr int kSecondMs = 40;
constexpr int kBeatMs = 40;
constexpr int kGameWaitMs = 300000;

struct Range {
  char name;
  uint32_t first, last;
};
// As in deploy/haproxy.cfg.
const Range kRanges[] = {{'a', 1, 9999}, {'b', 10000, 19999}};

char OwnerOf(uint32_t room) {
  for (const Range& r : kRanges)
    if (room >= r.first && room <= r.last) return r.name;
  return '?';
}

// The haproxy binary: VANTOR_HAPROXY, else the first on the search path or in
// the system folders (where Debian installs it); "" when there is none.
std::string FindHaproxy() {
  if (const char* chosen = std::getenv("VANTOR_HAPROXY"); chosen && *chosen) return chosen;
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::stringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');)
    if (!dir.empty() && access((dir + "/haproxy").c_str(), X_OK) == 0) return dir + "/haproxy";
  return "";
}

// A loopback port nobody listens on at this moment. HAProxy binds it a moment
// later; should another process take it first, the start is tried again.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// HAProxy in the foreground on the shipped configuration, its log in a
// throw-away folder; stopped by its pid when the object goes.
class Haproxy {
 public:
  Haproxy(std::string binary, std::map<std::string, std::string> env)
      : binary_(std::move(binary)), env_(std::move(env)) {
    char tmpl[] = "/tmp/vantor-gateway-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~Haproxy() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts it and waits until both instances are UP; false (with the log in
  // log()) when that did not come.
  bool start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      statsPort_ = FreePort();
      spawn();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;  // it could not start (a port taken meanwhile): again
        }
        const auto s = statuses();
        if (s.count("a") && s.at("a") == "UP" && s.count("b") && s.at("b") == "UP") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) return false;
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }

  // The check state of each instance on the statistics page ("UP", "DOWN",
  // "UP 1/2" while going down, ...); empty while the page does not answer.
  std::map<std::string, std::string> statuses() const {
    std::map<std::string, std::string> out;
    try {
      const auto page = HttpCall(statsPort_, "GET", "/stats;csv");
      std::stringstream lines(page.body);
      for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
        if (f.size() > 17 && f[0] == "vantor" && f[1] != "FRONTEND" && f[1] != "BACKEND") out[f[1]] = f[17];
      }
    } catch (const std::exception&) {
    }
    return out;
  }

  bool waitStatus(const std::string& server, const std::string& status, int maxMs = 20000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto s = statuses();
      if (s.count(server) && s.at(server) == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string log() const {
    std::ifstream in(dir_ + "/haproxy.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void spawn() {
    const std::string logPath = dir_ + "/haproxy.log";
    const std::string config = std::string(VANTOR_SOURCE_DIR) + "/deploy/haproxy.cfg";
    pid_ = fork();
    if (pid_ == 0) {
      // HAProxy ends with the test process, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      FILE* e = freopen(logPath.c_str(), "a", stderr);
      FILE* o = freopen(logPath.c_str(), "a", stdout);
      (void)e;
      (void)o;
      setenv("VANTOR_GW_BIND", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
      setenv("VANTOR_GW_STATS", ("127.0.0.1:" + std::to_string(statsPort_)).c_str(), 1);
      for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
      execl(binary_.c_str(), "haproxy", "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
  }

  std::string binary_;
  std::map<std::string, std::string> env_;
  std::string dir_;
  int port_ = 0;
  int statsPort_ = 0;
  int pid_ = -1;
};

// One wallet call: (user, coins) per entry, a debit negative.
using Call = std::vector<std::pair<int64_t, int64_t>>;

class Gateway : public ::testing::Test {
 protected:
  struct Instance {
    std::unique_ptr<FakeBackend> backend;
    std::unique_ptr<ServerProcess> server;
  };

  void SetUp() override {
    const std::string haproxy = FindHaproxy();
    ASSERT_FALSE(haproxy.empty()) << "haproxy is not installed: `bash scripts/install-deps.sh --test` installs "
                                     "Debian's haproxy, which this test runs (or set VANTOR_HAPROXY)";
    std::map<std::string, std::string> env;
    for (const Range& r : kRanges) {
      Instance& in = instances[r.name];
      in.backend = std::make_unique<FakeBackend>(kSecret);
      ServerOptions o;
      o.baseUrl = in.backend->baseUrl();
      o.walletSecret = kSecret;
      o.secondMs = kSecondMs;
      o.szCsv = testing_support::SzCsvFair();
      o.env["VANTOR_ROOM_IDS"] = std::to_string(r.first) + "-" + std::to_string(r.last);
      o.env["VANTOR_DRAIN_SECONDS"] = "600";
      in.server = std::make_unique<ServerProcess>(o);
      in.server->start();
      const std::string upper(1, static_cast<char>(r.name - 'a' + 'A'));
      env["VANTOR_" + upper + "_WEB"] = "127.0.0.1:" + std::to_string(in.server->webPort());
      env["VANTOR_" + upper + "_GM"] = std::to_string(in.server->gmPort());
    }
    gateway = std::make_unique<Haproxy>(haproxy, env);
    ASSERT_TRUE(gateway->start()) << "the gateway did not see both instances up:\n" << gateway->log();
  }

  void TearDown() override {
    if (gateway) gateway->stop();
    for (auto& [name, in] : instances) {
      if (in.server && in.server->running()) {
        EXPECT_EQ(in.server->stop(SIGTERM), 0) << name;
      }
    }
    if (HasFailure() && gateway) std::cerr << "gateway log:\n" << gateway->log();
  }

  std::unique_ptr<GameClient> client(const std::string& uid, const std::string& target) {
    return std::make_unique<GameClient>(gateway->port(), uid, kBeatMs, target);
  }
  static std::string byUid(const std::string& uid) { return "/ping?uid=" + uid; }
  static std::string byRoom(uint32_t room, const std::string& uid) {
    return "/ping?room=" + std::to_string(room) + "&uid=" + uid;
  }

  // The instance a connection opened at `target` lands on: its player
  // creates a room for two (fee 100) from a chat room, which its homeowner
  // may dissolve, sits down and dissolves it again, and is back once the
  // refund has reached that instance's back end.
  char landsOn(const std::string& target, const std::string& uid) {
    auto c = client(uid, target);
    const char owner = OwnerOf(SeatInCreatedRoom({c.get()}, 2, 100, 777));
    if (owner == '?') return owner;
    const Instance& in = instances.at(owner);
    EXPECT_TRUE(in.server->waitChargesAnswered()) << uid;
    const size_t before = refundsTo(*in.backend, uid);
    c->ws.send(KvMessage::Dissolve_The_Game_Req);
    EXPECT_TRUE(c->ws.waitFor(KvMessage::Dissolve_The_Game_Rsp)) << uid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (refundsTo(*in.backend, uid) == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(refundsTo(*in.backend, uid), before) << uid;
    c->ws.close();
    return owner;
  }

  // Wallet calls that pay `uid` back (type 1).
  static size_t refundsTo(const FakeBackend& backend, const std::string& uid) {
    const std::string entry = "\"type\":1,\"userId\":" + uid + "}";
    size_t n = 0;
    for (const auto& r : backend.requests()) n += r.path == kWalletPath && r.body.find(entry) != std::string::npos;
    return n;
  }

  // The first user id from `from` on whose hash the gateway sends a player
  // to instance `name`.
  std::string uidOn(char name, int from) {
    for (int uid = from; uid < from + 32; ++uid)
      if (landsOn(byUid(std::to_string(uid)), std::to_string(uid)) == name) return std::to_string(uid);
    ADD_FAILURE() << "no user id from " << from << " lands on " << name;
    return "0";
  }

  // The wallet calls made so far count no more in walletOf.
  void markWallets() {
    for (auto& [name, in] : instances) marks[name] = in.backend->requests().size();
  }

  // Every wallet call made since the first `from` requests, in order, each
  // checked for its signature.
  static std::vector<Call> calls(const FakeBackend& backend, size_t from) {
    std::vector<Call> out;
    const auto requests = backend.requests();
    for (size_t i = from; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.path != kWalletPath) continue;
      EXPECT_TRUE(backend.signatureOk(r)) << r.body;
      Call call;
      const auto body = json::parse(r.body);
      for (const auto& e : body["userWallets"]) {
        const int64_t coins = e["goldCoins"];
        call.push_back({e["userId"].get<int64_t>(), e["type"] == 2 ? -coins : coins});
      }
      out.push_back(call);
    }
    return out;
  }
  // The calls instance `name` made since markWallets(); read after the
  // instance has stopped, so that nothing it queued is missing.
  std::vector<Call> walletOf(char name) const { return calls(*instances.at(name).backend, marks.at(name)); }

  struct Table {
    std::unique_ptr<GameClient> host, guest;
    uint32_t room = 0;
    std::map<uint32_t, std::string> uidBySeat;
  };

  // Two players in a game on instance `owner`: the host, sent there by its
  // uid, creates the room; the guest, whose uid alone would go to the other
  // instance, names the room in its upgrade request. The game runs and
  // nobody has acted yet.
  Table playOn(char owner, const std::string& hostUid, const std::string& guestUid) {
    Table t;
    t.host = client(hostUid, byUid(hostUid));
    const auto room = t.host->create(1, 2, 100);
    if (!room || OwnerOf(*room) != owner) {
      ADD_FAILURE() << "the room was created on the wrong instance: " << room.value_or(0);
      return t;
    }
    t.room = *room;
    t.guest = client(guestUid, byRoom(t.room, guestUid));
    const std::vector<GameClient*> both = {t.host.get(), t.guest.get()};
    for (GameClient* c : both) {
      EXPECT_TRUE(c->roomInfo(t.room)) << c->uid << " does not see room " << t.room;
      c->join(t.room);
      EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Join_User_Rsp)) << c->uid;
    }
    EXPECT_TRUE(t.host->startWhenPaid());
    for (GameClient* c : both) EXPECT_TRUE(c->ws.waitFor(KvMessage::Room_Start_Game_Rsp)) << c->uid;
    for (GameClient* c : both) {
      c->enter(t.room);
      auto s = c->ws.waitMessage<KvMessage::GetUserInfoRsp>(KvMessage::Get_User_Info_Rsp);
      EXPECT_TRUE(s) << c->uid;
      if (s) t.uidBySeat[s->selfseatid()] = c->uid;
    }
    return t;
  }

  // Both players hand over to the server; back at the end of the game with
  // the winner's uid (0 when no end came).
  static int64_t finish(Table& t) {
    t.host->trust(true);
    t.guest->trust(true);
    auto end = t.host->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kGameWaitMs);
    if (!end || end->seatid_size() == 0 || !t.uidBySeat.count(end->seatid(0))) return 0;
    return std::stoll(t.uidBySeat[end->seatid(0)]);
  }

  std::map<char, Instance> instances;
  std::map<char, size_t> marks;
  std::unique_ptr<Haproxy> gateway;
};

TEST_F(Gateway, AUidOrAMatchFeeLandsOnOneInstanceEveryTime) {
  std::map<char, int> perInstance;
  for (int uid = 6001; uid <= 6008; ++uid) {
    const std::string id = std::to_string(uid);
    const char first = landsOn(byUid(id), id);
    for (int again = 0; again < 3; ++again) EXPECT_EQ(landsOn(byUid(id), id), first) << id;
    ++perInstance[first];
  }
  // The ids spread over both instances (the hash is fixed, so this holds on
  // every run); otherwise the check above would prove little.
  EXPECT_EQ(perInstance.size(), 2u);
  EXPECT_EQ(perInstance.count('?'), 0u);
  // Players who name the fee of a match go by the fee instead: those ids
  // all meet on one instance.
  for (const std::string fee : {"100", "500"}) {
    std::set<char> where;
    for (int uid = 6001; uid <= 6008; ++uid)
      where.insert(landsOn("/ping?match=" + fee + "&uid=" + std::to_string(uid), std::to_string(uid)));
    EXPECT_EQ(where.size(), 1u) << "fee " << fee;
  }
  // Without a uid or room a connection goes to either instance.
  EXPECT_NE(landsOn("/ping", "6100"), '?');
}

class GatewayRoom : public Gateway, public ::testing::WithParamInterface<char> {};

TEST_P(GatewayRoom, TwoPlayersPlayTheRoomTheyNameOnItsInstanceAndArePaidThere) {
  const char owner = GetParam();
  const char other = owner == 'a' ? 'b' : 'a';
  const std::string hostUid = uidOn(owner, 6201), guestUid = uidOn(other, 6301);
  markWallets();
  Table t = playOn(owner, hostUid, guestUid);
  ASSERT_EQ(t.uidBySeat.size(), 2u);
  const int64_t winner = finish(t);
  ASSERT_NE(winner, 0) << "the game did not end";
  for (auto& [name, in] : instances) EXPECT_EQ(in.server->stop(SIGTERM), 0) << name;
  const int64_t h = std::stoll(hostUid), g = std::stoll(guestUid);
  EXPECT_EQ(walletOf(owner), (std::vector<Call>{{{h, -100}}, {{g, -100}}, {{winner, 190}, {h, 10}}}));
  EXPECT_EQ(walletOf(other), std::vector<Call>{});
}

INSTANTIATE_TEST_SUITE_P(Owner, GatewayRoom, ::testing::Values('a', 'b'),
                         [](const auto& info) { return std::string("OnInstance_") + info.param; });

// /dev/ calls go to the instance of the room they name, in the query or in a
// JSON body (a number or a string); others go to either.
TEST_F(Gateway, DevCallsGoToTheInstanceOfTheRoomTheyName) {
  std::map<char, std::unique_ptr<GameClient>> hosts;
  std::map<char, uint32_t> lobby;
  for (const auto& [name, from] : {std::pair{'a', 6401}, std::pair{'b', 6501}}) {
    const std::string uid = uidOn(name, from);
    hosts[name] = client(uid, byUid(uid));
    lobby[name] = hosts[name]->create(1, 2, 100).value_or(0);
    ASSERT_EQ(OwnerOf(lobby[name]), name);
  }
  // The room page lists the rooms of the instance that answers it.
  auto page = [&](const std::string& query) {
    std::set<uint32_t> ids;
    const auto r = HttpCall(gateway->port(), "GET", "/dev/game/getRoomPage?page=1&pageSize=100" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    const auto body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.contains("data") || !body["data"].contains("records")) {
      ADD_FAILURE() << r.body;
      return ids;
    }
    for (const auto& rec : body["data"]["records"]) ids.insert(rec["id"].get<uint32_t>());
    return ids;
  };
  // Repeated: a request that went by round robin would miss now and then.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(page("&roomId=" + std::to_string(lobby['a'])), std::set<uint32_t>{lobby['a']});
    EXPECT_EQ(page("&roomId=" + std::to_string(lobby['b'])), std::set<uint32_t>{lobby['b']});
    EXPECT_EQ(page("").size(), 1u);
  }

  struct Start {
    std::string target, body;
    char owner;
  };
  const Start starts[] = {
      {"/dev/game/start", R"({"roomId":3,"data":[]})", 'a'},
      {"/dev/game/start", R"({"roomId":"12000","data":[]})", 'b'},
      {"/dev/game/start", R"({"data":[],"roomId":10000})", 'b'},
      {"/dev/game/start", R"({"roomId":9999,"data":[]})", 'a'},
      {"/dev/game/start?roomId=15000", R"({"data":[]})", 'b'},
      {"/dev/game/start?roomId=1", R"({"data":[]})", 'a'},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Start& s : starts) {
      const auto r = HttpCall(gateway->port(), "POST", s.target, s.body);
      EXPECT_EQ(r.status, 200) << s.target << " " << s.body << ": " << r.body;
      const auto body = json::parse(r.body, nullptr, false);
      const bool started = !body.is_discarded() && body.value("code", 0) == 200;
      EXPECT_TRUE(started) << r.body;
      if (started) {
        EXPECT_EQ(OwnerOf(std::stoul(body["data"]["roomId"].get<std::string>())), s.owner) << s.body;
      }
    }
  }
}

// SIGTERM with a drain on the instance of a running game: the gateway takes
// the instance out, new players go to the other one, and the game plays on
// over the connections it has to its end and is paid by its instance, which
// then stops by itself.
TEST_F(Gateway, ADrainedInstanceFinishesItsGameWhileNewPlayersGoToTheOther) {
  const std::string hostUid = uidOn('a', 6601), guestUid = uidOn('b', 6701), laterUid = uidOn('a', 6651);
  markWallets();
  Table t = playOn('a', hostUid, guestUid);
  ASSERT_EQ(t.uidBySeat.size(), 2u);
  ServerProcess& a = *instances['a'].server;
  a.signal(SIGTERM);
  ASSERT_TRUE(a.waitForLog("drain started")) << a.stderrText();
  ASSERT_TRUE(gateway->waitStatus("a", "DOWN"));
  // Out for its 503 while it runs (its game has not ended, so it has not
  // stopped), not for a refused check.
  const int gm = a.gmPort();
  const auto ready = HttpCall(gm, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_EQ(gateway->statuses()["b"], "UP");

  // The uid and the room that name a go to b now.
  EXPECT_EQ(landsOn(byUid(laterUid), laterUid), 'b');
  EXPECT_EQ(landsOn(byRoom(t.room, "6800"), "6800"), 'b');

  const int64_t winner = finish(t);
  ASSERT_NE(winner, 0) << "the game did not end";
  EXPECT_EQ(a.wait(), 0);
  EXPECT_TRUE(a.waitForLog("drain ended: every game has finished")) << a.stderrText();
  const int64_t h = std::stoll(hostUid), g = std::stoll(guestUid);
  EXPECT_EQ(walletOf('a'), (std::vector<Call>{{{h, -100}}, {{g, -100}}, {{winner, 190}, {h, 10}}}));
  EXPECT_EQ(gateway->statuses()["a"], "DOWN");
}

}  // namespace
