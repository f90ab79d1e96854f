// Lets the writer seal media chunks before it knows the digest of the header their associated data
// carries. AES-GCM's tag is linear in the associated data: two sealings of the same chunk (same
// key, nonce and ciphertext) whose associated data differ only in the header digest have tags that
// differ by GHASH of that difference alone, which depends on the hash key H, the header digest and
// the chunk's length, not on its content or place. So the writer seals each media chunk with zeros
// in place of the header digest, keeps the tag in memory, and once the header is known adds the
// difference: the result is the tag that sealing under the real header gives, byte for byte. The
// stand-in tags never reach the package file.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "kvxproof/chunk_cipher.h"
#include "kvxproof/crypto.h"

namespace kvxproof {

class HeaderRebinding {
 public:
  // For chunks sealed under the 32-byte package `key`, moving onto a header that hashes to
  // `header_sha256`; nothing when the key has the wrong size or OpenSSL fails.
  static std::optional<HeaderRebinding> create(ByteView key, const Sha256Digest& header_sha256);

  // Turns the tag of a chunk of `length` bytes sealed with an all-zero header digest into its tag
  // under the real one.
  void rebind(ChunkTag& tag, std::uint32_t length);

  // One element of GF(2^128) in GCM's bit order: bit 0 is the high bit of the first byte.
  struct Element {
    std::uint64_t high = 0;  // bytes 0 to 7, big-endian
    std::uint64_t low = 0;   // bytes 8 to 15, big-endian
    bool operator==(const Element&) const = default;
  };

 private:
  HeaderRebinding(Element hash_key, const Sha256Digest& header_sha256);
  Element difference_for(std::uint32_t length) const;

  Element hash_key_;
  ChunkAssociatedData associated_difference_{};  // real associated data XOR the stand-in
  std::unordered_map<std::uint32_t, Element> by_length_;  // a package has at most two chunk lengths
};

// GCM's multiplication and powers (exposed for their tests).
HeaderRebinding::Element gcm_multiply(HeaderRebinding::Element x, HeaderRebinding::Element y);
HeaderRebinding::Element gcm_power(HeaderRebinding::Element x, std::uint64_t exponent);

}  // namespace kvxproof
