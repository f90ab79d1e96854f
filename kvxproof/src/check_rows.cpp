/*
 * Judges a package header's proof record and reports three rows: file, signature and date stamp.
 * verify_proof_record picks out the proof once and passes it to one function per row, so a failure
 * in one row does not stop the others. The signature row rebuilds the manifest, hashes its
 * canonical text and checks both the claimed hash and the recovered signer against it. The date
 * stamp row only looks for anchor references in the record itself and consults no chain.
 */
#include "kvxproof/check_rows.h"

#include <array>
#include <string_view>

#include "kvxproof/crypto.h"
#include "kvxproof/sign.h"
#include "record_text.h"

namespace kvxproof {
namespace {

// The order matters: find_tx_hash returns the first of these keys that holds a well-formed hash.
constexpr std::array<const char*, 6> kAnchorKeys = {"chain_tx_hash", "anchor",     "anchor_reference",
                                                    "anchorReference", "polygon_tx", "tx_hash"};

// Manifest members a checker takes over before device_key_class; anything else a sender added is dropped.
constexpr std::array<const char*, 7> kManifestKeys = {"captured_at",   "lower_bound", "media_len", "media_sha256",
                                                      "mime",          "owner_address", "v"};
constexpr std::array<const char*, 5> kRequiredManifestKeys = {"captured_at", "media_len", "media_sha256", "mime",
                                                              "owner_address"};

// Records made before device_key_class existed were signed with this value.
constexpr const char* kLegacyDeviceKeyClass = "software";

// A proof that is not an object counts as none, so the signature row reads "absent" and not
// "failed".
const Json* proof_record_of(const Json& header) {
  const Json* proof = member(header, "proof");
  return proof != nullptr && proof->is_object() ? proof : nullptr;
}

CheckRow file_row(const Json& header, const Json* proof, const std::optional<std::string>& file_error) {
  if (file_error) return {kRowFile, "failed", *file_error};
  const Json* manifest = proof != nullptr ? member(*proof, "manifest") : nullptr;
  const std::string* signed_digest = manifest != nullptr ? string_member(*manifest, "media_sha256") : nullptr;
  if (signed_digest != nullptr) {
    const Json* media = member(header, "media");
    const std::string* media_digest = media != nullptr ? string_member(*media, "sha256") : nullptr;
    // Only the manifest's digest is lower-cased, so the header's must already be lower-case to
    // match. A missing media digest fails too once the manifest names one.
    if (media_digest == nullptr || *media_digest != ascii_lower(*signed_digest)) {
      return {kRowFile, "failed", kFileDiffersFromManifest};
    }
  }
  return {kRowFile, "confirmed", kFileMatches};
}

// The manifest as a checker rebuilds it: the known members unchanged, device_key_class defaulted,
// v defaulted to 1.
Json rebuilt_manifest(const Json& manifest) {
  Json rebuilt = Json::object();
  for (const char* key : kManifestKeys) {
    const Json* value = member(manifest, key);
    // Null counts as missing: a required key set to null fails as a missing field, and a null v
    // still gets its default.
    if (value != nullptr && !value->is_null()) rebuilt[key] = *value;
  }
  const Json* key_class = member(manifest, "device_key_class");
  rebuilt["device_key_class"] = key_class != nullptr && !key_class->is_null() ? *key_class : Json(kLegacyDeviceKeyClass);
  if (!rebuilt.contains("v")) rebuilt["v"] = 1u;
  return rebuilt;
}

CheckRow signature_row(const Json* proof) {
  auto failed = [](std::string detail) { return CheckRow{kRowSignature, "failed", std::move(detail)}; };
  if (proof == nullptr) return {kRowSignature, "absent", kSignatureAbsent};

  const Json* given = member(*proof, "manifest");
  const Json empty = Json::object();
  // A missing or non-object manifest becomes an empty one and so ends as a missing field. The
  // named local keeps the reference valid for the rest of the function.
  const Json& manifest = given != nullptr && given->is_object() ? *given : empty;
  const Json rebuilt = rebuilt_manifest(manifest);
  for (const char* key : kRequiredManifestKeys) {
    if (!rebuilt.contains(key)) return failed(kManifestFieldMissing);
  }
  auto text = to_canonical_json(rebuilt);
  if (!text) return failed(text.error());
  const Sha256Digest digest = sha256(*text);

  const std::string_view given_hash = string_member_or_empty(*proof, "manifest_hash");
  const std::string claimed_hash = ascii_lower(strip_leading_0x(trim_white_space(given_hash)));
  // The claimed hash is only compared. Recovery below uses the digest computed from the rebuilt
  // manifest, so the signature is tied to the members actually read.
  if (claimed_hash != hex_encode(digest)) return failed(kManifestHashMismatch);

  auto recovered = recover_owner_address(digest, string_member_or_empty(*proof, "owner_signature"));
  if (!recovered) return failed(kSignatureUncheckable);

  const std::string owner = ascii_lower(trim_white_space(string_member_or_empty(manifest, "owner_address")));
  if (strip_leading_0x(owner) != strip_leading_0x(*recovered)) return failed(kSignatureNotOwner);
  return {kRowSignature, "confirmed", kSignatureRecoversToPrefix + *recovered + "."};
}

// Whether `object` holds an anchor key with something in it, however malformed.
bool claims_anchor(const Json* object) {
  if (object == nullptr) return false;
  for (const char* key : kAnchorKeys) {
    const Json* value = member(*object, key);
    if (value == nullptr || value->is_null()) continue;
    // Looser than find_tx_hash: a tx_hash of 5 or "0x12" counts as a claim, while a blank string
    // does not.
    if (!value->is_string() || !trim_white_space(value->get_ref<const std::string&>()).empty()) return true;
  }
  return false;
}

CheckRow date_stamp_row(const Json& header, const Json* proof) {
  // The strongest finding comes first: a well-formed hash gives "pending", a malformed claim
  // "unverified", and nothing at all "absent". No path gives "confirmed".
  if (anchor_reference(header, proof)) return {kRowDateStamp, "pending", kDateStampPending};
  const std::string* seal_status = string_member(header, "sealStatus");
  // A case-sensitive substring test: "anchored" counts as a claim, "Anchored" does not.
  const bool status_claims = seal_status != nullptr && seal_status->find("anchor") != std::string::npos;
  if (claims_anchor(proof) || claims_anchor(&header) || status_claims) {
    return {kRowDateStamp, "unverified", kDateStampUnverified};
  }
  return {kRowDateStamp, "absent", kDateStampAbsent};
}

}  // namespace

std::vector<CheckRow> verify_proof_record(const Json& header, const std::optional<std::string>& file_error) {
  const Json* proof = proof_record_of(header);
  return {file_row(header, proof, file_error), signature_row(proof), date_stamp_row(header, proof)};
}

// A malformed value does not end the search; the next key is tried. The prefix is optional on
// input, but the result is always "0x" and 64 lower-case digits, so results can be compared as
// plain text.
std::optional<std::string> find_tx_hash(const Json& object) {
  for (const char* key : kAnchorKeys) {
    const std::string* value = string_member(object, key);
    if (value == nullptr) continue;
    const std::string lowered = ascii_lower(trim_white_space(*value));
    std::string_view digits = lowered;
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    if (is_hex_digits(digits, 64)) return "0x" + std::string(digits);
  }
  return std::nullopt;
}

std::optional<std::string> anchor_reference(const Json& header, const Json* proof) {
  // The proof is searched before the header, so its hash wins when both hold one.
  if (proof != nullptr && proof->is_object()) {
    if (auto found = find_tx_hash(*proof)) return found;
  }
  if (header.is_object()) return find_tx_hash(header);
  return std::nullopt;
}

std::optional<std::string> phone_anchor_claim(const Json& header) {
  // The proof is passed on unfiltered here; anchor_reference itself ignores a null or non-object
  // one.
  return anchor_reference(header, member(header, "proof"));
}

}  // namespace kvxproof
