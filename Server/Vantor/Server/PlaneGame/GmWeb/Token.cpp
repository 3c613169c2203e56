/*
 * Builds signed voice tokens in three layers. The fields are packed as little-endian binary, an
 * HMAC-SHA256 signature is put in front of them, and the whole is deflated, base64-encoded and
 * prefixed with "007". BuildToken depends on its arguments alone, so equal inputs sign the same
 * bytes; IssueToken adds the settings, the clock and a random salt. Order and width of each field
 * are part of the signed format, so a changed write changes the signature too.
 */
#include "GmWeb/Token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <random>

#include "Base/Log/Log.h"
#include "Base/Settings.h"

namespace GmWeb {
namespace {

constexpr uint16_t kServiceRtc = 1;
constexpr uint16_t kPrivilegeJoinChannel = 1;
constexpr uint16_t kPrivilegePublishAudio = 2;
constexpr uint16_t kPrivilegePublishVideo = 3;
constexpr uint16_t kPrivilegePublishData = 4;
// The voice service draws its salts from 1 to 99999999.
constexpr uint32_t kMaxSalt = 99999999;

// The format is little-endian throughout; texts carry a 16-bit length.
void putU16(std::string& out, uint16_t v) {
  // Low byte first: 0x1234 is written as 34 12.
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void putU32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void putText(std::string& out, const std::string& s) {
  // The length field holds 16 bits, so the caller must keep the text to 65535 bytes; the cast
  // would write 65536 as 0.
  putU16(out, static_cast<uint16_t>(s.size()));
  out += s;
}

std::string u32(uint32_t v) {
  std::string s;
  putU32(s, v);
  return s;
}

std::string hmacSha256(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool isHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

TokenResult BuildToken(const std::string& appId, const std::string& cert, const std::string& channel, uint32_t uid,
                       uint32_t role, uint32_t tokenExpire, uint32_t privilegeExpire, uint32_t issueTs, uint32_t salt) {
  if (appId.empty()) return {"", "RTC app id is not set"};
  if (!isHex32(appId)) return {"", "RTC app id is not 32 hexadecimal characters"};
  if (cert.empty()) return {"", "RTC app certificate is not set"};
  if (!isHex32(cert)) return {"", "RTC app certificate is not 32 hexadecimal characters"};
  // Keeps the length prefix of the channel exact; the other texts written below are far shorter.
  if (channel.size() > UINT16_MAX) return {"", "RTC channel name is longer than 65535 bytes"};

  // The map keeps its keys sorted, so privileges are written in ascending order whatever the order
  // of insertion. A publisher gets four entries, any other role just the join entry.
  std::map<uint16_t, uint32_t> privileges{{kPrivilegeJoinChannel, privilegeExpire}};
  if (role == kRolePublisher)
    for (uint16_t p : {kPrivilegePublishAudio, kPrivilegePublishVideo, kPrivilegePublishData})
      privileges[p] = privilegeExpire;

  std::string signingInfo;
  putText(signingInfo, appId);
  putU32(signingInfo, issueTs);
  putU32(signingInfo, tokenExpire);
  putU32(signingInfo, salt);
  putU16(signingInfo, 1);  // one service: the voice channel
  putU16(signingInfo, kServiceRtc);
  putU16(signingInfo, static_cast<uint16_t>(privileges.size()));
  for (const auto& [privilege, expire] : privileges) {
    putU16(signingInfo, privilege);
    putU32(signingInfo, expire);
  }
  putText(signingInfo, channel);
  putText(signingInfo, uid == 0 ? std::string() : std::to_string(uid));

  // The key is chained over the issue time and the salt, so a leaked
  // signature says nothing about another token's key.
  const std::string key = hmacSha256(u32(salt), hmacSha256(u32(issueTs), cert));
  std::string content;
  // The signature covers exactly the bytes appended after it, so signingInfo must follow
  // unchanged.
  putText(content, hmacSha256(key, signingInfo));
  content += signingInfo;

  // Goes in as the capacity of the buffer and comes back from compress2 as the bytes really
  // written, hence the resize afterwards.
  uLongf packedSize = compressBound(content.size());
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(content.data()),
                content.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
    return {"", "RTC token compression failed"};
  packed.resize(packedSize);

  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a closing NUL that it does not count. For 10 packed bytes the buffer is 4 * 4 + 1 = 17 and n
  // is 16, so the resize drops the NUL.
  std::string text(4 * ((packed.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(packed.data()), static_cast<int>(packed.size()));
  text.resize(static_cast<size_t>(n));
  return {"007" + text, ""};
}

std::string IssueToken(const std::string& channel, uint32_t uid, uint32_t role, uint32_t tokenExpire,
                       uint32_t privilegeExpire) {
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937 saltSource{std::random_device{}()};
  const uint32_t salt = std::uniform_int_distribution<uint32_t>(1, kMaxSalt)(saltSource);
  const auto& s = Base::settings();
  TokenResult r = BuildToken(s.rtcAppId, s.rtcAppCertificate, channel, uid, role, tokenExpire, privilegeExpire,
                             static_cast<uint32_t>(std::time(nullptr)), salt);
  if (!r.error.empty()) {
    const std::string line = "RTC token not built: " + r.error + "\n";
    Log::Stdout(line.c_str());
  }
  return r.token;
}

}  // namespace GmWeb
