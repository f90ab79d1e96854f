// Owner signatures: the manifest of a seal, the owner address of a signing key and the signed proof
// record that lets anyone recover that address from the record alone.
//
// An owner signature is an EIP-191 personal-message signature over a 32-byte SHA-256 digest:
// secp256k1 ECDSA with an RFC 6979 nonce and low s, over the Keccak-256 of
// 0x19 "Ethereum Signed Message:\n32" followed by the digest, encoded as r (32 bytes), s (32 bytes)
// and v = 27 + the recovery identifier. Ordinary Ethereum tooling recovers the same address.
// Pure functions with no shared state; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kvxproof/canonical_json.h"
#include "kvxproof/crypto.h"

namespace kvxproof {

inline constexpr const char* kSigningKeyInvalid = "The signing key is not valid.";
inline constexpr const char* kMediaDigestNotSha256 = "The media digest is not SHA-256.";
inline constexpr const char* kManifestOwnerMismatch = "The manifest owner does not match the signing key.";
inline constexpr const char* kProofNotSigned = "The proof could not be signed.";

// The value of `device_key_class` in every manifest made here.
inline constexpr const char* kDeviceKeyClass = "desktop-keychain";

using Digest32 = std::array<std::uint8_t, 32>;

// A secp256k1 secret scalar known to lie in 1 .. group order - 1 (made only by parse_signing_key).
// The secret is wiped when the object is destroyed.
struct SigningKey {
  std::array<std::uint8_t, 32> secret{};
  ~SigningKey();
};

// A signature with its recovery identifier: r and s (big-endian, s low) and an id of 0 to 3.
struct RecoverableSignature {
  std::array<std::uint8_t, 64> rs{};
  int recovery_id = 0;
};

// The key in `bytes` (32 big-endian bytes), or kSigningKeyInvalid when it has another length or
// is 0 or not below the group order.
tl::expected<SigningKey, std::string> parse_signing_key(ByteView bytes);

// "0x" + 40 lower-case hex digits: the last 20 bytes of the Keccak-256 of the public point X || Y;
// kSigningKeyInvalid when the key does not parse.
tl::expected<std::string, std::string> owner_address_from_key(ByteView signing_key);

// The EIP-191 signed digest of a 32-byte digest: Keccak-256 of 0x19 "Ethereum Signed Message:\n32" || digest.
Digest32 personal_message_hash(const Digest32& digest);

// Signs `signed_digest` exactly as given (no further hashing); nothing when the signer fails.
std::optional<RecoverableSignature> sign_digest(const SigningKey& key, const Digest32& signed_digest);

// r and s of `signature` as 64 big-endian bytes.
std::array<std::uint8_t, 64> signature_to_bytes(const RecoverableSignature& signature);

// "0x" + 130 lower-case hex digits: r, s and v = 27 + the recovery identifier.
std::string owner_signature_text(const RecoverableSignature& signature);

// The owner address that `owner_signature` (text as stored in a record: trimmed, any "0x" prefixes
// dropped, 65 bytes in hex of either case, last byte 0-3 or 27-30) recovers to over the EIP-191
// signed digest of `digest`; nothing when the text is malformed, r or s is 0 or not below the group
// order, or no key recovers.
std::optional<std::string> recover_owner_address(const Digest32& digest, std::string_view owner_signature);

// The manifest of a seal: checks and normalises the media digest and the seal time (whole seconds,
// "YYYY-MM-DDTHH:MM:SSZ"), trims and lower-cases the owner address. Errors are the user's sentences.
tl::expected<Json, std::string> build_manifest(std::string_view captured_at, std::uint64_t media_len,
                                               std::string_view media_sha256, std::string_view mime,
                                               std::string_view owner_address);

// The proof record {manifest, manifest_hash, owner_signature, v: 1} of `manifest` signed with the
// 32-byte `signing_key`, whose owner address must equal the manifest's `owner_address` byte for byte.
tl::expected<Json, std::string> sign_proof_record(ByteView signing_key, const Json& manifest);

}  // namespace kvxproof
