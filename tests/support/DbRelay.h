#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Module/RoomTable.h"

namespace testing_support {

// A loopback listener for the room table to connect to. It accepts, then
// either says nothing at all, or relays to the real server until it is told
// to stall: from then on nothing the client sends goes through.
class DbRelay {
 public:
  explicit DbRelay(std::optional<Base::DBInit> upstream = std::nullopt) : upstream_(std::move(upstream)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DbRelay() {
    done_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (int fd : {listener_, client_.load(), server_})
      if (fd >= 0) close(fd);
  }

  Module::EngineOptions options(const std::string& db = "d") const {
    Module::EngineOptions o{upstream_.value_or(Base::DBInit{"", "", "u", "p", db})};
    o.db.Host = "127.0.0.1";
    o.db.Port = std::to_string(port_);
    // Only the relay decides when a wait ends.
    o.connectTimeoutSeconds = o.ioTimeoutSeconds = 600;
    return o;
  }
  void stall(bool on) { stalled_ = on; }
  // The client is connected and still waiting: it has neither sent a byte
  // the relay held back nor hung up.
  bool clientWaiting() const {
    char c;
    return client_ >= 0 && recv(client_, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  // Hangs up on the client.
  void drop() { shutdown(client_, SHUT_RDWR); }
  bool accepted() const { return client_ >= 0; }

 private:
  void run() {
    int c = accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    if (upstream_) {
      server_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(upstream_->Port)));
      inet_pton(AF_INET, upstream_->Host.c_str(), &a.sin_addr);
      if (connect(server_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    }
    client_ = c;
    char buf[65536];
    while (!done_ && server_ >= 0) {
      pollfd fds[2] = {{stalled_ ? -1 : client_.load(), POLLIN, 0}, {server_, POLLIN, 0}};
      if (poll(fds, 2, 10) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? client_.load() : server_, to = i == 0 ? server_ : client_.load();
        ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0 || write(to, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  std::optional<Base::DBInit> upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1};
  int server_ = -1;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace testing_support
