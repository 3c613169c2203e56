// /metrics after a short game, read the way a Prometheus server reads it:
// the page is parsed by the reference client library's parser, and its
// counters are held against what the clients and the back end saw.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using nlohmann::json;
using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::HttpCall;
using testing_support::SeatInCreatedRoom;
using testing_support::ServerOptions;
using testing_support::ServerProcess;
using testing_support::WsClient;

const std::string kSecret = "metrics-secret-0123456789abcdef";
constexpr int kSecondMs = 40;

// The Debian package installs the parser for the system's interpreter, which
// another python3 earlier on PATH may not see.
std::string python() {
  for (const char* p : {"/usr/bin/python3", "python3"})
    if (std::system((std::string(p) + " -c 'import prometheus_client.parser' 2>/dev/null").c_str()) == 0) return p;
  return "";
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// Every sample of the page as the parser sees it:
// [{"family","type","name","labels","value"}], or null when it refused the page.
json parse(const std::string& py, const std::string& page) {
  char path[] = "/tmp/vantor-metrics-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return nullptr;
  close(fd);
  std::ofstream(path, std::ios::binary) << page;
  static const char* kScript =
      "import json,sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "out=[]\n"
      "try:\n"
      "  for f in parse(open(sys.argv[1]).read()):\n"
      "    for s in f.samples: out.append(dict(family=f.name,type=f.type,name=s.name,labels=s.labels,value=s.value))\n"
      "except Exception as e:\n"
      "  print(json.dumps(dict(error=str(e)))); sys.exit(0)\n"
      "print(json.dumps(out))\n";
  const std::string out = run(py + " -c '" + kScript + "' " + path);
  std::remove(path);
  json j = json::parse(out, nullptr, false);
  if (j.is_discarded() || j.is_object()) {
    ADD_FAILURE() << "the parser refused the page: " << out << "\n" << page;
    return nullptr;
  }
  return j;
}

// The value of the sample `name` whose labels include `labels`; -1 when none.
double value(const json& samples, const std::string& name, const std::map<std::string, std::string>& labels = {}) {
  for (const auto& s : samples) {
    if (s["name"] != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) match = match && s["labels"].value(k, "") == v;
    if (match) return s["value"].get<double>();
  }
  return -1;
}

// frames by id of one counter, as the clients' tallies hold them.
std::map<uint16_t, uint64_t> framesById(const json& samples, const std::string& name) {
  std::map<uint16_t, uint64_t> out;
  for (const auto& s : samples)
    if (s["name"] == name) {
      // Ids outside the protocol are counted as "other": none is sent here.
      const std::string id = s["labels"]["msg_id"];
      out[id == "other" ? uint16_t{0xffff} : static_cast<uint16_t>(std::stoi(id))] = s["value"];
    }
  return out;
}

WsClient::Tally sum(const std::vector<std::unique_ptr<GameClient>>& cs, bool sent) {
  WsClient::Tally t;
  for (const auto& c : cs) {
    const WsClient::Tally one = sent ? c->ws.sent() : c->ws.received();
    for (const auto& [id, n] : one.frames) t.frames[id] += n;
    t.bytes += one.bytes;
  }
  return t;
}

// A created room of two: the guest quits during the first turn, the homeowner
// wins. Three wallet calls: two fees and the payout.
TEST(Metrics, CountersFollowAShortGameAndTheParserReadsThePage) {
  const std::string py = python();
  if (py.empty()) {
    if (std::getenv("CI")) FAIL() << "python3-prometheus-client is not installed";
    GTEST_SKIP() << "python3-prometheus-client is not installed";
  }
  FakeBackend backend(kSecret);
  ServerOptions o;
  o.baseUrl = backend.baseUrl();
  o.walletSecret = kSecret;
  o.secondMs = kSecondMs;
  ServerProcess server(o);
  server.start();
  const int gm = server.gmPort();
  ASSERT_GT(gm, 0) << server.stderrText();

  std::vector<std::unique_ptr<GameClient>> cs;
  for (const char* uid : {"7001", "7002"}) cs.push_back(std::make_unique<GameClient>(server.webPort(), uid, kSecondMs));
  const uint32_t room = SeatInCreatedRoom(cs, 2, 100);
  ASSERT_NE(room, 0u);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(cs[0]->startWhenPaid());
  for (auto& c : cs) ASSERT_TRUE(c->ws.waitFor(KvMessage::Room_Start_Game_Rsp));
  for (auto& c : cs) {
    c->enter(room);
    ASSERT_TRUE(c->ws.waitFor(KvMessage::Get_User_Info_Rsp));
  }
  for (auto& c : cs) ASSERT_TRUE(c->ws.waitFor(KvMessage::Start_Game_Rsp));
  cs[1]->ws.send(KvMessage::Quit_Req);
  ASSERT_TRUE(cs[0]->ws.waitFor(KvMessage::Eng_Game_Rsp));
  ASSERT_TRUE(backend.waitForRequests(3, std::chrono::seconds(20)));
  for (auto& c : cs) c->ws.stopHeartbeat();

  // What the server counted catches up with what the clients did: every frame
  // sent is handled, every frame handed out arrived, and the payout's answer
  // came back. A page whose frames out match what the clients held both
  // before and after the scrape saw no frame in flight.
  const WsClient::Tally sent = sum(cs, true);
  json samples;
  WsClient::Tally received;
  testing_support::HttpReply page;
  for (int poll = 0; poll < 100; ++poll) {
    const WsClient::Tally before = sum(cs, false);
    page = HttpCall(gm, "GET", "/metrics");
    ASSERT_EQ(page.status, 200) << page.body;
    samples = parse(py, page.body);
    ASSERT_TRUE(samples.is_array());
    received = sum(cs, false);
    if (before == received && framesById(samples, "vantor_frames_in_total") == sent.frames &&
        framesById(samples, "vantor_frames_out_total") == received.frames &&
        value(samples, "vantor_wallet_calls_total", {{"outcome", "ok"}}) == 3)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  EXPECT_EQ(page.headers["Content-Type"], "text/plain; version=0.0.4");
  EXPECT_EQ(framesById(samples, "vantor_frames_in_total"), sent.frames);
  EXPECT_EQ(value(samples, "vantor_bytes_in_total"), static_cast<double>(sent.bytes));
  EXPECT_EQ(framesById(samples, "vantor_frames_out_total"), received.frames);
  EXPECT_EQ(value(samples, "vantor_bytes_out_total"), static_cast<double>(received.bytes));

  EXPECT_EQ(value(samples, "vantor_games_started_total", {{"mode", "classic"}}), 1);
  EXPECT_EQ(value(samples, "vantor_games_finished_total", {{"mode", "classic"}}), 1);
  EXPECT_EQ(value(samples, "vantor_games_started_total", {{"mode", "match"}}), 0);
  EXPECT_EQ(value(samples, "vantor_games_finished_total", {{"mode", "match"}}), 0);
  EXPECT_EQ(value(samples, "vantor_wallet_calls_total", {{"outcome", "ok"}}), 3);
  EXPECT_EQ(value(samples, "vantor_wallet_calls_total", {{"outcome", "failed"}}), 0);
  EXPECT_EQ(value(samples, "vantor_wallet_calls_total", {{"outcome", "unknown"}}), 0);
  EXPECT_EQ(value(samples, "vantor_wallet_outbox_depth"), 0);
  // Both players' sockets, at least; the scrape's own may be counted too.
  EXPECT_GE(value(samples, "vantor_connections_open"), 2);

  // Every frame was handled, and every one of them held the game lock once.
  uint64_t frames = 0;
  for (const auto& [_, n] : sent.frames) frames += n;
  for (const char* h : {"vantor_frame_handling_seconds", "vantor_game_lock_hold_seconds"}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(value(samples, std::string(h) + "_count"), static_cast<double>(frames));
    EXPECT_EQ(value(samples, std::string(h) + "_bucket", {{"le", "+Inf"}}), static_cast<double>(frames));
    EXPECT_GT(value(samples, std::string(h) + "_sum"), 0);
  }

  // Every family is declared, and the room gauge has a row for each mode a
  // client can choose in each state.
  int roomRows = 0;
  for (const auto& s : samples) {
    EXPECT_NE(s["type"], "unknown") << s.dump();
    EXPECT_EQ(s["name"].get<std::string>().rfind("vantor_", 0), 0u) << s.dump();
    if (s["name"] == "vantor_rooms_in_use") ++roomRows;
  }
  EXPECT_EQ(roomRows, 8);

  // Operator listener only, GET only.
  EXPECT_EQ(HttpCall(server.webPort(), "GET", "/metrics").status, 404);
  auto post = HttpCall(gm, "POST", "/metrics", "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["Allow"], "GET");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
