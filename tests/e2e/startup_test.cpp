// Start-up with configuration the server cannot use as written.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "HeldPort.h"
#include "ServerProcess.h"

namespace {

using testing_support::HttpCall;
using testing_support::ServerOptions;
using testing_support::ServerProcess;

// A server that listens on nothing must not look as if it ran: start-up ends
// with the reason and a non-zero status.
TEST(StartUp, WebAddressThatCannotBeListenedOnEndsStartUp) {
  testing_support::HeldPort taken;  // bound by this process, so the server cannot bind it
  const std::string addresses[] = {
      "127.0.0.1:notaport", "127.0.0.1:70000", "127.0.0.1:", "", "nohost.invalid:8090", "127.0.0.1:" + taken.text(),
  };
  for (const auto& address : addresses) {
    ServerOptions o;
    o.waitReady = false;
    o.extraConfLines = {"WEBPort = " + address};  // later lines win
    ServerProcess server(o);
    server.start();
    EXPECT_TRUE(server.waitForLog("web server listen failed")) << address << "\n" << server.stderrText();
    EXPECT_TRUE(server.waitForLog("cannot listen on WEBPort \"" + address + "\"; start-up ends"))
        << server.stderrText();
    EXPECT_EQ(server.stderrText().find("web server listening on"), std::string::npos) << address;
    // The stop signal stays pending during start-up: the status is start-up's own.
    EXPECT_EQ(server.stop(SIGTERM), 1) << address;
  }
}

TEST(StartUp, UnknownConfigurationKeyIsWarnedAboutAndChangesNothing) {
  ServerOptions o;
  // A mistyped WEBPort must not move the listener.
  o.extraConfLines = {"Colour = red", "WEBPORT = 127.0.0.1:1", "DBPassword hunter2"};
  ServerProcess server(o);
  server.start();
  EXPECT_TRUE(server.waitForLog("配置文件中的未知配置项已忽略: Colour")) << server.stderrText();
  EXPECT_TRUE(server.waitForLog("配置文件中的未知配置项已忽略: WEBPORT")) << server.stderrText();
  EXPECT_EQ(server.stderrText().find("配置文件中的未知配置项已忽略: WEBPort"), std::string::npos);
  EXPECT_TRUE(server.waitForLog("行没有\"=\"，已忽略")) << server.stderrText();
  EXPECT_EQ(server.stderrText().find("hunter2"), std::string::npos) << "the line may be a secret";
  EXPECT_EQ(HttpCall(server.webPort(), "GET", "/dev/game/configReload").status, 200);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
