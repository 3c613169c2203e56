#include "ExecCmd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace conf {
namespace {

// One of the child's output pipes: what has been read and not yet printed.
struct Stream {
  int fd = -1;
  std::string pending;
  bool open() const { return fd >= 0; }
};

void printLine(std::ostream& out, std::string_view line) {
  out << line;
  // A last piece the child did not end keeps its text: it gets the break it lacked.
  if (line.empty() || line.back() != '\n') out << '\n';
  out << '\n';
}

void printLines(std::ostream& out, Stream& s, bool all) {
  size_t start = 0;
  for (size_t nl; (nl = s.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    printLine(out, std::string_view(s.pending).substr(start, nl + 1 - start));
  }
  s.pending.erase(0, start);
  if (all && !s.pending.empty()) {
    printLine(out, s.pending);
    s.pending.clear();
  }
  out.flush();
}

void closeStream(Stream& s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

// Reads what is there; false at the end of the stream or on a read error
// (printed), after which the stream is closed.
bool readSome(Stream& s, const char* name, std::ostream& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(s.fd, buf, sizeof buf);
    if (n > 0) {
      s.pending.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out << "read " << name << ": " << std::strerror(errno) << '\n';
    closeStream(s);
    return false;
  }
}

// Standard output is printed as it comes; standard error is held until
// standard output has ended, so that all its lines follow the output's.
void relay(Stream& sout, Stream& serr, std::ostream& out) {
  while (sout.open() || serr.open()) {
    pollfd fds[2];
    nfds_t n = 0;
    Stream* owner[2];
    for (Stream* s : {&sout, &serr}) {
      if (!s->open()) continue;
      fds[n] = {s->fd, POLLIN, 0};
      owner[n++] = s;
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      out << "poll: " << std::strerror(errno) << '\n';
      closeStream(sout);
      closeStream(serr);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Stream& s = *owner[i];
      bool more = readSome(s, &s == &sout ? "stdout" : "stderr", out);
      if (&s == &sout) {
        printLines(out, sout, !more);
        if (!more) printLines(out, serr, false);
      } else if (!sout.open()) {
        printLines(out, serr, !more);
      }
    }
  }
  printLines(out, sout, true);
  printLines(out, serr, true);
}

}  // namespace

bool ExecCmd(const std::string& program, const std::vector<std::string>& args, std::ostream& out) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    out << "pipe: " << std::strerror(errno) << std::endl;
    return false;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    out << "pipe: " << std::strerror(errno) << std::endl;
    close(outPipe[0]);
    close(outPipe[1]);
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child may hold the write ends, or the reads below would never see the end.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    out << program << ": " << std::strerror(rc) << std::endl;
    close(outPipe[0]);
    close(errPipe[0]);
    return false;
  }

  Stream sout{outPipe[0], {}};
  Stream serr{errPipe[0], {}};
  relay(sout, serr, out);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace conf
