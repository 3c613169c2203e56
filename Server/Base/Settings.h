#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/ServerConf.h"

namespace Base {

// The highest room number: it travels as an unsigned 32-bit number and is the
// room table's signed 32-bit id.
constexpr int64_t kMaxRoomId = 2147483647;

// Reads "first-last" (decimal, first <= last <= kMaxRoomId, at least one room
// other than 0). Returns "" or why the text is not such a range.
std::string ParseRoomIds(const std::string& text, int64_t& first, int64_t& last);

// A network of VANTOR_DEV_ALLOW: an IPv6 prefix; IPv4 networks are held as
// IPv4-mapped IPv6 (::ffff:a.b.c.d, the prefix length plus 96).
struct Network {
  std::array<uint8_t, 16> addr{};
  int prefix = 0;
  bool operator==(const Network&) const = default;
};

// Reads a comma-separated list of addresses and networks ("127.0.0.1,
// 10.0.0.0/8, ::1, fd00::/8"; blanks around the commas are ignored). Returns
// "" or why the text is not such a list.
std::string ParseNetworks(const std::string& text, std::vector<Network>& out);
// Whether the address (IPv4 "a.b.c.d", IPv6, IPv4-mapped IPv6) is in one of
// the networks. An address that does not parse is in none.
bool InNetworks(const std::string& address, const std::vector<Network>& networks);

// Where the /dev/ routes are served.
enum class DevListener { Web, Operator };

// Settings outside the .conf file, read once from the environment at start.
// No secret has a built-in value.
struct Settings {
  std::chrono::milliseconds second{1000};                                      // VANTOR_SECOND_MS: the game's second
  std::string walletUrl;                                                       // VANTOR_WALLET_URL
  std::string walletSecret;                                                    // VANTOR_WALLET_SECRET
  std::string gameIconUrl;                                                     // VANTOR_GAME_ICON_URL
  std::string rtcAppId;                                                        // VANTOR_RTC_APP_ID
  std::string rtcAppCertificate;                                               // VANTOR_RTC_APP_CERTIFICATE
  std::string gmHost;                                                          // VANTOR_GM_HOST: operator listener
  // Who may call the /dev/ routes. Each one that is set must be met; none set
  // lets every caller through on the client listener, as before.
  std::vector<Network> devAllow;                // VANTOR_DEV_ALLOW: the networks callers must come from
  std::string devToken;                         // VANTOR_DEV_TOKEN: "Authorization: Bearer <token>" required
  DevListener devListener = DevListener::Web;  // VANTOR_DEV_LISTENER: "web" or "operator"
  std::string devError;                         // why a VANTOR_DEV_* value cannot be used; start-up ends on it
  std::string devIp;                                                           // VANTOR_DEV_IP
  std::string devDir;                                                          // VANTOR_DEV_DIR
  std::string gameDbHost, gameDbPort, gameDbUser, gameDbPassword, gameDbName;  // VANTOR_GAME_DB_*

  // Resource limits: what one client, or the environment, can cost the process.
  int64_t idleSeconds = 20;           // VANTOR_IDLE_SECONDS: game seconds a connection may stay silent
  int64_t acceptBackoffMs = 500;      // VANTOR_ACCEPT_BACKOFF_MS: pause after a failed accept
  int64_t maxConnections = 0;         // VANTOR_MAX_CONNECTIONS: client port; 0 = the descriptor limit less a reserve
  int64_t gmMaxConnections = 64;      // VANTOR_GM_MAX_CONNECTIONS: operator port, counted apart
  // VANTOR_BUFFER_BUDGET_BYTES: bytes all client connections together may hold
  // for frames in arrival and frames not yet sent; past it the connections
  // holding the most are closed.
  int64_t bufferBudgetBytes = 256 << 20;
  int64_t queueBytes = 4 << 20;       // VANTOR_QUEUE_BYTES: unsent bytes one connection may hold
  int64_t chatMaxBytes = 1024;        // VANTOR_CHAT_MAX_BYTES: longest in-room text relayed
  int64_t logMessageMaxBytes = 8192;  // VANTOR_LOG_MAX_BYTES: longest message of one log line
  int64_t logQueueLines = 65536;      // VANTOR_LOG_QUEUE_LINES: lines waiting for the log writer
  int64_t nickMaxBytes = 64;          // VANTOR_NICK_MAX_BYTES: longest nickname kept in a player record
  int64_t avatarMaxBytes = 512;       // VANTOR_AVATAR_MAX_BYTES: longest avatar address kept
  // Requests that make the server write to a whole room (enter, chat, invite,
  // trusteeship, kick) one connection may send: a bucket of
  // VANTOR_FANOUT_BURST requests refilled at VANTOR_FANOUT_PER_SECOND per
  // game second.
  int64_t fanoutBurst = 20;
  int64_t fanoutPerSecond = 5;

  // Operation.
  int64_t ioThreads = 0;           // VANTOR_IO_THREADS: 0 = half the cores, at least 1
  int64_t walletBacklogMax = 200;  // VANTOR_WALLET_BACKLOG_MAX: waiting wallet calls a ready server may have
  // VANTOR_DRAIN_SECONDS: how long SIGTERM lets running games play on before
  // the stop; 0 stops at once.
  int64_t drainSeconds = 0;
  // VANTOR_RECONNECT_SECONDS: game seconds a player whose connection broke
  // keeps its seat, held fee or matchmaking place and may come back; 0 = it
  // leaves at once.
  int64_t reconnectSeconds = 0;
  // VANTOR_WALLET_STOP_SECONDS: how long the stop waits for wallet calls still
  // queued; what has not gone out by then is sent at the next start.
  int64_t walletStopSeconds = 20;
  // VANTOR_ROOM_IDS "first-last": the room numbers this process hands out, so
  // instances behind one gateway never share a number. Room 0 is never handed out.
  int64_t roomIdFirst = 0;
  int64_t roomIdLast = kMaxRoomId;
  std::string roomIdsError;  // why VANTOR_ROOM_IDS cannot be used; start-up ends on it
};

// Reads the environment; `conf` supplies the defaults that derive from it.
void LoadSettings(const Common::ServerConf& conf);
const Settings& settings();
// For tests: replace the settings wholesale.
void SetSettings(const Settings& s);

// One game second in milliseconds (VANTOR_SECOND_MS).
inline std::chrono::milliseconds GameSecond() { return settings().second; }

// Descriptors kept free of client connections: log files, the databases, the
// wallet and broadcast calls, the outbox.
constexpr int64_t kReservedDescriptors = 64;

// The client port's connection cap in force: `maxConnections`, never closer
// than the reserve and the operator port's cap to the process's descriptor
// limit (RLIMIT_NOFILE).
int64_t ConnectionCap(const Settings& s);
// The operator port's own cap, so that its routes answer while the client
// port is full.
int64_t OperatorConnectionCap(const Settings& s);

// Whether the /dev/ routes are restricted beyond the defaults (a network list,
// a token, or the operator listener).
bool DevRestricted(const Settings& s);

// The shortest VANTOR_DEV_TOKEN accepted.
constexpr size_t kMinDevTokenBytes = 16;

}  // namespace Base
