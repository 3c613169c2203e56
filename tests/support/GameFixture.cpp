#include "GameFixture.h"

#include <unistd.h>

#include <limits>
#include <string>

#include "Module/Escrow.h"
#include "Utils/HttpUtil.h"

namespace testing_support {

namespace {

Module::DiceRows tableFor(const std::vector<int>& points, const std::vector<int>& weights) {
  auto rows = std::make_shared<std::vector<scheme::SzItem>>();
  auto add = [&](int playerNum, int finialPlane, int finialArea, int finialPoint) {
    for (size_t i = 0; i < points.size(); ++i)
      rows->push_back({points[i], weights[i], playerNum, finialPlane, finialArea, finialPoint});
  };
  for (int p : {1, 2}) add(p, 2, 0, 0);
  for (int p : {1, 2}) add(p, 1, 1, 0);
  add(0, 1, 1, 6);
  return rows;
}

}  // namespace

Module::DiceRows ConstantDice(int point) { return tableFor({point}, {10000}); }

Module::DiceRows FairDice() { return tableFor({1, 2, 3, 4, 5, 6}, {1667, 3334, 5000, 6667, 8334, 10000}); }

void GameFixture::SetUp() {
  // Nothing comes from the environment: a test must not post to whatever
  // wallet address the shell that runs it happens to name.
  savedSettings_ = Base::settings();
  Base::Settings s;
  s.second = std::chrono::milliseconds(1);
  s.walletUrl = backend.baseUrl() + "api/inner/operatingWallet";
  s.walletSecret = kWalletSecret;
  Base::SetSettings(s);
  savedBaseUrl_ = Utils::BaseURL();
  Utils::SetBaseURL(backend.baseUrl());
  // The journal, outbox and reconciliation list of this process, never the
  // tree's Log folder.
  walletDir_ = std::filesystem::path(::testing::TempDir()) / ("vantor-unit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(walletDir_);
  savedJournal_ = Utils::WalletJournalPath();
  Utils::SetWalletJournalPath((walletDir_ / "wallet_journal.log").string());

  Module::SetGameIo(&io);
  std::lock_guard<std::mutex> lk(Module::GameMutex());
  Module::SetStopping(false);
  Module::SetDraining(false);
  Module::ResetWorld();
  Module::DataList = FairDice();
}

void GameFixture::TearDown() {
  // No wallet call may still be running when the test ends: the next test
  // reads its own calls only, and the process's statics must not be
  // destroyed under a running call.
  Utils::WalletFlush();
  backend.setWalletRule(nullptr);
  Utils::ChatFlush();
  {
    std::lock_guard<std::mutex> lk(Module::GameMutex());
    Module::SetDraining(false);
    Module::ResetWorld();
  }
  io.stop();
  io.restart();
  io.poll();
  Module::SetGameIo(nullptr);
  Utils::SetWalletJournalPath(savedJournal_);
  Utils::SetBaseURL(savedBaseUrl_);
  Base::SetSettings(savedSettings_);
  std::error_code ignored;
  std::filesystem::remove_all(walletDir_, ignored);
}

void GameFixture::locked(const std::function<void()>& fn) {
  std::lock_guard<std::mutex> lk(Module::GameMutex());
  fn();
}

void GameFixture::runFor(int ms) {
  io.restart();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!io.stopped() && std::chrono::steady_clock::now() < end) handlersRun_ += io.run_one_until(end);
}

bool GameFixture::runUntil(const std::function<bool()>& pred, int maxMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lk(Module::GameMutex());
      if (pred()) return true;
    }
    io.restart();
    // One handler at a time, counted: the game-clock alarm tells from the
    // count whether anything but itself ran since it last fired.
    const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (!io.stopped() && std::chrono::steady_clock::now() < slice) handlersRun_ += io.run_one_until(slice);
  }
  std::lock_guard<std::mutex> lk(Module::GameMutex());
  return pred();
}

void GameFixture::waitOnGameClock(int64_t n) {
  auto done = std::make_shared<bool>(false);
  armCatchUp(Module::OnGrid(Module::Clock::now() + Module::Seconds(n)), done, kNeverFired);
  ASSERT_TRUE(runUntil([&] { return *done; }, 60000)) << n << " game seconds never passed";
}

void GameFixture::armCatchUp(Module::Clock::time_point due, const std::shared_ptr<bool>& done, uint64_t seen) {
  // asio hands the timers due by now over in the order of their deadlines,
  // but a timer armed by one of them (a countdown's next tick, due long ago in
  // a slow run) only joins the next batch. So this one re-arms itself at the
  // same deadline until it fires with nothing else run since its last firing:
  // then no timer due before it is left.
  auto timer = std::make_shared<boost::asio::steady_timer>(io, due);
  timer->async_wait([this, timer, due, done, seen](const boost::system::error_code& ec) {
    if (ec) return;
    if (seen == kNeverFired || handlersRun_ != seen + 1) {
      armCatchUp(due, done, handlersRun_);
      return;
    }
    *done = true;
    io.stop();
  });
}

std::shared_ptr<bool> GameFixture::gameClockAlarm(std::chrono::milliseconds delay) {
  // asio runs due timers in the order of their deadlines, so every timer due
  // before this one and already armed has fired by the time it does;
  // stopping the io_context keeps any later one, due by now in a slow run,
  // from firing before the test has looked.
  auto done = std::make_shared<bool>(false);
  Module::After(delay, [this, done] {
    *done = true;
    io.stop();
  });
  return done;
}

Module::RoomPtr GameFixture::makeRoom(int64_t id, int64_t mode, int64_t maxNum, uint32_t fee) {
  auto r = std::make_shared<Module::GameRoom>();
  r->Id = id;
  r->Status = 2;
  r->Mode = mode;
  r->MaxNum = maxNum;
  r->MinNum = 2;
  r->AdmissionFee = fee;
  r->DataList = Module::DataList;
  Module::gameRooms[id] = r;
  return r;
}

Module::PlayerPtr GameFixture::makePlayer(const std::string& uid, const Module::RoomPtr& room, int seatKey,
                                          uint32_t status) {
  auto p = std::make_shared<Module::GamePlayer>();
  p->Uid = uid;
  p->Name = "n" + uid;
  p->HeadImg = "h" + uid;
  p->Money = 1000000;
  p->Status = status;
  p->GameRoom = room;
  p->LastHeartbeat = Module::Clock::now();
  if (room) {
    p->AdmissionFee = room->AdmissionFee;
    p->MaxNum = room->MaxNum;
    p->Mode = room->Mode;
    room->RoomPlayers[uid] = p;
    if (seatKey >= 0) {
      room->Players[seatKey] = p;
      // A seat in these states was paid for: the room holds its fee.
      switch (status) {
        case Module::StMatching:
        case Module::StSeated:
        case Module::StStarting:
        case Module::StPlaying:
        case Module::StTrustee:
        case Module::StArrived:
          room->Held[uid] = room->AdmissionFee;
          break;
        default:
          break;
      }
    }
  }
  Module::GamePlayers[uid] = p;
  auto c = std::make_shared<FakeConn>();
  conns[uid] = c;
  Module::Register(uid, c);
  return p;
}

void GameFixture::givePlanes(const Module::PlayerPtr& p) {
  p->GamePlane.clear();
  for (int i = 0; i < 4; ++i) p->GamePlane.push_back({std::to_string(i), 0, 0, p->Uid});
}

std::shared_ptr<FakeConn> GameFixture::connOf(const std::string& uid) {
  auto it = conns.find(uid);
  return it == conns.end() ? nullptr : it->second;
}

std::vector<std::vector<Entry>> GameFixture::walletCalls() {
  std::vector<std::vector<Entry>> out;
  for (const auto& body : walletBodies()) {
    EXPECT_EQ(body.at("gameType"), 1);
    std::vector<Entry> call;
    for (const auto& w : body.at("userWallets"))
      call.push_back({w.at("goldCoins").get<int64_t>(), w.at("type").get<int>(), w.at("userId").get<int64_t>()});
    out.push_back(call);
  }
  return out;
}

void GameFixture::settleCharges() {
  Utils::WalletFlush();
  ASSERT_TRUE(runUntil([] { return Module::Escrow::ChargesInFlight() == 0; }, 20000)) << "a charge never came back";
}

void GameFixture::refuseChargesOf(int64_t userId) {
  std::lock_guard lock(refusedMu_);
  refused_.insert(userId);
  backend.setWalletRule([this](const std::string& body) {
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    std::lock_guard lock(refusedMu_);
    if (j.is_object() && j.contains("userWallets"))
      for (const auto& w : j["userWallets"])
        if (w.value("type", 0) == 2 && refused_.count(w.value("userId", int64_t{0})))
          return FakeBackend::Verdict::Refuse;
    return FakeBackend::Verdict::Answer;
  });
}

std::vector<nlohmann::json> GameFixture::walletBodies() {
  Utils::WalletFlush();
  std::vector<nlohmann::json> out;
  for (const auto& r : backend.requests())
    if (r.path == "/api/inner/operatingWallet") out.push_back(nlohmann::json::parse(r.body));
  return out;
}

}  // namespace testing_support
