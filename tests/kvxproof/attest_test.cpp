/*
 * Tests the owner's signature over a package's details, from the digest up to a written and
 * reopened package. proof_record() makes the signed record, signed_options() puts it into package
 * options, and attested_inner_meta() or hand_attested() adds an attestation that check() then
 * verifies. The order matters, because an attestation is bound to the record's manifest_hash.
 * Inputs are fixed, so most tests edit a copy of a valid attestation and compare the exact reason
 * given.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>

#include "known_keys.h"
#include "kvxproof/attest.h"
#include "kvxproof/check_rows.h"
#include "kvxproof/crypto.h"
#include "kvxproof/reader.h"
#include "kvxproof/sign.h"
#include "kvxproof/writer.h"
#include "support/temp_dir.h"

using kvxproof::AttestationCheck;
using kvxproof::AttestationState;
using kvxproof::Json;
using kvtest::kAddressOne;
using kvtest::kDigest;
using kvtest::kKeyOne;
using kvtest::kKeyTwo;

namespace {

const std::string kAt = "2024-05-01T09:03:07Z";

// The manifest names kAddressOne and is signed with the key behind that address, which is why the
// owner check can succeed. Results are dereferenced unchecked because the inputs are fixed.
Json proof_record() {
  auto manifest = kvxproof::build_manifest(kAt, 4, kDigest, "image/png", kAddressOne);
  return *kvxproof::sign_proof_record(kKeyOne, *manifest);
}

kvxproof::PackageOptions signed_options() {
  auto options = kvxproof::new_package_options("image/png", "Harbour at dawn", "", "harbour.png");
  options.proof = proof_record();
  return options;
}

// The inner meta an export with signed details writes.
Json attested_inner_meta(const kvxproof::PackageOptions& options) {
  // Built from the same options that sign_details receives, so the fields stored are the fields
  // signed.
  Json inner = kvxproof::build_inner_meta(options);
  inner["attest"] = *kvxproof::sign_details(kKeyOne, options, kAt);
  return inner;
}

// An attestation over `inner` made by hand, as another writer (the phone app) would make it.
Json hand_attested(Json inner, const Json& proof, const kvxproof::Bytes& key) {
  // The digest is taken before "attest" is added, and `inner` is a copy, so the caller's object
  // keeps its old form. Passing another key gives a well-formed attestation by someone who is not
  // the owner.
  auto digest = kvxproof::attestation_digest(inner, kAt, proof["manifest_hash"].get<std::string>());
  // The attestation digest is not signed directly: it first goes through personal_message_hash,
  // and a signer that skipped this step would recover to another address.
  auto signature = kvxproof::sign_digest(*kvxproof::parse_signing_key(key), kvxproof::personal_message_hash(*digest));
  inner["attest"] = {{"attested_at", kAt}, {"owner_signature", kvxproof::owner_signature_text(*signature)}, {"v", 1}};
  return inner;
}

AttestationCheck check(const Json& inner, const Json& proof) { return kvxproof::verify_attestation(inner, &proof); }

}  // namespace

TEST(Attestation, SignedDetailsVerifyUntilTheyChange) {
  const auto options = signed_options();
  const Json inner = attested_inner_meta(options);
  EXPECT_EQ(inner["attest"]["attested_at"], kAt);
  EXPECT_EQ(inner["attest"]["v"], 1);
  // "0x" plus 130 hex digits, which is a 65-byte signature: 64 bytes and a final recovery byte.
  EXPECT_EQ(inner["attest"]["owner_signature"].get<std::string>().size(), 132u);
  EXPECT_EQ(kvxproof::sign_details(kKeyOne, options, kAt)->dump(), inner["attest"].dump());  // deterministic

  const AttestationCheck valid = check(inner, *options.proof);
  EXPECT_EQ(valid.state, AttestationState::Valid);
  EXPECT_EQ(valid.reason, "");

  // An edited field changes the digest, but the signature is still well formed. It therefore
  // recovers to some other address, and the reason names the signer and not a broken signature.
  for (const char* field : {"title", "description", "download_name"}) {
    Json changed = inner;
    changed[field] = "changed by someone holding the unlock key";
    const AttestationCheck result = check(changed, *options.proof);
    EXPECT_EQ(result.state, AttestationState::Invalid) << field;
    EXPECT_EQ(result.reason, "signer is not the owner") << field;
  }
}

TEST(Attestation, AbsentWhenNothingIsAttested) {
  const Json proof = proof_record();
  // Missing details, a null "attest" and inner metas that are not objects all count as unsigned,
  // not as badly signed. An "attest" of another wrong type is Invalid, as the next test shows.
  for (const Json& inner : {Json::object(), Json{{"title", "x"}}, Json{{"attest", nullptr}}, Json::array(), Json(5)}) {
    EXPECT_EQ(kvxproof::verify_attestation(inner, &proof).state, AttestationState::Absent) << inner.dump();
  }
  // With nothing attested, a missing record is not a problem either.
  EXPECT_EQ(kvxproof::verify_attestation(Json::object(), nullptr).state, AttestationState::Absent);
  EXPECT_STREQ(kvxproof::attestation_state_word(AttestationState::Absent), "absent");
  EXPECT_STREQ(kvxproof::attestation_state_word(AttestationState::Valid), "valid");
  EXPECT_STREQ(kvxproof::attestation_state_word(AttestationState::Invalid), "invalid");
}

TEST(Attestation, InvalidReasons) {
  const auto options = signed_options();
  const Json inner = attested_inner_meta(options);
  const Json proof = *options.proof;
  // Both helpers edit a copy, so the cases cannot affect one another and start from a valid pair.
  auto with_attest = [&](auto edit) { Json changed = inner; edit(changed["attest"]); return changed; };
  auto with_proof = [&](auto edit) { Json changed = proof; edit(changed); return changed; };

  struct Case { const char* what; Json inner; Json proof; std::string reason; };
  // The edits break one thing at a time, so the reason can be traced to it. The JSON library
  // treats 1.0 and 1 as equal, so "v as 1.0" fails only if the number's type is checked too. The
  // recovery byte case keeps "0x" and 128 digits, 130 characters, and replaces the last byte. The
  // last two cases are well formed throughout and fail only when the recovered address is compared
  // with the owner.
  const Case cases[] = {
      {"v as 1.0", with_attest([](Json& a) { a["v"] = 1.0; }), proof, "unknown attest version"},
      {"v as text", with_attest([](Json& a) { a["v"] = "1"; }), proof, "unknown attest version"},
      {"v 2", with_attest([](Json& a) { a["v"] = 2; }), proof, "unknown attest version"},
      {"no v", with_attest([](Json& a) { a.erase("v"); }), proof, "unknown attest version"},
      {"attest not an object", Json{{"attest", "x"}}, proof, "unknown attest version"},
      {"no manifest_hash", inner, with_proof([](Json& p) { p.erase("manifest_hash"); }), "no signed record to bind to"},
      {"manifest not an object", inner, with_proof([](Json& p) { p["manifest"] = 1; }), "no signed record to bind to"},
      {"no manifest", inner, with_proof([](Json& p) { p.erase("manifest"); }), "no signed record to bind to"},
      {"owner not a string", inner, with_proof([](Json& p) { p["manifest"]["owner_address"] = 1; }),
       "no signed record to bind to"},
      {"milliseconds", with_attest([](Json& a) { a["attested_at"] = "2024-05-01T09:03:07.000Z"; }), proof,
       "attested_at must be YYYY-MM-DDTHH:MM:SSZ"},
      {"space for T", with_attest([](Json& a) { a["attested_at"] = "2024-05-01 09:03:07Z"; }), proof,
       "attested_at must be YYYY-MM-DDTHH:MM:SSZ"},
      {"no attested_at", with_attest([](Json& a) { a.erase("attested_at"); }), proof,
       "attested_at must be YYYY-MM-DDTHH:MM:SSZ"},
      {"short manifest_hash", inner, with_proof([](Json& p) { p["manifest_hash"] = "abc"; }),
       "manifest_hash must be 64 hex characters"},
      {"number as title", [&] { Json changed = inner; changed["title"] = 5; return changed; }(), proof,
       "attest field title must be a string"},
      {"no signature", with_attest([](Json& a) { a.erase("owner_signature"); }), proof, "signature could not be checked"},
      {"recovery byte 1f", with_attest([](Json& a) {
         a["owner_signature"] = a["owner_signature"].get<std::string>().substr(0, 130) + "1f"; }),
       proof, "signature could not be checked"},
      {"another signer", hand_attested(kvxproof::build_inner_meta(options), proof, kKeyTwo), proof,
       "signer is not the owner"},
      {"another attested time", with_attest([](Json& a) { a["attested_at"] = "2024-05-01T09:03:08Z"; }), proof,
       "signer is not the owner"},
  };
  for (const auto& c : cases) {
    const AttestationCheck result = check(c.inner, c.proof);
    EXPECT_EQ(result.state, AttestationState::Invalid) << c.what;
    EXPECT_EQ(result.reason, c.reason) << c.what;
  }
  // A null pointer means the package has no record, and gives the same reason as an incomplete
  // one.
  EXPECT_EQ(kvxproof::verify_attestation(inner, nullptr).reason, "no signed record to bind to");
}

// Every attested field is covered by the signature: changing or dropping any one of them alone,
// or the signing time, leaves a signature that recovers to someone else.
TEST(Attestation, EverySignedFieldChangedAloneBreaksTheSignature) {
  const Json proof = proof_record();
  const Json inner = {{"title", "Street"}, {"description", "d"}, {"download_name", "street.jpg"},
                      {"sender_name", "Ada"}, {"gps_latitude", "51.5007"}, {"gps_longitude", "-0.1246"}};
  const Json attested = hand_attested(inner, proof, kKeyOne);
  // Without a valid starting point, the Invalid results below would say nothing about the fields.
  ASSERT_EQ(check(attested, proof).state, AttestationState::Valid);

  for (const char* field : {"description", "download_name", "gps_latitude", "gps_longitude", "sender_name", "title"}) {
    Json changed = attested;
    // Appending a character keeps the value a string, so the failure comes from the signature and
    // not from the type check.
    changed[field] = changed[field].get<std::string>() + "1";
    Json dropped = attested;
    // A dropped field must count as a change as well: it is left out of the signed statement, and
    // the digest differs.
    dropped.erase(field);
    for (const Json* edited : {&changed, &dropped}) {
      const AttestationCheck result = check(*edited, proof);
      EXPECT_EQ(result.state, AttestationState::Invalid) << field;
      EXPECT_EQ(result.reason, "signer is not the owner") << field;
    }
  }
  Json later = attested;
  later["attest"]["attested_at"] = "2024-05-01T09:03:08Z";
  EXPECT_EQ(check(later, proof).reason, "signer is not the owner");
}

TEST(Attestation, PhoneDetailsAreAttestedWhenTheyAreText) {
  const Json proof = proof_record();
  // The longitude is null on purpose. Null fields are left out, so five of the six appear in the
  // expected set and the details can still be signed.
  Json inner = {{"title", "Street"}, {"description", "d"}, {"download_name", "street.jpg"},
                {"sender_name", "Ada"}, {"gps_latitude", "51.5007"}, {"gps_longitude", nullptr}};
  auto fields = kvxproof::attestation_fields(inner);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*fields, (Json{{"title", "Street"}, {"description", "d"}, {"download_name", "street.jpg"},
                           {"sender_name", "Ada"}, {"gps_latitude", "51.5007"}}));

  const Json attested = hand_attested(inner, proof, kKeyOne);
  EXPECT_EQ(check(attested, proof).state, AttestationState::Valid);
  Json moved = attested;
  moved["gps_latitude"] = "48.8584";
  EXPECT_EQ(check(moved, proof).reason, "signer is not the owner");
  Json numeric = attested;
  // The same latitude as a number is refused by its type before any signature is compared, which
  // gives a different reason from the moved position above.
  numeric["gps_latitude"] = 51.5007;
  EXPECT_EQ(check(numeric, proof).reason, "attest field gps_latitude must be a string");

  // An inner meta that is not an object has no fields to attest, which is an empty set and not an
  // error.
  EXPECT_EQ(kvxproof::attestation_fields(Json::array({1}))->dump(), "{}");
  // Both values have the wrong type; only description, the first in order, is reported.
  EXPECT_EQ(kvxproof::attestation_fields(Json{{"description", 1}, {"title", 2}}).error(),
            "attest field description must be a string");
}

TEST(Attestation, DigestNormalisesTheManifestHashAndChecksTheTimeForm) {
  const Json details = {{"title", "t"}};
  const std::string hash = proof_record()["manifest_hash"];
  std::string upper = hash;
  // toupper is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto plain = kvxproof::attestation_digest(details, kAt, hash);
  ASSERT_TRUE(plain.has_value());
  // Surrounding whitespace, a 0x prefix and capital digits are all removed before hashing, so
  // different spellings of one hash give one digest.
  EXPECT_EQ(kvxproof::attestation_digest(details, kAt, " 0x" + upper + "\n"), plain);
  // Repeated 0x prefixes are stripped as well, but only in lower case: 0X stays and makes the text
  // invalid.
  EXPECT_EQ(kvxproof::attestation_digest(details, kAt, "0x0x" + hash), plain);
  EXPECT_EQ(kvxproof::attestation_digest(details, kAt, "0X" + hash).error(), "manifest_hash must be 64 hex characters");

  // The digest is the SHA-256 of the canonical statement.
  const std::string statement = R"({"attested_at":")" + kAt + R"(","domain":"kvxproof-attest-v1","fields":{"title":"t"},)" +
                                R"("manifest_hash":")" + hash + R"(","v":1})";
  // The statement has its keys in alphabetical order, no spaces, and the hash in lower case
  // without a prefix. Another writer must produce the same bytes, or its signatures will not
  // verify here.
  EXPECT_EQ(*plain, kvxproof::sha256(statement));

  EXPECT_TRUE(kvxproof::attestation_digest(details, "2024-13-45T25:61:61Z", hash).has_value());  // form, not calendar
  // Each text departs from the form in one way: no Z, a small z, an extra Z, a one-digit month, a
  // full-width digit that takes several bytes, an offset, and nothing at all.
  for (const char* time : {"2024-05-01T09:03:07", "2024-05-01T09:03:07z", "2024-05-01T09:03:07ZZ", "2024-5-01T09:03:07Z",
                           "２024-05-01T09:03:07Z", "2024-05-01T09:03:07+0", ""}) {
    EXPECT_EQ(kvxproof::attestation_digest(details, time, hash).error(), "attested_at must be YYYY-MM-DDTHH:MM:SSZ")
        << time;
  }
}

TEST(Attestation, DigitsAtPositions) {
  // Only the listed positions are looked at: in "1a2b3" they hold 1, 2 and 3, and the letters
  // between them are ignored.
  const std::array<std::size_t, 3> positions = {0, 2, 4};
  EXPECT_TRUE(kvxproof::digits_at_positions("1a2b3", positions));
  EXPECT_FALSE(kvxproof::digits_at_positions("1a2b", positions));   // position 4 missing
  EXPECT_FALSE(kvxproof::digits_at_positions("1a2bx", positions));
  // With no positions there is nothing to fail, so even an empty text passes.
  EXPECT_TRUE(kvxproof::digits_at_positions("", std::span<const std::size_t>()));
}

TEST(Attestation, CivilTime) {
  struct Case { std::int64_t seconds; const char* text; };
  // Times before 1970 are held at the epoch, so -1 gives the same text as 0. The other rows cover
  // a leap day in a century year and the last second that a four-digit year can express.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1714554187, "2024-05-01T09:03:07Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(kvxproof::utc_civil_from_seconds(c.seconds), c.text) << c.seconds;

  const std::string now = kvxproof::utc_now_civil();
  EXPECT_TRUE(kvxproof::attestation_digest(Json::object(), now, kDigest).has_value()) << now;
  // Comparing as text works because the form has a fixed width and runs from year down to second.
  EXPECT_GE(now, std::string("2024-01-01T00:00:00Z"));
}

TEST(Attestation, SignDetailsRefusals) {
  auto options = signed_options();
  options.proof.reset();
  EXPECT_EQ(kvxproof::sign_details(kKeyOne, options, kAt).error(), "Signed details need a signed proof record.");
  // A record is present this time, but its manifest_hash is not text, so there is nothing to bind
  // to and the refusal is the same.
  options.proof = Json{{"manifest_hash", 5}};
  EXPECT_EQ(kvxproof::sign_details(kKeyOne, options, kAt).error(), "Signed details need a signed proof record.");

  const auto good = signed_options();
  EXPECT_EQ(kvxproof::sign_details(kvxproof::Bytes(32, 0), good, kAt).error(), "The signing key is not valid.");
  // Signing applies the same time form as verifying, so it cannot produce an attestation that
  // would later be refused for its time.
  EXPECT_EQ(kvxproof::sign_details(kKeyOne, good, "2024-05-01T09:03:07.5Z").error(),
            "attested_at must be YYYY-MM-DDTHH:MM:SSZ");
}

TEST(Attestation, ExportedPackageReadsBackWithValidRowsAndDetails) {
  kvtest::TempDir dir;
  // The content is 4 bytes long, which is the size that proof_record() puts in the manifest.
  kvtest::write_file(dir / "harbour.png", "test");  // the digest the manifest names
  auto options = signed_options();
  options.iterations = 1000;  // keep the test quick; the count is part of the header, not of the check
  // Set after the title, file name and record, because the signature covers them; changing those
  // afterwards would make it invalid. value() throws if signing fails, which ends the test.
  options.attest = kvxproof::sign_details(kKeyOne, options, kvxproof::utc_now_civil()).value();
  auto written = kvxproof::write_proof_package(dir / "harbour.png", dir / "harbour.kvxproof", options);
  ASSERT_TRUE(written.has_value()) << written.error();

  const int fd = ::open((dir / "harbour.kvxproof").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The key that opens the package is handed back by the writer. The descriptor is closed before
  // the result is asserted, because a failed ASSERT leaves the test at once and would skip the
  // close.
  auto opened = kvxproof::verify_package(fd, written->unlock_key);
  ::close(fd);
  ASSERT_TRUE(opened.has_value());

  // Points into `opened`, so it is usable only while that result is alive and its header is
  // unchanged.
  const Json* proof = &opened->header["proof"];
  const auto rows = kvxproof::verify_proof_record(opened->header, std::nullopt);
  EXPECT_EQ(rows[0].status, "confirmed");
  // The address is recovered from the signature read back from the file, so it shows that the
  // record survived writing and reading.
  EXPECT_EQ(rows[1].detail, "Signature recovers to " + kAddressOne + ".");
  EXPECT_EQ(kvxproof::verify_attestation(opened->inner_meta, proof).state, AttestationState::Valid);
}
