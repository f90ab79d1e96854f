#include "kvxproof/sign.h"

#include <cstdio>
#include <memory>

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "keccak.h"
#include "record_text.h"

namespace kvxproof {
namespace {

constexpr const char* kSealTimePrefix = "The seal time ";
constexpr const char* kSealTimeSuffix = " is not a UTC time.";

// 0x19 "Ethereum Signed Message:\n32": the EIP-191 prefix of a 32-byte message.
constexpr std::string_view kPersonalMessagePrefix = "\x19" "Ethereum Signed Message:\n32";

struct ContextDeleter {
  void operator()(secp256k1_context* context) const { secp256k1_context_destroy(context); }
};
using ContextPtr = std::unique_ptr<secp256k1_context, ContextDeleter>;

// A fresh signing context per call keeps the library free of shared state. It is blinded with
// random bytes when the random source answers; the signature itself does not depend on them.
ContextPtr new_signing_context() {
  ContextPtr context(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
  if (!context) return context;
  std::array<std::uint8_t, 32> seed{};
  if (fill_random(seed)) {
    // Only a static context refuses blinding, and an unblinded context still signs correctly.
    [[maybe_unused]] const int blinded = secp256k1_context_randomize(context.get(), seed.data());
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  return context;
}

std::string address_of_public_key(const secp256k1_pubkey& public_key) {
  std::array<std::uint8_t, 65> point{};
  std::size_t length = point.size();
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, point.data(), &length, &public_key,
                                SECP256K1_EC_UNCOMPRESSED);
  // Skip the 0x04 marker of the uncompressed form: the address covers X || Y only.
  const Keccak256Digest digest = keccak256(ByteView(point).subspan(1));
  return "0x" + hex_encode(ByteView(digest).subspan(12));
}

// The owner address of a parsed key; kSigningKeyInvalid only when the signer cannot start.
tl::expected<std::string, std::string> owner_address_of(const SigningKey& key) {
  ContextPtr context = new_signing_context();
  secp256k1_pubkey public_key;
  if (!context || secp256k1_ec_pubkey_create(context.get(), &public_key, key.secret.data()) != 1) {
    return tl::make_unexpected(std::string(kSigningKeyInvalid));
  }
  return address_of_public_key(public_key);
}

// The trimmed seal time in double quotes, with quotes, backslashes and control characters escaped so
// that the sentence stays one readable line whatever the input holds.
std::string quoted_for_sentence(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// "YYYY-MM-DDTHH:MM:SS" optionally followed by "." and digits, then "Z"; the whole-second form or nothing.
std::optional<std::string> whole_second_utc(std::string_view time) {
  if (time.size() <= 19 || time.back() != 'Z' || !has_civil_time_prefix(time)) return std::nullopt;
  const std::string_view fraction = time.substr(19, time.size() - 20);
  if (!fraction.empty()) {
    if (fraction.size() < 2 || fraction[0] != '.') return std::nullopt;
    for (char c : fraction.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return std::string(time.substr(0, 19)) + "Z";
}

}  // namespace

SigningKey::~SigningKey() { OPENSSL_cleanse(secret.data(), secret.size()); }

tl::expected<SigningKey, std::string> parse_signing_key(ByteView bytes) {
  SigningKey key;
  if (bytes.size() != key.secret.size()) return tl::make_unexpected(std::string(kSigningKeyInvalid));
  std::copy(bytes.begin(), bytes.end(), key.secret.begin());
  if (secp256k1_ec_seckey_verify(secp256k1_context_static, key.secret.data()) != 1) {
    return tl::make_unexpected(std::string(kSigningKeyInvalid));
  }
  return key;
}

tl::expected<std::string, std::string> owner_address_from_key(ByteView signing_key) {
  auto key = parse_signing_key(signing_key);
  if (!key) return tl::make_unexpected(key.error());
  return owner_address_of(*key);
}

Digest32 personal_message_hash(const Digest32& digest) {
  std::array<std::uint8_t, kPersonalMessagePrefix.size() + 32> message{};
  std::copy(kPersonalMessagePrefix.begin(), kPersonalMessagePrefix.end(), message.begin());
  std::copy(digest.begin(), digest.end(), message.begin() + kPersonalMessagePrefix.size());
  return keccak256(message);
}

std::optional<RecoverableSignature> sign_digest(const SigningKey& key, const Digest32& signed_digest) {
  ContextPtr context = new_signing_context();
  if (!context) return std::nullopt;
  secp256k1_ecdsa_recoverable_signature signature;
  // A null nonce function selects RFC 6979; the library always returns the low-s form and adjusts
  // the recovery identifier with it.
  if (secp256k1_ecdsa_sign_recoverable(context.get(), &signature, signed_digest.data(), key.secret.data(),
                                       nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  RecoverableSignature out;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(context.get(), out.rs.data(), &out.recovery_id,
                                                          &signature);
  return out;
}

std::array<std::uint8_t, 64> signature_to_bytes(const RecoverableSignature& signature) { return signature.rs; }

std::string owner_signature_text(const RecoverableSignature& signature) {
  std::array<std::uint8_t, 65> bytes{};
  std::copy(signature.rs.begin(), signature.rs.end(), bytes.begin());
  bytes[64] = static_cast<std::uint8_t>(27 + signature.recovery_id);
  return "0x" + hex_encode(bytes);
}

std::optional<std::string> recover_owner_address(const Digest32& digest, std::string_view owner_signature) {
  auto bytes = hex_decode(strip_leading_0x(trim_white_space(owner_signature)));
  if (!bytes || bytes->size() != 65) return std::nullopt;
  int recovery_id = (*bytes)[64];
  if (recovery_id >= 27) recovery_id -= 27;
  if (recovery_id > 3) return std::nullopt;

  // parse_compact refuses r or s not below the group order; recovery refuses a zero r or s.
  secp256k1_ecdsa_recoverable_signature signature;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1_context_static, &signature, bytes->data(),
                                                          recovery_id) != 1) {
    return std::nullopt;
  }
  const Digest32 signed_digest = personal_message_hash(digest);
  secp256k1_pubkey public_key;
  if (secp256k1_ecdsa_recover(secp256k1_context_static, &public_key, &signature, signed_digest.data()) != 1) {
    return std::nullopt;
  }
  return address_of_public_key(public_key);
}

tl::expected<Json, std::string> build_manifest(std::string_view captured_at, std::uint64_t media_len,
                                               std::string_view media_sha256, std::string_view mime,
                                               std::string_view owner_address) {
  const std::string digest = ascii_lower(trim_white_space(media_sha256));
  if (!is_hex_digits(digest, 64)) return tl::make_unexpected(std::string(kMediaDigestNotSha256));

  const std::string_view time = trim_white_space(captured_at);
  auto seal_time = whole_second_utc(time);
  if (!seal_time) {
    return tl::make_unexpected(kSealTimePrefix + quoted_for_sentence(time) + kSealTimeSuffix);
  }

  Json manifest = Json::object();
  manifest["captured_at"] = *seal_time;
  manifest["device_key_class"] = kDeviceKeyClass;
  manifest["media_len"] = media_len;
  manifest["media_sha256"] = digest;
  manifest["mime"] = std::string(mime);
  manifest["owner_address"] = ascii_lower(trim_white_space(owner_address));
  manifest["v"] = 1u;
  return manifest;
}

tl::expected<Json, std::string> sign_proof_record(ByteView signing_key, const Json& manifest) {
  auto key = parse_signing_key(signing_key);
  if (!key) return tl::make_unexpected(key.error());
  auto address = owner_address_of(*key);
  if (!address) return tl::make_unexpected(address.error());
  const std::string* owner = string_member(manifest, "owner_address");
  if (owner == nullptr || *owner != *address) return tl::make_unexpected(std::string(kManifestOwnerMismatch));

  auto text = to_canonical_json(manifest);
  if (!text) return tl::make_unexpected(text.error());
  const Sha256Digest manifest_hash = sha256(*text);
  auto signature = sign_digest(*key, personal_message_hash(manifest_hash));
  if (!signature) return tl::make_unexpected(std::string(kProofNotSigned));

  Json record = Json::object();
  record["manifest"] = manifest;
  record["manifest_hash"] = hex_encode(manifest_hash);
  record["owner_signature"] = owner_signature_text(*signature);
  record["v"] = 1u;
  return record;
}

}  // namespace kvxproof
