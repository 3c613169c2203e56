// The game record of a real server: a two-player game played under
// trusteeship leaves one line in Bin/Log/games_YYYYMMDD.jsonl with its
// wallet calls, and the replay command accepts it and refuses a tampered copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "FakeBackend.h"
#include "GameClient.h"
#include "ServerProcess.h"

namespace {

using nlohmann::json;
using testing_support::FakeBackend;
using testing_support::GameClient;
using testing_support::SeatInCreatedRoom;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

const std::string kSecret = "record-secret-0123456789abcdef";
constexpr int kSecondMs = 40;  // see game_test.cpp: heartbeats stay far inside the timeout
constexpr int kGameWaitMs = 300000;

struct ReplayRun {
  int status = -1;
  std::string out;
};

// Runs the replay command on `file` and returns its exit status and output.
ReplayRun Replay(const std::string& file) {
  ReplayRun r;
  const std::string cmd = std::string(VANTOR_REPLAY) + " '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) r.out += buf;
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(GameRecordE2E, TrusteeshipGameLeavesOneLineThatTheReplayAccepts) {
  FakeBackend backend{kSecret};
  ServerOptions o;
  o.baseUrl = backend.baseUrl();
  o.walletSecret = kSecret;
  o.secondMs = kSecondMs;
  ServerProcess server(o);
  server.start();

  std::vector<std::unique_ptr<GameClient>> cs;
  for (int i = 0; i < 2; ++i)
    cs.push_back(std::make_unique<GameClient>(server.webPort(), std::to_string(4001 + i), kSecondMs));
  const uint32_t room = SeatInCreatedRoom(cs, 2, 100);
  ASSERT_NE(room, 0u);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(cs[0]->startWhenPaid());
  for (auto& c : cs) ASSERT_TRUE(c->ws.waitFor(KvMessage::Room_Start_Game_Rsp));
  for (auto& c : cs) c->enter(room);
  // Trusteeship is refused until the game runs: wait for its first turn, or a
  // request that overtakes the last player's entry would not count.
  for (auto& c : cs) ASSERT_TRUE(c->ws.waitFor(KvMessage::Start_Game_Rsp));
  for (auto& c : cs) c->trust(true);
  ASSERT_TRUE(cs[0]->ws.waitMessage<KvMessage::EndGameRsp>(KvMessage::Eng_Game_Rsp, kGameWaitMs));
  // The stop finishes the wallet queue and the records behind it.
  ASSERT_EQ(server.stop(SIGTERM), 0);

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(server.binDir() + "/Log"))
    if (e.path().filename().string().starts_with("games_")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::vector<json> lines;
  {
    std::ifstream in(files[0]);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  }
  ASSERT_EQ(lines.size(), 1u);
  const json& r = lines[0];
  EXPECT_EQ(r["outcome"], "settled");
  EXPECT_EQ(r["room"], room);
  EXPECT_EQ(r["players"].size(), 2u);
  // Both players handed their game over (a turn that ran out first may add
  // the server's switch).
  std::set<int> byPlayer;
  for (const auto& e : r["events"])
    if (e["e"] == "trustee" && e["on"] == true && e["by"] == "player") byPlayer.insert(e["seat"].get<int>());
  EXPECT_EQ(byPlayer, (std::set<int>{0, 1}));
  // The two charges and the payout, each under the id the outbox gave it.
  std::vector<std::string> kinds;
  for (const auto& w : r["wallet"]) {
    kinds.push_back(w["kind"]);
    EXPECT_GT(w["id"].get<uint64_t>(), 0u) << w;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"hold", "hold", "payout"}));

  ReplayRun ok = Replay(files[0].string());
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find(": ok"), std::string::npos) << ok.out;

  json bad = r;
  for (auto& e : bad["events"])
    if (e["e"] == "move") {
      e["to"] = e["to"].get<int>() + 1;
      break;
    }
  const std::string tampered = server.binDir() + "/Log/tampered.jsonl";
  std::ofstream(tampered) << r.dump() << "\n" << bad.dump() << "\n";
  ReplayRun no = Replay(tampered);
  EXPECT_EQ(no.status, 1) << no.out;
  EXPECT_NE(no.out.find("line 1: room"), std::string::npos) << no.out;
  EXPECT_NE(no.out.find("line 2: room"), std::string::npos) << no.out;
  EXPECT_NE(no.out.find("(move seat"), std::string::npos) << no.out;
}

}  // namespace
