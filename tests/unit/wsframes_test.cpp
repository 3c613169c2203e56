// The client connection's frame layer: what a browser or a hostile client
// may send, in any cut of the byte stream.
#include "GmWeb/WsFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using GmWeb::ws::Op;
using Event = GmWeb::ws::Reader::Event;

// A client frame: masked with a fixed key, length in the shortest form
// unless `lengthBytes` forces 2 or 8.
std::string clientFrame(uint8_t first, std::string_view payload, int lengthBytes = 0, bool masked = true) {
  std::string f(1, static_cast<char>(first));
  const uint8_t m = masked ? 0x80 : 0;
  const size_t n = payload.size();
  // Up to 125 bytes the length fits into the second header byte; 126 to 65535 take two more bytes,
  // anything longer takes eight. A forced value skips this choice, which is how a 5-byte payload
  // gets an overlong length.
  if (lengthBytes == 0) lengthBytes = n < 126 ? 0 : n <= 0xffff ? 2 : 8;
  if (lengthBytes == 0) {
    f += static_cast<char>(m | n);
  } else if (lengthBytes == 2) {
    // 126 in the low seven bits says that two length bytes follow, high byte first: 300 is sent as
    // 01 2c.
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    // Eight bytes, highest first: 70000 ends in 01 11 70. The cast to 64 bits keeps the shift by
    // 56 defined where size_t is narrower.
    for (int i = 7; i >= 0; --i) f += static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  // Byte i is XORed with key byte i % 4, counted from the start of this frame's payload, so "hi"
  // goes out as 7a 5d. Without a mask the XOR with 0 leaves the payload as it is.
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0));
  return f;
}

// 0x80 marks the last frame of a message, so a ping starts with 0x89. Tests that need an
// unfinished message call clientFrame with that bit clear.
std::string fin(Op op, std::string_view payload) { return clientFrame(0x80 | static_cast<uint8_t>(op), payload); }

// One event as the tests compare it, with its own copy of the payload, since feed keeps erasing
// the buffer it reads from. The code stays 0 except for close and fail; a close reason is not
// recorded.
struct Seen {
  std::string kind;
  std::string payload;
  uint16_t code = 0;
  bool operator==(const Seen& o) const { return kind == o.kind && payload == o.payload && code == o.code; }
};

// Used by gtest when a comparison fails; it prints the size in place of the bytes, which keeps a
// 70000-byte payload readable.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.kind << "(" << s.payload.size() << " bytes, code " << s.code << ")";
}

// Feeds `stream` in pieces of `cut` bytes (0: all at once), keeping the
// unused tail as the session does, until the reader fails or the bytes end.
std::vector<Seen> feed(const std::string& stream, size_t cut, size_t max = 1 << 20) {
  // One reader serves the whole stream, because a fragmented message spans several calls of Next.
  GmWeb::ws::Reader reader(max);
  std::vector<Seen> seen;
  std::string pending;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t n = cut ? std::min(cut, stream.size() - at) : stream.size();
    pending.append(stream, at, n);
    at += n;
    size_t off = 0;
    // One piece may complete several frames, so the reader is asked again until it needs more
    // bytes.
    for (;;) {
      size_t used = 0;
      Event e = reader.Next(pending.data() + off, pending.size() - off, used);
      // The used count is not looked at here: the bytes from off onwards stay in pending and are
      // offered again, from the same start, once the next piece is appended. The reader must
      // therefore not have consumed any when it answers More.
      if (e.kind == Event::More) break;
      off += used;
      switch (e.kind) {
        case Event::Message:
          seen.push_back({e.binary ? "binary" : "text", std::string(e.payload), 0});
          break;
        case Event::Ping:
          seen.push_back({"ping", std::string(e.payload), 0});
          break;
        case Event::Pong:
          seen.push_back({"pong", std::string(e.payload), 0});
          break;
        case Event::Close:
          seen.push_back({"close", "", e.code});
          // Close and fail end the connection, so whatever follows in the stream is not read.
          return seen;
        case Event::Fail:
          seen.push_back({"fail", "", e.code});
          return seen;
        // Other kinds leave no entry, but their bytes were already counted into off above.
        default:
          break;
      }
    }
    pending.erase(0, off);
  }
  return seen;
}

TEST(WsFrames, WellFormedStreamsReadTheSameHoweverTheyAreCut) {
  const std::string big(70000, 'b');
  const std::string mid(300, 'm');
  // Payloads with zero bytes are built with an explicit length, because a conversion from the bare
  // literal would stop at the first zero. Together the frames use all three length forms: 300
  // bytes need the two-byte form, 70000 the eight-byte one.
  std::string stream = fin(Op::Binary, std::string("\0\0\0\2\0\1", 6)) + fin(Op::Ping, "hi") +
                       clientFrame(0x02, "frag-") +                      // a binary message begins
                       fin(Op::Pong, "") +                               // a control frame in between
                       clientFrame(0x00, "ment") + fin(Op::Cont, "!") +  // and ends
                       fin(Op::Binary, mid) + fin(Op::Binary, big) + fin(Op::Text, "h\xc3\xa9") + fin(Op::Binary, "") +
                       fin(Op::Close, std::string("\x03\xe8", 2) + "bye");
  // The pong comes before the message it interrupts, since a message is reported only when its
  // last fragment is in: "frag-", "ment" and "!" arrive as one.
  const std::vector<Seen> want = {{"binary", std::string("\0\0\0\2\0\1", 6), 0},
                                  {"ping", "hi", 0},
                                  {"pong", "", 0},
                                  {"binary", "frag-ment!", 0},
                                  {"binary", mid, 0},
                                  {"binary", big, 0},
                                  {"text", "h\xc3\xa9", 0},
                                  {"binary", "", 0},
                                  {"close", "", 1000}};
  // A cut of 1 splits every header, length and mask key; 0 and 1000 put several frames into one
  // piece.
  for (size_t cut : {0, 1, 2, 3, 7, 1000}) EXPECT_EQ(feed(stream, cut), want) << "cut into pieces of " << cut;
}

TEST(WsFrames, TheCloseAnswerEchoesThePeersCode) {
  // A close without a payload reads as 1000. In the others the first two payload bytes are the
  // code, high byte first: 0f a0 is 4000.
  EXPECT_EQ(feed(fin(Op::Close, ""), 0).back().code, 1000);
  EXPECT_EQ(feed(fin(Op::Close, std::string("\x0f\xa0", 2)), 0).back(), (Seen{"close", "", 4000}));
  EXPECT_EQ(feed(fin(Op::Close, std::string("\x03\xe9", 2)), 0).back(), (Seen{"close", "", 1001}));
  // The ends of the ranges a peer may use: registered and private codes.
  EXPECT_EQ(feed(fin(Op::Close, std::string("\x0b\xb8", 2)), 0).back(), (Seen{"close", "", 3000}));
  // 13 87 is 4999. The neighbours just outside these ranges, 2999 and 5000, are among the broken
  // streams below.
  EXPECT_EQ(feed(fin(Op::Close, std::string("\x13\x87", 2)), 0).back(), (Seen{"close", "", 4999}));
}

// The limit defaults to 1 MiB, so only the cases about message size need to set their own.
struct Broken {
  const char* name;
  std::string stream;
  uint16_t code;
  size_t max = 1 << 20;
};

class WsFramesBroken : public testing::TestWithParam<Broken> {};

TEST_P(WsFramesBroken, FailTheConnectionWithTheCode) {
  const Broken& b = GetParam();
  // Whole and byte by byte must end in the same failure. Only the last event is compared, so valid
  // events before it would not matter.
  for (size_t cut : {0, 1}) {
    auto seen = feed(b.stream, cut, b.max);
    ASSERT_FALSE(seen.empty()) << b.name;
    EXPECT_EQ(seen.back(), (Seen{"fail", "", b.code})) << b.name << ", cut " << cut;
  }
}

// 1002 answers a breach of the framing rules, 1007 a text message that is not UTF-8, 1009 one
// above the limit. A bad close reason counts as 1002. ed a0 80 encodes the surrogate U+D800; e2 82
// is a valid beginning that only the next fragment's "x" breaks, so text has to be judged across
// fragments. The last case adds 60 and 41 bytes to 101 against a limit of 100, though each
// fragment alone would fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, WsFramesBroken,
    testing::Values(Broken{"unmasked", clientFrame(0x82, "x", 0, false), 1002},
                    Broken{"reserved bit", clientFrame(0xC2, "x"), 1002},
                    Broken{"reserved opcode", clientFrame(0x83, "x"), 1002},
                    Broken{"reserved control opcode", clientFrame(0x8B, "x"), 1002},
                    Broken{"continuation without a message", fin(Op::Cont, "x"), 1002},
                    Broken{"new message inside a message", clientFrame(0x02, "a") + fin(Op::Binary, "b"), 1002},
                    Broken{"fragmented ping", clientFrame(0x09, "x"), 1002},
                    Broken{"long ping", fin(Op::Ping, std::string(126, 'p')), 1002},
                    Broken{"16-bit length below 126", clientFrame(0x82, "short", 2), 1002},
                    Broken{"64-bit length below 65536", clientFrame(0x82, "short", 8), 1002},
                    Broken{"close of one byte", fin(Op::Close, "x"), 1002},
                    Broken{"reserved close code", fin(Op::Close, std::string("\x03\xed", 2)), 1002},
                    Broken{"close code below 1000", fin(Op::Close, std::string("\x00\x01", 2)), 1002},
                    Broken{"close code 5000", fin(Op::Close, std::string("\x13\x88", 2)), 1002},
                    Broken{"close code 65535", fin(Op::Close, std::string("\xff\xff", 2)), 1002},
                    Broken{"unassigned close code 2999", fin(Op::Close, std::string("\x0b\xb7", 2)), 1002},
                    Broken{"close reason not UTF-8", fin(Op::Close, std::string("\x03\xe8\xff", 3)), 1002},
                    Broken{"text not UTF-8", fin(Op::Text, "\xc0\xaf"), 1007},
                    Broken{"text surrogate", fin(Op::Text, "\xed\xa0\x80"), 1007},
                    Broken{"fragmented text not UTF-8", clientFrame(0x01, "\xe2\x82") + fin(Op::Cont, "x"), 1007},
                    Broken{"message above the limit", fin(Op::Binary, std::string(101, 'x')), 1009, 100},
                    Broken{"fragments above the limit",
                           clientFrame(0x02, std::string(60, 'x')) + fin(Op::Cont, std::string(41, 'x')), 1009, 100}),
    [](const testing::TestParamInfo<Broken>& i) {
      // gtest takes only letters, digits and underscores in a test name, so "16-bit length below
      // 126" becomes "16_bit_length_below_126". Case names must still differ after this, as
      // duplicates are refused.
      std::string n = i.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(WsFrames, AMessageAtTheLimitIsTakenAndTheLimitIsDeclaredBeforeThePayloadArrives) {
  // The limit is inclusive: 100 bytes pass with a limit of 100.
  EXPECT_EQ(feed(fin(Op::Binary, std::string(100, 'x')), 0, 100).back().kind, "binary");
  // Only the header of an oversized frame has arrived: it fails at once.
  std::string header = fin(Op::Binary, std::string(200, 'x')).substr(0, 8);
  // The 8 bytes are two of header, two of length and four of mask key, with no payload. A reader
  // that waited for the payload would give no event at all, and a client could make it buffer up
  // to the declared length.
  EXPECT_EQ(feed(header, 0, 100).back(), (Seen{"fail", "", 1009}));
}

// The sizes sit on both sides of each change of form: 125 and 126, 65535 and 65536. The second
// byte has its top bit clear, as frames from a server are not masked.
TEST(WsFrames, ServerFramesUseTheShortestLength) {
  struct Case {
    size_t n;
    std::string header;
  } cases[] = {{0, std::string("\x82\x00", 2)},
               {125, "\x82\x7d"},
               {126, std::string("\x82\x7e\x00\x7e", 4)},
               {65535, "\x82\x7e\xff\xff"},
               {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)}};
  for (const auto& c : cases) {
    std::string out;
    GmWeb::ws::AppendFrame(out, Op::Binary, std::string(c.n, 'z'));
    EXPECT_EQ(out.substr(0, c.header.size()), c.header) << c.n;
    EXPECT_EQ(out.size(), c.header.size() + c.n) << c.n;
    // The queue finds where each frame ends from its header alone.
    out += "next";
    // The appended "next" must not be counted: for an empty payload the answer is 2, although 6
    // bytes are in the buffer.
    EXPECT_EQ(GmWeb::ws::ServerFrameSize(out), c.header.size() + c.n) << c.n;
  }
  // The close frames the server starts with, one per reason.
  const std::pair<uint16_t, std::string> closes[] = {{GmWeb::ws::kGoingAway, std::string("\x88\x02\x03\xe9", 4)},
                                                     {GmWeb::ws::kProtocolError, std::string("\x88\x02\x03\xea", 4)},
                                                     {GmWeb::ws::kPolicy, std::string("\x88\x02\x03\xf0", 4)},
                                                     {GmWeb::ws::kTooBig, std::string("\x88\x02\x03\xf1", 4)},
                                                     {GmWeb::ws::kInternal, std::string("\x88\x02\x03\xf3", 4)}};
  // Each close frame is 88, a length of 2 and the code, high byte first: 03 ea is 1002 and 03 f3
  // is 1011. No reason text follows, hence the size of 4.
  for (const auto& [code, want] : closes) {
    std::string close;
    GmWeb::ws::AppendClose(close, code);
    EXPECT_EQ(close, want) << code;
    EXPECT_EQ(GmWeb::ws::ServerFrameSize(close), 4u) << code;
  }
}

}  // namespace
