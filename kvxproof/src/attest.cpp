/*
 * Builds, signs and checks a dated statement that ties selected detail members to one manifest
 * hash. Signing and verification both go through attestation_digest, so equal details, time and
 * hash give the same digest on either side. sign_details signs that digest and returns a small
 * attestation object; verify_attestation recomputes the digest from the inner meta and the proof,
 * recovers the signer's address and compares it with the manifest's owner_address. Failures travel
 * as text, either in the expected's error or as the reason of an Invalid check.
 */
#include "kvxproof/attest.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "record_text.h"

namespace kvxproof {
namespace {

// Part of the hashed statement: changing this text changes every digest, so attestations signed
// under the old text would no longer verify.
constexpr const char* kStatementDomain = "kvxproof-attest-v1";

// The detail members an attestation covers, in the order they are checked.
constexpr std::array<const char*, 6> kAttestedFields = {"description", "download_name", "gps_latitude",
                                                        "gps_longitude", "sender_name",  "title"};

// "YYYY-MM-DDTHH:MM:SSZ": where the digits are, and the separators around them.
constexpr std::array<std::size_t, 14> kCivilDigitPositions = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
constexpr std::array<std::pair<std::size_t, char>, 6> kCivilSeparators = {
    {{4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}, {19, 'Z'}}};

// Checks the shape only: the 14 digit positions and 6 separators cover all 20 characters, while
// ranges such as months 1 to 12 are not tested. The size test comes first so that indexing up to
// position 19 stays in bounds.
bool is_civil_utc_time(std::string_view text) {
  if (text.size() != 20 || !digits_at_positions(text, kCivilDigitPositions)) return false;
  for (const auto& [position, separator] : kCivilSeparators) {
    if (text[position] != separator) return false;
  }
  return true;
}

AttestationCheck invalid(std::string reason) { return {AttestationState::Invalid, std::move(reason)}; }

}  // namespace

const char* attestation_state_word(AttestationState state) {
  switch (state) {
    case AttestationState::Absent: return "absent";
    case AttestationState::Valid: return "valid";
    case AttestationState::Invalid: return "invalid";
  }
  // Reached only for a value outside the enumerators, which then reads as invalid and not as
  // valid.
  return "invalid";
}

tl::expected<Json, std::string> attestation_fields(const Json& details) {
  Json fields = Json::object();
  for (const char* name : kAttestedFields) {
    const Json* value = member(details, name);
    // Absent and null are treated alike, so adding a null title to the details leaves the digest
    // unchanged.
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) return tl::make_unexpected("attest field " + std::string(name) + " must be a string");
    fields[name] = *value;
  }
  return fields;
}

tl::expected<Digest32, std::string> attestation_digest(const Json& details, std::string_view attested_at,
                                                       std::string_view manifest_hash) {
  if (!is_civil_utc_time(attested_at)) return tl::make_unexpected(std::string(kAttestedAtForm));
  auto fields = attestation_fields(details);
  if (!fields) return tl::make_unexpected(fields.error());
  // Spaces, prefix and letter case are normalised before hashing, so " 0xAB..." and "ab..." lead
  // to the same digest.
  const std::string hash = ascii_lower(strip_leading_0x(trim_white_space(manifest_hash)));
  if (!is_hex_digits(hash, 64)) return tl::make_unexpected(std::string(kManifestHashForm));

  Json statement = Json::object();
  statement["attested_at"] = std::string(attested_at);
  statement["domain"] = kStatementDomain;
  statement["fields"] = std::move(*fields);
  statement["manifest_hash"] = hash;
  statement["v"] = 1u;
  // The canonical form orders the keys itself, so the order of the assignments above has no effect
  // on the digest. Adding, renaming or dropping a key does.
  auto text = to_canonical_json(statement);
  if (!text) return tl::make_unexpected(text.error());
  return sha256(*text);
}

// A position past the end gives false, so a caller may pass text of any length.
bool digits_at_positions(std::string_view text, std::span<const std::size_t> positions) {
  for (std::size_t position : positions) {
    if (position >= text.size() || text[position] < '0' || text[position] > '9') return false;
  }
  return true;
}

std::string utc_civil_from_seconds(std::int64_t seconds) {
  using namespace std::chrono;
  // Times before 1970 are clamped: -5 gives "1970-01-01T00:00:00Z".
  if (seconds < 0) seconds = 0;
  const sys_seconds time{std::chrono::seconds(seconds)};
  // Splits the time into a whole day and the rest: 90061 seconds is day 1 plus 3661 seconds, which
  // prints as "1970-01-02T01:01:01Z".
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u" "T%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::string utc_now_civil() {
  using namespace std::chrono;
  return utc_civil_from_seconds(floor<seconds>(system_clock::now()).time_since_epoch().count());
}

tl::expected<Json, std::string> sign_details(ByteView signing_key, const PackageOptions& options,
                                             std::string_view attested_at) {
  const std::string* manifest_hash = options.proof ? string_member(*options.proof, "manifest_hash") : nullptr;
  if (manifest_hash == nullptr) return tl::make_unexpected(std::string(kAttestNeedsProof));
  // The signed fields come from the inner meta built from these options, the same kind of object
  // verify_attestation later reads them from.
  const Json details = build_inner_meta(options);
  auto key = parse_signing_key(signing_key);
  if (!key) return tl::make_unexpected(key.error());
  auto digest = attestation_digest(details, attested_at, *manifest_hash);
  if (!digest) return tl::make_unexpected(digest.error());
  // What is signed is personal_message_hash of the digest, while verify_attestation passes the
  // bare digest to recover_owner_address. The two sides agree only if recovery applies the same
  // wrapping.
  auto signature = sign_digest(*key, personal_message_hash(*digest));
  if (!signature) return tl::make_unexpected(std::string(kDetailsNotSigned));

  // The signed fields and the manifest hash are not repeated here; a verifier takes them from the
  // inner meta and the proof, so a change to either changes the digest.
  Json attestation = Json::object();
  attestation["attested_at"] = std::string(attested_at);
  attestation["owner_signature"] = owner_signature_text(*signature);
  attestation["v"] = 1u;
  return attestation;
}

AttestationCheck verify_attestation(const Json& inner_meta, const Json* proof) {
  const Json* attest = member(inner_meta, "attest");
  if (attest == nullptr || attest->is_null()) return {};
  // Only the integer 1: 1.0 and "1" are other versions. A parsed 1 is unsigned; one built in code is signed.
  const Json* version = member(*attest, "v");
  if (version == nullptr || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
    return invalid(kAttestUnknownVersion);
  }

  const Json* manifest = proof != nullptr ? member(*proof, "manifest") : nullptr;
  const std::string* manifest_hash = proof != nullptr ? string_member(*proof, "manifest_hash") : nullptr;
  const std::string* owner = manifest != nullptr ? string_member(*manifest, "owner_address") : nullptr;
  if (manifest_hash == nullptr || manifest == nullptr || !manifest->is_object() || owner == nullptr) {
    return invalid(kAttestNoRecord);
  }

  // A missing attested_at arrives as empty text, fails the time shape check and ends as Invalid
  // with that reason.
  auto digest = attestation_digest(inner_meta, string_member_or_empty(*attest, "attested_at"), *manifest_hash);
  if (!digest) return invalid(digest.error());
  auto recovered = recover_owner_address(*digest, string_member_or_empty(*attest, "owner_signature"));
  if (!recovered) return invalid(kAttestSignatureUncheckable);

  // Only the manifest's address is lower-cased here; the comparison relies on the recovered
  // address already being lower-case.
  const std::string expected = ascii_lower(strip_leading_0x(trim_white_space(*owner)));
  if (strip_leading_0x(*recovered) != expected) return invalid(kAttestSignerNotOwner);
  return {AttestationState::Valid, ""};
}

}  // namespace kvxproof
