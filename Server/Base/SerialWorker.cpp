#include "Base/SerialWorker.h"

#include <signal.h>

#include <future>
#include <memory>

#include "Base/Log/Log.h"

namespace Base {

SerialWorker::~SerialWorker() {
  if (!Stop()) {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) thread_.detach();
  }
}

void SerialWorker::Post(std::function<void()> task) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(task));
  // While a Stop waits to join the old thread, that Stop starts the next.
  if (!thread_.joinable())
    start();
  else
    wake_.notify_one();
}

bool SerialWorker::Flush(Limit limit) {
  {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return true;  // nothing was posted since the last stop
    if (std::this_thread::get_id() == thread_.get_id()) return false;
  }
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  Post([ran] { ran->set_value(); });
  if (!limit) {
    done.wait();
    return true;
  }
  return done.wait_for(*limit) == std::future_status::ready;
}

bool SerialWorker::Stop(Limit limit) {
  std::lock_guard one(stopMutex_);
  std::unique_lock lk(mu_);
  if (!thread_.joinable()) return true;
  if (std::this_thread::get_id() == thread_.get_id()) return false;
  stopping_ = true;
  wake_.notify_one();
  const auto ended = [this] { return done_; };
  if (limit && !ended_.wait_for(lk, *limit, ended)) {
    // Busy still: it goes on as if no stop had been asked for.
    stopping_ = false;
    return false;
  }
  if (!limit) ended_.wait(lk, ended);
  std::thread t = std::move(thread_);
  stopping_ = false;
  done_ = false;
  lk.unlock();
  t.join();
  lk.lock();
  // A task posted after the old thread saw the queue empty is not dropped.
  if (queue_.empty() || thread_.joinable()) return !thread_.joinable();
  start();
  return false;
}

void SerialWorker::start() {
  thread_ = StartQuietThread([this] { run(); });
}

bool SerialWorker::Running() const {
  std::lock_guard lk(mu_);
  return thread_.joinable();
}

void SerialWorker::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) break;  // stopping, and everything queued has run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      LOG_ERROR("%s task failed: %s", name_, e.what());
    } catch (...) {
      LOG_ERROR("%s task failed", name_);
    }
    // What the task holds is let go of before the next one runs.
    task = nullptr;
    lk.lock();
  }
  done_ = true;
  ended_.notify_all();
}

}  // namespace Base
