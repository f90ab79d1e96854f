/*
 * Checks that a chunk tag made under one header digest can be turned into the tag for another
 * without sealing the chunk again. The multiply and power functions are tested by algebraic laws.
 * Then the same plaintext is sealed twice with ChunkCipher, and rebinding the second tag must give
 * the first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../kvxproof/src/header_rebinding.h"
#include "kvxproof/chunk_cipher.h"
#include "kvxproof/crypto.h"

namespace {

using Element = kvxproof::HeaderRebinding::Element;

std::vector<std::uint8_t> random_vector(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // An ASSERT cannot be used here, since it returns without a value and this function returns
  // bytes.
  EXPECT_TRUE(kvxproof::fill_random(bytes));
  return bytes;
}

template <class Array>
Array random_array() {
  Array bytes{};
  EXPECT_TRUE(kvxproof::fill_random(bytes));
  return bytes;
}

// The tag and ciphertext of one chunk sealed under `header`.
struct Sealed {
  kvxproof::ChunkTag tag{};
  std::vector<std::uint8_t> ciphertext;
};

Sealed seal(kvxproof::ByteView key, const kvxproof::Sha256Digest& header, std::uint64_t index,
            std::uint64_t offset, std::vector<std::uint8_t> plaintext) {
  auto cipher = kvxproof::ChunkCipher::create(kvxproof::ChunkCipher::Mode::Seal, key, 5000, header);
  EXPECT_TRUE(cipher.has_value());
  // The plaintext moves into the buffer that seal then encrypts in place, so afterwards the field
  // holds ciphertext.
  Sealed sealed{{}, std::move(plaintext)};
  EXPECT_TRUE(cipher->seal(index, 1, offset, sealed.ciphertext, sealed.tag));
  return sealed;
}

}  // namespace

TEST(HeaderRebinding, GcmArithmeticHoldsItsLaws) {
  // GCM counts bits from the left, so the field's one is the top bit of the first word.
  const Element one{std::uint64_t{1} << 63, 0};
  const Element x{0x66e94bd4ef8a2c3bull, 0x884cfa59ca342b2eull};
  const Element y{0x0388dace60b6a392ull, 0xf328c2b971b2fe78ull};
  EXPECT_EQ(kvxproof::gcm_multiply(x, one), x);
  EXPECT_EQ(kvxproof::gcm_multiply(x, y), kvxproof::gcm_multiply(y, x));
  EXPECT_EQ(kvxproof::gcm_power(x, 0), one);
  EXPECT_EQ(kvxproof::gcm_power(x, 3), kvxproof::gcm_multiply(x, kvxproof::gcm_multiply(x, x)));
  // Exponents add, and 65541 is 65536 + 5. A full 1 MiB chunk has 65536 blocks of 16 bytes, so
  // powers of this size matter.
  EXPECT_EQ(kvxproof::gcm_power(x, 65541), kvxproof::gcm_multiply(kvxproof::gcm_power(x, 65536), kvxproof::gcm_power(x, 5)));
}

// Sealed under zeros and rebound, a chunk carries exactly the tag that sealing under the real header
// gives, for every length class (empty, partial block, whole blocks, a full 1 MiB chunk) and place.
TEST(HeaderRebinding, ReboundTagsEqualTagsSealedUnderTheRealHeader) {
  const std::uint32_t lengths[] = {0, 1, 15, 16, 17, 1000, 4096, 1048575, 1048576};
  for (int round = 0; round < 3; ++round) {
    const auto key = random_array<std::array<std::uint8_t, 32>>();
    const auto header = random_array<kvxproof::Sha256Digest>();
    auto rebinding = kvxproof::HeaderRebinding::create(kvxproof::ByteView(key), header);
    ASSERT_TRUE(rebinding.has_value());
    for (const std::uint32_t length : lengths) {
      SCOPED_TRACE(length);
      const auto plaintext = random_vector(length);
      // Indexes start at 1. Round 2 with length 17 gives 1 + 14 + 4 = 19, at an offset of 18 MiB.
      const std::uint64_t index = 1 + round * 7 + length % 13;
      const std::uint64_t offset = (index - 1) * 1048576;
      const Sealed real = seal(kvxproof::ByteView(key), header, index, offset, plaintext);
      Sealed stand_in = seal(kvxproof::ByteView(key), kvxproof::Sha256Digest{}, index, offset, plaintext);
      // The header is authenticated but not encrypted, so the ciphertexts agree and the tags alone
      // differ.
      EXPECT_EQ(stand_in.ciphertext, real.ciphertext);
      EXPECT_NE(stand_in.tag, real.tag);
      // The length is needed because the power of the hash key applied to the header depends on
      // how many blocks follow it.
      rebinding->rebind(stand_in.tag, length);
      EXPECT_EQ(stand_in.tag, real.tag);
    }
  }
}

TEST(HeaderRebinding, RefusesAKeyOfTheWrongSize) {
  // 16 bytes would be a valid AES-128 key, so the refusal must come from a check on the size.
  const std::array<std::uint8_t, 16> short_key{};
  EXPECT_FALSE(kvxproof::HeaderRebinding::create(kvxproof::ByteView(short_key), kvxproof::Sha256Digest{}).has_value());
}
