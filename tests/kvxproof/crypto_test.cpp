/*
 * Checks hashing, hex, Base64, PBKDF2 and random bytes in two ways: against fixed expected
 * strings, and by comparing two routes to the same result. The streamed hash is held to the
 * one-call hash, and the batch derivation to the single one, which is itself pinned to fixed
 * vectors first. Inputs with embedded NULs carry an explicit length, so code that stops at a NUL
 * fails here. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kvxproof/crypto.h"

using namespace kvxproof;

namespace {
// Copies the full length of the view, NULs included; a plain literal passed here ends at its first
// NUL, so such inputs need a sized string_view.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
}  // namespace

TEST(Crypto, Sha256MatchesKnownDigestsWholeAndStreamed) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string long_text(1000001, 'q');
  Sha256 hasher;
  // 4093 is not a multiple of SHA-256's 64-byte block, so updates end inside a block and the
  // hasher must carry the rest over. substr shortens the last piece: 244 full pieces cover 998692
  // bytes and leave 1309.
  for (std::size_t i = 0; i < long_text.size(); i += 4093) hasher.update(std::string_view(long_text).substr(i, 4093));
  // The move happens with input already absorbed, so the running state has to travel with the
  // object.
  Sha256 moved = std::move(hasher);
  EXPECT_EQ(moved.finish_hex(), sha256_hex(std::string_view(long_text)));
  const Sha256Digest raw = sha256(std::string_view("abc"));
  EXPECT_EQ(hex_encode(ByteView(raw)), sha256_hex(std::string_view("abc")));
}

TEST(Crypto, HexRoundTripsAndRefusesJunk) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\x7f\xff\x10", 4)), "007fff10");
  // Decoding takes either letter case, while encoding gives lower case.
  EXPECT_EQ(hex_decode("007FfF10"), bytes_of(std::string_view("\x00\x7f\xff\x10", 4)));
  EXPECT_EQ(hex_decode(""), Bytes{});
  for (const char* bad : {"0", "0g", " 00", "00 ", "0x00"}) EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
}

TEST(Crypto, Base64EncodesTheRfcVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
  }
  // The bits regroup into the sextets 62, 63, 62, 63, the two values whose characters differ
  // between the standard and URL alphabets.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(ByteView(high)), "+/+/");
  EXPECT_EQ(base64url_encode_unpadded(ByteView(high)), "-_-_");
  EXPECT_EQ(base64url_encode_unpadded(ByteView(Bytes{0xff})), "_w");
}

TEST(Crypto, Base64DecodeIsStrict) {
  // The last two have valid length and padding but nonzero leftover bits: "Zh==" would yield the
  // same byte as "Zg==", and "Zm9=" the same two as "Zm8=".
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9-", "Zm9_", "Z===", "====",
                          "Zg==Zm9v", "Zm=v", "Zh==", "Zm9="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  // Eight characters pass a multiple-of-four check, and a reader stopping at the NUL would see a
  // valid "Zm8=".
  EXPECT_FALSE(base64_decode(std::string_view("Zm8=\0\0\0\0", 8)).has_value());
}

TEST(Crypto, Pbkdf2MatchesPublishedVectors) {
  const Bytes salt = bytes_of("salt");
  struct Case { const char* password; std::uint32_t iterations; std::size_t length; const char* hex; };
  const Case cases[] = {
      {"password", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwd", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& c : cases) {
    auto key = pbkdf2_hmac_sha256(std::string_view(c.password), salt, c.iterations, c.length);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(hex_encode(ByteView(*key)), c.hex);
  }
  // 40 bytes take one whole 32-byte PBKDF2 block and the first 8 bytes of a second.
  EXPECT_EQ(hex_encode(ByteView(*pbkdf2_hmac_sha256(std::string_view("passwordPASSWORDpassword"),
                                                    bytes_of("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096, 40))),
            "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9");
  // A NUL inside the password or the salt is part of it, and a password longer than one SHA-256
  // block is hashed first by HMAC.
  EXPECT_EQ(hex_encode(ByteView(*pbkdf2_hmac_sha256(std::string_view("pass\0word", 9), bytes_of(std::string_view("sa\0lt", 5)), 4096, 16))),
            "89b69d0516f829893c696226650a8687");
  const Bytes counting_salt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(hex_encode(ByteView(*pbkdf2_hmac_sha256(std::string(100, 'p'), counting_salt, 3, 32))),
            "a5fc77a0eb49e46b5d81c2f5a798c62ed0d9fc67095d50654877d117a920dc52");
  // The format allows any salt length and small counts; OpenSSL's FIPS-style minimums must not apply.
  EXPECT_TRUE(pbkdf2_hmac_sha256(std::string_view(""), ByteView(), 1, 32).has_value());
  EXPECT_EQ(pbkdf2_hmac_sha256(std::string_view("x"), salt, 0, 32).error(), kKeyDerivationFailed);
}

// The lanes must give every derivation's own bytes whatever its neighbours are: mixed counts (a
// lane that stops early keeps its result), empty, NUL-holding and longer-than-a-block passwords and
// salts, more inputs than one group of lanes, and a refused zero count in the middle.
TEST(Crypto, ManyDerivationsAtOnceGiveEachOnesOwnKey) {
  std::vector<std::string> passwords;
  std::vector<Bytes> salts;
  std::vector<std::uint32_t> counts;
  for (std::size_t i = 0; i < 37; ++i) {
    // Indices 3, 10, 17, 24 and 31 get passwords of 73 bytes or more, past the 64-byte HMAC block;
    // the others end in zero to two NULs.
    passwords.push_back(i % 7 == 3 ? std::string(70 + i, 'p') : "unlock-" + std::to_string(i) + std::string(i % 3, '\0'));
    salts.push_back(i % 11 == 5 ? Bytes{} : Bytes(i % 40, static_cast<std::uint8_t>(i)));
    // Counts range from 1 to 300 and vary between neighbours: index 2 gives 195, index 3 gives
    // 292, index 4 gives 89.
    counts.push_back(i == 20 ? 0 : static_cast<std::uint32_t>(1 + (i * 97) % 300));
  }
  // Slot 1 becomes a known vector whose 4096 rounds far outlast its neighbours' counts.
  passwords[1] = "password";
  salts[1] = bytes_of("salt");
  counts[1] = 4096;
  std::vector<Pbkdf2Input> inputs;
  for (std::size_t i = 0; i < passwords.size(); ++i) inputs.push_back({as_bytes(passwords[i]), salts[i], counts[i]});

  const auto derived = pbkdf2_hmac_sha256_many(inputs);
  ASSERT_EQ(derived.size(), inputs.size());
  EXPECT_EQ(hex_encode(ByteView(*derived[1])), "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43");
  EXPECT_EQ(derived[20].error(), kKeyDerivationFailed);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The refused input has no key to dereference.
    if (i == 20) continue;
    auto single = pbkdf2_hmac_sha256(inputs[i].password, inputs[i].salt, inputs[i].iterations, 32);
    ASSERT_TRUE(derived[i].has_value()) << i;
    EXPECT_EQ(hex_encode(ByteView(*derived[i])), hex_encode(ByteView(*single))) << i;
  }
  // A batch of one must give the same key as the batch of 37.
  const Pbkdf2Input one[] = {inputs[1]};
  EXPECT_EQ(*pbkdf2_hmac_sha256_many(one).at(0), *derived[1]);
}

TEST(Crypto, RandomBytesHaveTheLengthAndDiffer) {
  std::set<Bytes> seen;
  for (int i = 0; i < 8; ++i) {
    auto bytes = random_bytes(16);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 16u);
    seen.insert(*bytes);
  }
  // The set drops duplicates, so eight entries mean eight distinct values; a chance repeat among
  // 16-byte values is negligible.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(random_bytes(0)->empty());
}
