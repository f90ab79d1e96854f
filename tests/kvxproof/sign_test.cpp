/*
 * Checks the path from a private key and a media digest to a signed proof record: hashing, address
 * derivation, manifest building, signing and recovery of the owner. The lower steps are held to
 * published values, so a mistake shared by signing and recovery cannot cancel itself out. The
 * record tests then build on them, using one known key and its address. The manifest builder
 * normalises what it is given, while signing compares the owner exactly, so tests of a badly
 * written owner must alter the manifest after it is built.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../kvxproof/src/keccak.h"
#include "known_keys.h"
#include "kvxproof/crypto.h"
#include "kvxproof/sign.h"

using kvxproof::Bytes;
using kvxproof::Digest32;
using kvxproof::Json;
using kvtest::kAddressOne;
using kvtest::kDigest;
using kvtest::kKeyOne;

namespace {

// Dereferences the decoded value without a check, so it is meant for literals that are valid hex.
// An empty string gives an empty key, which one case below needs.
Bytes key_bytes(const char* hex) { return *kvxproof::hex_decode(hex); }

// The input must not be longer than the digest, because the copy has no bound of its own. A
// shorter one would leave zeros at the end.
Digest32 to_digest(const Bytes& bytes) {
  Digest32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Everything but the owner is fixed, so two manifests for the same owner are equal. The builder
// must accept the owner, since its result is dereferenced unchecked.
Json manifest_for(const std::string& owner) {
  return *kvxproof::build_manifest("2024-05-01T09:03:07Z", 5, kDigest, "image/png", owner);
}

}  // namespace

TEST(Keccak, MatchesPublishedDigests) {
  EXPECT_EQ(kvxproof::hex_encode(kvxproof::keccak256({})),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  // Keccak-256 differs from SHA3-256 only in its padding; "abc" shows which one this is.
  EXPECT_EQ(kvxproof::hex_encode(kvxproof::keccak256(kvxproof::as_bytes("abc"))),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

// A private key must be 32 bytes with a value from 1 to n - 1, where n is the order of secp256k1.
// The cases sit on both edges, and on 31 and 33 bytes to show that a key is neither padded nor
// shortened.
TEST(SigningKey, AcceptsOnlyScalarsBelowTheGroupOrder) {
  struct Case { const char* hex; bool valid; };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001", true},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},   // n - 1
      {"0000000000000000000000000000000000000000000000000000000000000000", false},  // zero
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", false},  // n
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"00000000000000000000000000000000000000000000000000000000000001", false},    // 31 bytes
      {"000000000000000000000000000000000000000000000000000000000000000001", false},  // 33 bytes
      {"", false},
  };
  for (const auto& c : cases) {
    const Bytes bytes = key_bytes(c.hex);
    EXPECT_EQ(kvxproof::parse_signing_key(bytes).has_value(), c.valid) << c.hex;
    auto address = kvxproof::owner_address_from_key(bytes);
    EXPECT_EQ(address.has_value(), c.valid) << c.hex;
    if (!c.valid) {
      EXPECT_EQ(address.error(), "The signing key is not valid.");
      // The manifest itself is acceptable, so the error must come from the key and not from the
      // comparison of owners.
      EXPECT_EQ(kvxproof::sign_proof_record(bytes, manifest_for(kAddressOne)).error(), "The signing key is not valid.");
    }
  }
}

// The private keys 1 and 2 have widely known addresses, so a fault in the public key's encoding or
// hashing shows here without any signing.
TEST(SigningKey, DerivesPublishedAddresses) {
  EXPECT_EQ(*kvxproof::owner_address_from_key(kKeyOne), kAddressOne);
  EXPECT_EQ(*kvxproof::owner_address_from_key(
                key_bytes("0000000000000000000000000000000000000000000000000000000000000002")),
            "0x2b5ad5c4795c026514f8317c7a215e218dccd6cf");
}

TEST(OwnerSignature, ReproducesAPublishedPersonalMessageSignature) {
  // A widely published EIP-191 example: the message "Some data" signed with this key.
  const Bytes key = key_bytes("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  // The literal is split because a hex escape takes in every hex digit that follows:
  // "\x19Ethereum" would read the E as part of the number. The 9 is the length of "Some data" in
  // decimal.
  const std::string message = std::string("\x19") + "Ethereum Signed Message:\n9Some data";
  const Digest32 signed_digest = kvxproof::keccak256(kvxproof::as_bytes(message));
  EXPECT_EQ(kvxproof::hex_encode(signed_digest), "1da44b586eb0729ff70a73c326926f6ed5a25f5b056e7f47fbc6e58d86871655");

  // The digest is signed as it stands, so the message prefix has to be hashed in beforehand, as
  // above.
  auto signature = kvxproof::sign_digest(*kvxproof::parse_signing_key(key), signed_digest);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(kvxproof::owner_signature_text(*signature),
            "0xb91467e570a6466aa9e9876cbcd013baba02900b8979d43fe208a4a4f339f5fd"
            "6007e74cd82e037b800186422fc2da167c747ef045e5d18a5f5d4300f8e1a0291c");
  const auto rs = kvxproof::signature_to_bytes(*signature);
  // The text is "0x", 64 digits of r, 64 of s and 2 of v. Skipping 2 and taking 128 leaves r and
  // s, which the byte form must match without v.
  EXPECT_EQ(kvxproof::hex_encode(rs), kvxproof::owner_signature_text(*signature).substr(2, 128));
  EXPECT_EQ(*kvxproof::owner_address_from_key(key), "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
}

TEST(OwnerSignature, PersonalMessageHashPrefixesTheDigest) {
  const Digest32 digest = to_digest(*kvxproof::hex_decode(kDigest));
  std::string message = std::string("\x19") + "Ethereum Signed Message:\n32";
  message.append(digest.begin(), digest.end());
  // The prefix takes 1 + 25 bytes, the length "32" takes 2 and the digest 32, which makes 60. This
  // confirms that the digest goes in as raw bytes and not as 64 hex digits.
  ASSERT_EQ(message.size(), 60u);
  EXPECT_EQ(kvxproof::personal_message_hash(digest), kvxproof::keccak256(kvxproof::as_bytes(message)));
}

TEST(BuildManifest, NormalisesTheMediaDigest) {
  struct Case { std::string given; bool accepted; };
  const std::string upper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  // Surrounding white space and upper case are accepted and normalised, but a "0x" prefix is not
  // removed: it makes the text 66 characters long and is refused.
  const Case cases[] = {
      {kDigest, true},
      {upper + "\n", true},
      {"  " + upper + "\t", true},
      {kDigest.substr(0, 63), false},
      {kDigest + "0", false},
      {kDigest.substr(0, 63) + "g", false},
      {"0x" + kDigest, false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto manifest = kvxproof::build_manifest("2024-05-01T09:03:07Z", 1, c.given, "image/png", kAddressOne);
    ASSERT_EQ(manifest.has_value(), c.accepted) << c.given;
    if (c.accepted) {
      EXPECT_EQ((*manifest)["media_sha256"], kDigest);
    } else {
      EXPECT_EQ(manifest.error(), "The media digest is not SHA-256.");
    }
  }
}

TEST(BuildManifest, KeepsWholeSecondsOfUtcTimes) {
  struct Accepted { const char* given; const char* stored; };
  // A fraction is cut off and not rounded, so 07.5 seconds stays at 07. Any number of digits from
  // one to nine is tried or lies between the tried ones.
  const Accepted accepted[] = {
      {"2024-05-01T09:03:07Z", "2024-05-01T09:03:07Z"},
      {"2024-05-01T09:03:07.5Z", "2024-05-01T09:03:07Z"},
      {"2024-05-01T09:03:07.123456789Z", "2024-05-01T09:03:07Z"},
      {" 2024-05-01T09:03:07.045Z\n", "2024-05-01T09:03:07Z"},
      {"2024-13-99T99:99:99Z", "2024-13-99T99:99:99Z"},  // the form is checked, not the calendar
  };
  for (const auto& c : accepted) {
    auto manifest = kvxproof::build_manifest(c.given, 1, kDigest, "image/png", kAddressOne);
    ASSERT_TRUE(manifest.has_value()) << c.given;
    EXPECT_EQ((*manifest)["captured_at"], c.stored);
  }
  struct Refused { std::string given; std::string sentence; };
  // The sentence quotes the time after trimming, so two spaces appear as an empty pair of quotes.
  // An offset of +00:00 names the same instant as Z and is still refused, because the form is
  // fixed.
  const Refused refused[] = {
      {"2024-05-01T09:03:07.Z", R"(The seal time "2024-05-01T09:03:07.Z" is not a UTC time.)"},
      {"2024-05-01T09:03:07+00:00", R"(The seal time "2024-05-01T09:03:07+00:00" is not a UTC time.)"},
      {"2024-05-01 09:03:07Z", R"(The seal time "2024-05-01 09:03:07Z" is not a UTC time.)"},
      {"2024-05-01T09:03:07", R"(The seal time "2024-05-01T09:03:07" is not a UTC time.)"},
      {"2024-05-01T09:03:07.5aZ", R"(The seal time "2024-05-01T09:03:07.5aZ" is not a UTC time.)"},
      {"2024-05-01T09:03:0Z", R"(The seal time "2024-05-01T09:03:0Z" is not a UTC time.)"},
      {"  ", R"(The seal time "" is not a UTC time.)"},
      // Quotes, backslashes and control characters are escaped so the sentence stays one line.
      {"2024-05-01T09:03:07\"\\\x01\x7f\r\nZ",
       "The seal time \"2024-05-01T09:03:07\\\"\\\\\\u{1}\\u{7f}\\r\\nZ\" is not a UTC time."},
      // A multi-byte character where the fraction should be.
      {"2024-05-01T09:03:07\xc3\xa9Z", "The seal time \"2024-05-01T09:03:07\xc3\xa9Z\" is not a UTC time."},
  };
  for (const auto& c : refused) {
    auto manifest = kvxproof::build_manifest(c.given, 1, kDigest, "image/png", kAddressOne);
    ASSERT_FALSE(manifest.has_value()) << c.given;
    EXPECT_EQ(manifest.error(), c.sentence);
  }
}

TEST(BuildManifest, WritesTheManifestMembers) {
  // The length is the largest 64-bit value, which would change if it passed through a signed
  // integer or a double. The MIME type keeps its spaces and capitals, while the owner address is
  // trimmed and put in lower case.
  auto manifest = kvxproof::build_manifest("2024-05-01T09:03:07Z", 18446744073709551615ull, kDigest, " Image/PNG ",
                                           "  0x7E5F4552091A69125D5DFCB7B8C2659029395BDF \n");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(*kvxproof::to_canonical_json(*manifest),
            R"({"captured_at":"2024-05-01T09:03:07Z","device_key_class":"desktop-keychain",)"
            R"("media_len":18446744073709551615,"media_sha256":")" + kDigest +
                R"(","mime":" Image/PNG ","owner_address":"0x7e5f4552091a69125d5dfcb7b8c2659029395bdf","v":1})");
}

TEST(SignProofRecord, SignsDeterministicallyAndRecoversTheOwner) {
  const Json manifest = manifest_for(kAddressOne);
  auto record = kvxproof::sign_proof_record(kKeyOne, manifest);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ((*record)["manifest"], manifest);
  EXPECT_EQ((*record)["v"], 1);
  const std::string hash = (*record)["manifest_hash"];
  EXPECT_EQ(hash, kvxproof::sha256_hex(*kvxproof::to_canonical_json(manifest)));

  const std::string signature = (*record)["owner_signature"];
  // 2 characters of prefix, 64 each for r and s and 2 for v make 132.
  ASSERT_EQ(signature.size(), 132u);
  EXPECT_EQ(signature.substr(0, 2), "0x");
  EXPECT_EQ(signature.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_TRUE(signature.ends_with("1b") || signature.ends_with("1c")) << signature;
  // Low s: the first byte of s is at most 0x7f.
  EXPECT_LE(std::stoi(signature.substr(2 + 64, 2), nullptr, 16), 0x7f);

  // Signing the same manifest again must give the same text, so the signature may not depend on
  // fresh randomness.
  EXPECT_EQ((*kvxproof::sign_proof_record(kKeyOne, manifest))["owner_signature"], signature);
  // Recovery is given the manifest hash and the signature but no key, so reaching the known
  // address ties the signature to both the record and its owner.
  EXPECT_EQ(kvxproof::recover_owner_address(to_digest(*kvxproof::hex_decode(hash)), signature), kAddressOne);
}

TEST(SignProofRecord, RefusesAManifestOfAnotherOwner) {
  // The owner must equal the key's address character for character: capitals or a missing "0x" are
  // refused although they name the same account. The array shows that a manifest that is not an
  // object gets the ordinary error and not an exception.
  const Json cases[] = {
      manifest_for("0x2b5ad5c4795c026514f8317c7a215e218dccd6cf"),
      [] { Json m = manifest_for(kAddressOne); m["owner_address"] = "0x7E5F4552091A69125D5DFCB7B8C2659029395BDF"; return m; }(),
      [] { Json m = manifest_for(kAddressOne); m["owner_address"] = "7e5f4552091a69125d5dfcb7b8c2659029395bdf"; return m; }(),
      [] { Json m = manifest_for(kAddressOne); m.erase("owner_address"); return m; }(),
      Json::array({kAddressOne}),
  };
  for (const auto& manifest : cases) {
    auto record = kvxproof::sign_proof_record(kKeyOne, manifest);
    ASSERT_FALSE(record.has_value()) << manifest.dump();
    EXPECT_EQ(record.error(), "The manifest owner does not match the signing key.");
  }
}

TEST(SignProofRecord, PassesOnTheCanonicalJsonError) {
  Json manifest = manifest_for(kAddressOne);
  // 5.0 equals 5 in value but is stored as a floating-point number, which canonical JSON refuses.
  // The owner still matches, so the error reported is the one from writing the manifest.
  manifest["media_len"] = 5.0;
  EXPECT_EQ(kvxproof::sign_proof_record(kKeyOne, manifest).error(), "Canonical JSON only accepts integers.");
}
