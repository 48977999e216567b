/*
 * Computes HMAC-SHA256 with nettle and writes the 32-byte digest as lower-case hex. Secrets are
 * compared with nettle's memeql_sec, which examines every byte no matter where the inputs differ.
 */
#include "platform/hmac.hpp"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <array>
#include <cstdint>

namespace tolvo::platform {

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  hmac_sha256_ctx ctx{};
  hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  hmac_sha256_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  hmac_sha256_digest(&ctx, digest.size(), digest.data());
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t b : digest) {
    // Each byte becomes two digits, high nibble first: 0x3c gives "3c", so 32 bytes give 64
    // characters.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

bool secretEquals(std::string_view a, std::string_view b) {
  // A length mismatch returns at once; only equal-length inputs go through the byte-by-byte
  // comparison.
  if (a.size() != b.size()) return false;
  return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

}  // namespace tolvo::platform
