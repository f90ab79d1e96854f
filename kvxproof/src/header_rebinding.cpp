#include "header_rebinding.h"

#include <openssl/evp.h>

#include <memory>

#include "big_endian.h"

namespace kvxproof {
namespace {

using Element = HeaderRebinding::Element;

constexpr std::size_t kBlockSize = 16;
constexpr std::uint64_t kReduction = 0xe100000000000000ull;  // x^128 = x^7 + x^2 + x + 1, reflected
// The coefficient of x^0 is the top bit of the first byte, so one is not the integer 1.
constexpr Element kOne{std::uint64_t{1} << 63, 0};

Element element_at(const std::uint8_t* bytes) {
  return Element{read_big_endian(bytes, 8), read_big_endian(bytes + 8, 8)};
}

Element operator^(Element a, Element b) { return Element{a.high ^ b.high, a.low ^ b.low}; }

constexpr std::uint64_t blocks_of(std::uint64_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

// H = AES-256 of one zero block under `key`.
std::optional<Element> hash_key_of(ByteView key) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::uint8_t zero[kBlockSize] = {};
  std::uint8_t out[2 * kBlockSize] = {};
  int length = 0;
  if (key.size() != format::kKeySize || ctx == nullptr ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &length, zero, kBlockSize) != 1 || length != kBlockSize) {
    return std::nullopt;
  }
  return element_at(out);
}

}  // namespace

// Shift and add: at step `bit`, v holds y times x^bit and is added when x has that coefficient.
// Multiplying by x is a right shift in this bit order, and a bit falling off the low end returns
// as kReduction.
Element gcm_multiply(Element x, Element y) {
  Element product;
  Element v = y;
  for (int bit = 0; bit < 128; ++bit) {
    const std::uint64_t word = bit < 64 ? x.high : x.low;
    if ((word >> (63 - bit % 64)) & 1) product = product ^ v;
    const bool carry = v.low & 1;
    v.low = (v.low >> 1) | (v.high << 63);
    v.high >>= 1;
    if (carry) v.high ^= kReduction;
  }
  return product;
}

// Square and multiply. For exponent 5, binary 101, it multiplies in x and then x^4; exponent 0
// gives one.
Element gcm_power(Element x, std::uint64_t exponent) {
  Element result = kOne;
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1) result = gcm_multiply(result, x);
    x = gcm_multiply(x, x);
  }
  return result;
}

std::optional<HeaderRebinding> HeaderRebinding::create(ByteView key, const Sha256Digest& header_sha256) {
  auto hash_key = hash_key_of(key);
  if (!hash_key) return std::nullopt;
  return HeaderRebinding(*hash_key, header_sha256);
}

HeaderRebinding::HeaderRebinding(Element hash_key, const Sha256Digest& header_sha256) : hash_key_(hash_key) {
  // Both calls pass the same first five values, so only bytes that depend on the digest survive
  // the XOR.
  const ChunkAssociatedData real = chunk_associated_data(0, 0, 0, 0, 0, header_sha256);
  const ChunkAssociatedData stand_in = chunk_associated_data(0, 0, 0, 0, 0, Sha256Digest{});
  for (std::size_t i = 0; i < real.size(); ++i) associated_difference_[i] = real[i] ^ stand_in[i];
}

// GHASH over associated data A (a blocks), ciphertext (c blocks) and the lengths block sums block i
// (from 1) times H^(a + c + 2 - i): only the blocks of A differ between the two sealings.
Element HeaderRebinding::difference_for(std::uint32_t length) const {
  std::uint8_t padded[kBlockSize * blocks_of(format::kAssociatedDataSize)] = {};
  std::copy(associated_difference_.begin(), associated_difference_.end(), padded);
  const std::uint64_t associated_blocks = blocks_of(format::kAssociatedDataSize);
  // The extra one is the lengths block. With two associated blocks and a 100-byte chunk (seven
  // blocks) the total is 10, so blocks 1 and 2 are multiplied by H^10 and H^9.
  const std::uint64_t total_blocks = associated_blocks + blocks_of(length) + 1;
  Element difference;
  for (std::uint64_t i = 1; i <= associated_blocks; ++i) {
    const Element block = element_at(padded + (i - 1) * kBlockSize);
    if (block == Element{}) continue;
    difference = difference ^ gcm_multiply(block, gcm_power(hash_key_, total_blocks - i + 1));
  }
  return difference;
}

void HeaderRebinding::rebind(ChunkTag& tag, std::uint32_t length) {
  auto found = by_length_.find(length);
  if (found == by_length_.end()) found = by_length_.emplace(length, difference_for(length)).first;
  std::uint8_t bytes[kBlockSize];
  put_big_endian<8>(bytes, found->second.high);
  put_big_endian<8>(bytes + 8, found->second.low);
  // XOR undoes itself, so each tag must be rebound exactly once.
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] ^= bytes[i];
}

}  // namespace kvxproof
