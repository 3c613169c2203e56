/*
 * Keeps named background services in one process-wide registry, each with its own bounded queue
 * and its handler running on a detached thread. Register stores a service, Run starts those that
 * report they are not running, and Call queues a message and blocks on its promise for the answer.
 * UnInit ends the handlers, closes their queues and waits on the shared count before emptying the
 * registry. The registry lock is held only to look up, copy or change entries, so a slow handler
 * does not block it.
 */
#include "Base/Service/Service.h"

#include <thread>

#include "Base/Log/Log.h"

namespace Service {

void Queue::push(Msg m) {
  std::unique_lock<std::mutex> lk(mu_);
  // Closing ends this wait too, so a sender blocked on a full queue is released instead of waiting
  // for room.
  notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return;
  items_.push_back(std::move(m));
  notEmpty_.notify_one();
}

bool Queue::pop(Msg& out) {
  std::unique_lock<std::mutex> lk(mu_);
  notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
  // Empty after the wait means closed; messages queued before the close are still handed out
  // first.
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  notFull_.notify_one();
  return true;
}

void Queue::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  notEmpty_.notify_all();
  notFull_.notify_all();
}

size_t Queue::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return items_.size();
}

void WaitGroup::add(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::lock_guard<std::mutex> lk(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

namespace {

struct context {
  std::string name;
  Values args;
  std::unique_ptr<Queue> ch;
  std::unique_ptr<Handler> h;
};

struct mgr {
  std::map<std::string, std::shared_ptr<context>> serviceByName;
  WaitGroup wg;
  std::mutex mu;  // guards serviceByName against registration after start
};

mgr*& m() {
  static mgr* instance = nullptr;
  return instance;
}

}  // namespace

void Init() {
  if (!m()) m() = new mgr();
}

void Register(const std::string& name, std::unique_ptr<Handler> h, Values args, size_t capacity) {
  Init();
  auto c = std::make_shared<context>();
  c->name = name;
  c->args = std::move(args);
  c->ch = std::make_unique<Queue>(capacity);
  c->h = std::move(h);
  std::lock_guard<std::mutex> lk(m()->mu);
  // A name registered twice keeps only the later context in the map.
  m()->serviceByName[name] = c;
}

void Run() {
  if (!m()) return;
  std::vector<std::shared_ptr<context>> all;
  {
    std::lock_guard<std::mutex> lk(m()->mu);
    for (auto& [_, c] : m()->serviceByName) all.push_back(c);
  }
  for (auto& c : all) {
    if (c->h->Status()) continue;
    LOG_WARN("重启服务 name:%s", c->name);
    c->h->Init(*c->ch, m()->wg, c->args);
    // Counted before the thread exists, so a wait cannot see zero while a service is about to
    // start.
    m()->wg.add(1);
    // The captured shared_ptr keeps the context alive after the registry drops it.
    std::thread([c] { c->h->Run(); }).detach();
  }
}

Result Call(const std::string& name, const std::string& cmd, Values args) {
  std::shared_ptr<context> c;
  if (m()) {
    std::lock_guard<std::mutex> lk(m()->mu);
    auto it = m()->serviceByName.find(name);
    if (it != m()->serviceByName.end()) c = it->second;
  }
  if (!c) return {{}, "服务未注册: " + name};
  Msg msg{cmd, std::move(args), true, std::make_shared<std::promise<Values>>()};
  // The future is taken first because the next line moves the promise away with the message.
  auto answer = msg.Done->get_future();
  c->ch->push(std::move(msg));
  size_t cap = c->ch->capacity();
  size_t cur = c->ch->size();
  // With a capacity of 100 the warning starts at 81 waiting messages.
  if (static_cast<double>(cur) > static_cast<double>(cap) * 0.8)
    LOG_WARN("服务负载过高name:%s,total:%d,cur:%d", name, cap, cur);
  return {answer.get(), ""};
}

void UnInit() {
  if (!m()) return;
  std::map<std::string, std::shared_ptr<context>> all;
  {
    std::lock_guard<std::mutex> lk(m()->mu);
    all = m()->serviceByName;
  }
  for (auto& [_, c] : all) {
    c->h->UnInit();
    c->ch->close();
  }
  m()->wg.wait();
  std::lock_guard<std::mutex> lk(m()->mu);
  m()->serviceByName.clear();
}

}  // namespace Service
