#pragma once
// Access tokens of the voice service (its version-007 format) for a numeric
// user id in one voice channel.
#include <cstdint>
#include <string>

namespace GmWeb {

// Token roles: a publisher may also send audio, video and data; a
// subscriber may only join.
constexpr uint32_t kRolePublisher = 1;
constexpr uint32_t kRoleSubscriber = 2;

struct TokenResult {
  std::string token;  // empty when error is set
  std::string error;  // never contains a credential
};

// Builds the token from its every input; reads no setting, clock or random
// source. `appId` and `cert` are 32 hexadecimal characters each; uid 0
// stands for "any user" (encoded as the empty text); the lifetimes are
// seconds from `issueTs`.
TokenResult BuildToken(const std::string& appId, const std::string& cert, const std::string& channel, uint32_t uid,
                       uint32_t role, uint32_t tokenExpire, uint32_t privilegeExpire, uint32_t issueTs, uint32_t salt);

// A token from the configured credentials, issued now with a fresh salt.
// A token that cannot be built prints its reason on a line of standard
// output and yields the empty text; the token itself is never printed.
std::string IssueToken(const std::string& channel, uint32_t uid, uint32_t role, uint32_t tokenExpire,
                       uint32_t privilegeExpire);

}  // namespace GmWeb
