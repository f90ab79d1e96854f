/*
 * Builds proof packages and plain zip packages in temporary folders, damages or alters some, and
 * checks the rows, JSON and sentences that verifying, extracting and choosing them give back.
 * Signed packages come from write_signed_package, steered by a PackageSpec; plain ones come from
 * write_zip, which packs JSON records. A path is accepted when it lies under one of the given root
 * folders or was admitted to the allow list by a dialog, and other paths get the kChooseAgain
 * sentence. Damaged media is a row when verifying but an error when extracting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/access.h"
#include "kvxproof/attest.h"
#include "kvxproof/crypto.h"
#include "kvxproof/package_format.h"
#include "kvxproof/reader.h"
#include "kvxproof/sign.h"
#include "kvxproof/writer.h"
#include "platform/dialogs.h"
#include "support/temp_dir.h"
#include "vault/folder_checks.h"
#include "vault/inner_package.h"
#include "vault/sealed_asset_fixture.h"
#include "vault/verify.h"

namespace {

namespace fs = std::filesystem;
namespace vault = kv::vault;
using kv::catalogue::ReadAllowList;
using kv::platform::ScriptedDialogs;
using kvxproof::Json;
using kvtest::names_in;
using vault::ProofRow;

constexpr const char* kUnlockKey = "Qx7-unlock-key-for-test";
constexpr const char* kChooseAgain = "Choose this file again with Open or drag it onto the window.";
// Far smaller than the test media, so that the media spans several chunks and one of them can be
// damaged alone.
constexpr std::size_t kChunk = 4096;

kvxproof::Bytes owner_key(std::uint8_t fill) { return kvxproof::Bytes(32, fill); }

// Dereferences unchecked, so the key must be one that has an address, as the non-zero fills used
// here do.
std::string owner_of(const kvxproof::Bytes& key) { return *kvxproof::owner_address_from_key(key); }

// How a test package differs from a fully signed one.
struct PackageSpec {
  // Without a record the three attest fields have no effect, because the details are signed only
  // inside that branch.
  bool signed_record = true;
  std::optional<std::string> chain_tx_hash;
  bool attest = true;
  std::optional<unsigned> attest_version;       // overrides "v" of the signed details
  std::optional<std::uint8_t> attest_key_fill;  // signs the details with another key
};

// A PackageSpec changed by `edit`.
template <typename Edit>
PackageSpec spec_with(Edit edit) {
  // Starts from the defaults, so a table row names only what it changes.
  PackageSpec spec;
  edit(spec);
  return spec;
}

PackageSpec anchored(const std::string& tx_hash) {
  return spec_with([&](PackageSpec& spec) { spec.chain_tx_hash = tx_hash; });
}

// Writes `media` as a proof package signed by owner_key(0x11) with cheap key derivation.
fs::path write_signed_package(const fs::path& path, const std::string& media, const PackageSpec& spec = {}) {
  // The media is first written beside the package, for example as good.kvxproof.media, and removed
  // again once the package exists.
  const fs::path original = path.parent_path() / (path.filename().string() + ".media");
  kvtest::write_file(original, media);
  const kvxproof::Bytes key = owner_key(0x11);
  auto options = kvxproof::new_package_options("image/jpeg", "Harbour", "At dawn", "harbour.jpg");
  options.plain_chunk_bytes = kChunk;
  options.unlock_key = kUnlockKey;
  // Two rounds keep the many packages quick to make and open. They are no example for real
  // packages.
  options.iterations = 2;
  if (spec.signed_record) {
    auto manifest = kvxproof::build_manifest("2024-05-01T09:03:07Z", media.size(), kvxproof::sha256_hex(media),
                                             "image/jpeg", owner_of(key));
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and this function
    // returns a path.
    EXPECT_TRUE(manifest) << manifest.error();
    auto record = kvxproof::sign_proof_record(key, *manifest);
    EXPECT_TRUE(record) << record.error();
    // Added after the record was signed, yet the Signature row stays confirmed for such packages.
    // It must be set before the record is copied into the options, or the package would not name
    // the transaction.
    if (spec.chain_tx_hash) (*record)["chain_tx_hash"] = *spec.chain_tx_hash;
    options.proof = *record;
    if (spec.attest) {
      // With another fill the details carry a genuine signature, but not by the signer of the
      // proof record.
      const kvxproof::Bytes attest_key = spec.attest_key_fill ? owner_key(*spec.attest_key_fill) : key;
      auto attest = kvxproof::sign_details(attest_key, options, "2024-05-02T10:00:00Z");
      // Takes the options as they stand, so the title, the proof record and the rest have to be
      // filled in before this call.
      EXPECT_TRUE(attest) << attest.error();
      // Changed after signing, so "v" no longer agrees with what was signed.
      if (spec.attest_version) (*attest)["v"] = *spec.attest_version;
      options.attest = *attest;
    }
  }
  auto written = kvxproof::write_proof_package(original, path, options);
  EXPECT_TRUE(written) << written.error();
  fs::remove(original);
  return path;
}

// Reads four bytes, highest first: 00 00 10 10 gives 4112. The cast to unsigned char matters,
// since a negative char would be sign-extended and fill the upper bits. offset + 3 must lie within
// the string.
std::uint32_t big_endian_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// Flips one ciphertext byte of the first media chunk (chunk 1).
void change_first_media_chunk(const fs::path& path) {
  namespace format = kvxproof::format;
  std::string bytes = kvtest::read_file(path);
  // The number at offset 10 is the length of the part between the preamble and chunk 0, so adding
  // both sizes reaches the first chunk head.
  const std::size_t chunk0 = format::kPreambleSize + big_endian_at(bytes, 10);
  // A chunk head begins with the length of its body. Stepping over the head and body of chunk 0
  // lands on chunk 1, where the media starts.
  const std::size_t chunk1 = chunk0 + format::kChunkHeadSize + big_endian_at(bytes, chunk0);
  // Going past the head leaves the chunk's length intact, so the package still parses and only the
  // integrity check can notice. XOR with 1 changes the byte whatever its value.
  bytes[chunk1 + format::kChunkHeadSize + 7] ^= 0x01;
  kvtest::write_file(path, bytes);
}

class Verify : public ::testing::Test {
 protected:
  // Only dir_ is a root. out_ lies outside it, which does not matter for a save target, since that
  // comes from the dialog.
  std::vector<fs::path> roots() const { return {dir_.path()}; }

  // allow_ stays empty unless a test fills it, so a path is accepted here only because it lies
  // under dir_.
  tl::expected<std::vector<ProofRow>, std::string> verify(const fs::path& path, const std::string& key = kUnlockKey) {
    return vault::verify_kvxproof(allow_, roots(), path, key);
  }

  kvtest::TempDir dir_;
  kvtest::TempDir out_;
  ReadAllowList allow_;
  ScriptedDialogs script_;
  // 3 * 4096 + 100 = 12388 bytes: three full chunks and a last one of 100 bytes.
  const std::string media_ = kvtest::media_bytes(3 * kChunk + 100);
  const std::string tx_hash_ = "0x" + std::string(64, 'c');
};

TEST_F(Verify, AGoodPackageGivesItsRowsWhateverWhiteSpaceSurroundsTheKey) {
  const fs::path package = write_signed_package(dir_ / "good.kvxproof", media_, anchored(tx_hash_));
  // The last two values of a row are the reference, used for the transaction hash, and the state
  // of the signed details, which only the Signature row carries.
  const std::vector<ProofRow> expected = {
      {"File", "confirmed", "Decrypted media matches the fingerprint recorded in this package.", std::nullopt,
       std::nullopt},
      {"Signature", "confirmed", "Signature recovers to " + owner_of(owner_key(0x11)) + ".", std::nullopt, "valid"},
      {"Date stamp (Polygon)", "pending",
       "This package names a date stamp on Polygon. Confirmation is checked separately.", tx_hash_, std::nullopt},
  };
  // The last key starts with a no-break space, so trimming has to know Unicode white space and not
  // just the ASCII characters.
  for (const std::string& key : {std::string(kUnlockKey), std::string(kUnlockKey) + "\n",
                                 "  " + std::string(kUnlockKey) + " \r\n", "\u00a0" + std::string(kUnlockKey)}) {
    auto rows = verify(package, key);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, expected);
  }
}

TEST_F(Verify, AChangedMediaChunkIsShownInTheFileRowBesideTheHeadersClaims) {
  const fs::path package = write_signed_package(dir_ / "changed.kvxproof", media_, anchored(tx_hash_));
  change_first_media_chunk(package);

  // Damaged media does not fail the command. The header can still be read, so its claims are shown
  // beside the failed row.
  auto rows = verify(package);
  ASSERT_TRUE(rows) << rows.error();
  // The signature is made over the record and so still recovers. The state of the signed details
  // is left empty instead of "valid" once the File row has failed.
  const std::vector<ProofRow> expected = {
      {"File", "failed", "The package failed its integrity check (chunk 1). It may have been changed.", std::nullopt,
       std::nullopt},
      {"Signature", "confirmed", "Signature recovers to " + owner_of(owner_key(0x11)) + ".", std::nullopt,
       std::nullopt},
      {"Date stamp (Polygon)", "pending",
       "This package names a date stamp on Polygon. Confirmation is checked separately.", tx_hash_, std::nullopt},
  };
  EXPECT_EQ(*rows, expected);
}

TEST_F(Verify, WhatIsNoReadablePackageFailsTheCommand) {
  const fs::path package = write_signed_package(dir_ / "good.kvxproof", media_);
  const std::string bytes = kvtest::read_file(package);
  // Keeps the preamble and ten bytes after it, so the announced header is cut short.
  kvtest::write_file(dir_ / "cut.kvxproof", bytes.substr(0, kvxproof::format::kPreambleSize + 10));
  fs::create_directory(dir_ / "folder.kvxproof");
  // Opening a pipe for reading normally waits for a writer. Here there is none, so a verifier that
  // simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.kvxproof").c_str(), 0600), 0);
  kvtest::TempDir elsewhere;
  const fs::path outside = write_signed_package(elsewhere / "outside.kvxproof", media_);

  // An empty key gives the same sentence as a wrong one, and a missing file the same sentence as
  // one outside the roots.
  const struct {
    fs::path path;
    std::string key;
    std::string error;
  } cases[] = {
      {package, "wrong-key", "The unlock key does not open this proof package."},
      {package, "", "The unlock key does not open this proof package."},
      {dir_ / "cut.kvxproof", kUnlockKey, ""},  // a format sentence, checked by its prefix below
      {dir_ / "folder.kvxproof", kUnlockKey, "The proof package could not be read: Is a directory (os error 21)"},
      {dir_ / "pipe.kvxproof", kUnlockKey, "The proof package could not be read: Invalid argument (os error 22)"},
      {outside, kUnlockKey, kChooseAgain},
      {dir_ / "missing.kvxproof", kUnlockKey, kChooseAgain},
  };
  for (const auto& c : cases) {
    auto rows = verify(c.path, c.key);
    ASSERT_FALSE(rows) << c.path;
    // An empty expectation marks the one row whose ending depends on the format reader, so only
    // its beginning is compared.
    if (c.error.empty()) {
      EXPECT_TRUE(rows.error().starts_with("This is not a readable proof package: ")) << rows.error();
    } else {
      EXPECT_EQ(rows.error(), c.error) << c.path;
    }
  }
}

TEST_F(Verify, TheSignatureRowCarriesTheStateOfTheSignedDetails) {
  // The signature status describes the record, the last column the details. Altered details or
  // details from another signer turn only the latter invalid. In the last row the default attest =
  // true has no effect, because without a record nothing is signed.
  const struct {
    const char* name;
    PackageSpec spec;
    std::string signature_status;
    std::string attest;
  } cases[] = {
      {"signed", {}, "confirmed", "valid"},
      {"version 2", spec_with([](PackageSpec& s) { s.attest_version = 2u; }), "confirmed", "invalid"},
      {"other signer", spec_with([](PackageSpec& s) { s.attest_key_fill = 0x22; }), "confirmed", "invalid"},
      {"no details", spec_with([](PackageSpec& s) { s.attest = false; }), "confirmed", "absent"},
      {"no record", spec_with([](PackageSpec& s) { s.signed_record = false; }), "absent", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = write_signed_package(dir_ / (std::string(c.name) + ".kvxproof"), media_, c.spec);
    auto rows = verify(package);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[1].status, c.signature_status);
    EXPECT_EQ((*rows)[1].attest, c.attest);
    // None of these packages names a transaction, so the date stamp row is present but absent in
    // status.
    EXPECT_EQ((*rows)[2].reference, std::nullopt);
    EXPECT_EQ((*rows)[2].status, "absent");
  }
}

TEST_F(Verify, ExtractionWritesExactlyTheMediaAndNothingOnFailure) {
  const fs::path package = write_signed_package(dir_ / "holiday.kvxproof", media_);
  const fs::path target = out_ / "holiday.bin";
  // Answers are used in order: the first extraction is cancelled, the second saves to target.
  script_.save_answers = {std::optional<fs::path>(), target};

  auto cancelled = vault::extract_kvxproof(script_.dialogs(), allow_, roots(), package, kUnlockKey);
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Cancelling is a success with an empty optional, not an error.
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(names_in(out_.path()).empty());

  auto extracted = vault::extract_kvxproof(script_.dialogs(), allow_, roots(), package, std::string(kUnlockKey) + "\n");
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ(*extracted, target);
  EXPECT_EQ(kvtest::read_file(target), media_);
  // Exactly one name in the folder also shows that no partial or temporary file stays behind.
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"holiday.bin"});
  ASSERT_EQ(script_.saved.size(), 2u);
  EXPECT_EQ(script_.saved[1].title, "Extract original");
  EXPECT_EQ(script_.saved[1].file_name, "holiday.bin");
  EXPECT_EQ(script_.saved[1].filters[0].name, "Original media");
  EXPECT_EQ(script_.saved[1].filters[0].extensions, std::vector<std::string>{"bin"});

  // A failed extraction leaves no file at the chosen path, and an earlier file there as it was.
  const fs::path changed = write_signed_package(dir_ / "changed.kvxproof", media_);
  change_first_media_chunk(changed);
  const struct {
    fs::path package;
    std::string key;
    std::string error;
  } failures[] = {
      {package, "wrong", "The unlock key does not open this proof package."},
      {changed, kUnlockKey, "The proof package failed its integrity check: chunk 1"},
  };
  for (const auto& failure : failures) {
    // Set anew for each failure, because both calls below use one answer: first a path that does
    // not exist yet, then the file extracted earlier.
    script_.save_answers = {out_ / "new.bin", target};
    auto fresh = vault::extract_kvxproof(script_.dialogs(), allow_, roots(), failure.package, failure.key);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error(), failure.error);
    auto over = vault::extract_kvxproof(script_.dialogs(), allow_, roots(), failure.package, failure.key);
    ASSERT_FALSE(over);
    // new.bin must not appear, not even empty, and together with the next check this shows that
    // the earlier file was neither removed nor overwritten.
    EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"holiday.bin"});
    EXPECT_EQ(kvtest::read_file(target), media_);
  }

  // One answer is left waiting on purpose. If the dialog opened before the path was checked, it
  // would be used up.
  script_.save_answers = {out_ / "x.bin"};
  kvtest::TempDir elsewhere;
  auto refused = vault::extract_kvxproof(script_.dialogs(), allow_, roots(), elsewhere / "a.kvxproof", kUnlockKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kChooseAgain);
  EXPECT_EQ(script_.save_answers.size(), 1u) << "no dialog for a refused path";
}

TEST(ExtractName, TheStemOfThePackageFollowedByBin) {
  for (const auto& [path, name] :
       std::vector<std::pair<std::string, std::string>>{{"/in/holiday.kvxproof", "holiday.bin"},
                                                        {"/in/.kvxproof", ".kvxproof.bin"},
                                                        {"/in/a.b.kvxproof", "a.b.bin"},
                                                        {"/in/README", "README.bin"},
                                                        {"/in/holiday.kvxproof/", "holiday.bin"},
                                                        {"/", "original.bin"},
                                                        {"", "original.bin"}}) {
    // Only the last extension is dropped, so a.b.kvxproof gives a.b.bin. A name that merely starts
    // with a dot has no extension and is kept whole, a slash at the end is ignored, and a path
    // without any name falls back to original.bin.
    EXPECT_EQ(vault::extracted_default_name(path), name) << path;
  }
}

TEST(ChooseProof, TheChoiceIsAdmittedAndACancelAdmitsNothing) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "in.kvxproof", "x");
  ScriptedDialogs script;
  ReadAllowList allow;
  // Two answers for three calls: a cancel, a choice, and then an empty queue, which makes the last
  // dialog fail.
  script.open_answers = {std::optional<std::vector<fs::path>>(), std::vector<fs::path>{dir / "in.kvxproof"}};

  auto cancelled = vault::choose_kvxproof(script.dialogs(), allow);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(allow.paths.empty());

  auto chosen = vault::choose_kvxproof(script.dialogs(), allow);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, dir / "in.kvxproof");
  // No roots are passed, so only the entry that the choice added to the allow list can admit this
  // path.
  EXPECT_TRUE(kv::catalogue::check_read_allowed(allow, dir / "in.kvxproof", {}));
  ASSERT_EQ(script.opened.size(), 2u);
  EXPECT_EQ(script.opened[0].title, "Open proof");
  EXPECT_FALSE(script.opened[0].multiple);
  EXPECT_FALSE(script.opened[0].folder);
  ASSERT_EQ(script.opened[0].filters.size(), 1u);
  EXPECT_EQ(script.opened[0].filters[0].name, "Kestrelshot proof");
  EXPECT_EQ(script.opened[0].filters[0].extensions, std::vector<std::string>{"kvxproof"});

  auto failed = vault::choose_kvxproof(script.dialogs(), allow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "receiving on a closed channel");
}

// Writes a zip of `entries` (name, content) to `path`, each entry deflated or stored.
void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
               bool deflate = false) {
  int error = 0;
  // Truncating lets a table test write the same package name again for each row without keeping
  // entries from the row before.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    // The 0 means that libzip does not free the buffer. It reads the content only when the archive
    // is closed, so `entries` must stay alive until then, which the reference parameter ensures.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    ASSERT_NE(source, nullptr);
    // On success the archive takes over the source, so it is not freed here.
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 9);
  }
  // This is where the zip is actually written, so the result has to be checked for the file to
  // count as made.
  ASSERT_EQ(zip_close(archive), 0);
}

// For zips of JSON records without an unlock key. Package and original both have to lie under
// dir_, as the allow list stays empty.
class PlainPackage : public ::testing::Test {
 protected:
  // A plain package whose manifest and certificate are `manifest` and `certificate`.
  fs::path package_of(const std::string& name, const Json& manifest, const Json& certificate) {
    // Using a name again replaces the earlier package, and later checks may read whichever was
    // written last.
    const fs::path path = dir_ / name;
    write_zip(path,
              {{"manifest.json", manifest.dump()}, {"certificate.json", certificate.dump()}, {"receipt.json", "{}"}});
    return path;
  }

  tl::expected<Json, std::string> check(const fs::path& package, const fs::path& original) {
    return vault::verify_proof_package(allow_, {dir_.path()}, package, original);
  }

  kvtest::TempDir dir_;
  ReadAllowList allow_;
  const std::string media_ = kvtest::media_bytes(5000);
  const std::string digest_ = kvxproof::sha256_hex(media_);
};

std::string upper(std::string text) {
  // The cast is needed because toupper is undefined for negative values other than EOF, and a
  // plain char may be negative.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(PlainPackage, ChecksTheOriginalAgainstManifestAndCertificate) {
  kvtest::write_file(dir_ / "original.jpg", media_);
  // The same length as the original but other bytes, so only the digest can tell them apart.
  kvtest::write_file(dir_ / "changed.jpg", kvtest::media_bytes(5000, 2));
  const Json manifest = {{"sha256", digest_},
                         {"filename", "harbour.jpg"},
                         {"sealedAt", "2024-05-01T09:03:07.045Z"},
                         {"note", "Sealed at the harbour."}};
  const Json certificate = {{"sha256", digest_}, {"sealStatus", "sealed-local"}, {"anchorReference", nullptr}};

  auto good = check(package_of("good.kvw", manifest, certificate), dir_ / "original.jpg");
  ASSERT_TRUE(good) << good.error();
  // Compares the whole text, so a key that is added, lost or renamed is noticed too. The keys come
  // out in alphabetical order.
  EXPECT_EQ(good->dump(), R"({"actual":")" + digest_ + R"(","anchorClaim":null,"anchorReference":null,"expected":")" +
                              digest_ +
                              R"(","filename":"harbour.jpg","match":true,"note":"Sealed at the harbour.",)"
                              R"("sealStatus":"sealed-local","sealedAt":"2024-05-01T09:03:07.045Z"})");

  auto changed = check(dir_ / "good.kvw", dir_ / "changed.jpg");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["match"], false);
  EXPECT_EQ((*changed)["actual"], kvxproof::sha256_hex(kvtest::media_bytes(5000, 2)));
  EXPECT_EQ((*changed)["expected"], digest_);

  // A match needs the original, the manifest and the certificate to agree. Capital hex digits are
  // accepted and reported in lower case. A certificate with no digest or a different one spoils
  // the match but not `expected`, which comes from the manifest. A manifest without a usable
  // digest leaves `expected` empty.
  const struct {
    const char* name;
    Json manifest;
    Json certificate;
    bool match;
    std::string expected;
  } cases[] = {
      {"capitals", {{"sha256", upper(digest_)}}, {{"sha256", upper(digest_)}}, true, digest_},
      {"certificate differs", {{"sha256", digest_}}, {{"sha256", std::string(64, '0')}}, false, digest_},
      {"certificate without digest", {{"sha256", digest_}}, Json::object(), false, digest_},
      {"manifest not an object", Json::array({digest_}), {{"sha256", digest_}}, false, ""},
      {"digest not a text", {{"sha256", 7}}, {{"sha256", digest_}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check(package_of("case.kvw", c.manifest, c.certificate), dir_ / "original.jpg");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["match"], c.match);
    EXPECT_EQ((*result)["expected"], c.expected);
    // These manifests carry no such fields: texts that are missing come back empty, while a
    // missing note gets the standard one.
    EXPECT_EQ((*result)["filename"], "");
    EXPECT_EQ((*result)["sealedAt"], "");
    EXPECT_EQ((*result)["note"], vault::SEAL_NOTE);
  }
}

TEST_F(PlainPackage, AnAnchorClaimIsReportedUnverified) {
  kvtest::write_file(dir_ / "original.jpg", media_);
  const std::string reference = "0x" + std::string(64, 'd');
  // No claim is reported when the status is local or missing and there is no reference. Either an
  // anchored status or a reference is enough for one. In the last row the status 3 is no text and
  // falls back to "sealed-local", while the odd reference {"tx":7} is passed on as it stands.
  const struct {
    const char* name;
    Json certificate;
    Json claim;
  } cases[] = {
      {"local", {{"sealStatus", "sealed-local"}, {"anchorReference", nullptr}}, Json()},
      {"nothing said", Json::object(), Json()},
      {"anchored",
       {{"sealStatus", "anchored-polygon"}, {"anchorReference", reference}},
       {{"claimedReference", reference}, {"claimedStatus", "anchored-polygon"}, {"status", "unverified"}}},
      {"anchored without reference",
       {{"sealStatus", "anchored-polygon"}},
       {{"claimedReference", nullptr}, {"claimedStatus", "anchored-polygon"}, {"status", "unverified"}}},
      {"odd reference",
       {{"sealStatus", 3}, {"anchorReference", {{"tx", 7}}}},
       {{"claimedReference", {{"tx", 7}}}, {"claimedStatus", "sealed-local"}, {"status", "unverified"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check(package_of("claim.kvw", {{"sha256", digest_}}, c.certificate), dir_ / "original.jpg");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["anchorClaim"], c.claim);
    // Whatever the certificate says, its claim shows up only under anchorClaim. The outer fields
    // stay at the local values, so a claim cannot be mistaken for a confirmed anchor.
    EXPECT_EQ((*result)["anchorReference"], nullptr);
    EXPECT_EQ((*result)["sealStatus"], "sealed-local");
  }
  // claim.kvw still holds the last row of the table, the odd reference, because each round wrote
  // over the one before.
  auto anchored = check(dir_ / "claim.kvw", dir_ / "original.jpg");
  EXPECT_NE(anchored->dump().find(R"("anchorClaim":{"claimedReference":{"tx":7},"claimedStatus":"sealed-local",)"
                                  R"("status":"unverified"})"),
            std::string::npos);
}

TEST_F(PlainPackage, RefusesFilesThatAreNoPlainPackageWithinBounds) {
  kvtest::write_file(dir_ / "original.jpg", media_);
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  write_zip(dir_ / "no-certificate.kvw", {{"manifest.json", "{}"}});
  write_zip(dir_ / "not-json.kvw", {{"manifest.json", "{\"sha256\":"}, {"certificate.json", "{}"}});
  write_zip(dir_ / "deep.kvw", {{"manifest.json", deep}, {"certificate.json", "{}"}});
  // A small file whose manifest inflates far beyond any record this program writes.
  write_zip(
      dir_ / "inflating.kvw",
      {{"manifest.json", "\"" + std::string(vault::kMaxPackageRecordBytes, 'a') + "\""}, {"certificate.json", "{}"}},
      true);
  // Shows that the file itself is small, so the refusal below must come from the size of the
  // unpacked record.
  ASSERT_LT(fs::file_size(dir_ / "inflating.kvw"), 1u << 20);
  kvtest::write_file(dir_ / "not-a-zip.kvw", "just text, no archive at all");
  kvtest::write_file(dir_ / "huge.kvw", "");
  // One byte over the limit. Extending the file this way usually takes no real disk space.
  fs::resize_file(dir_ / "huge.kvw", vault::kMaxPlainPackageBytes + 1);
  kvtest::TempDir elsewhere;
  kvtest::write_file(elsewhere / "original.jpg", media_);

  // In not-json.kvw the text {"sha256": is ten characters long, hence column 10. The record in
  // inflating.kvw is two quotes longer than the limit and is reported as missing. The row with the
  // original elsewhere also lacks its certificate, yet gets kChooseAgain, so both paths are
  // checked before the package is opened.
  const struct {
    fs::path package;
    fs::path original;
    std::string error;  // or a prefix ending in "..."
  } cases[] = {
      {dir_ / "no-certificate.kvw", dir_ / "original.jpg", "This package is missing certificate.json."},
      {dir_ / "not-json.kvw", dir_ / "original.jpg", "EOF while parsing a value at line 1 column 10"},
      {dir_ / "deep.kvw", dir_ / "original.jpg", "recursion limit exceeded"},
      {dir_ / "inflating.kvw", dir_ / "original.jpg", "This package is missing manifest.json."},
      {dir_ / "not-a-zip.kvw", dir_ / "original.jpg", "invalid Zip archive: ..."},
      {dir_ / "huge.kvw", dir_ / "original.jpg", "This file is too large to be a KestrelVault package."},
      {dir_ / "no-certificate.kvw", elsewhere / "original.jpg", kChooseAgain},
      {dir_ / "missing.kvw", dir_ / "original.jpg", kChooseAgain},
  };
  for (const auto& c : cases) {
    auto result = check(c.package, c.original);
    ASSERT_FALSE(result) << c.package;
    // Compares without the three dots, since the rest of the sentence comes from the zip reader.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 3))) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error) << c.package;
    }
  }
}

TEST_F(PlainPackage, ThePackageThatSealingStoresMatchesItsOriginal) {
  // The inner package exactly as sealing stores it, with the real record writers.
  kv::catalogue::Asset asset;
  asset.id = "3f0c2a9e-1b7d-4c5e-9a8b-0123456789ab";
  asset.filename = "harbour.jpg";
  asset.byte_size = media_.size();
  asset.media_kind = "image";
  asset.mime_type = "application/octet-stream";
  asset.sha256 = digest_;
  asset.sealed_at = "2024-05-01T09:03:07.045Z";
  // Ties writer and reader together: if one of them renamed a record or a field, the checks below
  // would fail although each side's own tests might still pass.
  const kvxproof::Bytes inner = kvtest::SealedCatalogue::inner_package(asset);
  kvtest::write_file(dir_ / "sealed.kvw", std::string(inner.begin(), inner.end()));
  kvtest::write_file(dir_ / "original.jpg", media_);

  auto result = check(dir_ / "sealed.kvw", dir_ / "original.jpg");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["match"], true);
  EXPECT_EQ((*result)["filename"], "harbour.jpg");
  EXPECT_EQ((*result)["sealedAt"], asset.sealed_at);
  EXPECT_EQ((*result)["note"], vault::SEAL_NOTE);
  // The asset was sealed without any anchor, so nothing is claimed.
  EXPECT_EQ((*result)["anchorClaim"], nullptr);
}

}  // namespace
