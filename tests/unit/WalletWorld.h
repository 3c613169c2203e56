#pragma once
// The game world of GameFixture with the wallet pointed at a recording back
// end, so that settlement and matchmaking tests can read every charge, refund
// and payout the game queued.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Base/Settings.h"
#include "FakeBackend.h"
#include "GameFixture.h"
#include "Utils/HttpUtil.h"

namespace testing_support {

// One wallet entry as the back end received it.
struct Entry {
  int64_t goldCoins = 0;
  int type = 0;
  int64_t userId = 0;
  bool operator==(const Entry&) const = default;
};

inline void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.goldCoins << " type " << e.type << " user " << e.userId << "}";
}

class WalletWorld : public GameFixture {
 protected:
  void SetUp() override {
    saved_ = Base::settings();
    GameFixture::SetUp();
    Base::Settings s = Base::settings();
    s.walletUrl = backend.baseUrl() + "api/inner/operatingWallet";
    s.walletSecret = "wallet-world-secret-01234567";
    Base::SetSettings(s);
    Utils::SetBaseURL(backend.baseUrl());
    journal_ = std::filesystem::path(::testing::TempDir()) / "wallet_world_journal.log";
    Utils::SetWalletJournalPath(journal_.string());
  }

  void TearDown() override {
    Utils::WalletFlush();
    GameFixture::TearDown();
    Base::SetSettings(saved_);
    std::filesystem::remove(journal_);
  }

  // Every wallet call so far, each as its list of entries. Waits for the
  // queue, so the game lock must be free.
  std::vector<std::vector<Entry>> walletCalls() {
    Utils::WalletFlush();
    std::vector<std::vector<Entry>> out;
    for (const auto& r : backend.requests()) {
      if (r.path != "/api/inner/operatingWallet") continue;
      auto body = nlohmann::json::parse(r.body);
      EXPECT_EQ(body.at("gameType"), 1);
      std::vector<Entry> call;
      for (const auto& w : body.at("userWallets"))
        call.push_back({w.at("goldCoins").get<int64_t>(), w.at("type").get<int>(), w.at("userId").get<int64_t>()});
      out.push_back(call);
    }
    return out;
  }

  // The raw bodies of every wallet call so far (same waiting rule).
  std::vector<nlohmann::json> walletBodies() {
    Utils::WalletFlush();
    std::vector<nlohmann::json> out;
    for (const auto& r : backend.requests())
      if (r.path == "/api/inner/operatingWallet") out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  FakeBackend backend;

 private:
  Base::Settings saved_;
  std::filesystem::path journal_;
};

}  // namespace testing_support
