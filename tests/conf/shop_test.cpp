// Built from the table code conf writes for the shipped tables plus Shop.csv
// (see CMakeLists.txt): that this compiles at all is half the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <any>
#include <filesystem>

#include "Base/Settings.h"
#include "Scheme/SchemeMgr.h"

namespace {

namespace fs = std::filesystem;

static_assert(scheme::G_MaxPlayers == 4 && scheme::G_StartCoins == -20, "the constants of Rule.csv");
static_assert(scheme::ID_Shop > scheme::ID_Min && scheme::ID_Shop < scheme::ID_Max);

// The server's run-time folders: tables in Bin/Scp beside the working folder Bin/Server.
class ShopTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vantor_shop_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "Bin" / "Server");
    fs::copy(SHOP_TABLES, root_ / "Bin" / "Scp");
    oldCwd_ = fs::current_path();
    fs::current_path(root_ / "Bin" / "Server");
    oldSettings_ = Base::settings();
    Base::Settings s = oldSettings_;
    s.devIp.clear();
    s.devDir.clear();
    Base::SetSettings(s);
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    Base::SetSettings(oldSettings_);
    scheme::mgr.reset();
    fs::remove_all(root_);
  }

  fs::path root_;
  fs::path oldCwd_;
  Base::Settings oldSettings_;
};

TEST_F(ShopTable, LoadsBesideTheHandWrittenTables) {
  ASSERT_EQ(scheme::Create(), "");
  auto* shop = dynamic_cast<scheme::Shop*>(scheme::GetSchemeById(scheme::ID_Shop));
  ASSERT_NE(shop, nullptr);
  EXPECT_EQ(shop->DataList().size(), 3u);

  scheme::GetResult found = shop->Get(3);
  EXPECT_EQ(found.err, "");
  const auto* item = std::any_cast<const scheme::ShopItem*>(found.record);
  EXPECT_EQ(item->Id, 3);
  EXPECT_EQ(item->Name, "potion, small");
  EXPECT_DOUBLE_EQ(item->Price, 2);
  EXPECT_DOUBLE_EQ(std::any_cast<const scheme::ShopItem*>(shop->Get(2).record)->Price, 7.5);

  scheme::GetResult missing = shop->Get(99);
  EXPECT_EQ(missing.err, "not find");
  EXPECT_FALSE(missing.record.has_value());

  // The identifiers moved up around Shop; the hand-written tables sit in their new slots.
  auto* sz = dynamic_cast<scheme::Sz*>(scheme::GetSchemeById(scheme::ID_Sz));
  ASSERT_NE(sz, nullptr);
  EXPECT_FALSE(sz->DataList()->empty());
  EXPECT_NE(dynamic_cast<scheme::Item*>(scheme::GetSchemeById(scheme::ID_Item)), nullptr);
}

}  // namespace
