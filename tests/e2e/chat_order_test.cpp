// A room's chat as its members hear it, with the connections spread over two
// io threads: seated players talk at once from their own threads, and every
// member (the talkers and a spectator) hears the room's texts in one order,
// each talker's own in the order it sent them. A text the fan-out budget
// refuses is answered to its sender and relayed to nobody; none is lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeBackend.h"
#include "GameClient.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "ServerProcess.h"
#include "WsClient.h"

namespace {

using namespace testing_support;

constexpr const char* kSecret = "chat-order-secret-0123456789";
constexpr const char* kTooFrequent = "操作过于频繁，请稍后再试";
constexpr int kTalkers = 3;
constexpr int kTexts = 300;  // each

struct Row {
  const char* name;
  std::map<std::string, std::string> env;
  bool everyTextRelayed;
};

class ChatOrder : public ::testing::TestWithParam<Row> {};

// "uid:n" of a relayed text.
std::string said(const KvMessage::SendMsgRsp& m) { return m.uid() + ":" + m.data(); }

// What a talker heard of its own texts, in the order it heard it: "uid:n" for
// a text relayed, "refused" for one the budget turned down. Everything the
// talker sent was handled once the answer to a later request is in.
std::vector<std::string> ownOutcomes(GameClient& c) {
  KvMessage::GetUserMoneyReq m;
  m.set_uid(c.uid);
  c.ws.send(KvMessage::Get_User_Money_Req, m);
  std::vector<std::string> out;
  if (!c.ws.waitMatching([](const Frame& f) { return f.id == KvMessage::Get_User_Money_Rsp; }, 60000)) return out;
  for (const Frame& f : c.ws.pending()) {
    KvMessage::SendMsgRsp text;
    KvMessage::PbErrorRsp error;
    if (f.id == KvMessage::Send_Msg_Rsp && text.ParseFromString(f.body) && text.uid() == c.uid)
      out.push_back(said(text));
    else if (f.id == KvMessage::Pb_Error_Rsp && error.ParseFromString(f.body))
      out.push_back(error.messagedata() == kTooFrequent ? "refused" : "error " + error.messagedata());
  }
  return out;
}

// The room's texts as `ws` hears them, until `n` have come (bounded).
std::vector<std::string> heard(WsClient& ws, size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto m = ws.waitMessage<KvMessage::SendMsgRsp>(KvMessage::Send_Msg_Rsp, 20000);
    if (!m) break;
    out.push_back(said(*m));
  }
  return out;
}

TEST_P(ChatOrder, EveryMemberHearsTheRoomsTextsInOneOrder) {
  const Row& row = GetParam();
  FakeBackend backend{kSecret};
  ServerOptions o;
  o.baseUrl = backend.baseUrl();
  o.walletSecret = kSecret;
  o.env = row.env;
  // Each talker's heartbeats queue behind its own texts; a game second of
  // 100 ms keeps the sweep's 20 game seconds of silence far beyond what a
  // sanitized server on a busy machine takes to handle them.
  o.secondMs = 100;
  o.env["VANTOR_IO_THREADS"] = "2";  // consecutive connections land on different threads
  ServerProcess server(o);
  server.start();

  std::vector<std::unique_ptr<GameClient>> talkers;
  for (int i = 0; i < kTalkers; ++i)
    talkers.push_back(std::make_unique<GameClient>(server.webPort(), std::to_string(81001 + i)));
  const uint32_t room = SeatInCreatedRoom(talkers, kTalkers, 0);
  ASSERT_NE(room, 0u);
  WsClient spectator(server.webPort());
  spectator.autoHeartbeat(50);
  KvMessage::GetUserInfoReq watch;
  watch.set_roomid(room);
  spectator.send(KvMessage::Get_User_Info_Req, watch);
  ASSERT_TRUE(spectator.waitFor(KvMessage::Get_User_Info_Rsp));

  std::vector<std::thread> threads;
  for (auto& t : talkers)
    threads.emplace_back([&c = *t] {
      KvMessage::SendMsgReq text;
      for (int n = 0; n < kTexts; ++n) {
        text.set_data(std::to_string(n));
        c.ws.send(KvMessage::Send_Msg_Req, text);
      }
    });
  for (auto& th : threads) th.join();

  // Each talker's texts, relayed or refused, in the order it sent them.
  size_t relayed = 0;
  for (auto& t : talkers) {
    const std::vector<std::string> outcomes = ownOutcomes(*t);
    ASSERT_EQ(outcomes.size(), static_cast<size_t>(kTexts)) << t->uid << ": a text neither relayed nor refused";
    int last = -1, own = 0;
    for (const std::string& x : outcomes) {
      if (x == "refused") continue;
      ASSERT_EQ(x.rfind(t->uid + ":", 0), 0u) << x;
      const int n = std::stoi(x.substr(t->uid.size() + 1));
      EXPECT_GT(n, last) << t->uid << " heard its texts out of order";
      last = n;
      ++own;
    }
    if (row.everyTextRelayed) EXPECT_EQ(own, kTexts) << t->uid;
    else EXPECT_GE(own, 10) << t->uid << ": what is left of the burst after seating goes through";
    relayed += static_cast<size_t>(own);
    std::printf("[ texts ] %s: %d relayed, %d refused\n", t->uid.c_str(), own, kTexts - own);
  }

  // Every member hears all of them in one order.
  std::vector<std::vector<std::string>> orders;
  for (auto& t : talkers) orders.push_back(heard(t->ws, relayed));
  orders.push_back(heard(spectator, relayed));
  ASSERT_EQ(orders[0].size(), relayed);
  for (size_t m = 1; m < orders.size(); ++m) {
    ASSERT_EQ(orders[m].size(), relayed) << "member " << m;
    for (size_t i = 0; i < relayed; ++i)
      ASSERT_EQ(orders[m][i], orders[0][i]) << "member " << m << " heard text " << i << " in another order";
  }
  EXPECT_FALSE(spectator.closedByServer());
}

INSTANTIATE_TEST_SUITE_P(
    Budget, ChatOrder,
    ::testing::Values(Row{"BudgetOutOfTheWay", {{"VANTOR_FANOUT_BURST", "1000000"}}, true},
                      // 20 at once, then 5 a game second (10 ms here): texts sent
                      // faster than that are refused
                      Row{"DefaultBudget", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
