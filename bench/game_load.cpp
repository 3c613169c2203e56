// Whole-game load client: keeps <rooms> games of <players> in flight against
// the game server, every player handed to trusteeship so the server plays the
// game out by itself, and starts a new game with fresh players as soon as one
// ends. Prints games finished per second and the server's peak memory per
// room. One io_context on one thread; every loop is bounded in count and
// time, and the tool stops by itself.
//
// With GAME_LOAD_GAMES=n every table plays n games and the run ends when the
// last one is over (or at <seconds>): the server's CPU is then set against
// whole games. With GAME_LOAD_HAND=1 the first player of every table plays by
// hand (it throws as soon as its turn starts and picks a plane when the server
// asks it to), and the time from each of its requests to the room's answer
// reaching it is measured, as is the time from the start order to each
// player hearing it.
//
//   game_load <port> <created|matched> <rooms> <players-per-room> <seconds> [server-pid]
//   game_load sink <port> <seconds>
//
// "created": the first player creates a room, everyone opens its lobby and
// takes a seat, the first player orders the start. "matched": every player
// asks for a match with the same fee and size; who plays with whom is the
// server's choice, so each player slot starts over on its own.
//
// "sink" is the wallet back end for the run: it answers {"code":200} to every
// request and counts them by path; GET /count reports the counts.
//
// Environment: GAME_LOAD_BEAT_MS (default 10) is the heartbeat period of every
// client in wall milliseconds; it must stay well under the server's heartbeat
// timeout (20 game seconds). GAME_LOAD_RAMP_S (default 1): the tables start
// spread over this many seconds. GAME_LOAD_STALL_S (default 20): a player that
// hears nothing for this long is given up. GAME_LOAD_DRAIN_S (default 60): how
// long games in flight may take to finish after the window.
// The number of connections is bounded by the process's descriptor limit.

// clang-format off
#include <utility>  // before asio: its awaitable uses std::exchange
// clang-format on

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Message.pb.h"
#include "MessageID.pb.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kReservedDescriptors = 32;  // the sink, stdio and the resolver besides the clients
constexpr int kMaxSeconds = 3600;
constexpr uint32_t kFee = 100;
constexpr uint32_t kMoney = 1000000;
constexpr size_t kMaxQueuedFrames = 64;  // per connection; past it heartbeats are skipped

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string frameOf(uint16_t id, const std::string& body) {
  std::string f(6, '\0');
  const uint32_t n = static_cast<uint32_t>(body.size() + 2);
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  f[4] = static_cast<char>(id >> 8);
  f[5] = static_cast<char>(id);
  return f + body;
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The kB figure of one line ("VmHWM:", "VmRSS:") of /proc/<pid>/status; -1 when unknown.
long procStatusKb(long pid, const std::string& key) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// CPU seconds (user + system) the process has used so far; -1 when unknown.
double procCpuSeconds(long pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = all.rfind(')');  // the command name may hold spaces
  if (paren == std::string::npos) return -1;
  std::istringstream rest(all.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Options {
  int port = 0;
  bool matched = false;
  int rooms = 0;
  int players = 2;
  int seconds = 0;
  long serverPid = 0;
  int beatMs = 10;
  int games = 0;  // games per table (per player slot when matched); 0: as many as the window allows
  bool hand = false;
  int rampSeconds = 1;
  // A player that hears nothing but heartbeat answers for this long is stuck:
  // its game is given up and its slot starts over.
  std::chrono::seconds stallLimit{20};
  // After the measured window, games in flight get this long to finish so the
  // wallet calls can be set against whole games.
  std::chrono::seconds drainLimit{60};
};

// Latency samples in microseconds.
struct Samples {
  std::vector<uint32_t> us;
  void add(Clock::duration d) {
    us.push_back(static_cast<uint32_t>(
        std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0, UINT32_MAX)));
  }
  void print(const char* what) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
      return static_cast<double>(us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]) /
             1000.0;
    };
    std::printf("%s: %zu samples, p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, p99.9 %.2f ms, max %.2f ms\n", what, us.size(),
                at(0.5), at(0.9), at(0.99), at(0.999), static_cast<double>(us.back()) / 1000.0);
  }
};

struct Stats {
  uint64_t finished = 0;  // games whose result reached a player
  uint64_t started = 0;   // games that handed out in-game seat 0
  uint64_t errors = 0;    // Pb_Error_Rsp frames
  uint64_t removed = 0;   // players taken out of a running game (the server's sweeper, under overload)
  uint64_t dissolved = 0;
  uint64_t matchCancelled = 0;
  uint64_t abandoned = 0;  // players given up by the stall watchdog
  uint64_t dropped = 0;    // connections the server closed or that failed mid-game
  uint64_t connectFailed = 0;
  uint64_t framesIn = 0;
  uint64_t framesOut = 0;
  double gameSeconds = 0;  // start order to result, summed over finished games
  std::map<std::string, uint64_t> errorTexts;
  uint64_t openConnections = 0;
  uint64_t handTrusteed = 0;  // hand players the server put under trusteeship (their turn ran out)
  Samples startOrder;         // start order sent -> Room_Start_Game_Rsp heard, per player
  Samples handAction;         // hand player's throw, take-off or move sent -> the room's answer heard
};

class Bench;
class Table;

// One player's WebSocket connection. Frames go out through a queue with one
// write in flight; frames coming in are handed to the owning table until the
// client is detached, after which it only winds down.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(net::io_context& io, const Options& opts, Stats& stats, tcp::endpoint ep, Table* owner, int index)
      : ws_(io), beat_(io), opts_(opts), stats_(stats), ep_(ep), owner_(owner), index_(index) {}

  void start() {
    auto& s = beast::get_lowest_layer(ws_);
    s.expires_after(seconds(10));
    s.async_connect(ep_, [self = shared_from_this()](beast::error_code ec) { self->onConnect(ec); });
  }

  void send(uint16_t id, const google::protobuf::MessageLite* msg = nullptr) {
    if (!open_ || closing_ || done_) return;
    queue_.push_back(frameOf(id, msg ? msg->SerializeAsString() : std::string()));
    ++stats_.framesOut;
    if (!writing_) writeNext();
  }

  // Detaches from the table, sends what is queued, then closes the socket.
  void close() {
    owner_ = nullptr;
    closing_ = true;
    beat_.cancel();
    if (!writing_) shutdown();
  }

 private:
  void onConnect(beast::error_code ec);
  void onHandshake(beast::error_code ec);
  void deliver();
  void fail();

  void writeNext() {
    writing_ = true;
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) {
        self->queue_.clear();
        return self->fail();
      }
      self->queue_.pop_front();
      if (!self->queue_.empty())
        self->writeNext();
      else if (self->closing_)
        self->shutdown();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->fail();
      self->deliver();
      self->buffer_.consume(self->buffer_.size());
      if (!self->done_) self->read();
    });
  }

  void beat() {
    beat_.expires_after(milliseconds(opts_.beatMs));
    beat_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closing_ || self->done_) return;
      // A connection whose writes back up is not helped by more beats.
      if (self->queue_.size() < kMaxQueuedFrames) self->send(KvMessage::MSGID_Heartbeat_Push);
      self->beat();
    });
  }

  void shutdown() {
    if (done_) return;
    done_ = true;
    if (open_) --stats_.openConnections;
    beat_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer beat_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  const Options& opts_;
  Stats& stats_;
  tcp::endpoint ep_;
  Table* owner_;
  int index_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool done_ = false;
};

// The players of one game in flight. In created mode they play together and
// start over together; in matched mode each slot starts over on its own.
class Table {
 public:
  Table(Bench& bench, int players);

  void begin();
  void onOpen(int i);
  void onFrame(int i, uint16_t id, std::string_view body);
  void onDrop(int i);
  // Watchdog pass: gives up players that made no progress for too long.
  void check(Clock::time_point now);
  bool idle() const;
  // Games of this table under way: the start answered and no result yet.
  int playing() const;
  void shutdown();

 private:
  struct Seat {
    std::shared_ptr<Client> client;
    std::string uid;
    bool active = false;
    bool open = false;
    bool joinSent = false;
    bool joined = false;
    bool entered = false;
    bool trusted = false;
    bool ended = false;
    int gameSeat = -1;
    int turnSeen = -1;  // seat of the last turn announced to this player
    Clock::time_point lastProgress{};
    Clock::time_point startOrdered{};
    // Hand play: the reply awaited for the request sent at `sentAt` (0: none).
    bool hand = false;
    uint16_t awaiting = 0;
    Clock::time_point sentAt{};
  };

  // Hand play: the reply to the request in flight, if this is it.
  void heard(Seat& s, uint16_t id, uint32_t seat, Clock::time_point now);
  void throwIfTurn(Seat& s, uint32_t turnSeat);
  void choose(Seat& s, const KvMessage::ThrowTheDiceRsp& rsp);

  void newPlayer(int i);
  void finishSeat(int i);  // matched: the slot's game is over (or given up)
  void finishTable();      // created: the table's game is over (or given up)
  void abandon();
  // After a failure the slot starts over a little later, so a server that
  // refuses connections is not hammered in a tight loop.
  void retryLater(int seat);
  bool matched() const;
  int size() const { return static_cast<int>(seats_.size()); }

  Bench& bench_;
  std::vector<Seat> seats_;
  uint32_t roomId_ = 0;
  int opened_ = 0;
  int joined_ = 0;
  bool running_ = false;  // created mode: a game is being set up or played
  // Games whose start was ordered, and attempts at one (a failed connection
  // starts over); created mode counts per table, matched mode per slot.
  int gamesBegun_ = 0;
  int attempts_ = 0;
  std::vector<int> slotGames_, slotAttempts_;
  bool quotaReached(int games, int& attempts) const;
  Clock::time_point since_{};
  Clock::time_point startOrderSent_{};
  net::steady_timer retry_;
  std::vector<int> retrySeats_;
};

class Bench {
 public:
  explicit Bench(Options o)
      : opts(o),
        ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port)),
        ramp_(io),
        tick_(io),
        deadline_(io),
        uidBase_(static_cast<uint64_t>(std::time(nullptr) % 1000000) * 1000000ull) {}

  int run();
  std::string nextUid() { return std::to_string(10000000000000ull + uidBase_ + (++uidCounter_)); }

  net::io_context io;
  Options opts;
  tcp::endpoint ep;
  Stats stats;
  bool stopping = false;  // no new games: the window is over

 private:
  void rampStep();
  uint64_t inFlight() const {
    uint64_t n = 0;
    for (const auto& t : tables_) n += static_cast<uint64_t>(t->playing());
    return n;
  }
  void onTick();
  void onDeadline();
  void finish();

  std::vector<std::unique_ptr<Table>> tables_;
  net::steady_timer ramp_, tick_, deadline_;
  size_t ramped_ = 0;
  uint64_t uidBase_;
  uint64_t uidCounter_ = 0;
  Clock::time_point t0_{}, windowEnd_{}, drainStart_{};
  std::vector<uint64_t> finishedBySecond_;
  uint64_t windowFinished_ = 0;
  double windowGameSeconds_ = 0;
  uint64_t windowStarted_ = 0;
  long rssAtStartKb_ = -1;
  double serverCpuAtStart_ = -1, serverCpuWindow_ = -1, selfCpuWindow_ = -1;
  double serverCpuLast_ = -1;  // at the last progress line
  Clock::time_point lastProgress_{};
  std::string loadAtStart_;
};

// ---- Client ----------------------------------------------------------------------

void Client::onConnect(beast::error_code ec) {
  if (closing_ || done_) return;
  if (ec) {
    ++stats_.connectFailed;
    return fail();
  }
  auto& s = beast::get_lowest_layer(ws_);
  s.expires_never();
  beast::error_code ignored;
  s.socket().set_option(tcp::no_delay(true), ignored);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws_.async_handshake("127.0.0.1", "/ping",
                      [self = shared_from_this()](beast::error_code ec2) { self->onHandshake(ec2); });
}

void Client::onHandshake(beast::error_code ec) {
  if (closing_ || done_) return;
  if (ec) {
    ++stats_.connectFailed;
    return fail();
  }
  ws_.binary(true);
  open_ = true;
  ++stats_.openConnections;
  read();
  beat();
  if (owner_) owner_->onOpen(index_);
}

void Client::deliver() {
  auto data = buffer_.cdata();
  const auto* p = static_cast<const unsigned char*>(data.data());
  size_t left = data.size();
  // One frame per message is what the server sends; more are taken apart all the same.
  while (left >= 6 && owner_) {
    const uint32_t len = be32(p);
    if (len < 2 || len - 2 > left - 6) break;
    const uint16_t id = static_cast<uint16_t>((p[4] << 8) | p[5]);
    ++stats_.framesIn;
    owner_->onFrame(index_, id, std::string_view(reinterpret_cast<const char*>(p + 6), len - 2));
    p += 4 + len;
    left -= 4 + len;
  }
}

void Client::fail() {
  shutdown();
  if (Table* t = owner_) {
    owner_ = nullptr;
    t->onDrop(index_);
  }
}

// ---- Table -----------------------------------------------------------------------

Table::Table(Bench& bench, int players)
    : bench_(bench),
      seats_(static_cast<size_t>(players)),
      slotGames_(static_cast<size_t>(players)),
      slotAttempts_(static_cast<size_t>(players)),
      retry_(bench.io) {}

// With a number of games per table, attempts are bounded too: a server that
// refuses every connection does not keep a table retrying to the end.
bool Table::quotaReached(int games, int& attempts) const {
  const int limit = bench_.opts.games;
  if (limit <= 0) return false;
  return games >= limit || attempts++ >= limit * 10 + 10;
}

bool Table::matched() const { return bench_.opts.matched; }

void Table::retryLater(int seat) {
  const bool armed = !retrySeats_.empty();
  retrySeats_.push_back(seat);
  if (armed) return;
  retry_.expires_after(milliseconds(200));
  retry_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    std::vector<int> seats;
    seats.swap(retrySeats_);
    if (bench_.stopping) {
      running_ = false;
      for (int i : seats) seats_[static_cast<size_t>(i)].active = false;
      return;
    }
    if (!matched()) return begin();
    for (int i : seats) newPlayer(i);
  });
}

void Table::newPlayer(int i) {
  Seat& s = seats_[static_cast<size_t>(i)];
  if (s.client) s.client->close();
  s = Seat{};
  if (matched() && quotaReached(slotGames_[static_cast<size_t>(i)], slotAttempts_[static_cast<size_t>(i)])) return;
  s.uid = bench_.nextUid();
  s.active = true;
  s.hand = bench_.opts.hand && i == 0;
  s.lastProgress = Clock::now();
  s.client = std::make_shared<Client>(bench_.io, bench_.opts, bench_.stats, bench_.ep, this, i);
  s.client->start();
}

void Table::begin() {
  if (bench_.stopping) return;
  if (!matched() && quotaReached(gamesBegun_, attempts_)) {
    running_ = false;
    return;
  }
  roomId_ = 0;
  opened_ = joined_ = 0;
  running_ = true;
  since_ = Clock::now();
  for (int i = 0; i < size(); ++i) newPlayer(i);
}

void Table::onOpen(int i) {
  Seat& s = seats_[static_cast<size_t>(i)];
  s.open = true;
  s.lastProgress = Clock::now();
  KvMessage::CreateGameReq create;
  create.set_playernum(static_cast<uint32_t>(size()));
  create.set_admissionfee(kFee);
  create.set_name("load" + s.uid);
  create.set_headimg("http://img.invalid/" + s.uid);
  create.set_money(kMoney);
  if (matched()) {
    create.set_mode(2);
    create.set_uid(s.uid);
    s.client->send(KvMessage::Create_Game_Req, &create);
    return;
  }
  if (++opened_ < size()) return;
  // Everyone is connected: the first player opens the room.
  Seat& owner = seats_[0];
  create.set_mode(1);
  create.set_uid(owner.uid);
  create.set_name("load" + owner.uid);
  create.set_headimg("http://img.invalid/" + owner.uid);
  owner.client->send(KvMessage::Create_Game_Req, &create);
}

void Table::onFrame(int i, uint16_t id, std::string_view body) {
  Seat& s = seats_[static_cast<size_t>(i)];
  Stats& st = bench_.stats;
  if (id == KvMessage::MSGID_Heartbeat_Push_Rsp) return;
  const auto now = Clock::now();
  s.lastProgress = now;
  switch (id) {
    case KvMessage::Create_Game_Rsp: {
      if (matched() || i != 0 || roomId_ != 0) return;
      KvMessage::CreateGameRsp rsp;
      if (!rsp.ParseFromArray(body.data(), static_cast<int>(body.size())) || !rsp.has_roomid()) return;
      roomId_ = rsp.roomid();
      for (auto& p : seats_) {
        KvMessage::RoomInfoReq req;
        req.set_roomid(roomId_);
        req.set_uid(p.uid);
        p.client->send(KvMessage::Room_Info_Req, &req);
      }
      return;
    }
    case KvMessage::Room_Info_Rsp: {
      if (matched() || s.joinSent) return;
      s.joinSent = true;
      KvMessage::JoinRoomReq req;
      req.set_uid(s.uid);
      req.set_roomid(roomId_);
      s.client->send(KvMessage::Join_Room_Req, &req);
      return;
    }
    case KvMessage::Room_Join_User_Rsp: {
      if (matched() || s.joined) return;
      KvMessage::RoomJoinUserRsp rsp;
      if (!rsp.ParseFromArray(body.data(), static_cast<int>(body.size())) || rsp.playerid() != s.uid) return;
      s.joined = true;
      if (++joined_ == size()) {
        ++gamesBegun_;
        startOrderSent_ = now;
        seats_[0].client->send(KvMessage::Room_Start_Game_Req);
      }
      return;
    }
    case KvMessage::Room_Start_Game_Rsp: {
      if (s.entered) return;
      s.entered = true;
      if (matched()) ++slotGames_[static_cast<size_t>(i)];
      if (!matched()) st.startOrder.add(now - startOrderSent_);
      s.startOrdered = now;
      // A known connection's room is its player's; the id only matters to watchers.
      KvMessage::GetUserInfoReq req;
      req.set_uid(s.uid);
      req.set_roomid(matched() ? 0 : roomId_);
      s.client->send(KvMessage::Get_User_Info_Req, &req);
      return;
    }
    case KvMessage::Get_User_Info_Rsp: {
      if (s.trusted) return;
      KvMessage::GetUserInfoRsp rsp;
      if (!rsp.ParseFromArray(body.data(), static_cast<int>(body.size())) || !rsp.has_selfseatid()) return;
      s.trusted = true;
      s.gameSeat = static_cast<int>(rsp.selfseatid());
      if (s.gameSeat == 0) ++st.started;
      if (s.hand) {
        // The first turn may have been announced before this answer came.
        if (s.turnSeen >= 0) throwIfTurn(s, static_cast<uint32_t>(s.turnSeen));
        return;
      }
      KvMessage::TrusteeshipReq req;
      req.set_trust(true);
      s.client->send(KvMessage::Trusteeship_Req, &req);
      return;
    }
    case KvMessage::Eng_Game_Rsp: {
      if (s.ended || !s.trusted) return;
      s.ended = true;
      const double took = std::chrono::duration<double>(now - s.startOrdered).count();
      if (matched()) {
        // Every player of the game hears the result; the winner counts it.
        KvMessage::EndGameRsp rsp;
        if (rsp.ParseFromArray(body.data(), static_cast<int>(body.size())) && rsp.seatid_size() > 0 &&
            static_cast<int>(rsp.seatid(0)) == s.gameSeat) {
          ++st.finished;
          st.gameSeconds += took;
        }
        return finishSeat(i);
      }
      // The result goes to the whole table at once: the first to hear it counts it.
      ++st.finished;
      st.gameSeconds += took;
      // Only the homeowner still holds a seat: its leaving frees the room.
      seats_[0].client->send(KvMessage::Room_Quit_Req);
      finishTable();
      return;
    }
    case KvMessage::Quit_Rsq: {
      KvMessage::QuitRsp rsp;
      if (!s.trusted || s.ended || !rsp.ParseFromArray(body.data(), static_cast<int>(body.size())) ||
          rsp.uid() != s.uid)
        return;
      // This player was taken out of its game; the others play on or win.
      ++st.removed;
      s.ended = true;
      if (matched()) finishSeat(i);
      return;
    }
    case KvMessage::Room_Quit_Rsp: {
      if (!matched() || s.entered) return;
      KvMessage::RoomQuitUserRsp rsp;
      // The match countdown ran out with this player alone: it was sent home.
      if (rsp.ParseFromArray(body.data(), static_cast<int>(body.size())) && rsp.uid() == s.uid) {
        ++st.matchCancelled;
        finishSeat(i);
      }
      return;
    }
    case KvMessage::Dissolve_The_Game_Rsp:
      ++st.dissolved;
      if (matched())
        finishSeat(i);
      else
        finishTable();
      return;
    case KvMessage::Start_Game_Rsp: {
      if (!s.hand) return;
      KvMessage::GameStartRsp rsp;
      if (!rsp.ParseFromArray(body.data(), static_cast<int>(body.size()))) return;
      s.turnSeen = static_cast<int>(rsp.seatid());
      if (s.trusted && !s.ended) throwIfTurn(s, rsp.seatid());
      return;
    }
    case KvMessage::Throw_The_Dice_Rsp: {
      if (!s.hand || s.gameSeat < 0) return;
      KvMessage::ThrowTheDiceRsp rsp;
      if (!rsp.ParseFromArray(body.data(), static_cast<int>(body.size())) ||
          static_cast<int>(rsp.seatid()) != s.gameSeat)
        return;
      heard(s, id, rsp.seatid(), now);
      // The server moves by itself when there is one choice only (autoMove 3, 4).
      if (rsp.skipreason() == 0 && rsp.automove() == 1) choose(s, rsp);
      return;
    }
    case KvMessage::Start_Plane_Rsp: {
      if (!s.hand || s.awaiting != id) return;
      KvMessage::PlaneStartRsp rsp;
      if (rsp.ParseFromArray(body.data(), static_cast<int>(body.size()))) heard(s, id, rsp.seatid(), now);
      return;
    }
    case KvMessage::Move_Rsp: {
      if (!s.hand || s.awaiting != id) return;
      KvMessage::MoveRsp rsp;
      if (rsp.ParseFromArray(body.data(), static_cast<int>(body.size()))) heard(s, id, rsp.seatid(), now);
      return;
    }
    case KvMessage::Trusteeship_Rsp: {
      if (!s.hand) return;
      KvMessage::TrusteeshipRsp rsp;
      if (rsp.ParseFromArray(body.data(), static_cast<int>(body.size())) && rsp.trust() &&
          static_cast<int>(rsp.seatid()) == s.gameSeat) {
        // Its turn ran out before its request was answered: the server plays for it now.
        ++st.handTrusteed;
        s.hand = false;
        s.awaiting = 0;
      }
      return;
    }
    case KvMessage::Pb_Error_Rsp: {
      ++st.errors;
      s.awaiting = 0;
      KvMessage::PbErrorRsp rsp;
      const bool parsed = rsp.ParseFromArray(body.data(), static_cast<int>(body.size()));
      if (parsed && st.errorTexts.size() < 20) ++st.errorTexts[rsp.messagedata()];
      // A seat whose fee the platform has not answered yet: the homeowner
      // orders the start again, as a person would.
      if (parsed && i == 0 && rsp.messagedata() == "有玩家未支付入场费，不能开始游戏" && !matched())
        seats_[0].client->send(KvMessage::Room_Start_Game_Req);
      return;
    }
    default:
      return;
  }
}

void Table::heard(Seat& s, uint16_t id, uint32_t seat, Clock::time_point now) {
  if (s.awaiting != id || static_cast<int>(seat) != s.gameSeat) return;
  s.awaiting = 0;
  bench_.stats.handAction.add(now - s.sentAt);
}

void Table::throwIfTurn(Seat& s, uint32_t turnSeat) {
  if (static_cast<int>(turnSeat) != s.gameSeat || s.awaiting != 0 || !s.client) return;
  s.awaiting = KvMessage::Throw_The_Dice_Rsp;
  s.sentAt = Clock::now();
  s.client->send(KvMessage::Throw_The_Dice_Req);
}

// Picks what the server's trusteeship would: a plane that can move, else one
// that can take off.
void Table::choose(Seat& s, const KvMessage::ThrowTheDiceRsp& rsp) {
  constexpr uint32_t kGoal = 56;
  const KvMessage::PlayerRsp* mine = nullptr;
  for (const auto& pr : rsp.players())
    if (static_cast<int>(pr.seatid()) == s.gameSeat) mine = &pr;
  if (!mine || !s.client) return;
  const KvMessage::PlaneRsp* move = nullptr;
  const KvMessage::PlaneRsp* takeOff = nullptr;
  for (const auto& pl : mine->planes()) {
    if (!move && pl.planestatus() == 1 && pl.currentindex() + rsp.point() <= kGoal) move = &pl;
    if (!takeOff && pl.planestatus() == 0 && rsp.point() == 6) takeOff = &pl;
  }
  s.sentAt = Clock::now();
  if (move) {
    KvMessage::MoveReq req;
    req.set_planeid(move->planeid());
    s.awaiting = KvMessage::Move_Rsp;
    s.client->send(KvMessage::Move_Req, &req);
  } else if (takeOff) {
    KvMessage::PlaneStartReq req;
    req.set_planeid(takeOff->planeid());
    s.awaiting = KvMessage::Start_Plane_Rsp;
    s.client->send(KvMessage::Start_Plane_Req, &req);
  }
}

void Table::onDrop(int i) {
  Seat& s = seats_[static_cast<size_t>(i)];
  if (!s.active) return;
  if (s.open) ++bench_.stats.dropped;
  if (matched()) {
    s.client.reset();
    // Still active until the retry, so a drain waits for it.
    s.active = !bench_.stopping;
    if (s.active) retryLater(i);
    return;
  }
  for (auto& p : seats_) {
    p.active = false;
    if (p.client) p.client->close();
    p.client.reset();
  }
  running_ = !bench_.stopping;
  if (running_) retryLater(0);
}

void Table::finishSeat(int i) {
  Seat& s = seats_[static_cast<size_t>(i)];
  s.active = false;
  if (s.client) s.client->close();
  s.client.reset();
  if (!bench_.stopping) newPlayer(i);
}

void Table::finishTable() {
  running_ = false;
  for (auto& s : seats_) {
    s.active = false;
    if (s.client) s.client->close();
    s.client.reset();
  }
  begin();
}

void Table::abandon() {
  if (matched()) return;
  ++bench_.stats.abandoned;
  retry_.cancel();
  retrySeats_.clear();
  finishTable();
}

void Table::check(Clock::time_point now) {
  if (matched()) {
    for (int i = 0; i < size(); ++i) {
      Seat& s = seats_[static_cast<size_t>(i)];
      if (s.active && now - s.lastProgress > bench_.opts.stallLimit) {
        ++bench_.stats.abandoned;
        finishSeat(i);
      }
    }
    return;
  }
  if (!running_) return;
  auto last = since_;
  for (const auto& s : seats_) last = std::max(last, s.lastProgress);
  if (now - last > bench_.opts.stallLimit) abandon();
}

int Table::playing() const {
  if (!matched()) {
    const bool any =
        std::any_of(seats_.begin(), seats_.end(), [](const Seat& s) { return s.active && s.trusted && !s.ended; });
    return running_ && any ? 1 : 0;
  }
  // A matched game is counted by its first seat's player.
  return static_cast<int>(std::count_if(seats_.begin(), seats_.end(), [](const Seat& s) {
    return s.active && s.trusted && !s.ended && s.gameSeat == 0;
  }));
}

bool Table::idle() const {
  if (!matched()) return !running_;
  return std::none_of(seats_.begin(), seats_.end(), [](const Seat& s) { return s.active; });
}

void Table::shutdown() {
  running_ = false;
  retry_.cancel();
  for (auto& s : seats_) {
    s.active = false;
    if (s.client) s.client->close();
    s.client.reset();
  }
}

// ---- Bench -----------------------------------------------------------------------

int Bench::run() {
  rssAtStartKb_ = procStatusKb(opts.serverPid, "VmRSS:");
  serverCpuAtStart_ = procCpuSeconds(opts.serverPid);
  loadAtStart_ = loadAverage();
  for (int i = 0; i < opts.rooms; ++i) tables_.push_back(std::make_unique<Table>(*this, opts.players));
  t0_ = Clock::now();
  std::printf("mode %s, %d rooms of %d in flight, %d s, heartbeat every %d ms; load average %s\n",
              opts.matched ? "matched" : "created", opts.rooms, opts.players, opts.seconds, opts.beatMs,
              loadAtStart_.c_str());
  if (opts.games > 0 || opts.hand)
    std::printf("%d game(s) per table, tables started over %d s, first player %s\n", opts.games, opts.rampSeconds,
                opts.hand ? "plays by hand" : "under trusteeship too");
  lastProgress_ = t0_;
  serverCpuLast_ = serverCpuAtStart_;
  std::fflush(stdout);
  rampStep();
  tick_.expires_after(seconds(1));
  tick_.async_wait([this](beast::error_code ec) {
    if (!ec) onTick();
  });
  deadline_.expires_after(seconds(opts.seconds));
  deadline_.async_wait([this](beast::error_code ec) {
    if (!ec) onDeadline();
  });
  io.run();
  return 0;
}

// Tables start spread over the ramp, so the listener's backlog is not overrun
// and the games do not all move in step.
void Bench::rampStep() {
  const size_t steps = static_cast<size_t>(opts.rampSeconds) * 50;
  const size_t step = std::max<size_t>(1, (tables_.size() + steps - 1) / steps);
  for (size_t n = 0; n < step && ramped_ < tables_.size(); ++n) tables_[ramped_++]->begin();
  if (ramped_ >= tables_.size() || stopping) return;
  ramp_.expires_after(milliseconds(20));
  ramp_.async_wait([this](beast::error_code ec) {
    if (!ec) rampStep();
  });
}

void Bench::onTick() {
  const auto now = Clock::now();
  for (auto& t : tables_) t->check(now);
  if (!stopping) {
    finishedBySecond_.push_back(stats.finished);
    const size_t n = finishedBySecond_.size();
    if (n % 5 == 0) {
      const uint64_t before = n > 5 ? finishedBySecond_[n - 6] : 0;
      std::printf(
          "  t=%zus finished %lu (%.0f games/s over the last 5 s), %lu in flight, %lu connections "
          "(%lu failed, %lu dropped)",
          n, static_cast<unsigned long>(stats.finished), static_cast<double>(finishedBySecond_[n - 1] - before) / 5.0,
          static_cast<unsigned long>(inFlight()), static_cast<unsigned long>(stats.openConnections),
          static_cast<unsigned long>(stats.connectFailed), static_cast<unsigned long>(stats.dropped));
      const double cpu = procCpuSeconds(opts.serverPid);
      if (cpu >= 0 && serverCpuLast_ >= 0)
        std::printf(", server %.0f%% CPU, RSS %.1f MiB", 100.0 * (cpu - serverCpuLast_) / secondsSince(lastProgress_),
                    static_cast<double>(procStatusKb(opts.serverPid, "VmRSS:")) / 1024.0);
      std::printf("\n");
      serverCpuLast_ = cpu;
      lastProgress_ = now;
      std::fflush(stdout);
    }
    // Every table has played its games: the window closes early.
    if (opts.games > 0 && ramped_ >= tables_.size() &&
        std::all_of(tables_.begin(), tables_.end(), [](const auto& t) { return t->idle(); })) {
      onDeadline();
      return finish();
    }
  } else {
    const bool allIdle = std::all_of(tables_.begin(), tables_.end(), [](const auto& t) { return t->idle(); });
    if (allIdle || now - drainStart_ > opts.drainLimit) return finish();
  }
  tick_.expires_after(seconds(1));
  tick_.async_wait([this](beast::error_code ec) {
    if (!ec) onTick();
  });
}

void Bench::onDeadline() {
  stopping = true;
  windowEnd_ = Clock::now();
  drainStart_ = windowEnd_;
  windowFinished_ = stats.finished;
  windowGameSeconds_ = stats.gameSeconds;
  windowStarted_ = stats.started;
  selfCpuWindow_ = selfCpuSeconds();
  if (serverCpuAtStart_ >= 0) serverCpuWindow_ = procCpuSeconds(opts.serverPid) - serverCpuAtStart_;
}

void Bench::finish() {
  const double window = std::chrono::duration<double>(windowEnd_ - t0_).count();
  const double drain = secondsSince(drainStart_);
  const long hwm = procStatusKb(opts.serverPid, "VmHWM:");
  std::printf("games finished: %lu in %.1f s: %.0f games/s\n", static_cast<unsigned long>(windowFinished_), window,
              static_cast<double>(windowFinished_) / window);
  // The first quarter holds the ramp and the first games, which all end late.
  const size_t warm = finishedBySecond_.size() / 4;
  if (warm >= 1 && finishedBySecond_.size() > warm) {
    const double span = static_cast<double>(finishedBySecond_.size() - warm);
    std::printf("after warm-up (%zu s): %.0f games/s\n", warm,
                static_cast<double>(finishedBySecond_.back() - finishedBySecond_[warm - 1]) / span);
  }
  std::printf("%s: %lu\n", opts.matched ? "matches made (groups started)" : "games started",
              static_cast<unsigned long>(windowStarted_));
  if (windowFinished_ > 0)
    std::printf("mean game time (start order to result): %.2f s\n",
                windowGameSeconds_ / static_cast<double>(windowFinished_));
  std::printf("drain: %lu more games in %.1f s; games finished in total: %lu\n",
              static_cast<unsigned long>(stats.finished - windowFinished_), drain,
              static_cast<unsigned long>(stats.finished));
  std::printf(
      "trouble: errors %lu, players removed from games %lu, dissolved %lu, match cancels %lu, given up %lu, "
      "dropped %lu, failed connects %lu\n",
      static_cast<unsigned long>(stats.errors), static_cast<unsigned long>(stats.removed),
      static_cast<unsigned long>(stats.dissolved), static_cast<unsigned long>(stats.matchCancelled),
      static_cast<unsigned long>(stats.abandoned), static_cast<unsigned long>(stats.dropped),
      static_cast<unsigned long>(stats.connectFailed));
  for (const auto& [text, n] : stats.errorTexts)
    std::printf("  error \"%s\" x%lu\n", text.c_str(), static_cast<unsigned long>(n));
  std::printf("frames: %lu in, %lu out\n", static_cast<unsigned long>(stats.framesIn),
              static_cast<unsigned long>(stats.framesOut));
  if (hwm > 0) {
    std::printf("server peak memory: %.1f MiB (VmRSS at start %.1f MiB): %.1f KiB per room (%.1f KiB above start)\n",
                static_cast<double>(hwm) / 1024.0, static_cast<double>(rssAtStartKb_) / 1024.0,
                static_cast<double>(hwm) / opts.rooms, static_cast<double>(hwm - rssAtStartKb_) / opts.rooms);
  }
  std::printf("cpu in the window: load client %.1f s", selfCpuWindow_);
  if (serverCpuWindow_ >= 0)
    std::printf(", server %.1f s (%.0f%% of one core)", serverCpuWindow_, 100.0 * serverCpuWindow_ / window);
  std::printf(" (of %.1f s wall)\n", window);
  // From the first connection to the last game's end: every game is whole.
  const double serverCpuAll = serverCpuAtStart_ >= 0 ? procCpuSeconds(opts.serverPid) - serverCpuAtStart_ : -1;
  if (serverCpuAll >= 0 && stats.finished > 0)
    std::printf("server CPU per finished game: %.2f ms (%.1f s over the %lu games finished in the whole run)\n",
                1000.0 * serverCpuAll / static_cast<double>(stats.finished), serverCpuAll,
                static_cast<unsigned long>(stats.finished));
  if (opts.hand)
    std::printf("hand players put under trusteeship: %lu\n", static_cast<unsigned long>(stats.handTrusteed));
  stats.startOrder.print("start order to the room's answer");
  stats.handAction.print("hand player's action to the room's answer");
  std::printf("load average: %s at start, %s at end\n", loadAtStart_.c_str(), loadAverage().c_str());
  std::fflush(stdout);
  for (auto& t : tables_) t->shutdown();
  ramp_.cancel();
  deadline_.cancel();
  io.stop();
}

// ---- wallet sink -----------------------------------------------------------------

struct SinkCounts {
  uint64_t wallet = 0, broadcast = 0, other = 0;
  std::string text() const {
    return "wallet " + std::to_string(wallet) + " broadcast " + std::to_string(broadcast) + " other " +
           std::to_string(other) + "\n";
  }
};

class SinkConn : public std::enable_shared_from_this<SinkConn> {
 public:
  SinkConn(tcp::socket s, SinkCounts& counts) : stream_(std::move(s)), counts_(counts) {}

  void run() {
    stream_.expires_after(seconds(10));
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->answer();
    });
  }

 private:
  void answer() {
    const std::string target(req_.target());
    res_.version(req_.version());
    res_.result(http::status::ok);
    res_.keep_alive(false);  // the sink closes first: the waiting sockets stay here, not with the caller
    if (req_.method() == http::verb::get && target == "/count") {
      res_.set(http::field::content_type, "text/plain");
      res_.body() = counts_.text();
    } else {
      if (target.find("operatingWallet") != std::string::npos)
        ++counts_.wallet;
      else if (target.find("chatRoomBroadcast") != std::string::npos)
        ++counts_.broadcast;
      else
        ++counts_.other;
      res_.set(http::field::content_type, "application/json");
      res_.body() = "{\"code\":200}";
    }
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) { self->close(); });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  SinkCounts& counts_;
};

void acceptLoop(tcp::acceptor& acceptor, SinkCounts& counts) {
  acceptor.async_accept([&acceptor, &counts](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<SinkConn>(std::move(s), counts)->run();
    if (acceptor.is_open()) acceptLoop(acceptor, counts);
  });
}

int runSink(int port, int secs) {
  net::io_context io;
  SinkCounts counts;
  tcp::acceptor acceptor(io);
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(ep.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(net::socket_base::max_listen_connections);
  acceptLoop(acceptor, counts);
  net::signal_set signals(io, SIGINT, SIGTERM);
  net::steady_timer deadline(io, seconds(secs));
  auto stop = [&] {
    beast::error_code ec;
    acceptor.close(ec);
    signals.cancel();
    deadline.cancel();
    io.stop();
  };
  signals.async_wait([&](beast::error_code ec, int) {
    if (!ec) stop();
  });
  deadline.async_wait([&](beast::error_code ec) {
    if (!ec) stop();
  });
  io.run();
  std::printf("sink: %s", counts.text().c_str());
  std::fflush(stdout);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: game_load <port> <created|matched> <rooms> <players-per-room> <seconds> [server-pid]\n"
               "       game_load sink <port> <seconds>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "sink")
    return runSink(std::atoi(argv[2]), std::clamp(std::atoi(argv[3]), 1, kMaxSeconds * 2));
  if (argc < 6) return usage();
  Options o;
  o.port = std::atoi(argv[1]);
  const std::string mode = argv[2];
  if (mode != "created" && mode != "matched") return usage();
  o.matched = mode == "matched";
  o.players = std::clamp(std::atoi(argv[4]), 2, 4);
  // Every player holds a socket: the tables fit in the descriptor limit.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  const int maxConnections = static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 20)) - kReservedDescriptors;
  o.rooms = std::clamp(std::atoi(argv[3]), 1, std::max(1, maxConnections / o.players));
  if (o.rooms < std::atoi(argv[3]))
    std::fprintf(stderr, "game_load: %d rooms of %d fit in %lu descriptors\n", o.rooms, o.players,
                 static_cast<unsigned long>(nofile.rlim_cur));
  o.seconds = std::clamp(std::atoi(argv[5]), 1, kMaxSeconds);
  if (argc > 6) o.serverPid = std::atol(argv[6]);
  if (const char* b = std::getenv("GAME_LOAD_BEAT_MS")) o.beatMs = std::clamp(std::atoi(b), 1, 10000);
  if (const char* g = std::getenv("GAME_LOAD_GAMES")) o.games = std::clamp(std::atoi(g), 0, 1000000);
  if (const char* h = std::getenv("GAME_LOAD_HAND")) o.hand = std::atoi(h) != 0;
  if (const char* r = std::getenv("GAME_LOAD_RAMP_S")) o.rampSeconds = std::clamp(std::atoi(r), 1, kMaxSeconds);
  if (const char* v = std::getenv("GAME_LOAD_STALL_S"))
    o.stallLimit = seconds(std::clamp(std::atoi(v), 1, kMaxSeconds));
  if (const char* d = std::getenv("GAME_LOAD_DRAIN_S"))
    o.drainLimit = seconds(std::clamp(std::atoi(d), 1, kMaxSeconds));
  if (o.port <= 0 || o.port > 65535) return usage();
  ::signal(SIGPIPE, SIG_IGN);
  Bench bench(o);
  return bench.run();
}
