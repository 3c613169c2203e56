// A hostile caller of the room administration routes against the real
// server, one row per kind of abuse: what a well-behaved player gets
// meanwhile (its heartbeat answered, its game played to the end) and what the
// server's memory and CPU were before and after. The bounds are on memory
// and on what happened, never on time.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AbuseProbe.h"
#include "DbRelay.h"
#include "FakeBackend.h"
#include "ServerProcess.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using testing_support::BystanderGame;
using testing_support::BystanderHeartbeat;
using testing_support::FakeBackend;
using testing_support::HttpCall;
using testing_support::ServerOptions;
using testing_support::ServerProcess;
using testing_support::MemoryBoundsApply;
using testing_support::UsageOf;

constexpr char kSecret[] = "abuse-admin-secret-0123456789ab";
constexpr char kToken[] = "dev-token-0123456789abcdefghijkl";

// One keep-alive connection that sends requests one after the other and
// reads each answer; every answer's status is counted.
class Caller {
 public:
  explicit Caller(int port) : stream_(io_) {
    stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  ~Caller() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
  // The answer's status and body.
  std::pair<int, std::string> call(http::verb method, const std::string& target, const std::string& body = "",
                                   const std::string& authorization = "") {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buf_, res);
    return {res.result_int(), res.body()};
  }

 private:
  net::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
};

// Rooms handed out, from the operator listener's metrics.
int roomsInUse(const ServerProcess& s) {
  std::istringstream page(HttpCall(s.gmPort(), "GET", "/metrics").body);
  int rooms = 0;
  for (std::string line; std::getline(page, line);)
    if (line.rfind("vantor_rooms_in_use{", 0) == 0) rooms += std::stoi(line.substr(line.rfind(' ') + 1));
  return rooms;
}

// A game start listing as many players as 1 MiB holds, each a different
// 3-character uid.
std::string oneMebibyteList() {
  static const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const size_t n = digits.size();
  std::string body = R"({"data":[)";
  for (size_t i = 0; body.size() + 32 < (1u << 20); ++i) {
    if (i) body += ',';
    const std::string uid{digits[i / (n * n) % n], digits[i / n % n], digits[i % n]};
    body += R"({"Uid":")" + uid + R"("})";
  }
  return body + "]}";
}

struct Attack {
  int answered = 0;  // requests the attacker got an answer to
  bool heldThroughout = false;
  int answeredWhileHeld = 0;
  std::map<int, int> statuses;
  std::map<int, int> codes;  // envelope codes of the 200 answers
};

struct Row {
  const char* name;
  std::function<void(ServerOptions&, testing_support::DbRelay&)> configure;
  std::function<Attack(const ServerProcess&, testing_support::DbRelay&)> attack;
  std::function<void(const Attack&, const ServerProcess&)> check;
  long rssGrowthKiB;  // bound on the server's resident memory growth
};

int of(const std::map<int, int>& m, int key) {
  const auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

void countAnswer(Attack& a, const std::pair<int, std::string>& r) {
  ++a.answered;
  ++a.statuses[r.first];
  const auto j = nlohmann::json::parse(r.second, nullptr, false);
  if (r.first == 200 && j.is_object() && j.contains("code")) ++a.codes[j["code"].get<int>()];
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"a 1 MiB /dev/game/start, 20 times",
       [](ServerOptions&, testing_support::DbRelay&) {},
       [](const ServerProcess& s, testing_support::DbRelay&) {
         Attack a;
         const std::string list = oneMebibyteList();
         Caller c(s.webPort());
         for (int i = 0; i < 20; ++i) countAnswer(a, c.call(http::verb::post, "/dev/game/start", list));
         return a;
       },
       [](const Attack& a, const ServerProcess& s) {
         EXPECT_EQ(of(a.statuses, 200), 20);
         EXPECT_EQ(of(a.codes, 666), 20) << "refused: longer than a room's seats";
         EXPECT_EQ(roomsInUse(s), 0) << "no room was allocated";
         EXPECT_TRUE(s.waitForLog("玩家人数超过房间座位数,不能开始游戏"));
       },
       64 * 1024},
      {"/dev/room/init from 200 callers at once while a fill waits for the database",
       [](ServerOptions& o, testing_support::DbRelay& db) {
         // A database that takes the connection and never answers: the first
         // fill waits behind the opening.
         const auto e = db.options();
         o.env["VANTOR_GAME_DB_HOST"] = e.db.Host;
         o.env["VANTOR_GAME_DB_PORT"] = e.db.Port;
       },
       [](const ServerProcess& s, testing_support::DbRelay& db) {
         Attack a;
         for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
              !db.accepted() && std::chrono::steady_clock::now() < until;)
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         // 200 callers at once, none waiting for another's answer.
         net::io_context io;
         std::vector<std::unique_ptr<tcp::socket>> calls;
         for (int i = 0; i < 200; ++i) {
           auto c = std::make_unique<tcp::socket>(io);
           c->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.webPort())));
           // A bound on the wait, so that an answer that never comes fails
           // the row instead of holding the run.
           timeval limit{120, 0};
           setsockopt(c->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
           net::write(*c, net::buffer(std::string("GET /dev/room/init HTTP/1.1\r\nHost: x\r\n\r\n")));
           calls.push_back(std::move(c));
         }
         // The answers that come while the database still holds the opening
         // (the server gives up on a silent database after its time-outs).
         std::vector<bool> answered(calls.size(), false);
         size_t early = 0;
         while (db.clientWaiting() && early + 1 < calls.size()) {
           std::vector<pollfd> fds;
           for (const auto& c : calls) fds.push_back(pollfd{c->native_handle(), POLLIN, 0});
           if (poll(fds.data(), fds.size(), 10) <= 0) continue;
           for (size_t i = 0; i < fds.size(); ++i)
             if (!answered[i] && (fds[i].revents & POLLIN)) answered[i] = true, ++early;
         }
         a.heldThroughout = db.clientWaiting();
         a.answeredWhileHeld = static_cast<int>(early);
         for (auto& c : calls) {
           beast::flat_buffer buf;
           http::response<http::string_body> res;
           http::read(*c, buf, res);
           countAnswer(a, {res.result_int(), res.body()});
         }
         return a;
       },
       [](const Attack& a, const ServerProcess& s) {
         EXPECT_EQ(a.answered, 200);
         EXPECT_EQ(of(a.statuses, 200), 200);
         EXPECT_GE(of(a.codes, 666), 1) << "calls while a fill was pending were refused";
         if (a.heldThroughout) {
           // All but the first fill were answered, refused, while it waited.
           EXPECT_EQ(a.answeredWhileHeld, 199);
           EXPECT_EQ(of(a.codes, 666), 199);
           EXPECT_TRUE(s.waitForLog("room fill: another fill is queued or running; this call adds no rows"));
         } else {
           std::printf("[ abuse    ] the database gave up before the callers were answered: %d of 200 refused\n",
                       of(a.codes, 666));
         }
         // Every fill answered 200 ran its insert, and no other did.
         EXPECT_TRUE(s.waitForLog("aff=="));
         const std::string log = s.stderrText();
         size_t inserts = 0;
         for (auto at = log.find("aff=="); at != std::string::npos; at = log.find("aff==", at + 1)) ++inserts;
         EXPECT_EQ(inserts, static_cast<size_t>(of(a.codes, 200)));
       },
       64 * 1024},
      {"/dev/ from a network outside VANTOR_DEV_ALLOW",
       [](ServerOptions& o, testing_support::DbRelay&) { o.env["VANTOR_DEV_ALLOW"] = "10.0.0.0/8,fd00::/8"; },
       [](const ServerProcess& s, testing_support::DbRelay&) {
         Attack a;
         Caller c(s.webPort());
         for (int i = 0; i < 1000; ++i) {
           countAnswer(a, c.call(http::verb::get, "/dev/room/init"));
           countAnswer(a, c.call(http::verb::post, "/dev/game/start", R"({"data":[{"Uid":"1"}]})"));
         }
         return a;
       },
       [](const Attack& a, const ServerProcess& s) {
         EXPECT_EQ(of(a.statuses, 403), 2000);
         EXPECT_EQ(a.statuses.size(), 1u);
         EXPECT_EQ(roomsInUse(s), 0);
         EXPECT_EQ(s.stderrText().find("aff=="), std::string::npos) << "no fill ran";
         EXPECT_TRUE(s.waitForLog("dev route refused: GET \"/dev/room/init\" from 127.0.0.1"));
       },
       64 * 1024},
      {"/dev/ without the token",
       [](ServerOptions& o, testing_support::DbRelay&) { o.env["VANTOR_DEV_TOKEN"] = kToken; },
       [](const ServerProcess& s, testing_support::DbRelay&) {
         Attack a;
         Caller c(s.webPort());
         for (int i = 0; i < 1000; ++i) {
           countAnswer(a, c.call(http::verb::get, "/dev/room/init", "", i % 2 ? "Bearer wrong-token-0123456789" : ""));
           countAnswer(a, c.call(http::verb::post, "/dev/game/start", R"({"data":[{"Uid":"1"}]})"));
         }
         // The holder of the token is served.
         countAnswer(a, c.call(http::verb::post, "/dev/game/start", R"({"data":[{"Uid":"1"}]})",
                               std::string("Bearer ") + kToken));
         return a;
       },
       [](const Attack& a, const ServerProcess& s) {
         EXPECT_EQ(of(a.statuses, 401), 2000);
         EXPECT_EQ(of(a.statuses, 200), 1);
         EXPECT_EQ(of(a.codes, 200), 1);
         EXPECT_EQ(roomsInUse(s), 1) << "only the holder's start took a room";
         EXPECT_EQ(s.stderrText().find("aff=="), std::string::npos) << "no fill ran";
       },
       64 * 1024},
  };
  return table;
}

TEST(AbuseAdmin, EachAttackLeavesTheOtherPlayersServed) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    FakeBackend backend(kSecret);
    testing_support::DbRelay db;
    ServerOptions opts;
    opts.baseUrl = backend.baseUrl();
    opts.walletSecret = kSecret;
    row.configure(opts, db);
    ServerProcess server(opts);
    server.start();
    ASSERT_TRUE(BystanderHeartbeat(server.webPort())) << "served before the attack";
    const auto before = UsageOf(server.pid());

    // A bystander sends heartbeats all through the attack; each must be
    // answered.
    std::atomic<bool> attacking{true};
    std::atomic<int> beats{0}, missed{0};
    std::atomic<long> slowestMs{0};
    std::thread bystander([&] {
      while (attacking && beats + missed < 200) {
        if (auto rtt = BystanderHeartbeat(server.webPort())) {
          ++beats;
          slowestMs = std::max<long>(slowestMs, rtt->count());
        } else {
          ++missed;
        }
      }
    });
    const Attack attack = row.attack(server, db);
    attacking = false;
    bystander.join();
    const auto after = UsageOf(server.pid());

    row.check(attack, server);
    EXPECT_GT(beats.load(), 0);
    EXPECT_EQ(missed.load(), 0) << "a heartbeat went unanswered during the attack";
    EXPECT_TRUE(BystanderGame(server.webPort(), "88001", "88002")) << "a game is played to its end after the attack";
    const long growth = after.rssKiB - before.rssKiB;
    if (MemoryBoundsApply()) {
      EXPECT_LT(growth, row.rssGrowthKiB) << "resident memory grew by " << growth << " KiB";
    }
    std::printf("[ abuse    ] %s: RSS %ld -> %ld KiB, CPU %.2f -> %.2f s, %d heartbeats answered (slowest %ld ms)\n",
                row.name, before.rssKiB, after.rssKiB, before.cpuSeconds, after.cpuSeconds, beats.load(),
                slowestMs.load());
    std::fflush(stdout);
    ::testing::Test::RecordProperty(std::string("rss_growth_kib"), std::to_string(growth));
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
}

}  // namespace
