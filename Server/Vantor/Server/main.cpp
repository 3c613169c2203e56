#include <unistd.h>

#include "Base/Log/Log.h"
#include "Base/ServerBase.h"
#include "Vantor.h"
#include "Workers.h"

int main(int argc, char** argv) {
  Log::InstallCrashDrain();
  Server::Vantor vantor;
  Base::NewServer(&vantor, argc, argv);
  // The stop hooks have run. The workers finish what is queued, each within
  // its bound, and end in their order (see Workers.h); the connections, timers
  // and io threads end with the process.
  Server::Workers().Stop(Server::Workers::Wait::Bounded);
  _exit(0);
}
