#pragma once
// The WebSocket frame layer of the client connection, without any socket:
// reading client frames out of received bytes and writing server frames.
// The session does the handshake with Beast and then speaks frames itself,
// so that a heartbeat costs one read and one write and no allocation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace GmWeb::ws {

enum class Op : uint8_t { Cont = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes this server sends.
constexpr uint16_t kNormal = 1000;
constexpr uint16_t kGoingAway = 1001;  // the server stops
constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kBadPayload = 1007;
constexpr uint16_t kPolicy = 1008;  // a cap, silence, or a newer connection of the same user
constexpr uint16_t kTooBig = 1009;
constexpr uint16_t kInternal = 1011;

// Appends one final, unmasked server frame.
void AppendFrame(std::string& out, Op op, std::string_view payload);
// The header of such a frame; the payload of `length` bytes follows it.
void AppendHeader(std::string& out, Op op, size_t length);
// A close frame carrying only `code` (none: an empty close frame).
void AppendClose(std::string& out, uint16_t code);

// The whole length (header and payload) of the server frame that starts at
// `at`; `at` holds at least its header.
size_t ServerFrameSize(std::string_view at);

bool ValidUtf8(std::string_view text);

// Reads the frames of one client connection. Frames may arrive split over
// reads or several in one; messages may come in fragments with control
// frames between them. The reader keeps only the fragments of a message in
// assembly; bytes of a frame that is not whole yet stay with the caller.
class Reader {
 public:
  explicit Reader(size_t maxMessage) : max_(maxMessage) {}

  struct Event {
    enum Kind {
      More,     // the frame at the front is not whole yet: nothing was used
      Skip,     // a fragment was taken in; go on
      Message,  // a whole data message
      Ping,
      Pong,
      Close,  // the peer closes; `code` is what to answer
      Fail,   // the peer broke the protocol; `code` is the close code to send
    };
    Kind kind = More;
    bool binary = false;
    std::string_view payload;  // valid until the next call or until `data` changes
    uint16_t code = 0;
  };

  // Looks at the frame at the front of `data`; on anything but More it sets
  // `used` to that frame's length. The payload is unmasked in place.
  Event Next(char* data, size_t size, size_t& used);

  // Memory held for a message in fragments, released when it is done.
  size_t Held() const { return message_.capacity(); }
  // Drops a message in assembly (the connection is closing).
  void Reset() {
    inMessage_ = false;
    std::string().swap(message_);
  }

 private:
  Event fail(uint16_t code) {
    Event e;
    e.kind = Event::Fail;
    e.code = code;
    return e;
  }

  size_t max_;
  bool inMessage_ = false;  // fragments of a message are arriving
  bool binary_ = false;
  std::string message_;
};

}  // namespace GmWeb::ws
