/*
 * Checks the three rows that verify_proof_record reports for a package header: file, signature and
 * date stamp, in that order. Most tests take a record signed with the first known key, change one
 * field, wrap the record in a header and compare a row's status and detail. Editing a record after
 * signing exercises the comparison of hashes, while hand_signed_record signs a manifest that is
 * already changed, so that later checks are reached. The anchor tests also call the transaction
 * hash lookup directly and show that the record is searched before the header.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "known_keys.h"
#include "kvxproof/check_rows.h"
#include "kvxproof/crypto.h"
#include "kvxproof/sign.h"

using kvxproof::CheckRow;
using kvxproof::Json;
using kvtest::kAddressOne;
using kvtest::kAddressTwo;
using kvtest::kDigest;
using kvtest::kKeyOne;
using kvtest::kKeyTwo;

namespace {

// This is the normalized form the lookup returns: a lower-case 0x and 64 lower-case digits. Other
// spellings in the tests must come back equal to it.
const std::string kTx = "0x" + std::string(64, 'a');

const std::string kSignatureConfirmed = "Signature recovers to " + kAddressOne + ".";
const std::string kFileMatches = "Decrypted media matches the fingerprint recorded in this package.";

// The digest is the one header_with puts in the header, so an unedited record confirms the file
// row.
Json signed_manifest() { return *kvxproof::build_manifest("2024-05-01T09:03:07Z", 5, kDigest, "image/png", kAddressOne); }

// A proof record over `manifest` as a sender might make it by hand: hash of its canonical text,
// signature by `key` over the EIP-191 digest of that hash.
Json hand_signed_record(const Json& manifest, const kvxproof::Bytes& key) {
  // The text covers the manifest exactly as given, unknown keys included. The stored hash and the
  // signature therefore agree with each other even when the checker, which rebuilds the manifest
  // from known keys, arrives at another hash.
  const std::string text = *kvxproof::to_canonical_json(manifest);
  const kvxproof::Sha256Digest hash = kvxproof::sha256(text);
  auto signature = kvxproof::sign_digest(*kvxproof::parse_signing_key(key), kvxproof::personal_message_hash(hash));
  return Json{{"manifest", manifest},
              {"manifest_hash", kvxproof::hex_encode(hash)},
              {"owner_signature", kvxproof::owner_signature_text(*signature)},
              {"v", 1}};
}

// A null proof leaves the key out of the header altogether. Any other value is stored as it is, so
// a test can also pass an array where a record belongs.
Json header_with(const Json& proof) {
  Json header = {{"media", {{"len", 5}, {"mime", "image/png"}, {"sha256", kDigest}}}, {"v", 2}};
  if (!proof.is_null()) header["proof"] = proof;
  return header;
}

Json valid_record() { return *kvxproof::sign_proof_record(kKeyOne, signed_manifest()); }

// at() throws when the row does not exist, so a short result fails the test instead of reading
// past the end.
CheckRow row(const std::vector<CheckRow>& rows, std::size_t index) { return rows.at(index); }

}  // namespace

TEST(CheckRows, ValidRecordConfirmsFileAndSignature) {
  const auto rows = kvxproof::verify_proof_record(header_with(valid_record()), std::nullopt);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (CheckRow{"File", "confirmed", kFileMatches}));
  EXPECT_EQ(rows[1], (CheckRow{"Signature", "confirmed", kSignatureConfirmed}));
  EXPECT_EQ(rows[2], (CheckRow{"Date stamp (Polygon)", "absent", "This package has no date stamp on Polygon."}));
}

TEST(CheckRows, HeaderWithoutRecordOrNotAnObject) {
  // A missing proof, a header that is no object and a proof that is an array all count as having
  // no signature, which is absent and not failed. The file row still confirms, because no file
  // error was passed and there is no signed digest to contradict the header.
  for (const Json& header : {header_with(nullptr), Json(nullptr), Json::array(), Json("text"),
                             header_with(Json::array({1}))}) {
    const auto rows = kvxproof::verify_proof_record(header, std::nullopt);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (CheckRow{"File", "confirmed", kFileMatches})) << header.dump();
    EXPECT_EQ(rows[1], (CheckRow{"Signature", "absent", "This package has no owner signature."})) << header.dump();
    EXPECT_EQ(rows[2].status, "absent") << header.dump();
  }
}

TEST(CheckRows, FileErrorFailsTheFileRowButStillChecksTheSignature) {
  // The second argument is the error met while reading the file. Its text becomes the detail of
  // the file row word for word, and the signature row is worked out regardless of it.
  const std::string error = "The package failed its integrity check (chunk 2). It may have been changed.";
  const auto rows = kvxproof::verify_proof_record(header_with(valid_record()), error);
  EXPECT_EQ(rows[0], (CheckRow{"File", "failed", error}));
  EXPECT_EQ(rows[1].status, "confirmed");
}

TEST(CheckRows, FileRowComparesTheSignedDigestWithTheHeader) {
  struct Case { std::string header_digest; std::string manifest_digest; bool confirmed; };
  std::string upper = kDigest;
  // toupper is defined for unsigned char values and EOF, so the cast keeps a negative char out of
  // it.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {kDigest, kDigest, true},
      {kDigest, upper, true},                                   // the signed digest is lower-cased
      {upper, kDigest, false},                                  // the header's is taken as it is
      {kDigest, " " + kDigest, false},                          // not trimmed
      {kDigest, std::string(64, '0'), false},
  };
  for (const auto& c : cases) {
    Json record = valid_record();
    // This edit also breaks the signed manifest hash, but that shows up in the signature row. Row
    // 0 compares the two digests by itself, so the upper-case form can still be confirmed here.
    record["manifest"]["media_sha256"] = c.manifest_digest;
    Json header = header_with(record);
    header["media"]["sha256"] = c.header_digest;
    const CheckRow file = row(kvxproof::verify_proof_record(header, std::nullopt), 0);
    EXPECT_EQ(file.status, c.confirmed ? "confirmed" : "failed") << c.manifest_digest;
    if (!c.confirmed) {
      EXPECT_EQ(file.detail, "Decrypted media does not match the signed manifest.");
    }
  }
  // Without a media object the header has no digest to equal the signed one, and the row fails
  // instead of passing for lack of evidence.
  Json header = header_with(valid_record());
  header.erase("media");
  EXPECT_EQ(row(kvxproof::verify_proof_record(header, std::nullopt), 0).status, "failed");
}

// The details also show which check speaks first. A missing field is reported in place of the hash
// mismatch it would cause as well, and a hash mismatch in place of a wrong owner, which is why the
// tampered owner case expects hash_mismatch.
TEST(CheckRows, SignatureRowFailures) {
  const std::string hash_mismatch = "Canonical manifest hash does not match the embedded manifest hash.";
  const std::string uncheckable = "Owner signature could not be checked.";
  const std::string not_owner = "Owner signature does not recover to the manifest owner address.";
  const std::string missing = "Proof record is missing a manifest field.";

  struct Case { const char* what; Json record; std::string detail; };
  // The edit runs after signing, so a changed manifest no longer fits its stored hash, while an
  // edit to the signature leaves the hash comparison intact and gets as far as the signature
  // check.
  auto edited = [](auto edit) { Json record = valid_record(); edit(record); return record; };
  Json with_extra = signed_manifest();
  // The checker drops this unknown key before hashing, so a hash that covers it cannot match, even
  // though the signature is good for that hash.
  with_extra["title"] = "added by the sender";
  Json other_owner = signed_manifest();
  // Signing after this change makes the hash match. The signature still recovers to kAddressOne,
  // so the comparison with the named owner is what fails.
  other_owner["owner_address"] = kAddressTwo;

  // The signature text is 0x and 130 hex digits: r at positions 2 to 65, s at 66 to 129 and the
  // recovery byte at 130 and 131. Cutting it to 130 characters therefore leaves 64 bytes, and one
  // digit more gives an odd count that is no whole number of bytes.
  const Case cases[] = {
      {"tampered media length", edited([](Json& r) { r["manifest"]["media_len"] = 6; }), hash_mismatch},
      {"tampered owner", edited([](Json& r) { r["manifest"]["owner_address"] = kAddressTwo; }), hash_mismatch},
      {"hash over a manifest with an extra key", hand_signed_record(with_extra, kKeyOne), hash_mismatch},
      {"no manifest_hash", edited([](Json& r) { r.erase("manifest_hash"); }), hash_mismatch},
      {"manifest_hash not a string", edited([](Json& r) { r["manifest_hash"] = 7; }), hash_mismatch},
      {"missing mime", edited([](Json& r) { r["manifest"].erase("mime"); }), missing},
      {"null captured_at", edited([](Json& r) { r["manifest"]["captured_at"] = nullptr; }), missing},
      {"manifest not an object", edited([](Json& r) { r["manifest"] = "x"; }), missing},
      {"float in the manifest", edited([](Json& r) { r["manifest"]["media_len"] = 5.5; }),
       "Canonical JSON only accepts integers."},
      {"no signature", edited([](Json& r) { r.erase("owner_signature"); }), uncheckable},
      {"odd length", edited([](Json& r) { r["owner_signature"] = r["owner_signature"].get<std::string>() + "0"; }),
       uncheckable},
      {"not hex", edited([](Json& r) { std::string s = r["owner_signature"]; s[10] = 'z'; r["owner_signature"] = s; }),
       uncheckable},
      {"64 bytes", edited([](Json& r) { r["owner_signature"] = r["owner_signature"].get<std::string>().substr(0, 130); }),
       uncheckable},
      {"r is zero", edited([](Json& r) {
         // A valid r lies between 1 and the curve order minus 1, so zero is refused as uncheckable
         // and not reported as a wrong owner.
         std::string s = r["owner_signature"]; s.replace(2, 64, std::string(64, '0')); r["owner_signature"] = s; }),
       uncheckable},
      {"s not below the order", edited([](Json& r) {
         // Sixty-four f digits make 2^256 - 1, which is above the order of secp256k1, so s is out
         // of range.
         std::string s = r["owner_signature"]; s.replace(66, 64, std::string(64, 'f')); r["owner_signature"] = s; }),
       uncheckable},
      {"signed by another key", hand_signed_record(signed_manifest(), kKeyTwo), not_owner},
      {"owner not a string", [&] { Json m = signed_manifest(); m["owner_address"] = 1; return hand_signed_record(m, kKeyOne); }(),
       not_owner},
      {"names another owner", hand_signed_record(other_owner, kKeyOne), not_owner},
  };
  for (const auto& c : cases) {
    const CheckRow signature = row(kvxproof::verify_proof_record(header_with(c.record), std::nullopt), 1);
    EXPECT_EQ(signature, (CheckRow{"Signature", "failed", c.detail})) << c.what;
  }
}

TEST(CheckRows, SignatureRowAcceptsLooseTextForms) {
  auto edited = [](auto edit) { Json record = valid_record(); edit(record); return record; };
  // The owner is respelled before signing, so the hash covers that spelling and matches. Changed
  // afterwards, it would fail on the hash and never reach the address comparison that has to
  // ignore case, spaces and prefix.
  auto owner_written_as = [](const char* owner) {
    Json manifest = signed_manifest();
    manifest["owner_address"] = owner;
    return hand_signed_record(manifest, kKeyOne);
  };
  // Edits to the hash or the signature here change how it is written but not its bytes. The
  // manifest hash is accepted even behind a doubled 0x, unlike a transaction hash, where one
  // prefix is removed and a second makes the value malformed.
  const Json records[] = {
      edited([](Json& r) {
        std::string hash = r["manifest_hash"];
        for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        r["manifest_hash"] = "  0x" + hash + " \n";
      }),
      edited([](Json& r) { r["manifest_hash"] = "0x0x" + r["manifest_hash"].get<std::string>(); }),
      edited([](Json& r) {
        std::string s = r["owner_signature"];
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // toupper has also turned the prefix into 0X, so substr(2) drops it and a lower-case one
        // takes its place. The upper-case digits stay.
        r["owner_signature"] = " 0x" + s.substr(2) + "\t";
      }),
      edited([](Json& r) { r["owner_signature"] = r["owner_signature"].get<std::string>().substr(2); }),
      owner_written_as(" 0X7E5F4552091A69125D5DFCB7B8C2659029395BDF "),
      owner_written_as("7e5f4552091a69125d5dfcb7b8c2659029395bdf"),
  };
  for (const auto& record : records) {
    EXPECT_EQ(row(kvxproof::verify_proof_record(header_with(record), std::nullopt), 1),
              (CheckRow{"Signature", "confirmed", kSignatureConfirmed}))
        << record.dump();
  }
}

TEST(CheckRows, ManifestIsRebuiltFromKnownKeys) {
  // Without device_key_class the checker supplies "software": a hash over that value matches.
  Json software = signed_manifest();
  software["device_key_class"] = "software";
  Json record = hand_signed_record(software, kKeyOne);
  // Erased after hashing, so the stored hash covers a value the record no longer states and
  // matches only once the default is filled in.
  record["manifest"].erase("device_key_class");
  EXPECT_EQ(row(kvxproof::verify_proof_record(header_with(record), std::nullopt), 1).status, "confirmed");

  // A hash over the manifest without the key does not.
  Json bare = signed_manifest();
  // Erased before hashing. The checker puts the default back all the same and so hashes a longer
  // text than the one signed.
  bare.erase("device_key_class");
  EXPECT_EQ(row(kvxproof::verify_proof_record(header_with(hand_signed_record(bare, kKeyOne)), std::nullopt), 1).detail,
            "Canonical manifest hash does not match the embedded manifest hash.");

  // lower_bound is kept, v defaults to 1, and extra keys are dropped before hashing.
  Json with_bound = signed_manifest();
  with_bound["lower_bound"] = "2024-05-01T09:00:00Z";
  Json hashed = hand_signed_record(with_bound, kKeyOne);
  // This and the erase of v come after hashing. Dropping the note and filling in v gives back
  // exactly the manifest that was hashed, lower_bound included.
  hashed["manifest"]["note"] = "ignored";
  hashed["manifest"].erase("v");
  EXPECT_EQ(row(kvxproof::verify_proof_record(header_with(hashed), std::nullopt), 1).status, "confirmed");
}

TEST(CheckRows, RecoveryByteForms) {
  const std::string signature = valid_record()["owner_signature"];
  // The last two digits are the recovery byte, so 1b parses to 27 and 1c to 28.
  const int v = std::stoi(signature.substr(130), nullptr, 16);  // 27 or 28
  auto with_last = [&](int value) {
    // The variants share the signature captured above, and the new record supplies just the
    // manifest and its hash. The test therefore does not need two signings to give the same
    // signature.
    Json record = valid_record();
    // Two hex digits and the closing NUL fill these three bytes, which is enough for values up to
    // 0xff.
    char last[3];
    std::snprintf(last, sizeof last, "%02x", value);
    record["owner_signature"] = signature.substr(0, 130) + last;
    return row(kvxproof::verify_proof_record(header_with(record), std::nullopt), 1);
  };
  struct Case { int last; std::string status; std::string detail; };
  const Case cases[] = {
      {v, "confirmed", kSignatureConfirmed},
      {v - 27, "confirmed", kSignatureConfirmed},  // 00 or 01 read like 1b or 1c
      {0x1f, "failed", "Owner signature could not be checked."},
      {0x04, "failed", "Owner signature could not be checked."},
      {0xff, "failed", "Owner signature could not be checked."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_last(c.last), (CheckRow{"Signature", c.status, c.detail})) << c.last;
  }
  // The other parity recovers some other key, or none.
  const CheckRow flipped = with_last(v == 27 ? 28 : 27);
  EXPECT_EQ(flipped.status, "failed");
  // Which failure text appears depends on whether a key is recovered at all, so the test requires
  // no particular one.
  EXPECT_NE(flipped.detail, kSignatureConfirmed);
}

TEST(AnchorReference, FindsTheFirstWellFormedKeyInOrder) {
  const std::string digits(64, 'b');
  struct Case { const char* what; Json object; std::optional<std::string> found; };
  // In the order case both values are well formed, so getting kTx shows that chain_tx_hash ranks
  // before tx_hash. In the other cases with two keys chain_tx_hash is unusable, and the search
  // must go on to the next key instead of giving up. Taking one prefix off 0x0x and 64 digits
  // leaves 66 characters, which is not a bare run of 64 digits.
  const Case cases[] = {
      {"order", {{"tx_hash", "0x" + digits}, {"chain_tx_hash", kTx}}, kTx},
      {"upper-case prefix and digits", {{"anchor", "  0X" + std::string(64, 'A') + "\n"}}, kTx},
      {"without prefix", {{"polygon_tx", std::string(64, 'a')}}, kTx},
      {"63 digits passed over", {{"chain_tx_hash", "0x" + std::string(63, 'c')}, {"anchor", kTx}}, kTx},
      {"only one prefix removed", {{"chain_tx_hash", "0x0x" + std::string(64, 'c')}, {"anchorReference", kTx}}, kTx},
      {"not a string passed over", {{"chain_tx_hash", 5}, {"anchor_reference", kTx}}, kTx},
      {"non-hex", {{"tx_hash", "0x" + std::string(63, 'a') + "g"}}, std::nullopt},
      {"unknown key", {{"transaction", kTx}}, std::nullopt},
      {"not an object", Json::array({kTx}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kvxproof::find_tx_hash(c.object), c.found) << c.what;
}

TEST(AnchorReference, RecordComesBeforeHeader) {
  const std::string header_tx = "0x" + std::string(64, '1');
  Json record = valid_record();
  Json header = header_with(record);
  header["tx_hash"] = header_tx;
  // The record names no transaction yet, so the search falls through to the header.
  EXPECT_EQ(kvxproof::anchor_reference(header, &header["proof"]), header_tx);
  EXPECT_EQ(kvxproof::phone_anchor_claim(header), header_tx);

  header["proof"]["chain_tx_hash"] = kTx;
  EXPECT_EQ(kvxproof::anchor_reference(header, &header["proof"]), kTx);
  // With a null record pointer the proof is not searched, although the header still contains one
  // with its own hash.
  EXPECT_EQ(kvxproof::anchor_reference(header, nullptr), header_tx);
  EXPECT_EQ(kvxproof::anchor_reference(Json::array(), nullptr), std::nullopt);

  // phone_anchor_claim looks up the proof inside the header by itself and returns the digits in
  // lower case.
  Json phone = {{"proof", {{"anchor", "0x" + std::string(64, 'E')}}}};
  EXPECT_EQ(kvxproof::phone_anchor_claim(phone), "0x" + std::string(64, 'e'));
  // A proof that is not an object is passed over, and the header's own anchor is used.
  EXPECT_EQ(kvxproof::phone_anchor_claim(Json{{"proof", "x"}, {"anchor", kTx}}), kTx);
}

TEST(CheckRows, DateStampRow) {
  const std::string pending = "This package names a date stamp on Polygon. Confirmation is checked separately.";
  const std::string unverified =
      "This package claims a date stamp on Polygon, but what it names is not a date stamp on Polygon.";
  const std::string absent = "This package has no date stamp on Polygon.";
  struct Case { const char* what; Json header_extra; Json proof_extra; std::string status; std::string detail; };
  // A well-formed hash gives pending, a claim without one gives unverified, and no claim gives
  // absent. The number 12 counts as a claim, but null, an empty string or blanks do not.
  // sealStatus is compared with its letter case, so "anchored" is a claim and "Anchored" is not.
  const Case cases[] = {
      {"reference in the record", Json::object(), {{"chain_tx_hash", kTx}}, "pending", pending},
      {"reference in the header", {{"tx_hash", kTx}}, Json::object(), "pending", pending},
      {"malformed in the record", Json::object(), {{"anchor", "0x1234"}}, "unverified", unverified},
      {"number in the header", {{"polygon_tx", 12}}, Json::object(), "unverified", unverified},
      {"sealStatus anchored", {{"sealStatus", "anchored"}}, Json::object(), "unverified", unverified},
      {"sealStatus anchored-polygon", {{"sealStatus", "anchored-polygon"}}, Json::object(), "unverified", unverified},
      {"sealStatus Anchored", {{"sealStatus", "Anchored"}}, Json::object(), "absent", absent},
      {"blank anchor", {{"anchor", "   "}}, {{"tx_hash", ""}}, "absent", absent},
      {"null anchor", {{"anchor", nullptr}}, Json::object(), "absent", absent},
  };
  for (const auto& c : cases) {
    Json record = valid_record();
    // The extras must go in before header_with copies the record into the header. They land beside
    // the manifest, so the signed fields stay as they were.
    record.update(c.proof_extra);
    Json header = header_with(record);
    header.update(c.header_extra);
    EXPECT_EQ(row(kvxproof::verify_proof_record(header, std::nullopt), 2),
              (CheckRow{"Date stamp (Polygon)", c.status, c.detail}))
        << c.what;
  }
  // The signature does not cover chain_tx_hash: adding one keeps the signature confirmed.
  Json record = valid_record();
  record["chain_tx_hash"] = kTx;
  EXPECT_EQ(row(kvxproof::verify_proof_record(header_with(record), std::nullopt), 1).status, "confirmed");
}
