// A small program for the interoperability test: "sign" prints proof records and attestations made
// by the proof package library as JSON; "check <record>" prints the Signature row of a proof record
// that someone else signed.
#include <cstdio>
#include <string>
#include <string_view>

#include "kvxproof/attest.h"
#include "kvxproof/check_rows.h"
#include "kvxproof/crypto.h"
#include "kvxproof/sign.h"
#include "kvxproof/writer.h"

namespace {

using kvxproof::Json;

// Private keys as 64 hex digits, 32 bytes each. They are fixed so that the output can be repeated,
// and belong in tests only.
constexpr const char* kKeys[] = {
    "0000000000000000000000000000000000000000000000000000000000000001",
    "0000000000000000000000000000000000000000000000000000000000000002",
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
    "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
    "8da4ef21b864d2cc526dbdb2a120bd2874c36c9d0a1fb7f8c63d7f7a8b41de8f",
};
constexpr const char* kDigests[] = {
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
};

// Messages go to stderr, so stdout carries nothing but JSON for the program that reads it.
int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Signs each key and digest pair, 5 x 2 = 10 cases, and prints them as one array at the end. A
// failure on the way returns 1 with nothing on stdout, so the reader cannot take a partial list
// for a full one.
int sign_cases() {
  Json cases = Json::array();
  for (const char* key_hex : kKeys) {
    const kvxproof::Bytes key = *kvxproof::hex_decode(key_hex);
    auto address = kvxproof::owner_address_from_key(key);
    if (!address) return fail(address.error());
    for (const char* digest : kDigests) {
      auto manifest = kvxproof::build_manifest("2024-05-01T09:03:07.045Z", 1234, digest, "image/jpeg", *address);
      if (!manifest) return fail(manifest.error());
      auto record = kvxproof::sign_proof_record(key, *manifest);
      if (!record) return fail(record.error());

      auto options = kvxproof::new_package_options("image/jpeg", "Harbour at dawn", "", "harbour.jpg");
      // The record has to be in the options before sign_details, which binds the details to its
      // manifest_hash and refuses without it.
      options.proof = *record;
      auto attestation = kvxproof::sign_details(key, options, "2024-05-02T10:00:00Z");
      if (!attestation) return fail(attestation.error());
      // Uses the same inner meta, time and hash as sign_details above, so this is the digest
      // behind attest_signature. It is printed before personal_message_hash is applied, while
      // signed_digest below is printed after it.
      auto attest_digest = kvxproof::attestation_digest(kvxproof::build_inner_meta(options), "2024-05-02T10:00:00Z",
                                                        (*record)["manifest_hash"].get<std::string>());
      if (!attest_digest) return fail(attest_digest.error());

      const kvxproof::Bytes hash = *kvxproof::hex_decode((*record)["manifest_hash"].get<std::string>());
      // personal_message_hash takes a fixed 32-byte array. The 64 hex digits of manifest_hash
      // decode to exactly that length, so the copy fills it.
      kvxproof::Digest32 hash32{};
      std::copy(hash.begin(), hash.end(), hash32.begin());
      cases.push_back({{"key", key_hex},
                       {"address", *address},
                       {"record", *record},
                       {"signed_digest", kvxproof::hex_encode(kvxproof::personal_message_hash(hash32))},
                       {"attest_digest", kvxproof::hex_encode(*attest_digest)},
                       {"attest_signature", (*attestation)["owner_signature"]}});
    }
  }
  std::printf("%s\n", cases.dump().c_str());
  return 0;
}

int check_record(std::string_view record_text) {
  // With exceptions turned off, bad input gives a discarded value, which becomes an ordinary error
  // message.
  const Json record = Json::parse(record_text, nullptr, false);
  if (record.is_discarded()) return fail("the record is not JSON");
  // verify_proof_record expects a package header, so the bare record is wrapped under "proof".
  const Json header = {{"proof", record}};
  const auto rows = kvxproof::verify_proof_record(header, std::nullopt);
  // Row 1 is the signature row. A signature that fails is still a normal result with exit code 0,
  // so callers must read the status and not the exit code.
  const Json signature = {{"status", rows.at(1).status}, {"detail", rows.at(1).detail}};
  std::printf("%s\n", signature.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  // The argument count must fit the mode exactly; anything else prints the usage and returns 1.
  if (mode == "sign" && argc == 2) return sign_cases();
  if (mode == "check" && argc == 3) return check_record(argv[2]);
  return fail("usage: owner_signature_tool sign | check <record-json>");
}
