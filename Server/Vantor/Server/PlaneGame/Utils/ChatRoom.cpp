#include "Utils/ChatRoom.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Base/Log/Log.h"
#include "Base/Settings.h"
#include "Utils/HttpPost.h"
#include "Utils/HttpUtil.h"
#include "Utils/Metrics.h"

namespace Utils {
namespace {

constexpr int kOk = 200;
constexpr int kFail = 666;
constexpr auto kDropWarningEvery = std::chrono::seconds(10);

UserInfoRsp chatRoomBroadcast(const std::string& baseUrl, const std::string& icon, int64_t chatRoomId,
                              int broadcastType, int64_t gameRoomId) {
  RoomReq req;
  req.roomId = chatRoomId;
  req.broadcastType = broadcastType;
  req.gameChatRoomId = gameRoomId;
  req.gameIcon = icon;
  const std::string body = EncodeRoomReq(req);
  LOG_INFO("roomId===== %d", chatRoomId);
  LOG_INFO("gameChatRoomId===== %d", gameRoomId);

  HttpResult r = httpPost(baseUrl + "api/inner/chatRoomBroadcast", body, {kJsonContentType});
  if (!r.completed) {
    LOG_ERROR("调用语聊房失败查看返回结果 %s", r.error);
    UserInfoRsp failed;
    failed.code = kFail;
    return failed;
  }
  Log::Stdout("ChatRoomBroadcast response Status: " + r.statusLine + "\nresponse Headers: " + showHeaders(r) +
              "\nresponse Body: " + r.body + "\n");
  return DecodeUserInfoRsp(r.body);
}

// One broadcast as queued: the address and icon are taken on the caller's
// thread, where the settings are known to be stable.
struct Broadcast {
  std::string baseUrl;
  std::string icon;
  int64_t chatRoomId = 0;
  int broadcastType = 0;
  int64_t gameRoomId = 0;
  std::string failLog;
};

// One thread, one bounded FIFO queue.
class ChatWorker {
 public:
  void Post(Broadcast b) {
    std::unique_lock lock(mu_);
    if (queue_.size() >= capacity_) {
      Metrics::ChatBroadcastDropped();
      ++droppedUnreported_;
      const auto now = std::chrono::steady_clock::now();
      if (warned_ && now - lastWarning_ < kDropWarningEvery) return;
      warned_ = true;
      lastWarning_ = now;
      const uint64_t dropped = std::exchange(droppedUnreported_, 0);
      const size_t waiting = queue_.size();
      lock.unlock();
      LOG_WARN(
          "chat-room broadcast queue full (%d waiting): %d broadcast(s) dropped since the last warning, the last "
          "to chat room %d",
          waiting, dropped, b.chatRoomId);
      return;
    }
    queue_.push_back(std::move(b));
    backlog_.store(static_cast<int64_t>(queue_.size()));
    if (!thread_.joinable() && !stopping_) start();
    wake_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mu_);
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) return;
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

  void Shutdown() {
    std::unique_lock stop(shutdownMu_);
    std::thread t;
    size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return;
      stopping_ = true;
      dropped = queue_.size();
      queue_.clear();
      backlog_.store(0);
      t = std::move(thread_);
      wake_.notify_one();
    }
    if (dropped > 0) LOG_WARN("chat-room broadcasts: %d still queued at the stop are not sent", dropped);
    t.join();
    std::lock_guard lock(mu_);
    stopping_ = false;
    // A broadcast queued while the old thread was stopping is not dropped.
    if (!queue_.empty()) start();
    idle_.notify_all();
  }

  void SetCapacity(size_t n) {
    std::lock_guard lock(mu_);
    capacity_ = std::max<size_t>(n, 1);
  }

  size_t Capacity() {
    std::lock_guard lock(mu_);
    return capacity_;
  }

  int64_t Backlog() const { return backlog_.load(); }

 private:
  void start() {
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (stopping_) break;
      Broadcast b = std::move(queue_.front());
      queue_.pop_front();
      backlog_.store(static_cast<int64_t>(queue_.size()));
      busy_ = true;
      lock.unlock();
      try {
        UserInfoRsp rsp = chatRoomBroadcast(b.baseUrl, b.icon, b.chatRoomId, b.broadcastType, b.gameRoomId);
        if (rsp.code != kOk) LOG_ERROR("%s", b.failLog);
      } catch (const std::exception& e) {
        LOG_ERROR("chat-room broadcast failed: %s", e.what());
      } catch (...) {
        LOG_ERROR("chat-room broadcast failed");
      }
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
  }

  std::mutex shutdownMu_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Broadcast> queue_;
  size_t capacity_ = kChatQueueDefault;
  std::atomic<int64_t> backlog_{0};
  bool busy_ = false;
  bool stopping_ = false;
  bool warned_ = false;
  std::chrono::steady_clock::time_point lastWarning_;
  uint64_t droppedUnreported_ = 0;
  std::thread thread_;
};

// Never destroyed: a joinable thread in a static destructor would abort, and
// the process ends with _exit.
ChatWorker& worker() {
  static ChatWorker* w = new ChatWorker;
  return *w;
}

}  // namespace

void SetChatQueueCapacity(std::size_t broadcasts) { worker().SetCapacity(broadcasts); }

std::size_t ChatQueueCapacity() { return worker().Capacity(); }

int64_t ChatBacklog() { return worker().Backlog(); }

void ChatFlush() { worker().Flush(); }

void ChatShutdown() { worker().Shutdown(); }

UserInfoRsp ChatRoomBroadcast(int64_t chatRoomId, int broadcastType, int64_t gameRoomId) {
  return chatRoomBroadcast(BaseURL(), Base::settings().gameIconUrl, chatRoomId, broadcastType, gameRoomId);
}

void ChatRoomBroadcastAsync(int64_t chatRoomId, int broadcastType, int64_t gameRoomId, std::string failLog) {
  worker().Post(
      Broadcast{BaseURL(), Base::settings().gameIconUrl, chatRoomId, broadcastType, gameRoomId, std::move(failLog)});
}

}  // namespace Utils
