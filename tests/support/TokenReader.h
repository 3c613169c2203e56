#pragma once
// Reads a voice-channel token (version 007) back into its fields, written
// from the voice service's published format without the server's builder.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

// Credentials for tests: well-formed, and nobody's.
inline const std::string kTestRtcAppId = "970ca35de60c44645bbae8a215061b33";
inline const std::string kTestRtcCert = "5cfd2fd1755d40ecb72977518be15d3b";

struct DecodedToken {
  std::string signature, signingInfo, appId, channel, uid;
  uint32_t issueTs = 0, expire = 0, salt = 0;
  std::map<uint16_t, uint32_t> privileges;  // privilege -> lifetime in seconds
};

std::optional<DecodedToken> DecodeToken(const std::string& token);
// The signed content of a token, uncompressed. Two builders may compress the
// same content differently; the voice service reads the content.
std::optional<std::string> TokenContent(const std::string& token);
// Whether the token's signature was made with `cert`.
bool SignedWith(const DecodedToken& t, const std::string& cert);

}  // namespace testing_support
