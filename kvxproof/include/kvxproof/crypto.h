// Small cryptographic helpers: SHA-256 and the secure random source over OpenSSL 3, PBKDF2-HMAC-SHA256
// over Nettle (the same bytes, in a fraction of the time), and hex and Base64 text forms.
//
// Byte strings are std::vector<std::uint8_t>; every function that reads bytes takes a ByteView, and
// a std::string_view overload is given where callers usually hold text. All functions are pure apart
// from the random source and are safe to call from any thread; one Sha256 object belongs to one
// thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

struct evp_md_ctx_st;

namespace kvxproof {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline constexpr const char* kRandomSourceFailed = "The secure random source failed.";
inline constexpr const char* kKeyDerivationFailed = "The key could not be derived.";

// The bytes of `text`, viewed without copying.
ByteView as_bytes(std::string_view text);

// SHA-256 of `data`, raw.
Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::string_view data);
// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteView data);
std::string sha256_hex(std::string_view data);

// A streaming SHA-256. Feed it with update(), then call finish() or finish_hex() once.
// An OpenSSL failure here means a broken process (no SHA-256 provider) and terminates it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  // Adds `size` bytes at `data` to the digest.
  void update(const void* data, std::size_t size);
  void update(ByteView data) { update(data.data(), data.size()); }
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything added; the hasher must not be used afterwards.
  Sha256Digest finish();
  // finish() as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_;  // owned; null only after a move
};

// Lower-case hexadecimal text of `data`, two digits per byte.
std::string hex_encode(ByteView data);
std::string hex_encode(std::string_view data);
// The bytes of hexadecimal text (either case, even length); nothing when it holds anything else.
std::optional<Bytes> hex_decode(std::string_view text);

// Standard Base64 (RFC 4648 alphabet with "+" and "/") with "=" padding.
std::string base64_encode(ByteView data);
std::string base64_encode(std::string_view data);
// URL-safe Base64 ("-" and "_") without padding.
std::string base64url_encode_unpadded(ByteView data);
// Strict decoding of standard padded Base64: length a multiple of 4, only the standard alphabet,
// padding only at the end, unused bits of the last symbol zero; no white space. Nothing otherwise.
std::optional<Bytes> base64_decode(std::string_view text);

// `count` bytes from the operating system's secure random source, or kRandomSourceFailed.
tl::expected<Bytes, std::string> random_bytes(std::size_t count);
// Fills `out` from the secure random source; false when the source fails.
bool fill_random(std::span<std::uint8_t> out);

// Overwrites `secret` with zeros in a way the compiler cannot drop.
void secure_clear(std::span<std::uint8_t> secret);

// PBKDF2-HMAC-SHA256 of `password` (bytes as given) and `salt` with `iterations` rounds, giving
// `length` bytes; kKeyDerivationFailed when iterations or length is 0. Takes time in proportion to
// `iterations`: callers bound counts that come from outside first.
tl::expected<Bytes, std::string> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                                    std::size_t length);
tl::expected<Bytes, std::string> pbkdf2_hmac_sha256(std::string_view password, ByteView salt,
                                                    std::uint32_t iterations, std::size_t length);

// A 32-byte PBKDF2-HMAC-SHA256 output, the size of a package key.
using DerivedKey = std::array<std::uint8_t, 32>;

// One derivation of pbkdf2_hmac_sha256_many; the views must outlive the call.
struct Pbkdf2Input {
  ByteView password;
  ByteView salt;
  std::uint32_t iterations = 0;
};

// How many derivations pbkdf2_hmac_sha256_many runs side by side on one core at most.
inline constexpr std::size_t kPbkdf2Lanes = 16;

// How many derivations pbkdf2_hmac_sha256_many runs side by side on one core of this processor:
// kPbkdf2Lanes where it has the vector lanes, else 1 (it then derives one key after another).
std::size_t pbkdf2_lanes_here();

// The 32-byte pbkdf2_hmac_sha256 of each input, in order, with the same results and errors, derived
// sixteen at a time in vector lanes where the processor has them (one core then does the work of
// many). Takes time in proportion to the largest count: bound counts from outside first.
std::vector<tl::expected<DerivedKey, std::string>> pbkdf2_hmac_sha256_many(std::span<const Pbkdf2Input> inputs);

// How many derivations pbkdf2_hmac_sha256 has run in this process, for tests that check a caller
// derives a key only as often as it must.
std::uint64_t pbkdf2_runs();
// Adds `count` derivations run by pbkdf2_hmac_sha256_many's lanes to pbkdf2_runs.
void note_pbkdf2_runs(std::uint64_t count);

}  // namespace kvxproof
