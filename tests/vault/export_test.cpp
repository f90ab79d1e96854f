/*
 * Runs the two exports of a sealed original: a proof package with its own unlock key and signed
 * claims, and a copy of the plain inner package. A test seals media into a catalogue, queues
 * answers for the scripted save dialog, calls the export and then inspects the files, the recorded
 * dialogs and the remembered paths. The main test opens the proof package again with the reader
 * library and the returned unlock key, as a recipient would. Success, cancel, refusal and failed
 * write are also checked for plain copies left in the temporary folders.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/store.h"
#include "kvxproof/attest.h"
#include "kvxproof/check_rows.h"
#include "kvxproof/crypto.h"
#include "kvxproof/reader.h"
#include "kvxproof/sign.h"
#include "support/temp_dir.h"
#include "vault/export.h"
#include "vault/folder_checks.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace vault = kv::vault;
using kv::catalogue::Asset;
using kv::platform::ScriptedDialogs;
using kvxproof::Json;
using kvtest::names_in;
using kvtest::mode_of;

constexpr const char* kSigningTarget = "proof-signing-key-v1.com.kestrel.vault";
constexpr const char* kViewer = "https://viewer.example/open/";
constexpr std::uint64_t kMiB = 1024 * 1024;

// A package opened with the library: what it holds and its media.
struct ReadBack {
  kvxproof::OpenedPackage package;
  std::string media;
};

// Uses EXPECT, since ASSERT cannot leave a function that returns a value. After a failure the
// caller gets a default package and whatever media had arrived, and its own checks then fail.
ReadBack read_back(const fs::path& path, const std::string& unlock_key) {
  ReadBack back;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  // The reader hands over the media piece by piece. Each piece is appended in order, and the empty
  // result tells the reader to go on.
  auto opened =
      kvxproof::read_package(fd, unlock_key, [&](kvxproof::ByteView bytes) -> tl::expected<void, std::string> {
        back.media.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
      });
  ::close(fd);
  EXPECT_TRUE(opened) << kvxproof::proof_error_message(opened.error());
  if (opened) back.package = std::move(*opened);
  return back;
}

class Export : public ::testing::Test {
 protected:
  vault::ExportServices services() {
    // Built anew for each call. The callback keeps a pointer to the fixture and records the paths
    // that the export asks to have remembered.
    return vault::ExportServices{sealed_.store(), script_.dialogs(), kViewer,
                                 [this](const fs::path& saved) { remembered_.push_back(saved); },
                                 temporary_parent()};
  }

  // Where the export makes its private folder; made on first use, as in the local app data folder.
  fs::path temporary_parent() const { return sealed_.temp_folder() / "temporary"; }

  // No plain copy of an original is left in the temporary folders.
  void expect_no_plain_copy_left() {
    for (const std::string& name : names_in(sealed_.temp_folder())) {
      // Either name part marks a working file or folder, so one that is still here would mean that
      // an export ended without clearing up.
      EXPECT_TRUE(name.find("kvw-") == std::string::npos && name.find(".tmp") == std::string::npos) << name;
    }
    // An export that was refused early may not have made this folder. Once made it may stay, but
    // it must be empty and closed to other users.
    if (fs::exists(temporary_parent())) {
      EXPECT_EQ(mode_of(temporary_parent()), 0700u);
      EXPECT_TRUE(names_in(temporary_parent()).empty());
    }
  }

  std::string signing_address() {
    // Worked out from the stored key itself, so it is independent of what the export reports. at()
    // throws when no signing key exists, so this belongs after an export that made one.
    return *kvxproof::owner_address_from_key(sealed_.memory().entries.at(kSigningTarget).secret);
  }

  kvtest::SealedCatalogue sealed_;
  ScriptedDialogs script_;
  kvtest::TempDir out_;
  std::vector<fs::path> remembered_;
};

TEST_F(Export, APackageOpensWithTheLibraryAndCarriesTheSignedClaims) {
  // 3145733 bytes, an odd number, so code that works in blocks of an even size has a short last
  // block to deal with.
  const std::string media = kvtest::media_bytes(3 * kMiB + 5);
  const std::string tx_digits(64, 'A');
  // The prefix and the digits are in upper case, and the title below has blanks around it. The
  // checks further down expect the normalised forms, not these.
  kvtest::AssetSpec spec = kvtest::asset_named("beach.final.jpg", "0X" + tx_digits);
  spec.title = "  Sunset \n";
  const Asset asset = sealed_.seal(media, spec);
  const fs::path target = out_ / "sent.kvxproof";
  script_.save_answers = {target};

  auto exported = vault::export_kvxproof(services(), sealed_.root(), asset.id);
  ASSERT_TRUE(exported) << exported.error();
  // Two levels again: the outer result carries an error, the inner one is empty when the user
  // cancels. Both are checked before the value is used.
  ASSERT_TRUE(*exported);
  const vault::ProofExport& result = **exported;

  ASSERT_EQ(script_.saved.size(), 1u);
  EXPECT_EQ(script_.saved[0].title, "Send proof");
  // Only the last extension is replaced, so "beach.final" keeps its dot.
  EXPECT_EQ(script_.saved[0].file_name, "beach.final.kvxproof");
  ASSERT_EQ(script_.saved[0].filters.size(), 1u);
  EXPECT_EQ(script_.saved[0].filters[0].name, "Kestrelshot proof");
  EXPECT_EQ(script_.saved[0].filters[0].extensions, std::vector<std::string>{"kvxproof"});

  EXPECT_EQ(result.path, target);
  // The key stands behind the "#". Browsers do not send that part of an address to the server, so
  // the viewer's host does not receive it with the request.
  EXPECT_EQ(result.link, std::string(kViewer) + "#key=" + result.unlock_key);
  EXPECT_EQ(result.media_sha256, asset.sha256);
  EXPECT_TRUE(result.opens_in_browser);
  EXPECT_EQ(result.key_note_path, std::nullopt);
  EXPECT_EQ(result.owner_address, signing_address());
  EXPECT_EQ(remembered_, std::vector<fs::path>{target});
  // The package is the only file in the folder: media of this size gets no key note, and no
  // partial file remains.
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"sent.kvxproof"});
  expect_no_plain_copy_left();

  const ReadBack back = read_back(target, result.unlock_key);
  EXPECT_EQ(back.media, media);
  const Json& header = back.package.header;
  const Json& proof = header["proof"];
  EXPECT_EQ(proof["chain_tx_hash"], "0x" + std::string(64, 'a'));
  EXPECT_EQ(proof["manifest"]["captured_at"], "2024-05-01T09:03:07Z");
  EXPECT_EQ(proof["manifest"]["media_len"], media.size());
  EXPECT_EQ(proof["manifest"]["owner_address"], result.owner_address);
  // The proof is checked by the library from the header alone. The third row stays pending
  // although the header carries a transaction hash.
  const std::vector<kvxproof::CheckRow> rows = kvxproof::verify_proof_record(header, std::nullopt);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "confirmed");
  EXPECT_EQ(rows[1].status, "confirmed");
  EXPECT_EQ(rows[1].detail, "Signature recovers to " + result.owner_address + ".");
  EXPECT_EQ(rows[2].status, "pending");

  const Json& meta = back.package.inner_meta;
  EXPECT_EQ(meta["title"], "Sunset");
  EXPECT_EQ(meta["description"], "");
  EXPECT_EQ(meta["download_name"], "beach.final.jpg");
  // The attestation is checked together with this proof, so the displayed title and name are tied
  // to it and not merely well formed.
  EXPECT_EQ(kvxproof::verify_attestation(meta, &proof).state, kvxproof::AttestationState::Valid);
}

TEST_F(Export, ACancelledSaveWritesNothingAndLeavesNoPlainCopy) {
  const Asset asset = sealed_.seal(kvtest::media_bytes(4000));
  // One queued answer that holds no path: the dialog is shown and the user cancels it.
  script_.save_answers = {std::optional<fs::path>()};

  auto exported = vault::export_kvxproof(services(), sealed_.root(), asset.id);
  ASSERT_TRUE(exported) << exported.error();
  // Cancelling is not an error: the call succeeds with an empty value.
  EXPECT_FALSE(*exported);
  EXPECT_TRUE(names_in(out_.path()).empty());
  EXPECT_TRUE(remembered_.empty());
  expect_no_plain_copy_left();
  // The signing key made on the way stays.
  EXPECT_TRUE(sealed_.memory().entries.count(kSigningTarget));
}

TEST_F(Export, RefusalsComeBeforeTheDialog) {
  const Asset asset = sealed_.seal(kvtest::media_bytes(4000));
  // A second record whose package is a copy of the first, but whose seal names other media.
  Asset changed = asset;
  // The new identifier makes the copy a record of its own; with the old one, a lookup could find
  // the intact original instead.
  changed.id = kv::platform::new_uuid_v4();
  // A well-formed hash of other content, so the refusal comes from comparing it with the media and
  // not from its format.
  changed.sha256 = kvxproof::sha256_hex(std::string("other"));
  const fs::path folder = sealed_.package_folder(asset);
  {
    // Loading, changing and writing the index happen under one lock, so no other change can slip
    // in between. The braces release it before the exports run.
    auto lock = kv::catalogue::CatalogueLock::take(sealed_.root());
    ASSERT_TRUE(lock) << lock.error();
    auto index = kv::catalogue::load_or_create_index(sealed_.root());
    ASSERT_TRUE(index);
    fs::copy(folder, folder.parent_path() / changed.id);
    index->assets.push_back(changed);
    ASSERT_TRUE(kv::catalogue::write_index(sealed_.root(), *index));
  }
  for (const auto& [asset_id, error] : std::vector<std::pair<std::string, std::string>>{
           {changed.id, "The original no longer matches its seal, so a proof package cannot be made."},
           {"no-such-asset", "The package is not in this Archive."}}) {
    // An answer is queued although no dialog is expected. If one did open, the export could go on
    // to save, and the checks after the loop would show it.
    script_.save_answers = {out_ / "x.kvxproof"};
    auto exported = vault::export_kvxproof(services(), sealed_.root(), asset_id);
    ASSERT_FALSE(exported) << asset_id;
    EXPECT_EQ(exported.error(), error);
  }
  EXPECT_TRUE(script_.saved.empty());
  EXPECT_TRUE(names_in(out_.path()).empty());
  expect_no_plain_copy_left();
}

TEST_F(Export, MediaFromTwentyFiveMiBGetsAKeyNote) {
  // The two sizes stand on either side of the limit: 26214399 bytes get no note, 26214400 do. The
  // limit itself already counts as large.
  const struct {
    std::uint64_t size;
    bool note;
  } cases[] = {{25 * kMiB - 1, false}, {25 * kMiB, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Asset asset = sealed_.seal(kvtest::media_bytes(c.size));
    // Each size has its own folder, so the listing for the small file cannot contain the note of
    // the large one.
    const fs::path folder = out_ / std::to_string(c.size);
    fs::create_directory(folder);
    script_.save_answers = {folder / "big.kvxproof"};

    auto exported = vault::export_kvxproof(services(), sealed_.root(), asset.id);
    ASSERT_TRUE(exported && *exported) << (exported ? "cancelled" : exported.error());
    EXPECT_EQ((*exported)->opens_in_browser, !c.note);
    if (c.note) {
      const fs::path note = folder / "kestrelshot-unlock-key.txt";
      EXPECT_EQ((*exported)->key_note_path, note);
      EXPECT_NE(kvtest::read_file(note).find((*exported)->unlock_key), std::string::npos);
      // The note holds the key that opens the package beside it, so only the owner may read it.
      EXPECT_EQ(mode_of(note), 0600u);
    } else {
      EXPECT_EQ((*exported)->key_note_path, std::nullopt);
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"big.kvxproof"});
    }
  }
}

TEST_F(Export, ANoteThatCannotBeWrittenTakesThePackageWithIt) {
  const Asset asset = sealed_.seal(kvtest::media_bytes(25 * kMiB));
  // A folder in the note's place makes the note impossible to write.
  kvtest::write_file(out_ / "kestrelshot-unlock-key.txt" / "keep", "x");
  script_.save_answers = {out_ / "big.kvxproof"};

  auto exported = vault::export_kvxproof(services(), sealed_.root(), asset.id);
  ASSERT_FALSE(exported);
  EXPECT_NE(exported.error().find("(os error "), std::string::npos) << exported.error();
  // Only the obstacle is left. The package was taken away again, because the user would have had a
  // large package without the note that holds its key.
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"kestrelshot-unlock-key.txt"});
  EXPECT_TRUE(remembered_.empty());
  expect_no_plain_copy_left();
}

TEST_F(Export, AFailedWriteIsReportedAndRemembersNothing) {
  const Asset asset = sealed_.seal(kvtest::media_bytes(4000));
  // The parent folder does not exist, and this export does not create it. The plain package export
  // further down does create missing folders.
  script_.save_answers = {out_ / "missing" / "sent.kvxproof"};
  auto exported = vault::export_kvxproof(services(), sealed_.root(), asset.id);
  ASSERT_FALSE(exported);
  // Only the start is compared, since the system's reason follows it.
  EXPECT_TRUE(exported.error().starts_with("The proof package could not be saved: ")) << exported.error();
  EXPECT_TRUE(remembered_.empty());
  expect_no_plain_copy_left();
}

TEST(ExportTexts, NamesTitlesAndAnchorReferences) {
  // A name without a dot gets the extension added. In ".hidden" the leading dot counts as the
  // start of an extension, so nothing remains before the new one; std::filesystem would treat that
  // whole name as the stem.
  for (const auto& [filename, name] : std::vector<std::pair<std::string, std::string>>{
           {"beach.final.jpg", "beach.final.kvxproof"}, {"README", "README.kvxproof"}, {".hidden", ".kvxproof"}}) {
    EXPECT_EQ(vault::default_export_name(filename, "kvxproof"), name);
  }
  EXPECT_EQ(vault::default_export_name("beach.final.jpg", "kvw"), "beach.final.kvw");

  // A title of blanks counts as no title, and the file name takes its place, as it does when the
  // title is absent.
  EXPECT_EQ(vault::proof_claim_text(std::string("  "), std::nullopt, "a.jpg").title, "a.jpg");
  EXPECT_EQ(vault::proof_claim_text(std::nullopt, std::nullopt, "a.jpg").title, "a.jpg");
  const vault::ProofClaim sunset =
      vault::proof_claim_text(std::string("\u3000 Sunset\t"), std::string(" Dusk \n"), "a.jpg");
  EXPECT_EQ(sunset.title, "Sunset");
  EXPECT_EQ(sunset.description, "Dusk");

  const std::string digits(64, 'b');
  // Accepted forms end up as "0x" and 64 lower-case digits, with or without a prefix in the input.
  // Text that is no hash gives an empty result, not an error: a word, 63 digits, or 64 characters
  // with a "g" among them.
  EXPECT_EQ(vault::anchor_tx_hash(" 0X" + std::string(64, 'B') + " "), "0x" + digits);
  EXPECT_EQ(vault::anchor_tx_hash(digits), "0x" + digits);
  EXPECT_EQ(vault::anchor_tx_hash(std::nullopt), std::nullopt);
  EXPECT_EQ(vault::anchor_tx_hash("pending"), std::nullopt);
  EXPECT_EQ(vault::anchor_tx_hash("0x" + std::string(63, 'b')), std::nullopt);
  EXPECT_EQ(vault::anchor_tx_hash("0x" + std::string(63, 'b') + "g"), std::nullopt);

  EXPECT_EQ(vault::proof_viewer_url_for("maker.example"), "https://maker.example/open/");
  EXPECT_EQ(vault::proof_viewer_url_for(" \t"), "");

  EXPECT_EQ(vault::private_temporary_parent(fs::path("/l/local/com.kestrel.vault")),
            fs::path("/l/local/com.kestrel.vault/temporary"));
  // Without an app data folder the system's temporary folder is used as it is, with no "temporary"
  // folder below it.
  EXPECT_EQ(vault::private_temporary_parent(std::nullopt), fs::temp_directory_path());
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class PlainPackageExport : public Export {};

TEST_F(PlainPackageExport, WritesExactlyTheInnerPackage) {
  const Asset asset = sealed_.seal(kvtest::media_bytes(4000), kvtest::asset_named("beach.final.jpg"));
  // Neither "new" nor "folder" exists yet. The export has to create both for the write to succeed.
  const fs::path target = out_ / "new" / "folder" / "p.kvw";
  // Answers are used in order: the first call is cancelled, the second gets the path.
  script_.save_answers = {std::optional<fs::path>(), target};

  // Takes the dialogs alone: this export makes no signature, so it needs no credential store and
  // no viewer address.
  auto cancelled = vault::export_proof_package(script_.dialogs(), sealed_.root(), asset.id);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(names_in(out_.path()).empty());

  auto written = vault::export_proof_package(script_.dialogs(), sealed_.root(), asset.id);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, target.string());
  const kvxproof::Bytes inner = kvtest::SealedCatalogue::inner_package(asset);
  // The file equals the inner package byte for byte, so the envelope around it has been removed
  // and nothing added.
  EXPECT_EQ(kvtest::read_file(target), std::string(inner.begin(), inner.end()));

  // The cancelled dialog is recorded too, so the entry for the successful save is at index 1.
  ASSERT_EQ(script_.saved.size(), 2u);
  EXPECT_EQ(script_.saved[1].title, "Send proof");
  EXPECT_EQ(script_.saved[1].file_name, "beach.final.kvw");
  EXPECT_EQ(script_.saved[1].filters[0].name, "KestrelVault package");
  EXPECT_EQ(script_.saved[1].filters[0].extensions, std::vector<std::string>{"kvw"});
}

TEST_F(PlainPackageExport, AnIdentifierThatIsNotValidIsRefusedAfterTheDialog) {
  const Asset asset = sealed_.seal(kvtest::media_bytes(4000));
  const std::string long_id(65, 'a');
  {
    auto lock = kv::catalogue::CatalogueLock::take(sealed_.root());
    ASSERT_TRUE(lock) << lock.error();
    auto index = kv::catalogue::load_or_create_index(sealed_.root());
    ASSERT_TRUE(index);
    // A copy of a good record in which only the identifier differs, so the refusal can have no
    // other cause.
    Asset copy = index->assets.front();
    copy.id = long_id;
    index->assets.push_back(copy);
    ASSERT_TRUE(kv::catalogue::write_index(sealed_.root(), *index));
  }
  script_.save_answers = {out_ / "p.kvw"};
  auto written = vault::export_proof_package(script_.dialogs(), sealed_.root(), long_id);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "The package is not in this Archive.");
  // One dialog was shown, so this export refuses only after the user has chosen a path. The proof
  // export above refuses before it asks.
  EXPECT_EQ(script_.saved.size(), 1u);
  EXPECT_TRUE(names_in(out_.path()).empty());
}

}  // namespace
