/*
 * Checks how Db builds its source name and how Create reports the outcome of its ping through
 * Alive and the log. Failed pings are provoked locally with a port that refuses connections and
 * with unusable port texts. The test against a real server runs only when the environment
 * describes one.
 */
#include "Base/Db.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

#include "Base/Log/Log.h"
#include "HeldPort.h"
#include "LogCapture.h"

namespace {

using testing_support::LogCapture;

// Host, port, user and password must all be set, or there is no server to test. The database name
// is optional and becomes empty when unset.
std::optional<Base::DBInit> testServer() {
  const char* host = std::getenv("VANTOR_TEST_DB_HOST");
  const char* port = std::getenv("VANTOR_TEST_DB_PORT");
  const char* user = std::getenv("VANTOR_TEST_DB_USER");
  const char* password = std::getenv("VANTOR_TEST_DB_PASSWORD");
  if (!host || !port || !user || !password) return std::nullopt;
  const char* name = std::getenv("VANTOR_TEST_DB_NAME");
  return Base::DBInit{host, port, user, password, name ? name : ""};
}

TEST(Db, SourceNameCarriesTheFieldsInOrder) {
  const std::pair<Base::DBInit, std::string> cases[] = {
      {{"h", "1", "u", "p", "d"}, "u:p@tcp(h:1)/d?readTimeout=5s&writeTimeout=5s"},
      {{"db.local", "3306", "root", "", "game"}, "root:@tcp(db.local:3306)/game?readTimeout=5s&writeTimeout=5s"},
  };
  for (const auto& [init, want] : cases) EXPECT_EQ(Base::Db::BuildSourceName(init), want);
}

TEST(Db, UnreachableServerLogsPingErrorAndGoesOn) {
  testing_support::HeldPort held;  // refuses connections, and nobody else can take it meanwhile
  const std::string port = held.text();
  LogCapture log;
  Base::Db db;
  db.Create({"127.0.0.1", port, "vantor", "s3cret-pw", "vantor_test"});
  EXPECT_FALSE(db.Alive());
  // rfind with position 0 can match only at the start, so a result of 0 means the log begins with
  // this prefix.
  EXPECT_EQ(log.Text().rfind("DB Ping Error:", 0), 0u) << log.Text();
  // The password may appear in SourceName, but not in the log. RedactedSourceName shows *** in its
  // place.
  EXPECT_EQ(log.Text().find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(db.SourceName(), "vantor:s3cret-pw@tcp(127.0.0.1:" + port + ")/vantor_test?readTimeout=5s&writeTimeout=5s");
  EXPECT_EQ(db.RedactedSourceName(),
            "vantor:***@tcp(127.0.0.1:" + port + ")/vantor_test?readTimeout=5s&writeTimeout=5s");
}

TEST(Db, AMissingOrNonNumericPortFailsThePing) {
  // Not a number, missing, above the largest TCP port 65535, and negative: each has to end as a
  // failed ping, not as an exception out of Create.
  for (const char* port : {"abc", "", "70000", "-1"}) {
    LogCapture log;
    Base::Db db;
    db.Create({"127.0.0.1", port, "u", "p", "d"});
    EXPECT_FALSE(db.Alive()) << port;
    EXPECT_EQ(log.Text().rfind("DB Ping Error:", 0), 0u) << port << ": " << log.Text();
  }
}

TEST(Db, PingsARealServer) {
  auto server = testServer();
  // GTEST_SKIP returns from the test, so server is dereferenced below only when it has a value.
  if (!server) GTEST_SKIP() << "VANTOR_TEST_DB_* not set";

  {
    LogCapture log;
    DB::mysql = std::make_unique<Base::Db>();
    DB::mysql->Create(*server);
    EXPECT_TRUE(DB::mysql->Alive());
    EXPECT_EQ(log.Text(), "");
    // Clears the global so that no later test finds this connection.
    DB::mysql.reset();
  }

  LogCapture log;
  Base::DBInit wrong = *server;
  // The suffix guarantees a password other than the working one, and gives the last check a
  // distinct text to search the log for.
  wrong.Password += "-wrong";
  Base::Db db;
  db.Create(wrong);
  EXPECT_FALSE(db.Alive());
  EXPECT_EQ(log.Text().rfind("DB Ping Error:", 0), 0u) << log.Text();
  // This text comes from a server that answered, which tells a refused login from an unreachable
  // host.
  EXPECT_NE(log.Text().find("Access denied"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find(wrong.Password), std::string::npos);
}

}  // namespace
