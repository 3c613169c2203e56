/*
 * Counts game, wallet, chat and frame events in process-wide atomic counters and writes them out
 * as a page in the Prometheus text format. The recording functions and the scope objects
 * FrameHandling and GameLockHold add to one shared Counters object without taking a lock of their
 * own. Render reads that object, joins it with the gauges its caller passes in, and builds the
 * text through Exposition, which writes a family's header before its samples. Histograms keep
 * separate bucket counts while recording and add them up only when read. The sole state behind a
 * mutex is the callback that supplies the logger's count of dropped lines.
 */
#include "Utils/Metrics.h"

#include <fmt/format.h>

#include <cmath>

#include "MessageID.pb.h"
#include "Utils/WalletOutbox.h"

namespace Metrics {

namespace {

// Each counter stands alone and guards no other data, so atomic additions suffice and no ordering
// between counters is needed. A reader may therefore see one counter of an event already raised
// and another not yet.
constexpr auto kRelaxed = std::memory_order_relaxed;

using Count = std::atomic<uint64_t>;

// Indexed by the result of ModeIndex, so the order here must follow its cases.
const char* const kModeNames[kModes] = {"classic", "match", "other"};
const char* const kStateNames[kRoomStates] = {"lobby", "starting", "playing", "settling"};

// Maps an id to its array index; ids at or above kFrameIds share the index kFrameIds, which keeps
// every uint16_t value inside the arrays.
size_t frameSlot(uint16_t id) { return id < kFrameIds ? id : kFrameIds; }

// Handlers take microseconds; the upper bounds reach far enough to show a
// stall of a whole second.
constexpr std::array<double, 17> kLatencyBounds = {0.000005, 0.00001, 0.000025, 0.00005, 0.0001, 0.00025,
                                                   0.0005,   0.001,   0.0025,   0.005,   0.01,   0.025,
                                                   0.05,     0.1,     0.25,     0.5,     1};

struct Counters {
  std::array<Count, kModes> started{}, finished{}, dissolved{};
  Count turnTimeouts{0}, autoPlays{0};
  Count awayReturned{0}, awayExpired{0};
  std::array<Count, 3> wallet{};  // ok, failed, unknown
  Count chatDropped{0};
  // The last slot takes every id at or above kFrameIds.
  std::array<Count, kFrameIds + 1> framesIn{}, framesOut{};
  Count bytesIn{0}, bytesOut{0};
  Histogram lockHold{kLatencyBounds};
  Histogram handling{kLatencyBounds};
};

// The object is built on first use, and the language makes that safe between threads, so recording
// works even from code that runs during static initialisation.
Counters& counters() {
  static Counters c;
  return c;
}

// Guards droppedSource, since a std::function may not be replaced while another thread copies it.
std::mutex droppedMu;
std::function<uint64_t()> droppedSource;

void add(Count& c, uint64_t n = 1) { c.fetch_add(n, kRelaxed); }

// The index must agree with the order of the outcome labels in Render. Unknown, and any value
// added to the enum later, is counted in slot 2.
size_t walletIndex(Utils::WalletOutcome o) {
  switch (o) {
    case Utils::WalletOutcome::Done:
      return 0;
    case Utils::WalletOutcome::Failed:
      return 1;
    default:
      return 2;
  }
}

// Backslash and line feed always; the double quote only in a label value,
// where it would end the value.
std::string escape(std::string_view v, bool quote) {
  std::string out;
  out.reserve(v.size());
  // One pass over the input means that a backslash written as part of an escape is not escaped
  // again.
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quote && c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

// Infinity and NaN are spelled as the text format wants them; other values take fmt's shortest
// form that reads back the same, so 0.000005 becomes 5e-06.
std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

}  // namespace

// ---- Histogram ---------------------------------------------------------------

Histogram::Histogram(std::span<const double> boundsSeconds) {
  for (double b : boundsSeconds) {
    // Bounds past the capacity are left out, and durations above the last one kept fall into the
    // overflow bucket. The bounds must ascend, because Observe stops at the first one that is not
    // exceeded.
    if (n_ == kMaxBounds) break;
    bounds_[n_] = b;
    // Rounded rather than truncated, since a product such as 0.000005 * 1e9 may come out a hair
    // below the whole number and would move the bound by a nanosecond.
    boundsNs_[n_] = static_cast<int64_t>(std::llround(b * 1e9));
    ++n_;
  }
}

// A bound is inclusive: with kLatencyBounds, exactly 25 µs lands in bucket 2 and 30 µs in bucket 3
// (bound 50 µs). A duration above every bound leaves i at n_, the overflow bucket.
void Histogram::Observe(Clock::duration d) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  size_t i = 0;
  while (i < n_ && ns > boundsNs_[i]) ++i;
  add(buckets_[i]);
  // A negative duration would wrap to a huge unsigned number, so it adds 0 to the sum; it is still
  // counted in the first bucket.
  sumNs_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(ns, 0)), kRelaxed);
}

// Turns the separate counts into running totals: buckets 2, 0, 3 read as 2, 2, 5. The loop
// includes n_, so cumulative has one entry more than bounds. An Observe running at the same time
// may show in a bucket but not yet in the sum.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds.assign(bounds_.begin(), bounds_.begin() + static_cast<std::ptrdiff_t>(n_));
  uint64_t running = 0;
  for (size_t i = 0; i <= n_; ++i) {
    running += buckets_[i].load(kRelaxed);
    s.cumulative.push_back(running);
  }
  s.sumSeconds = static_cast<double>(sumNs_.load(kRelaxed)) / 1e9;
  return s;
}

void Histogram::Reset() {
  for (auto& b : buckets_) b.store(0, kRelaxed);
  sumNs_.store(0, kRelaxed);
}

// ---- Exposition --------------------------------------------------------------

std::string Exposition::EscapeLabel(std::string_view v) { return escape(v, true); }

std::string Exposition::EscapeHelp(std::string_view v) { return escape(v, false); }

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, type);
}

// Writes everything up to the value, including the space before it, for example
// name{mode="classic"} followed by a space. The extra pair lets HistogramSamples append "le" to
// the caller's labels; with no labels at all the braces are left out.
void Exposition::sampleHead(std::string_view name, Labels labels, std::string_view extraName,
                            std::string_view extraValue) {
  out_ += name;
  if (labels.size() == 0 && extraName.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto put = [&](std::string_view k, std::string_view v) {
    if (!first) out_ += ',';
    first = false;
    out_ += k;
    out_ += "=\"";
    out_ += EscapeLabel(v);
    out_ += '"';
  };
  for (const auto& [k, v] : labels) put(k, v);
  if (!extraName.empty()) put(extraName, extraValue);
  out_ += "} ";
}

void Exposition::Sample(std::string_view name, Labels labels, uint64_t value) {
  sampleHead(name, labels);
  out_ += std::to_string(value) + '\n';
}

void Exposition::Sample(std::string_view name, Labels labels, int64_t value) {
  sampleHead(name, labels);
  out_ += std::to_string(value) + '\n';
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
  sampleHead(name, labels);
  out_ += number(value) + '\n';
}

// The entry beyond the last bound is labelled +Inf. The _count sample repeats that last running
// total instead of using a counter of its own, so the two always agree; an empty snapshot yields
// no buckets and a count of 0.
void Exposition::HistogramSamples(std::string_view name, Labels labels, const Histogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < h.cumulative.size(); ++i) {
    const std::string le = i < h.bounds.size() ? number(h.bounds[i]) : "+Inf";
    sampleHead(bucket, labels, "le", le);
    out_ += std::to_string(h.cumulative[i]);
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", labels, h.sumSeconds);
  Sample(std::string(name) + "_count", labels, h.cumulative.empty() ? uint64_t{0} : h.cumulative.back());
}

// ---- recording ---------------------------------------------------------------

void GameStarted(int64_t mode) { add(counters().started[ModeIndex(mode)]); }
void GameFinished(int64_t mode) { add(counters().finished[ModeIndex(mode)]); }
void GameDissolved(int64_t mode) { add(counters().dissolved[ModeIndex(mode)]); }
void TurnTimeout() { add(counters().turnTimeouts); }
void AutoPlay() { add(counters().autoPlays); }
void AwayReturned() { add(counters().awayReturned); }
void AwayExpired() { add(counters().awayExpired); }
void WalletCall(Utils::WalletOutcome outcome) { add(counters().wallet[walletIndex(outcome)]); }
void ChatBroadcastDropped() { add(counters().chatDropped); }

// The byte total grows by the full size whatever the id, including ids that share the last slot.
void FrameOut(uint16_t id, size_t bytes) {
  Counters& c = counters();
  add(c.framesOut[frameSlot(id)]);
  add(c.bytesOut, bytes);
}

// The object must live as long as the frame's handling: the clock starts here and the destructor
// records the time, so early returns and exceptions are measured too.
FrameHandling::FrameHandling(std::string_view message) : began_(Clock::now()) {
  Counters& c = counters();
  add(c.bytesIn, message.size());
  // A message too short for an id is dropped unread; only its bytes count.
  if (message.size() >= 6) {
    // The id is big-endian in bytes 4 and 5: 0x01 0x02 gives 258. Without the casts to unsigned
    // char, a byte of 0x80 or more could be sign-extended and spoil the result.
    const auto id =
        static_cast<uint16_t>((static_cast<unsigned char>(message[4]) << 8) | static_cast<unsigned char>(message[5]));
    add(c.framesIn[frameSlot(id)]);
  }
}

FrameHandling::~FrameHandling() { counters().handling.Observe(Clock::now() - began_); }

// Members are initialised in the order of their declaration, so lk_ has to be declared before
// since_ for the wait for the mutex to stay out of the measured time.
GameLockHold::GameLockHold(std::mutex& m) : lk_(m), since_(Clock::now()) {}

// The time is taken while the lock is still held, but recorded after the unlock so that the
// bookkeeping does not lengthen the hold.
GameLockHold::~GameLockHold() {
  const auto held = Clock::now() - since_;
  lk_.unlock();
  counters().lockHold.Observe(held);
}

// An empty function removes the source, and Render then leaves that family out. The source is
// called on the thread that runs Render.
void SetDroppedLinesSource(std::function<uint64_t()> source) {
  std::lock_guard<std::mutex> lk(droppedMu);
  droppedSource = std::move(source);
}

// ---- the page ----------------------------------------------------------------

size_t ModeIndex(int64_t mode) {
  // Modes 1 and 2 have their own slots; every other number, 0 and negatives included, goes to slot
  // 2, so the result is always a valid index.
  if (mode == 1) return 0;
  if (mode == 2) return 1;
  return 2;
}

namespace {

void framesFamily(Exposition& e, const char* name, const char* help, const std::array<Count, kFrameIds + 1>& slots) {
  e.Family(name, "counter", help);
  // Starts with the ids too large for a slot of their own, then gathers the undefined ones: 4 in
  // the last slot plus 3 for an undefined id are shown as 7.
  uint64_t other = slots[kFrameIds].load(kRelaxed);
  for (size_t id = 0; id < kFrameIds; ++id) {
    const uint64_t n = slots[id].load(kRelaxed);
    // An id never seen gets no line, which keeps the page short.
    if (n == 0) continue;
    // Ids the protocol does not define are any client's choice: one series
    // for all of them keeps the page bounded.
    if (!KvMessage::MSGID_IsValid(static_cast<int>(id))) {
      other += n;
      continue;
    }
    e.Sample(name, {{"msg_id", std::to_string(id)}}, n);
  }
  if (other) e.Sample(name, {{"msg_id", "other"}}, other);
}

void byMode(Exposition& e, const char* name, const char* help, const std::array<Count, kModes>& slots) {
  e.Family(name, "counter", help);
  for (size_t m = 0; m < kModes; ++m) {
    const uint64_t n = slots[m].load(kRelaxed);
    // The first two modes are written even at 0, so their series exist before the first event;
    // "other" appears only once it has counted something.
    if (m == kModes - 1 && n == 0) continue;
    e.Sample(name, {{"mode", kModeNames[m]}}, n);
  }
}

}  // namespace

// Counters are loaded one by one while recording goes on, so the page is no snapshot of a single
// instant. The gauges are used as passed in; their caller gathers them.
std::string Render(const Gauges& g) {
  Counters& c = counters();
  Exposition e;
  e.Family("vantor_connections_open", "gauge", "Sockets accepted and not yet closed, on every listener.");
  e.Sample("vantor_connections_open", {}, g.connections);

  e.Family("vantor_rooms_in_use", "gauge", "Rooms handed out and not yet freed, by mode and state.");
  for (size_t m = 0; m < kModes; ++m) {
    bool any = false;
    for (int64_t n : g.rooms[m]) any = any || n != 0;
    // "other" is no mode a client can choose today; shown only if it occurs.
    if (m == kModes - 1 && !any) continue;
    for (size_t s = 0; s < kRoomStates; ++s)
      e.Sample("vantor_rooms_in_use", {{"mode", kModeNames[m]}, {"state", kStateNames[s]}}, g.rooms[m][s]);
  }

  byMode(e, "vantor_games_started_total", "Games whose first turn began.", c.started);
  byMode(e, "vantor_games_finished_total", "Games ranked and settled.", c.finished);
  byMode(e, "vantor_games_dissolved_total", "Rooms dissolved with every held fee refunded, before or during a game.",
         c.dissolved);

  e.Family("vantor_turn_timeouts_total", "counter",
           "Turns that ran out of time and put their player under trusteeship.");
  e.Sample("vantor_turn_timeouts_total", {}, c.turnTimeouts.load(kRelaxed));
  e.Family("vantor_auto_plays_total", "counter", "Steps the server played for a player under trusteeship.");
  e.Sample("vantor_auto_plays_total", {}, c.autoPlays.load(kRelaxed));

  e.Family("vantor_players_away", "gauge",
           "Players whose connection broke and whose place is kept for the reconnection window.");
  e.Sample("vantor_players_away", {}, g.playersAway);
  e.Family("vantor_away_returns_total", "counter", "Players who came back within their reconnection window.");
  e.Sample("vantor_away_returns_total", {}, c.awayReturned.load(kRelaxed));
  e.Family("vantor_away_expired_total", "counter",
           "Reconnection windows that ran out: the player left as on a broken connection.");
  e.Sample("vantor_away_expired_total", {}, c.awayExpired.load(kRelaxed));

  e.Family("vantor_wallet_calls_total", "counter", "Wallet calls sent, by outcome.");
  // Same order as the slots chosen by walletIndex; changing one without the other would mislabel
  // the counts.
  const char* outcomes[] = {"ok", "failed", "unknown"};
  for (size_t i = 0; i < 3; ++i)
    e.Sample("vantor_wallet_calls_total", {{"outcome", outcomes[i]}}, c.wallet[i].load(kRelaxed));
  e.Family("vantor_wallet_outbox_depth", "gauge", "Wallet calls queued and not yet started.");
  e.Sample("vantor_wallet_outbox_depth", {}, g.walletOutboxDepth);
  e.Family("vantor_wallet_charges_pending", "gauge", "Fee charges the platform has not answered yet.");
  e.Sample("vantor_wallet_charges_pending", {}, g.chargesPending);
  e.Family("vantor_chat_broadcasts_dropped_total", "counter",
           "Chat-room broadcasts dropped because their queue was full.");
  e.Sample("vantor_chat_broadcasts_dropped_total", {}, c.chatDropped.load(kRelaxed));

  framesFamily(e, "vantor_frames_in_total", "Client frames received, by message id.", c.framesIn);
  framesFamily(e, "vantor_frames_out_total", "Frames handed to a connection to send, by message id.", c.framesOut);
  e.Family("vantor_bytes_in_total", "counter", "Bytes of client WebSocket messages received.");
  e.Sample("vantor_bytes_in_total", {}, c.bytesIn.load(kRelaxed));
  e.Family("vantor_bytes_out_total", "counter", "Bytes of frames handed to a connection to send.");
  e.Sample("vantor_bytes_out_total", {}, c.bytesOut.load(kRelaxed));

  e.Family("vantor_game_lock_hold_seconds", "histogram", "Time a client frame's handling held the game lock.");
  e.HistogramSamples("vantor_game_lock_hold_seconds", {}, c.lockHold.Read());
  e.Family("vantor_frame_handling_seconds", "histogram",
           "Time to handle one client frame, waiting for the lock included.");
  e.HistogramSamples("vantor_frame_handling_seconds", {}, c.handling.Read());

  // The callback is copied under the mutex and called after its release, so a slow source does not
  // block SetDroppedLinesSource, and a source that itself calls that function does not deadlock.
  std::function<uint64_t()> dropped;
  {
    std::lock_guard<std::mutex> lk(droppedMu);
    dropped = droppedSource;
  }
  if (dropped) {
    e.Family("vantor_log_dropped_lines_total", "counter", "Log lines the logger dropped because its queue was full.");
    e.Sample("vantor_log_dropped_lines_total", {}, dropped());
  }
  return e.Text();
}

// Clears the counters one at a time, so events recorded meanwhile may be kept or lost. It also
// removes the dropped-lines source, which must be set again afterwards if the page is to show it.
void Reset() {
  Counters& c = counters();
  for (auto* arr : {&c.started, &c.finished, &c.dissolved})
    for (auto& n : *arr) n.store(0, kRelaxed);
  for (auto& n : c.wallet) n.store(0, kRelaxed);
  for (auto* arr : {&c.framesIn, &c.framesOut})
    for (auto& n : *arr) n.store(0, kRelaxed);
  // Single counters are listed by hand, so a new one in Counters has to be added here too or it
  // keeps its value across a Reset.
  for (auto* n : {&c.turnTimeouts, &c.autoPlays, &c.awayReturned, &c.awayExpired, &c.bytesIn, &c.bytesOut, &c.chatDropped}) n->store(0, kRelaxed);
  c.lockHold.Reset();
  c.handling.Reset();
  SetDroppedLinesSource(nullptr);
}

}  // namespace Metrics
