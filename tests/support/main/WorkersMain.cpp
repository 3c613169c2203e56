// The main of the unit and end-to-end binaries: GoogleTest's, plus an
// environment whose TearDown ends every worker of ours the tests started,
// the way the server's stop does, so that none runs while the static objects
// are destroyed after main returns.
#include <gtest/gtest.h>

#include "Workers.h"

namespace {

class WorkersEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    const std::vector<std::string> busy = Server::Workers().Stop(Server::Workers::Wait::Unbounded);
    // Unbounded, so none can be left; a stop that runs into its own thread is.
    for (const std::string& name : busy) ADD_FAILURE() << name << " was not stopped";
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WorkersEnvironment);
  return RUN_ALL_TESTS();
}
