// Anchors: references, the signed payload, records written into envelope and catalogue, and the
// check with a local fake of the hosted backend reached through the real libcurl client.
#include "vault/anchor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/store.h"
#include "kvxproof/sign.h"
#include "support/fake_https_server.h"
#include "vault/credentials.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace vault = kv::vault;
using kv::catalogue::Asset;
using kvtest::FakeAnswer;
using kvtest::FakeHttpsServer;
using kvxproof::Json;

// kHost is a single label, abc123, in front of kDomain. The origin check accepts just that shape,
// so change the two together.
constexpr const char* kDomain = "backend.test";
constexpr const char* kHost = "abc123.backend.test";
constexpr const char* kApiKey = "public-api-key-for-tests";
constexpr const char* kToken = "access-token-of-the-user";
const std::string kDigits(64, 'a');
// Already in normal form, a lower-case 0x and 64 lower-case digits, so tests can compare it
// directly with what was stored. kOtherReference is just as well formed and differs only in its
// digits, which lets it stand for another transaction.
const std::string kReference = "0x" + std::string(64, 'a');
const std::string kOtherReference = "0x" + std::string(64, 'b');

kvtest::FakeServerOptions for_host(const char* host) {
  kvtest::FakeServerOptions options;
  options.host_names = {host};
  return options;
}

// The cast to unsigned char matters: std::toupper is undefined for negative values other than EOF,
// and plain char can be negative.
std::string ascii_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Two parsers read each text and must agree on whether it is 64 hex digits. They differ in the
// result: the reference parser puts 0x in front, the digest parser leaves it off.
TEST(AnchorReference, IsNormalisedOrRefused) {
  const std::string upper(64, 'A');
  struct Case {
    std::string text;
    // No value means that both parsers must refuse the text.
    std::optional<std::string> reference;
  };
  // The lengths sit on both sides of the limit, 63 and 65 digits. The doubled prefix is the subtle
  // case: after one 0x is removed, "0x" and 62 digits are left, which is 64 characters, so a check
  // of length alone would pass it. It must fail on the x.
  const std::vector<Case> cases = {
      {"  0X" + upper + "\n", "0x" + std::string(64, 'a')},
      {upper, "0x" + std::string(64, 'a')},
      {"0x" + std::string(63, 'a'), std::nullopt},
      {"0x" + std::string(65, 'a'), std::nullopt},
      {"0x" + std::string(63, 'a') + "g", std::nullopt},
      {"0x0x" + std::string(62, 'a'), std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = vault::parse_polygon_tx_hash(c.text);
    if (c.reference) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.reference);
      // substr(2) drops the 0x of the expected reference, since the digest form is bare.
      EXPECT_EQ(vault::normalize_sha256_hex(c.text), c.reference->substr(2));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), "The Polygon reference is not a transaction hash.");
      EXPECT_EQ(vault::normalize_sha256_hex(c.text), std::nullopt);
    }
  }
}

TEST(AnchorOrigin, IsOneLabelOfTheConfiguredDomainAndNothingElse) {
  struct Case {
    std::string host;
    std::string domain;
    bool valid;
  };
  // The last three hosts do end in the domain they are given, so the refusal has to come from the
  // domain itself: an empty label, a leading hyphen, a trailing dot. The others fail on the host,
  // through a missing or extra label, a hyphen, or a port, path or user part that would change
  // where the request goes.
  const std::vector<Case> cases = {
      {"abc123.backend.test", "backend.test", true},
      {"ABC.Backend.Test", "backend.test", true},
      {"", "backend.test", false},
      {"abc123.backend.test", "", false},
      {"backend.test", "backend.test", false},
      {".backend.test", "backend.test", false},
      {"a-b.backend.test", "backend.test", false},
      {"a.b.backend.test", "backend.test", false},
      {"abc.backend.test:8443", "backend.test", false},
      {"abc.backend.test/path", "backend.test", false},
      {"user@abc.backend.test", "backend.test", false},
      {"abc.evil.test", "backend.test", false},
      {"abc.backend..test", "backend..test", false},
      {"abc.-backend.test", "-backend.test", false},
      {"abc.backend.test.", "backend.test.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.domain);
    auto origin = vault::backend_origin(c.host, c.domain);
    EXPECT_EQ(origin.has_value(), c.valid);
    if (origin) {
      EXPECT_EQ(*origin, "https://" + c.host);
    }
  }
}

// Googletest builds a new fixture for each test, so every test has its own catalogue. The helpers
// change an asset through the vault calls, then read envelope and index back from disk, so a test
// sees what was stored and not just what a call returned.
class Anchor : public ::testing::Test {
 protected:
  // Returns the asset as it stands after the pending record, with the reference in it, so a test
  // can later compare the whole value with an unchanged asset. The checks here are EXPECT because
  // ASSERT needs a function that returns void. If the record fails, the plain sealed asset comes
  // back and the test is already marked failed.
  Asset seal_pending(const std::string& media = "sealed media bytes") {
    Asset asset = sealed_.seal(media);
    auto pending = vault::record_pending_anchor(sealed_.root(), asset.id, kReference);
    EXPECT_TRUE(pending) << pending.error();
    return pending ? *pending : asset;
  }

  // A client that reaches `server` under kHost.
  kv::platform::HttpsClient client_for(const FakeHttpsServer& server, std::vector<std::string> mappings = {}) {
    // The client trusts the fake's own CA file and is led to its local port by the mapping, so the
    // URL, and the name checked against the certificate, can stay kHost.
    kv::platform::HttpsClientOptions options;
    options.ca_file = server.ca_file().string();
    options.connect_to = {server.connect_to(kHost)};
    for (auto& mapping : mappings) options.connect_to.push_back(std::move(mapping));
    return kv::platform::curl_https_client(options);
  }

  // The defaults form a complete, valid set, so a test passes only the argument it wants to spoil.
  tl::expected<Asset, std::string> verify(const kv::platform::HttpsClient& client, const Asset& asset,
                                          const std::string& token = kToken, vault::AnchorBackend backend = {
                                                                                 kHost, kDomain, kApiKey}) {
    // The store is taken afresh for each call and kept in a member, so it outlives the call. A
    // test that needs a changed store has to call verify_anchor itself.
    store_ = sealed_.store();
    return vault::verify_anchor({store_, client, std::move(backend)}, sealed_.root(), asset.id, token);
  }

  // certificate.json and receipt.json of the asset's envelope.
  std::pair<Json, Json> envelope_records(const Asset& asset) {
    // Opening the envelope also proves that it still decrypts with the package's key after a
    // record was written into it.
    auto inner = vault::open_package_envelope(sealed_.package_place(asset));
    EXPECT_TRUE(inner) << inner.error();
    if (!inner) return {};
    auto certificate = vault::read_package_json(*inner, "certificate.json");
    auto receipt = vault::read_package_json(*inner, "receipt.json");
    EXPECT_TRUE(certificate && receipt);
    return {certificate ? *certificate : Json(), receipt ? *receipt : Json()};
  }

  // Loads the index from disk on each call, so a change that reached only a returned Asset would
  // show up here.
  Asset stored(const Asset& asset) {
    auto index = kv::catalogue::load_index(sealed_.root());
    for (const Asset& candidate : index->assets) {
      if (candidate.id == asset.id) return candidate;
    }
    ADD_FAILURE() << "asset not in the catalogue";
    return {};
  }

  // The status and reference of an asset live in three places: certificate.json, receipt.json and
  // the catalogue index. They must agree after each record, whether it was made, refused or
  // repeated.
  void expect_envelope_and_record(const Asset& asset, const std::string& status, const std::string& reference) {
    auto [certificate, receipt] = envelope_records(asset);
    for (const Json& record : {certificate, receipt}) {
      // A missing field reads as an empty string, so it shows as a mismatch against the expected
      // text.
      EXPECT_EQ(record.value("sealStatus", ""), status);
      EXPECT_EQ(record.value("anchorReference", ""), reference);
    }
    const Asset in_index = stored(asset);
    EXPECT_EQ(in_index.seal_status, status);
    EXPECT_EQ(in_index.anchor_reference, reference);
  }

  kvtest::SealedCatalogue sealed_;
  kv::platform::CredentialStore store_;
};

// The answer the backend gives for an anchored, verified transaction of `digest`.
Json perfect_answer(const std::string& digest) {
  // The digest is a parameter because it has to be that of the sealed asset. 12 confirmations is
  // the lowest accepted count, since 11 is refused below, and the block number only has to be a
  // positive integer.
  return Json{{"status", "anchored"},       {"verified", true}, {"transactionHash", kReference},
              {"sha256", digest},           {"blockNumber", 4242}, {"confirmations", 12}};
}

TEST_F(Anchor, RecordsPendingThenAnchoredAndBackIntoEnvelopeAndCatalogue) {
  const Asset asset = sealed_.seal("media");
  // Kept from before the first record, to compare the manifest bytes afterwards.
  auto before = vault::open_package_envelope(sealed_.package_place(asset));
  ASSERT_TRUE(before);

  // Spaces, 0X and upper-case digits go in, and kReference must come out, so what is stored is the
  // normal form and not the caller's text.
  auto pending = vault::record_pending_anchor(sealed_.root(), asset.id, "  0X" + std::string(64, 'A') + " ");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->anchor_reference, kReference);
  EXPECT_EQ(pending->seal_status, "sealed-local");
  expect_envelope_and_record(asset, "sealed-local", kReference);
  auto after = vault::open_package_envelope(sealed_.package_place(asset));
  ASSERT_TRUE(after);
  // A record rewrites the envelope but may touch only certificate and receipt. The manifest must
  // stay the same byte for byte.
  EXPECT_EQ(vault::read_package_entry(*after, "manifest.json"), vault::read_package_entry(*before, "manifest.json"));
  auto [certificate, receipt] = envelope_records(asset);
  // Fields that were in the two records before must survive, so the update has to merge into them
  // and not replace them.
  EXPECT_EQ(certificate.value("filename", ""), "photo.jpg");
  EXPECT_EQ(receipt.value("relay", ""), "anchor-relay");

  auto anchored = vault::record_anchor(sealed_.root(), asset.id, kOtherReference, 17);
  ASSERT_TRUE(anchored) << anchored.error();
  expect_envelope_and_record(asset, "anchored-polygon", kOtherReference);

  // A block number of 0 is no anchor; a pending record takes an anchored asset back.
  auto zero = vault::record_anchor(sealed_.root(), asset.id, kReference, 0);
  ASSERT_TRUE(zero) << zero.error();
  expect_envelope_and_record(asset, "sealed-local", kReference);
  // Comparing the whole asset, not just status and reference, also catches anything left over from
  // the anchored state.
  Asset expected = asset;
  expected.anchor_reference = kReference;
  EXPECT_EQ(*zero, expected);
}

TEST_F(Anchor, RefusedRecordsChangeNothing) {
  const Asset asset = sealed_.seal("media");
  // The raw bytes are compared at the end, so a refused record may not even seal the same content
  // again with different bytes.
  const fs::path envelope = sealed_.package_folder(asset) / "package.kvw";
  const std::string envelope_before = kvtest::read_file(envelope);
  struct Case {
    std::string id;
    std::string reference;
    std::string error;
  };
  // Two references are malformed, and two ids name no package here. The id with ../ in front must
  // be refused like an unknown one and not be followed as a path.
  const std::vector<Case> cases = {
      {asset.id, "0x" + std::string(63, 'a'), "The Polygon reference is not a transaction hash."},
      {asset.id, "0x" + std::string(63, 'a') + "z", "The Polygon reference is not a transaction hash."},
      {"../" + asset.id, kReference, "The package is not in this Archive."},
      {"0f0f0f0f-0000-4000-8000-000000000000", kReference, "The package is not in this Archive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.reference);
    auto recorded = vault::record_pending_anchor(sealed_.root(), c.id, c.reference);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), c.error);
  }
  EXPECT_EQ(kvtest::read_file(envelope), envelope_before);
  EXPECT_EQ(stored(asset), asset);
}

// Any of the eight may be the last to write, so the test does not expect a certain winner. It
// requires that envelope and catalogue hold the same one: if the two writes of one record could
// mix with those of another, they would disagree.
TEST_F(Anchor, EightRecordsOfOneAssetAtOnceAgreeInEnvelopeAndCatalogue) {
  const Asset asset = sealed_.seal("contended media");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // A simple barrier: each thread counts itself off and spins until the count is 0, which
    // happens only once all eight are running.
    std::atomic<int> waiting{8};
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the vector needs no lock. The elements are read
    // after the joins.
    std::vector<std::string> errors(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        // Start together, so that the records overlap.
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        // Each thread's digits tell its record apart: thread 3 writes 64 threes with block 9 and
        // so anchors, thread 4 writes 64 fours without a block and so leaves the asset pending.
        // Mixed status and reference would therefore show.
        const std::string reference = "0x" + std::string(64, static_cast<char>('0' + i));
        auto recorded = vault::record_anchor(sealed_.root(), asset.id, reference, i % 2 ? std::optional<std::uint64_t>(9)
                                                                                       : std::nullopt);
        if (!recorded) errors[i] = recorded.error();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(errors, std::vector<std::string>(8));
    const Asset in_index = stored(asset);
    ASSERT_TRUE(in_index.anchor_reference);
    // The index says who won, and certificate and receipt are then held to that same status and
    // reference.
    expect_envelope_and_record(asset, in_index.seal_status, *in_index.anchor_reference);
  }
}

TEST_F(Anchor, InnerRecordsThatAreNotObjectsAreRefusedAndNullBecomesAnObject) {
  struct Case {
    const char* name;
    Json certificate;
    Json receipt;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"certificate is an array", Json::array(), Json::object(), "This package has no valid certificate.json."},
      {"receipt is a number", Json::object(), Json(7), "This package has no valid receipt.json."},
      {"both are null", Json(), Json(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Asset asset = sealed_.seal("media");
    const auto folder = sealed_.package_place(asset);
    // The envelope is built by hand but sealed with the package's real key, so it opens normally
    // and the refusal can only come from the inner record.
    auto zip = vault::write_package_zip(Json::object(), c.certificate, c.receipt);
    auto key = vault::read_package_key(folder);
    ASSERT_TRUE(zip && key);
    auto envelope = vault::seal_package_envelope(*key, *zip);
    ASSERT_TRUE(envelope);
    ASSERT_TRUE(vault::write_package_envelope(folder, *envelope));

    auto recorded = vault::record_pending_anchor(sealed_.root(), asset.id, kReference);
    if (c.error) {
      ASSERT_FALSE(recorded);
      EXPECT_EQ(recorded.error(), *c.error);
      // The catalogue must not move on when the envelope could not take the record, or the two
      // would disagree.
      EXPECT_EQ(stored(asset), asset);
    } else {
      ASSERT_TRUE(recorded) << recorded.error();
      // A null record starts as an empty object, so it ends with just the two fields that a
      // pending record writes.
      const Json expected = {{"anchorReference", kReference}, {"sealStatus", "sealed-local"}};
      auto [certificate, receipt] = envelope_records(asset);
      EXPECT_EQ(certificate, expected);
      EXPECT_EQ(receipt, expected);
    }
  }
}

TEST_F(Anchor, ReplacingTheEnvelopeNeverMakesAMissingPackageFolder) {
  const Asset asset = sealed_.seal("media");
  const auto folder = sealed_.package_place(asset);
  // A sibling of the real package folder: its parent exists, so a write that created missing
  // folders would succeed here and be noticed.
  const auto gone = folder.parent() / "gone-away";
  auto written = vault::replace_package_envelope(gone, kvxproof::Bytes(40, 1));
  EXPECT_FALSE(written);
  EXPECT_FALSE(fs::exists(gone.full()));
}

TEST_F(Anchor, SignedPayloadCarriesTheManifestAndItsSignature) {
  const Asset asset = sealed_.seal("media for the payload");
  // The payload is signed with the key from the same store that the test reads below, which is why
  // the two addresses can be compared.
  auto payload = vault::sign_anchor_payload(sealed_.store(), sealed_.root(), asset.id);
  ASSERT_TRUE(payload) << payload.error();

  const Json manifest = Json::parse(payload->manifest);
  EXPECT_EQ(manifest["media_sha256"], asset.sha256);
  EXPECT_EQ(manifest["owner_address"], payload->owner_address);
  auto key = vault::proof_signing_key(sealed_.store());
  ASSERT_TRUE(key);
  EXPECT_EQ(kvxproof::owner_address_from_key(*key), payload->owner_address);
  kvxproof::Digest32 digest{};
  // This has to stop the test on a wrong length, because the loop below cuts 32 pairs out of the
  // text.
  ASSERT_EQ(payload->manifest_hash.size(), 64u);
  // Two hex digits make one byte: for i = 1 the characters at 2 and 3 are read, and "1f" becomes
  // 31.
  for (std::size_t i = 0; i < 32; ++i) digest[i] = std::stoi(payload->manifest_hash.substr(2 * i, 2), nullptr, 16);
  // Recovering the address from hash and signature shows that the signature covers this very hash
  // and was made with the owner's key.
  EXPECT_EQ(kvxproof::recover_owner_address(digest, payload->owner_signature), payload->owner_address);
  EXPECT_EQ(payload->asset_hash, asset.sha256);
  EXPECT_EQ(payload->package_id, asset.id);
  EXPECT_EQ(payload->byte_size, asset.byte_size);

  // The catalogue still lists the asset, so this failure comes from the missing file and not from
  // an unknown id.
  fs::remove(sealed_.package_folder(asset) / "original.kvxproof");
  auto without_original = vault::sign_anchor_payload(sealed_.store(), sealed_.root(), asset.id);
  ASSERT_FALSE(without_original);
  EXPECT_EQ(without_original.error(), "The original file is not in this Archive, so it cannot be anchored.");
}

TEST_F(Anchor, SendsOneExactRequestAndAnchorsOnAnAcceptedAnswer) {
  FakeHttpsServer server(for_host(kHost));
  const Asset asset = seal_pending();
  server.answer(kvtest::json_answer(200, perfect_answer(asset.sha256).dump()));

  // Blanks around the token are trimmed, and the authorization header checked below must hold the
  // bare token.
  auto verified = verify(client_for(server), asset, "  " + std::string(kToken) + "\t");

  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->seal_status, "anchored-polygon");
  expect_envelope_and_record(asset, "anchored-polygon", kReference);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/functions/v1/kvr-anchor");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[0].header("apikey"), kApiKey);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const Json body = Json::parse(requests[0].body);
  const std::string manifest = body.value("manifest", "");
  // The body is compared as text, so the order of the members and the lack of spaces count too.
  // The manifest travels as a JSON string inside the JSON, hence the dump of it, which adds the
  // quotes and escapes.
  EXPECT_EQ(requests[0].body, R"({"manifest":)" + Json(manifest).dump() + R"(,"package_id":")" + asset.id +
                                  R"(","sha256":")" + asset.sha256 + R"(","transactionHash":")" + kReference + "\"}");
  const Json parsed_manifest = Json::parse(manifest);
  EXPECT_EQ(parsed_manifest["media_sha256"], asset.sha256);
  // The manifest must already be canonical: parsing it and writing it again gives the same bytes,
  // so its hash can be computed again from the parsed form.
  EXPECT_EQ(kvxproof::to_canonical_json(parsed_manifest), manifest);

  // Anchored: nothing more to ask.
  auto again = verify(client_for(server), asset);
  ASSERT_TRUE(again) << again.error();
  // Still the one connection of the first call, so the second call returned without reaching the
  // server.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(Anchor, WithoutASigningKeyTheRequestGoesWithoutManifest) {
  const Asset asset = seal_pending();
  // Only the signing key is out of reach; the original's wrap key still reads.
  kv::platform::CredentialStore store = sealed_.store();
  // The lambda keeps its own copy of the original read function and passes on each target that
  // does not contain "signing". Failing every read would also lose the wrap key, and the original
  // could not be checked.
  store.read = [inner = sealed_.store().read](const std::string& target)
      -> tl::expected<std::optional<kv::platform::SecretBytes>, kv::platform::CredentialFault> {
    if (target.find("signing") != std::string::npos) return tl::make_unexpected(kv::platform::CredentialFault::failed);
    return inner(target);
  };
  kv::platform::RecordingHttpsClient recording;
  recording.otherwise = kv::platform::HttpsResponse{200, perfect_answer(asset.sha256).dump(), false};
  auto client = recording.client();

  // Called directly, because the fixture's verify would replace this store with the intact one.
  auto verified = vault::verify_anchor({store, client, {kHost, kDomain, kApiKey}}, sealed_.root(), asset.id, kToken);

  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->seal_status, "anchored-polygon");
  ASSERT_EQ(recording.requests.size(), 1u);
  const auto& request = recording.requests[0];
  // The manifest member is left out altogether, not sent empty or null.
  EXPECT_EQ(request.body, R"({"package_id":")" + asset.id + R"(","sha256":")" + asset.sha256 +
                              R"(","transactionHash":")" + kReference + "\"}");
  // One limit for the whole request, a trickling answer included; answers past 1 MiB are not read.
  EXPECT_EQ(request.head_limit, std::chrono::milliseconds(20000));
  EXPECT_EQ(request.body_limit, std::nullopt);
  // 1u << 20 is 1048576 bytes.
  EXPECT_EQ(request.body_cap, 1u << 20);
}

// Each case spoils one thing in an otherwise perfect answer, so a wrong acceptance points to the
// condition that was not checked. All cases share one asset, which works because a refusal leaves
// it pending. The accepted case has to stay last: once anchored, the asset is not asked about
// again.
TEST_F(Anchor, AcceptsOnlyAnAnswerThatMeetsEveryCondition) {
  FakeHttpsServer server(for_host(kHost));
  const Asset asset = seal_pending();
  auto client = client_for(server);
  struct Case {
    const char* name;
    int status;
    // Changes the perfect answer in place before it is sent. Cases that spoil only the HTTP status
    // leave it alone.
    std::function<void(Json&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"status 500 with a perfect body", 500, [](Json&) {}, false},
      {"status 301 with a perfect body", 301, [](Json&) {}, false},
      {"status pending", 200, [](Json& a) { a["status"] = "pending"; }, false},
      {"verified false", 200, [](Json& a) { a["verified"] = false; }, false},
      {"verified as a string", 200, [](Json& a) { a["verified"] = "true"; }, false},
      {"another transaction", 200, [](Json& a) { a["transactionHash"] = kOtherReference; }, false},
      {"another digest", 200, [](Json& a) { a["sha256"] = std::string(64, 'c'); }, false},
      {"digest missing", 200, [](Json& a) { a.erase("sha256"); }, false},
      {"blockNumber 0", 200, [](Json& a) { a["blockNumber"] = 0; }, false},
      {"blockNumber 5.0", 200, [](Json& a) { a["blockNumber"] = 5.0; }, false},
      {"blockNumber -1", 200, [](Json& a) { a["blockNumber"] = -1; }, false},
      {"blockNumber as a string", 200, [](Json& a) { a["blockNumber"] = "4242"; }, false},
      {"confirmations 11", 200, [](Json& a) { a["confirmations"] = 11; }, false},
      {"confirmations as a string", 200, [](Json& a) { a["confirmations"] = "12"; }, false},
      {"not an object", 200, [](Json& a) { a = Json::array({a}); }, false},
      {"upper-case hash without 0x, upper-case digest with it", 200,
       [&](Json& a) {
         // Both hashes are written unlike the stored ones but mean the same, so the comparison has
         // to be made on the normal form.
         a["transactionHash"] = std::string(64, 'A');
         a["sha256"] = "0x" + ascii_upper(asset.sha256);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = perfect_answer(asset.sha256);
    c.change(answer);
    server.answer(kvtest::json_answer(c.status, answer.dump()));
    auto verified = verify(client, asset);
    // A refused answer is not an error: the call succeeds and the status tells the outcome.
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->seal_status, c.accepted ? "anchored-polygon" : "sealed-local");
    expect_envelope_and_record(asset, c.accepted ? "anchored-polygon" : "sealed-local", kReference);
  }
  // One request for each case shows that no case passed merely because nothing was asked.
  EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(Anchor, TwelveConfirmationsAreEnough) {
  FakeHttpsServer server(for_host(kHost));
  const Asset asset = seal_pending();
  // Status 201 is accepted as well as 200.
  server.answer(kvtest::json_answer(201, perfect_answer(asset.sha256).dump()));
  auto verified = verify(client_for(server), asset);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->seal_status, "anchored-polygon");
}

TEST_F(Anchor, HostileAnswersLeaveTheAssetPending) {
  FakeHttpsServer server(for_host(kHost));
  kvtest::FakeServerOptions elsewhere_options;
  elsewhere_options.host_names = {"other.backend.test"};
  FakeHttpsServer elsewhere(elsewhere_options);
  const Asset asset = seal_pending();
  // The second host is made reachable on purpose. Without this mapping a followed redirect would
  // simply fail to connect, and the count of 0 at the end would prove nothing.
  auto client = client_for(server, {elsewhere.connect_to("other.backend.test")});

  const std::string perfect = perfect_answer(asset.sha256).dump();
  // The body begins with a complete, acceptable answer, so reading only the start and ignoring the
  // rest would anchor the asset. The filler takes it to 50 MiB, far past the 1 MiB cap.
  FakeAnswer huge = kvtest::json_answer(200, perfect + " ");
  huge.filler_bytes = 50ull << 20;
  Json deep_member = perfect_answer(asset.sha256);
  Json nested = Json::object();
  // 300 levels are clearly over the limit of 256. They sit in an extra member while the members
  // that are checked stay perfect, so only the depth can cause the refusal.
  for (int level = 0; level < 300; ++level) nested = Json::array({nested});
  deep_member["extra"] = nested;
  FakeAnswer redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "https://other.backend.test/functions/v1/kvr-anchor"}};
  const std::vector<std::pair<const char*, FakeAnswer>> cases = {
      {"50 MiB body", huge},
      {"malformed JSON", kvtest::json_answer(200, perfect.substr(0, perfect.size() - 1))},
      {"nesting beyond 256 levels around a perfect answer", kvtest::json_answer(200, deep_member.dump())},
      {"a hundred thousand open brackets", kvtest::json_answer(200, std::string(100000, '['))},
      {"a redirect to another host", redirect},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    server.answer(answer);
    auto verified = verify(client, asset);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->seal_status, "sealed-local");
  }
  // Counting connections, not requests, also catches a client that opened one to the redirect's
  // target and then stopped.
  EXPECT_EQ(elsewhere.connections(), 0);
  expect_envelope_and_record(asset, "sealed-local", kReference);
}

TEST_F(Anchor, AnUntrustedServerIsANetworkFailure) {
  kvtest::FakeServerOptions options = for_host(kHost);
  options.untrusted_certificate = true;
  FakeHttpsServer server(options);
  const Asset asset = seal_pending();
  // The answer would be accepted if it were read, so only the certificate can make this fail.
  server.answer_otherwise(kvtest::json_answer(200, perfect_answer(asset.sha256).dump()));

  auto verified = verify(client_for(server), asset);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "The network request failed. Check your connection and try again.");
  // The handshake has to fail before anything is sent, so the user's token does not reach such a
  // server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Anchor, NoRequestLeavesWithoutAUsableReferenceConfigurationOrToken) {
  FakeHttpsServer server(for_host(kHost));
  // The server is ready to answer, so a request that slipped out would complete and be counted at
  // the end.
  server.answer_otherwise(kvtest::json_answer(200, "{}"));
  auto client = client_for(server);
  const Asset pending = seal_pending();
  const std::string network = "The network request failed. Check your connection and try again.";
  struct Case {
    const char* name;
    std::string token;
    vault::AnchorBackend backend;
    std::optional<std::string> error;  // none: the asset comes back unchanged
  };
  // Two outcomes are kept apart. A missing or unusable setting, or a blank token, means there is
  // nothing to ask, and the asset comes back unchanged. A token or key with characters that do not
  // belong in a header, such as a line break that could start a header of its own, is an error.
  // The NUL case gives its length of 7, because a plain literal would end at "abc".
  const std::vector<Case> cases = {
      {"empty token", "", {kHost, kDomain, kApiKey}, std::nullopt},
      {"blank token", " \t\n", {kHost, kDomain, kApiKey}, std::nullopt},
      {"token with CR LF", "abc\r\nX-Evil: 1", {kHost, kDomain, kApiKey}, network},
      {"token with LF", "abc\ndef", {kHost, kDomain, kApiKey}, network},
      {"token with NUL", std::string("abc\0def", 7), {kHost, kDomain, kApiKey}, network},
      {"token with DEL", "abc\x7f", {kHost, kDomain, kApiKey}, network},
      {"token not ASCII", "caf\xc3\xa9", {kHost, kDomain, kApiKey}, network},
      {"blank key", kToken, {kHost, kDomain, "   "}, std::nullopt},
      {"key with CR", kToken, {kHost, kDomain, "key\rX: 1"}, network},
      {"empty host", kToken, {"", kDomain, kApiKey}, std::nullopt},
      {"empty domain", kToken, {kHost, "", kApiKey}, std::nullopt},
      {"host with a port", kToken, {std::string(kHost) + ":443", kDomain, kApiKey}, std::nullopt},
      {"host outside the domain", kToken, {"abc123.evil.test", kDomain, kApiKey}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify(client, pending, c.token, c.backend);
    if (c.error) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), *c.error);
    } else {
      ASSERT_TRUE(verified) << verified.error();
      // The whole asset is compared, so no field may change.
      EXPECT_EQ(*verified, pending);
    }
  }

  // These three have a good token and configuration, so the reason not to ask lies in the asset:
  // it is already anchored, its reference is too short, or it has none.
  const Asset anchored = sealed_.seal("anchored", kvtest::AssetSpec{"a.jpg", {}, {}, kReference, "anchored-polygon"});
  const Asset bad_reference = sealed_.seal("bad", kvtest::asset_named("b.jpg", "0x1234"));
  const Asset no_reference = sealed_.seal("none", kvtest::asset_named("c.jpg"));
  for (const Asset& asset : {anchored, bad_reference, no_reference}) {
    SCOPED_TRACE(asset.filename);
    auto verified = verify(client, asset);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(*verified, asset);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(Anchor, AChangedOrMissingOriginalFailsBeforeAnythingElse) {
  FakeHttpsServer server(for_host(kHost));
  auto client = client_for(server);
  const Asset changed = seal_pending("first media");
  {
    // The lock is held from reading the index to writing it, and the block ends before verify
    // runs, so the lock is released by then.
    auto lock = kv::catalogue::CatalogueLock::take(sealed_.root());
    auto index = kv::catalogue::load_or_create_index(sealed_.root());
    ASSERT_TRUE(lock && index);
    // The catalogue's digest is changed, not the file, which gives the same mismatch as a changed
    // original. front() is the right asset because it is the only one sealed so far.
    index->assets.front().sha256 = std::string(64, 'e');
    ASSERT_TRUE(kv::catalogue::write_index(sealed_.root(), *index));
  }
  // An empty token normally returns the asset unchanged. Here it must fail as well, which shows
  // that the original is checked before the token.
  for (const std::string& token : {std::string(kToken), std::string()}) {
    auto verified = verify(client, changed, token);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "The original no longer matches its seal, so it cannot be anchored.");
  }

  const Asset missing = seal_pending("second media");
  fs::remove(sealed_.package_folder(missing) / "original.kvxproof");
  auto verified = verify(client, missing);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "The original is not in this Archive.");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(Anchor, AClientThatCannotStartIsReportedAsSuch) {
  const Asset asset = seal_pending();
  kv::platform::RecordingHttpsClient recording;
  // This failure is told apart from a failed request, which would ask the user to check the
  // connection.
  recording.otherwise = tl::make_unexpected(kv::platform::HttpsError{kv::platform::HttpsFailure::not_started, ""});
  auto verified = verify(recording.client(), asset);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "The anchor check could not start.");
}

}  // namespace
