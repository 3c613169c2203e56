#pragma once
// Registry of named background services with request queues. The game server
// registers none; the operator route asks it for "logicMgr" all the same.
#include <any>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Service {

using Values = std::vector<std::any>;

struct Msg {
  std::string Cmd;
  Values Args;
  bool Sync = false;
  std::shared_ptr<std::promise<Values>> Done;
};

// A bounded request queue, safe for concurrent senders.
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  void push(Msg m);
  bool pop(Msg& out);  // false once closed and drained
  void close();
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Msg> items_;
  bool closed_ = false;
};

// Counter of running services that can be waited on until it reaches zero.
class WaitGroup {
 public:
  void add(int n);
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::string Init(Queue& ch, WaitGroup& wg, const Values& args) = 0;  // "" on success
  virtual void Run() = 0;
  virtual void Shutdown() = 0;
  virtual bool Status() = 0;
  virtual void UnInit() = 0;
};

struct Result {
  Values answer;
  std::string error;  // empty when the call succeeded
};

void Init();
// One maintenance pass: restarts every registered service that is not running.
void Run();
// A synchronous request to a named service.
Result Call(const std::string& name, const std::string& cmd, Values args);
void UnInit();
// Registers a service (nothing in the game server does).
void Register(const std::string& name, std::unique_ptr<Handler> h, Values args, size_t capacity = 100);

}  // namespace Service
