// Check rows of a received proof package ("File", "Signature", "Date stamp (Polygon)") and the rule
// that picks the Polygon transaction a package names.
//
// Everything here reads only the JSON given to it: no files, no keys, no network.
// Pure functions; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kvxproof/canonical_json.h"

namespace kvxproof {

inline constexpr const char* kRowFile = "File";
inline constexpr const char* kRowSignature = "Signature";
inline constexpr const char* kRowDateStamp = "Date stamp (Polygon)";

inline constexpr const char* kFileMatches = "Decrypted media matches the fingerprint recorded in this package.";
inline constexpr const char* kFileDiffersFromManifest = "Decrypted media does not match the signed manifest.";
inline constexpr const char* kSignatureAbsent = "This package has no owner signature.";
inline constexpr const char* kManifestFieldMissing = "Proof record is missing a manifest field.";
inline constexpr const char* kManifestHashMismatch =
    "Canonical manifest hash does not match the embedded manifest hash.";
inline constexpr const char* kSignatureUncheckable = "Owner signature could not be checked.";
inline constexpr const char* kSignatureNotOwner = "Owner signature does not recover to the manifest owner address.";
inline constexpr const char* kSignatureRecoversToPrefix = "Signature recovers to ";
inline constexpr const char* kDateStampPending =
    "This package names a date stamp on Polygon. Confirmation is checked separately.";
inline constexpr const char* kDateStampUnverified =
    "This package claims a date stamp on Polygon, but what it names is not a date stamp on Polygon.";
inline constexpr const char* kDateStampAbsent = "This package has no date stamp on Polygon.";

// One line of a package check. `status` is "confirmed", "failed", "absent", "pending" or "unverified".
struct CheckRow {
  std::string name;
  std::string status;
  std::string detail;

  bool operator==(const CheckRow&) const = default;
};

// The three rows File, Signature and Date stamp (Polygon), in this order, for a package `header`
// (used only when it is an object); `file_error`, when given, is why the media was not confirmed.
// Never fails: every problem of the record is a row's status and detail.
std::vector<CheckRow> verify_proof_record(const Json& header, const std::optional<std::string>& file_error);

// The anchor reference ("0x" + 64 lower-case hex digits) named by the first anchor key of `object`
// (chain_tx_hash, anchor, anchor_reference, anchorReference, polygon_tx, tx_hash) that holds one.
std::optional<std::string> find_tx_hash(const Json& object);

// find_tx_hash of `proof` when it is an object, else (or when it names none) of `header`.
std::optional<std::string> anchor_reference(const Json& header, const Json* proof);

// anchor_reference of `header` and its own `proof` member.
std::optional<std::string> phone_anchor_claim(const Json& header);

}  // namespace kvxproof
