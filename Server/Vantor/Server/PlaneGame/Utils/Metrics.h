#pragma once
// What GET /metrics tells an operator: counters and histograms recorded where
// things happen, rendered in the Prometheus text format (version 0.0.4).
//
// Recording is on the path of every frame, so it is relaxed atomics only: no
// lock, no lookup by name, no allocation. A scrape reads each value on its
// own; two values of one page may be a few events apart, which the format
// allows. Thread safety: every function may be called from any thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Utils {
enum class WalletOutcome;
}

namespace Metrics {

using Clock = std::chrono::steady_clock;

// A histogram with fixed upper bounds and one atomic count per bucket.
class Histogram {
 public:
  static constexpr size_t kMaxBounds = 24;

  // Upper bounds in seconds, ascending, at most kMaxBounds of them; the +Inf
  // bucket comes on top.
  explicit Histogram(std::span<const double> boundsSeconds);

  void Observe(Clock::duration d);

  struct Snapshot {
    std::vector<double> bounds;        // seconds
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (which is the count)
    double sumSeconds = 0;
  };
  Snapshot Read() const;
  // Tests: back to no observations.
  void Reset();

 private:
  std::array<int64_t, kMaxBounds> boundsNs_{};
  std::array<double, kMaxBounds> bounds_{};
  size_t n_ = 0;
  std::array<std::atomic<uint64_t>, kMaxBounds + 1> buckets_{};  // not cumulative
  std::atomic<uint64_t> sumNs_{0};
};

// Builds a page of the text format: one family at a time, its HELP and TYPE
// lines first, then its samples.
class Exposition {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  void Sample(std::string_view name, Labels labels, int64_t value);
  void Sample(std::string_view name, Labels labels, double value);
  // name_bucket{...,le="..."} per bound and +Inf, then name_sum and name_count.
  void HistogramSamples(std::string_view name, Labels labels, const Histogram::Snapshot& h);

  const std::string& Text() const { return out_; }

  // A label value with backslash, double quote and line feed escaped.
  static std::string EscapeLabel(std::string_view v);
  // HELP text with backslash and line feed escaped.
  static std::string EscapeHelp(std::string_view v);

 private:
  void sampleHead(std::string_view name, Labels labels, std::string_view extraName = {},
                  std::string_view extraValue = {});
  std::string out_;
};

// ---- recording ---------------------------------------------------------------

// Every message id the protocol defines is below this; frames with other ids
// are counted together.
inline constexpr size_t kFrameIds = 1024;

// Games by the room's mode (see ModeIndex).
void GameStarted(int64_t mode);
void GameFinished(int64_t mode);
// A room dissolved: everyone told and every held fee refunded.
void GameDissolved(int64_t mode);
// A turn ran out of time and its player went under trusteeship.
void TurnTimeout();
// The server played a step for a player under trusteeship.
void AutoPlay();
// A player whose connection broke came back within its reconnection window,
// or the window ran out and the player left.
void AwayReturned();
void AwayExpired();
void WalletCall(Utils::WalletOutcome outcome);
// A chat-room broadcast dropped because its queue was full.
void ChatBroadcastDropped();
// A frame handed to a connection to be written.
void FrameOut(uint16_t id, size_t bytes);

// Lives for one whole Dispatch of a client message: counts the message and
// its bytes, and records the handling time when it goes.
class FrameHandling {
 public:
  explicit FrameHandling(std::string_view message);
  ~FrameHandling();
  FrameHandling(const FrameHandling&) = delete;
  FrameHandling& operator=(const FrameHandling&) = delete;

 private:
  Clock::time_point began_;
};

// Takes the game lock and, when it gives it back, records how long it was
// held. Used by the frame dispatch in place of a lock_guard.
class GameLockHold {
 public:
  explicit GameLockHold(std::mutex& m);
  ~GameLockHold();
  GameLockHold(const GameLockHold&) = delete;
  GameLockHold& operator=(const GameLockHold&) = delete;

 private:
  std::unique_lock<std::mutex> lk_;
  Clock::time_point since_;
};

// The logger's count of lines it had to drop. Without a source the series is
// left out of the page rather than shown as a made-up zero.
void SetDroppedLinesSource(std::function<uint64_t()> source);

// ---- the page ----------------------------------------------------------------

// Rooms by mode: 1 created room ("classic"), 2 matchmaking ("match"),
// anything else ("other").
inline constexpr size_t kModes = 3;
size_t ModeIndex(int64_t mode);

// A room in use is in its lobby, counting down to a start that was ordered,
// in a running game, or being settled.
enum RoomState { Lobby, Starting, Playing, Settling, kRoomStates };

// Read by the route at scrape time.
struct Gauges {
  int64_t connections = 0;
  int64_t walletOutboxDepth = 0;
  int64_t chargesPending = 0;
  int64_t playersAway = 0;
  std::array<std::array<int64_t, kRoomStates>, kModes> rooms{};  // by ModeIndex, then state
};

std::string Render(const Gauges& g);

// Tests: every counter and histogram back to zero, no dropped-lines source.
void Reset();

}  // namespace Metrics
