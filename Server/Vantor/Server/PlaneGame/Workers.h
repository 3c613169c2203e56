#pragma once
// The owner of the process's background threads: every worker that the game
// starts (on first use) is ended here, in one fixed order, and joined.
//
// The order follows who hands work to whom: the game queues wallet calls,
// chat-room broadcasts, room-table writes and finished game records; the
// wallet worker passes the records on to the record writer; everybody logs.
// So the wallet worker goes first and the log writer last. The server's stop
// and every test binary's end run the same list (tests through the
// environment in tests/support), so no thread of ours is left when static
// objects are destroyed.
//
// The io threads are not workers: they are detached and end with the
// process, which the server leaves with _exit after this stop.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Server {

using StopLimit = std::optional<std::chrono::milliseconds>;

// One worker as its owner ends it.
struct Worker {
  std::string name;
  // Runs what the worker has queued, then ends its thread and joins it,
  // waiting at most the limit when one is given. Returns whether no thread of
  // the worker is left (false: the limit ran out, and the thread is left to
  // end with the process). Must be idempotent and do nothing for a worker
  // that never started.
  std::function<bool(StopLimit)> stop;
  // How long the server's stop waits for it; none: until it is done.
  StopLimit serverLimit;
};

// The game's workers in the order they are stopped.
std::vector<Worker> GameWorkers();

class Workers {
 public:
  enum class Wait {
    Bounded,    // the server's stop: each worker's serverLimit
    Unbounded,  // tests: every worker is waited for and joined
  };

  explicit Workers(std::vector<Worker> order = GameWorkers()) : order_(std::move(order)) {}

  // Stops every worker in order. Returns the names of those still running
  // (only when a bound ran out). Safe to call again.
  std::vector<std::string> Stop(Wait wait) const;

 private:
  std::vector<Worker> order_;
};

}  // namespace Server
