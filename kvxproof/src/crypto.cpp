/*
 * Wraps OpenSSL and Nettle for hashing, random bytes and key derivation, and turns bytes into hex
 * or base64 text and back. Overloads that take text view it through as_bytes and forward to the
 * byte versions, so both forms give the same result. A Sha256 object takes its data through update
 * and then gives its digest once through finish or finish_hex. A hashing failure ends the process,
 * while malformed text, a failed random source and a refused derivation are returned to the
 * caller. The derivation counter is the one mutable variable that calls share.
 */
#include "kvxproof/crypto.h"

#include <atomic>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <utility>

#include <nettle/pbkdf2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

// Nettle names its functions through macros; this one would rename ours in this file.
#undef pbkdf2_hmac_sha256

namespace kvxproof {
namespace {

// Atomic, so derivations running on several threads at once are each counted.
std::atomic<std::uint64_t> derivations_run{0};

constexpr char kHexDigits[] = "0123456789abcdef";
// A character's position is its 6-bit value, and base64_value has to stay the inverse of this
// table.
constexpr char kBase64Standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard table only at 62 and 63; base64_decode refuses these two characters.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// SHA-256 cannot fail in a working process; going on with a wrong digest would be worse than stopping.
[[noreturn]] void hash_failure() {
  std::fputs("kvxproof: SHA-256 is unavailable in OpenSSL\n", stderr);
  std::terminate();
}

// Gives 0 to 15 for either letter case ('B' gives 11), or -1 for anything else.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '=' also gives -1, which is how base64_decode rejects padding in the wrong place.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Packs three bytes into 24 bits and reads them as four 6-bit table indexes, high bits first:
// "Man" is 0x4d616e, indexes 19, 22, 5 and 46, so "TWFu".
std::string base64_with(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups, so 4 bytes reserve 8 characters; unpadded output may use fewer.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = data.size() - i;
  // One byte left over needs two characters, the second ending in four zero bits: 0xff gives
  // indexes 63 and 48, "/w==".
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) hash_failure();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The source is left with a null context, which its destructor may free harmlessly but which
// cannot hash.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check, self-assignment would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(const void* data, std::size_t size) {
  // SHA-256 with the CPU's SHA instructions outruns the hardware prefetcher on data that another
  // core wrote last (a chunk decrypted by a worker): fed 4 KiB at a time with the next 4 KiB
  // requested ahead, large buffers hash about a third faster.
  constexpr std::size_t kStep = 4096;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const std::size_t piece = std::min(size, kStep);
    // Capped at what remains after this piece, so no prefetch goes past the buffer: 10000 bytes go
    // as pieces of 4096, 4096 and 1808, with 4096, 1808 and 0 requested ahead.
    const std::size_t ahead = std::min(size - piece, kStep);
    for (std::size_t at = 0; at < ahead; at += 64) __builtin_prefetch(bytes + piece + at, 0, 3);
    if (EVP_DigestUpdate(ctx_, bytes, piece) != 1) hash_failure();
    bytes += piece;
    size -= piece;
  }
}

// Finalises the context without starting it again, so one object serves for one digest.
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size()) hash_failure();
  return digest;
}

std::string Sha256::finish_hex() {
  const Sha256Digest digest = finish();
  return hex_encode(ByteView(digest));
}

Sha256Digest sha256(ByteView data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::string sha256_hex(ByteView data) {
  const Sha256Digest digest = sha256(data);
  return hex_encode(ByteView(digest));
}

std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }

std::string hex_encode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t byte : data) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0f];
  }
  return out;
}

std::string hex_encode(std::string_view data) { return hex_encode(as_bytes(data)); }

// Accepts either letter case. Odd length or a foreign character gives nothing, while empty text
// gives an empty result rather than a failure.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

std::string base64_encode(ByteView data) { return base64_with(data, kBase64Standard, true); }

std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

std::string base64url_encode_unpadded(ByteView data) { return base64_with(data, kBase64Url, false); }

// Strict decoding: the length must be a multiple of four, and white space or a missing '=' is
// refused. Empty text decodes to no bytes.
std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be padded. In "A===" this counts two, and the loop below then fails
    // on the '=' in second place.
    const std::size_t padding = !last ? 0 : text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      const int value = base64_value(text[i + k]);
      if (value < 0) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(value);
    }
    // Moves a short group up to its full 24-bit position: "/w==" gives 0xff0, shifted by 12 to
    // 0xff0000. With "/x==" it becomes 0xff1000, whose stray bit the next check refuses.
    n <<= 6 * padding;
    // Bits a shorter encoding would not carry must be zero, so each byte string has one text.
    if ((padding == 1 && (n & 0xff) != 0) || (padding == 2 && (n & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// On false, earlier pieces may already be filled, so the buffer must not be used. An empty span
// succeeds without drawing anything.
bool fill_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; draw large requests in pieces.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t piece = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) return false;
    done += piece;
  }
  return true;
}

tl::expected<Bytes, std::string> random_bytes(std::size_t count) {
  Bytes out(count);
  if (!fill_random(out)) return tl::make_unexpected(std::string(kRandomSourceFailed));
  return out;
}

// Unlike a plain memset just before a buffer is freed, OPENSSL_cleanse is not dropped by the
// optimiser.
void secure_clear(std::span<std::uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

tl::expected<Bytes, std::string> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                                    std::size_t length) {
  // Nettle asserts on a zero count; the format has no use for either zero.
  if (iterations == 0 || length == 0) return tl::make_unexpected(std::string(kKeyDerivationFailed));
  // Nettle reads through these pointers even for zero lengths, so never hand it null.
  static const std::uint8_t kEmpty = 0;
  Bytes out(length);
  // Refused requests are not counted; a run is counted before it starts, so a concurrent reader
  // may see one still in progress.
  ++derivations_run;
  nettle_pbkdf2_hmac_sha256(password.size(), password.empty() ? &kEmpty : password.data(), iterations, salt.size(),
                            salt.empty() ? &kEmpty : salt.data(), out.size(), out.data());
  return out;
}

std::uint64_t pbkdf2_runs() { return derivations_run; }

// Raises the same counter without deriving anything, so pbkdf2_runs() reports the sum.
void note_pbkdf2_runs(std::uint64_t count) { derivations_run += count; }

tl::expected<Bytes, std::string> pbkdf2_hmac_sha256(std::string_view password, ByteView salt,
                                                    std::uint32_t iterations, std::size_t length) {
  return pbkdf2_hmac_sha256(as_bytes(password), salt, iterations, length);
}

}  // namespace kvxproof
