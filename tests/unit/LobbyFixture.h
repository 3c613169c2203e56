#pragma once
// The game world of GameFixture plus a recording back end, so that lobby
// tests can count wallet calls, and small helpers to send requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Base/Settings.h"
#include "FakeBackend.h"
#include "GameFixture.h"
#include "Message.pb.h"
#include "MessageID.pb.h"
#include "Module/Game.h"
#include "Utils/HttpUtil.h"

namespace testing_support {

class LobbyFixture : public GameFixture {
 protected:
  void SetUp() override {
    saved_ = Base::settings();
    GameFixture::SetUp();
    Base::Settings s = Base::settings();
    s.walletUrl = backend.baseUrl() + "api/inner/operatingWallet";
    s.walletSecret = "lobby-test-secret-0123456789";
    Base::SetSettings(s);
    Utils::SetBaseURL(backend.baseUrl());
    journal_ = std::filesystem::path(::testing::TempDir()) / "lobby_wallet_journal.log";
    Utils::SetWalletJournalPath(journal_.string());
  }

  void TearDown() override {
    Utils::WalletFlush();
    GameFixture::TearDown();
    Base::SetSettings(saved_);
    std::filesystem::remove(journal_);
  }

  // Bodies of every wallet call made so far (waits for the queue first; the
  // game lock must be free).
  std::vector<nlohmann::json> walletCalls() {
    Utils::WalletFlush();
    std::vector<nlohmann::json> out;
    for (const auto& r : backend.requests())
      if (r.path == "/api/inner/operatingWallet") out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  // A connection that no request has identified yet.
  std::shared_ptr<FakeConn> freshConn() { return std::make_shared<FakeConn>(); }

  // The connection the player registered, as a FakeConn.
  std::shared_ptr<FakeConn> fake(const std::string& uid) {
    return std::dynamic_pointer_cast<FakeConn>(Module::ConnOf(uid));
  }

  static std::string roomInfo(uint32_t roomId, const std::string& uid) {
    KvMessage::RoomInfoReq m;
    m.set_roomid(roomId);
    m.set_uid(uid);
    return m.SerializeAsString();
  }
  static std::string joinRoom(uint32_t roomId, const std::string& uid) {
    KvMessage::JoinRoomReq m;
    m.set_roomid(roomId);
    m.set_uid(uid);
    return m.SerializeAsString();
  }
  static std::string userInfo(uint32_t roomId, const std::string& uid = "") {
    KvMessage::GetUserInfoReq m;
    m.set_roomid(roomId);
    m.set_uid(uid);
    return m.SerializeAsString();
  }

  FakeBackend backend;

 private:
  Base::Settings saved_;
  std::filesystem::path journal_;
};

}  // namespace testing_support
