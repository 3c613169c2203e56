// The client WebSocket as bytes on the wire: frames cut anywhere, sent
// together with the upgrade, several in one segment, control frames, and the
// close answers a client sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RawExchange.h"
#include "ServerProcess.h"

namespace {

using testing_support::RawExchange;
using testing_support::ServerProcess;

// Plays hand-built byte strings against one real server process and compares a one-line digest of
// each reply with the expected text. The upgrade request and the frame builder supply the pieces,
// RawExchange carries them to the web port, and serverFrames boils the raw answer down to words.
// The digest is compared whole, so a missing, extra or reordered frame fails a case just as a
// wrong one does.
const std::string kUpgrade =
    "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked client frame with the shortest length form.
std::string clientFrame(uint8_t first, const std::string& payload, bool masked = true) {
  // The caller sets the final-frame bit and opcode together: 0x82 is a complete binary message,
  // 0x02 opens a fragmented one and 0x80 ends it.
  std::string f(1, static_cast<char>(first));
  const size_t n = payload.size();
  const char m = masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    f += static_cast<char>(m | static_cast<char>(n));
  } else {
    // 126 announces a 16-bit big-endian length, so 200 bytes go out as 126, 0x00, 0xc8. Payloads
    // must stay below 65536 bytes.
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  }
  const char key[4] = {0x0a, 0x1b, 0x2c, 0x3d};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0));
  return f;
}

// The explicit 6 is needed because the payload starts with a NUL, where a plain literal would end.
const std::string kHeartbeat = clientFrame(0x82, std::string("\0\0\0\2\0\1", 6));

// The server's frames after the 101 answer, one word each: "binary:<hex>",
// "pong:<text>", "close:<code>", "text:<text>"; "no upgrade" without a 101.
std::string serverFrames(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 101 ", 0) != 0) return "no upgrade";
  size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return "no upgrade";
  at += 4;
  std::string out;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(raw[i]); };
  while (at + 2 <= raw.size()) {
    const uint8_t op = byte(at) & 0x0f;
    size_t len = byte(at + 1) & 0x7f;
    size_t pos = at + 2;
    if (len == 126) {
      len = (size_t{byte(at + 2)} << 8) | byte(at + 3);
      pos += 2;
    }
    // A frame whose payload is incomplete adds a marker that no expected text contains, so
    // truncation cannot pass.
    if (pos + len > raw.size()) return out + " <cut>";
    const std::string payload = raw.substr(pos, len);
    std::string word;
    if (op == 2) {
      static const char* hex = "0123456789abcdef";
      word = "binary:";
      for (unsigned char c : payload) word += std::string{hex[c >> 4], hex[c & 15]};
    } else if (op == 10) {
      word = "pong:" + payload;
    } else if (op == 8) {
      // The code is big-endian: 0x0f 0xa0 gives 15 * 256 + 160 = 4000. A payload under two bytes
      // leaves the word without a code.
      word = "close:" + (payload.size() >= 2 ? std::to_string((byte(pos) << 8) | byte(pos + 1)) : std::string());
    } else {
      word = "op" + std::to_string(op) + ":" + payload;
    }
    out += (out.empty() ? "" : " ") + word;
    at = pos + len;
  }
  return out;
}

struct WireCase {
  const char* name;
  std::vector<std::string> pieces;
  int pauseMs;
  const char* want;
};

std::vector<std::string> cutIntoBytes(const std::string& s) {
  std::vector<std::string> v;
  for (char c : s) v.emplace_back(1, c);
  return v;
}

TEST(Wire, FramesAreReadHoweverTheyArriveAndAnsweredAsTheProtocolSays) {
  ServerProcess server;
  server.start();
  std::vector<std::string> bytewise = cutIntoBytes(kHeartbeat);
  // The upgrade stays whole in front; only the 12 bytes of the heartbeat frame travel singly.
  bytewise.insert(bytewise.begin(), kUpgrade);
  // Heartbeats placed after a close or a faulty frame must draw no reply, while the one after the
  // text message proves the connection survived. The oversized case sends only a header and mask
  // key, declaring 0x100001 bytes, one more than 1 MiB.
  const WireCase cases[] = {
      {"a heartbeat with the upgrade", {kUpgrade + kHeartbeat}, 0, "binary:000000020040"},
      {"a heartbeat cut into bytes", bytewise, 5, "binary:000000020040"},
      {"three heartbeats in one segment",
       {kUpgrade, kHeartbeat + kHeartbeat + kHeartbeat},
       0,
       "binary:000000020040 binary:000000020040 binary:000000020040"},
      {"a heartbeat in fragments around a ping",
       {kUpgrade, clientFrame(0x02, std::string("\0\0\0", 3)) + clientFrame(0x89, "hi") +
                      clientFrame(0x80, std::string("\2\0\1", 3))},
       0,
       "pong:hi binary:000000020040"},
      {"a text message is not a game frame",
       {kUpgrade, clientFrame(0x81, "hello") + kHeartbeat},
       0,
       "binary:000000020040"},
      {"a close is answered with its code",
       {kUpgrade, clientFrame(0x88, std::string("\x0f\xa0", 2)) + kHeartbeat},
       0,
       "close:4000"},
      {"an empty close is answered with 1000", {kUpgrade, clientFrame(0x88, "")}, 0, "close:1000"},
      {"an unmasked frame fails the connection",
       {kUpgrade, clientFrame(0x82, "x", false) + kHeartbeat},
       0,
       "close:1002"},
      {"text that is not UTF-8 fails it", {kUpgrade, clientFrame(0x81, "\xff")}, 0, "close:1007"},
      {"a message above 1 MiB fails it before it arrives",
       {kUpgrade, std::string("\x82\xff\x00\x00\x00\x00\x00\x10\x00\x01kkkk", 14)},
       0,
       "close:1009"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serverFrames(RawExchange(server.webPort(), c.pieces, c.pauseMs)), c.want) << c.name;
}

}  // namespace
