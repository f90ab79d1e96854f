// Attestations of package details: the owner's second signature, stored as the inner meta's
// "attest" member, that binds a package's title, description, file name (and a phone package's
// sender and location) to the proof record it travels with.
//
// What is signed is the SHA-256 of the canonical JSON statement
// {attested_at, domain: "kvxproof-attest-v1", fields, manifest_hash, v: 1}, as an EIP-191 personal
// message like the owner signature itself.
// Pure functions apart from reading the clock; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kvxproof/canonical_json.h"
#include "kvxproof/crypto.h"
#include "kvxproof/sign.h"
#include "kvxproof/writer.h"

namespace kvxproof {

inline constexpr const char* kAttestedAtForm = "attested_at must be YYYY-MM-DDTHH:MM:SSZ";
inline constexpr const char* kManifestHashForm = "manifest_hash must be 64 hex characters";
inline constexpr const char* kDetailsNotSigned = "The details could not be signed.";
// Signing details without a signed proof record fails with kAttestNeedsProof (writer.h).

// Reasons an attestation is invalid (attestation_fields adds "attest field <name> must be a string").
inline constexpr const char* kAttestUnknownVersion = "unknown attest version";
inline constexpr const char* kAttestNoRecord = "no signed record to bind to";
inline constexpr const char* kAttestSignatureUncheckable = "signature could not be checked";
inline constexpr const char* kAttestSignerNotOwner = "signer is not the owner";

enum class AttestationState { Absent, Valid, Invalid };

// The outcome of checking an attestation; `reason` is empty unless the state is Invalid.
struct AttestationCheck {
  AttestationState state = AttestationState::Absent;
  std::string reason;
};

// "absent", "valid" or "invalid".
const char* attestation_state_word(AttestationState state);

// The statement's `fields`: the string members of `details` among description, download_name,
// gps_latitude, gps_longitude, sender_name and title (null ones passed over); an error naming the
// first such member that is neither. Empty when `details` is not an object.
tl::expected<Json, std::string> attestation_fields(const Json& details);

// The 32-byte statement digest of `details` signed at `attested_at` ("YYYY-MM-DDTHH:MM:SSZ" in form)
// for the record whose manifest hash is `manifest_hash` (any "0x" prefixes and letter case accepted).
tl::expected<Digest32, std::string> attestation_digest(const Json& details, std::string_view attested_at,
                                                       std::string_view manifest_hash);

// Whether every position in `positions` lies inside `text` and holds an ASCII digit.
bool digits_at_positions(std::string_view text, std::span<const std::size_t> positions);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (a clock before 1970 reads 1970-01-01T00:00:00Z).
std::string utc_now_civil();
// `seconds` since 1970-01-01 UTC in that form; negative counts read as 0.
std::string utc_civil_from_seconds(std::int64_t seconds);

// The attestation {attested_at, owner_signature, v: 1} of the inner meta that `options` produce,
// signed with the 32-byte `signing_key`; `options.proof` must hold the signed proof record.
tl::expected<Json, std::string> sign_details(ByteView signing_key, const PackageOptions& options,
                                             std::string_view attested_at);

// Checks the "attest" member of an opened package's `inner_meta` against the header's proof
// record `proof` (null when there is none). Never fails: every problem is Invalid with its reason.
AttestationCheck verify_attestation(const Json& inner_meta, const Json* proof);

}  // namespace kvxproof
