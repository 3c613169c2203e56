/*
 * Acts as a bare TCP client that sends all its pieces first and only then reads the answer.
 */
#include "RawExchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testing_support {

std::string RawExchange(int port, const std::vector<std::string>& pieces, int pauseMs) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return "<no connection>";
  }
  // Each piece leaves in its own segment.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{1, 0};
  // The limit holds for each recv, not the whole exchange: a peer sending a byte every 0.9 s keeps
  // the loop going.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i && pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    // With MSG_NOSIGNAL a closed peer gives an error instead of a SIGPIPE that would end the
    // process; what it already answered is still read below.
    if (send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
  }
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

}  // namespace testing_support
