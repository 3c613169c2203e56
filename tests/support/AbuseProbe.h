#pragma once
// What a hostile client costs everyone else: the server's memory and CPU as
// the kernel counts them, and what a well-behaved player gets meanwhile (its
// heartbeat answered, its room created, its game played to the end).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "GameClient.h"

namespace testing_support {

struct ProcessUsage {
  long rssKiB = 0;          // resident set now
  double cpuSeconds = 0;    // user + system time so far
};

// A sanitizer's allocator keeps what the server frees (its quarantine) and
// adds shadow memory, so a sanitized server's resident set says nothing of the
// server's own needs: memory bounds hold for the plain build only. The test
// command sets VANTOR_TEST_SANITIZED when it runs the suite against one.
inline bool MemoryBoundsApply() {
  const char* s = std::getenv("VANTOR_TEST_SANITIZED");
  return !(s && *s && std::string(s) != "0");
}

inline ProcessUsage UsageOf(int pid) {
  ProcessUsage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stol(line.substr(6));
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: utime and stime
  // are the 14th and 15th fields of the line.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return u;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  u.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return u;
}

// A bystander's heartbeat on a fresh connection: its round trip, or nothing
// when no answer came within `maxMs`.
inline std::optional<std::chrono::milliseconds> BystanderHeartbeat(int port, int maxMs = 10000) {
  WsClient ws(port);
  const auto sent = std::chrono::steady_clock::now();
  ws.send(KvMessage::MSGID_Heartbeat_Push);
  if (!ws.waitFor(KvMessage::MSGID_Heartbeat_Push_Rsp, maxMs)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
}

// Two bystanders create a room, sit, start and play to the end by
// trusteeship. True when both heard the game's end within `maxMs`.
inline bool BystanderGame(int port, const std::string& uidA, const std::string& uidB, uint32_t fee = 0,
                          int maxMs = 120000) {
  std::vector<std::unique_ptr<GameClient>> cs;
  cs.push_back(std::make_unique<GameClient>(port, uidA));
  cs.push_back(std::make_unique<GameClient>(port, uidB));
  const uint32_t room = SeatInCreatedRoom(cs, 2, fee);
  if (room == 0) return false;
  if (!cs[0]->startWhenPaid()) return false;
  if (!cs[1]->ws.waitFor(KvMessage::Room_Start_Game_Rsp)) return false;
  // The game starts once every player has entered: all enter, then wait.
  for (auto& c : cs) c->enter(room);
  for (auto& c : cs)
    if (!c->ws.waitFor(KvMessage::Start_Game_Rsp, maxMs)) return false;
  for (auto& c : cs) c->trust(true);
  for (auto& c : cs)
    if (!c->ws.waitFor(KvMessage::Eng_Game_Rsp, maxMs)) return false;
  return true;
}

}  // namespace testing_support
