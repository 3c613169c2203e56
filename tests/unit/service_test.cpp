/*
 * Runs the service registry empty and then with one echoing service. A call reaches the service as
 * a message on the queue passed to Init; the Run loop takes it off and fulfils its promise, which
 * gives the caller the answer.
 */
#include "Base/Service/Service.h"

#include <gtest/gtest.h>

namespace {

TEST(ServiceManager, EmptyRegistry) {
  Service::Init();
  auto r = Service::Call("logicMgr", "GMOnHandle", {1, std::string("x")});
  EXPECT_EQ(r.error, "服务未注册: logicMgr");
  EXPECT_TRUE(r.answer.empty());
  Service::Run();
  Service::UnInit();
}

class Echo final : public Service::Handler {
 public:
  std::string Init(Service::Queue& ch, Service::WaitGroup& wg, const Service::Values&) override {
    ch_ = &ch;
    wg_ = &wg;
    running_ = true;
    return "";
  }
  void Run() override {
    Service::Msg m;
    // The loop ends once pop returns false. running_ is cleared before done(), so whoever waits on
    // the group then finds Status false.
    while (ch_->pop(m))
      if (m.Sync) m.Done->set_value({m.Cmd});
    running_ = false;
    wg_->done();
  }
  void Shutdown() override {}
  bool Status() override { return running_; }
  void UnInit() override {}

 private:
  Service::Queue* ch_ = nullptr;
  Service::WaitGroup* wg_ = nullptr;
  std::atomic<bool> running_{false};
};

TEST(ServiceManager, RegisteredServiceIsStartedAndAnswers) {
  Service::Init();
  Service::Register("echo", std::make_unique<Echo>(), {});
  Service::Run();
  auto r = Service::Call("echo", "ping", {});
  ASSERT_TRUE(r.error.empty());
  ASSERT_EQ(r.answer.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(r.answer[0]), "ping");
  Service::UnInit();
  EXPECT_EQ(Service::Call("echo", "ping", {}).error, "服务未注册: echo");
}

}  // namespace
