#pragma once
// One background thread that runs posted tasks one after the other, in the
// order they were posted. The thread starts with the first task, so a worker
// nobody used has no thread; Stop runs what is queued, ends the thread and
// joins it, and a task posted after a stop starts the thread again.
//
// Thread-safe. A task must not call Flush or Stop of its own worker (they
// return at once there).
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace Base {

// Starts a thread that leaves the signals meant for the process (a stop) to
// the main thread, whichever thread starts it; faults stay its own.
inline std::thread StartQuietThread(std::function<void()> run) {
  sigset_t all, before;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::thread t(std::move(run));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return t;
}

class SerialWorker {
 public:
  using Limit = std::optional<std::chrono::milliseconds>;

  // `name` goes into the line logged when a task throws.
  explicit SerialWorker(std::string name) : name_(std::move(name)) {}
  // Never destroyed while its thread runs: give it static storage duration
  // through a pointer that is never freed, or Stop it first.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `task`; never waits for the thread.
  void Post(std::function<void()> task);
  // Waits until every task posted before the call has run, at most `limit`
  // when one is given. Returns whether they all ran.
  bool Flush(Limit limit = std::nullopt);
  // Runs what is queued and ends the thread, waiting at most `limit` when
  // one is given. Returns whether no thread of this worker is left; when
  // the limit runs out first the thread goes on as before (a later Stop ends
  // it). Without a thread it returns true at once. A task posted while the
  // stop waited starts a new thread (and the answer is false).
  bool Stop(Limit limit = std::nullopt);
  // Whether the thread is running (or has not been joined yet).
  bool Running() const;

 private:
  // Requires mu_.
  void start();
  void run();

  const std::string name_;
  std::mutex stopMutex_;  // one Stop at a time
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // The thread has left its loop; only while a Stop waits to join it.
  bool done_ = false;
  std::thread thread_;
};

}  // namespace Base
