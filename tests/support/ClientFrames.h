#pragma once
// Bytes as a client puts them on the wire, for tests that speak to the
// server over a plain socket (or lie to it on purpose).
#include <cstdint>
#include <optional>
#include <string>

namespace testing_support {

// A client WebSocket frame header: `first` (FIN bit and opcode) and a
// payload of `n` bytes, masked with the key 0 (the payload goes as it is).
inline std::string MaskedHeader(uint8_t first, uint64_t n) {
  std::string f(1, static_cast<char>(first));
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
  }
  return f + std::string(4, '\0');
}

// A whole client frame; `declared` puts another payload length in the header.
inline std::string MaskedFrame(uint8_t first, const std::string& payload,
                               std::optional<uint64_t> declared = std::nullopt) {
  return MaskedHeader(first, declared.value_or(payload.size())) + payload;
}

// A game frame: [u32 length][u16 id][body], the length 2 + the body's unless
// `length` lies about it.
inline std::string GameFrame(uint16_t id, const std::string& body, std::optional<uint32_t> length = std::nullopt) {
  const uint32_t n = length.value_or(static_cast<uint32_t>(body.size() + 2));
  std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n),       static_cast<char>(id >> 8),  static_cast<char>(id)};
  return f + body;
}

}  // namespace testing_support
