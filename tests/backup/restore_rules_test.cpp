// What a restore does with the records and files of a backup: which assets it passes over, how a
// restored record and package are changed, what the merge adds, where packages go, and which
// refusals leave index.json untouched.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "backup/backup_entry.h"
#include "backup/backup_folder.h"
#include "backup/backup_writer.h"
#include "backup/restore.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "platform/uuid.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace backup = kv::backup;
namespace catalogue = kv::catalogue;
namespace vault = kv::vault;
using kvtest::read_file;
using kvtest::write_file;

// Built from an iterator range, so zero bytes inside a sealed package are kept; a construction
// from a C string would stop at the first one.
std::string bytes_text(const kvxproof::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Rewrites receipt.json of a backup folder with the digests its listed files have now.
void relist(const fs::path& folder) {
  auto receipt = nlohmann::ordered_json::parse(read_file(folder / "receipt.json"));
  // Only the digests change: the list of paths stays as it was, so a test that deletes a listed
  // file has to take its entry out of the receipt itself.
  for (auto& item : receipt["files"]) item["sha256"] = kvxproof::sha256_hex(read_file(folder / item["path"].get<std::string>()));
  write_file(folder / "receipt.json", receipt.dump(2));
}

// The computer a backup is restored on: its own Archive root, app data and credential store.
class RestoreRules : public ::testing::Test {
 protected:
  // `target` is the id of an Archive of the receiving catalogue that is to take the assets;
  // without it the Archives named in the backup decide.
  tl::expected<std::uint64_t, std::string> restore(const fs::path& folder,
                                                   const std::optional<std::string>& target = std::nullopt) {
    return backup::restore_archive_backup(memory_.store(), root_, folder, target);
  }
  catalogue::ArchiveIndex index() {
    // A failed load is recorded by EXPECT and an empty index is returned, so the caller's size
    // checks fail in an ordinary way instead of an error value being dereferenced.
    auto loaded = catalogue::load_index(root_);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : catalogue::ArchiveIndex{};
  }
  template <typename Change>
  void change(Change change) {
    // Edits the receiving computer's catalogue. Tests that need the computer the backup came from
    // changed call change_catalogue with source_.root() instead.
    kvtest::change_catalogue(root_, change);
  }
  // The id of a new Archive that keeps its packages on a drive that is not connected.
  std::string add_offline_archive() {
    // The new Archive joins the first collection, so the receiving catalogue must already hold
    // one. Calling this writes index.json, which is why tests read their "before" text only
    // afterwards.
    std::string id;
    change([&](catalogue::ArchiveIndex& live) {
      auto archive = catalogue::new_archive("On a stick", live.collections.front().id, live.archives.size());
      // The temporary folder exists but its subfolder "gone" is never created, and that is what
      // makes the Archive's drive count as not connected.
      archive.storage_path = (unplugged_.path() / "gone").string();
      id = archive.id;
      live.archives.push_back(archive);
    });
    return id;
  }

  kvtest::SealedCatalogue source_;
  kvtest::TempDir dir_;
  kvtest::TempDir app_data_;
  kvtest::TempDir unplugged_;
  // Members are initialised in the order of declaration, so dir_ and app_data_ must stay above
  // root_, which takes its paths from them.
  catalogue::Root root_{dir_ / "root", app_data_.path(), std::nullopt};
  kv::platform::InMemoryCredentialStore memory_;
};

catalogue::Asset backup_asset(std::string id, std::string collection, std::string archive) {
  auto asset = kvtest::asset_record(std::move(id), std::move(collection), std::move(archive));
  // The digest is taken from the id, so different ids get different well-formed digests and a test
  // can work out the expected value again, as is done for x4 below.
  asset.sha256 = kvxproof::sha256_hex(asset.id);
  return asset;
}

// One backup carries six records that each meet a different rule, and one restore is checked
// against all of them: x1, x2 and x4 arrive changed, while a repeated x2, an id with a space and
// x3 are passed over.
TEST_F(RestoreRules, RecordsAreChangedSkippedAndMergedByTheirRules) {
  const kvtest::TempDir originals;
  catalogue::ArchiveIndex live_before;
  change([&](catalogue::ArchiveIndex& live) {
    live.archives.front().originals_folder = originals.path().string();
    // Copied after the originals folder is set and before the restore, so the later size
    // comparisons count only what the merge added.
    live_before = live;
  });

  catalogue::ArchiveIndex made;
  made.libraries = {catalogue::new_library("Used", 0), catalogue::new_library("Unused", 1)};
  // c1 hangs on the library "Used" and c2 on "Unused". Only c1 ends up with restored assets, which
  // is what decides whether a library comes along.
  made.collections = {catalogue::new_collection("c1", "Trips", made.libraries[0].id),
                      catalogue::new_collection("c2", "Other", made.libraries[1].id)};
  made.archives = {catalogue::new_archive("Hostile", "c1", 0), catalogue::new_archive("Empty", "c1", 1),
                   catalogue::new_archive("Elsewhere", "c2", 2)};
  // These three fields name places on the computer the backup came from. Were they kept, the
  // package lookup at the end of this test would go to /etc instead of the receiving root.
  made.archives[0].storage_path = "/etc";
  made.archives[0].storage_location_id = "loc";
  made.archives[0].originals_folder = "/home";
  const std::string a1 = made.archives[0].id;

  auto windows_name = backup_asset("x1", "c1", a1);
  // Backslashes are ordinary characters in a Linux file name, so std::filesystem alone would take
  // this whole text as one component; the expected result is photo.jpg.
  windows_name.filename = "C:\\Users\\x\\photo.jpg";
  windows_name.source_path = "/etc/passwd";
  windows_name.source_volume = "/media/someone/USB";
  windows_name.anchor_reference = "0x" + std::string(64, 'c');
  windows_name.local_path = "/home/x/photo.jpg";
  auto dots = backup_asset("x2", "c1", a1);
  dots.filename = "..";
  auto upper = backup_asset("x4", "c1", a1);
  // The cast to unsigned char is required because std::toupper is undefined for negative values
  // other than EOF. The restored record is expected to have the digest in lower case again.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This path lies inside the originals folder set on the live Archive above, so it and its volume
  // are kept, whereas x1's /etc/passwd lies outside and loses both. The file itself need not
  // exist.
  upper.source_path = (originals.path() / "kept.jpg").string();
  upper.source_volume = "vol";
  auto invalid = backup_asset("bad id", "c1", a1);
  auto unlisted = backup_asset("x3", "c2", made.archives[2].id);
  // `dots` is listed twice on purpose: the second record with the id x2 must not produce a second
  // asset.
  made.assets = {windows_name, dots, dots, invalid, unlisted, upper};

  kvtest::HandMadeBackup folder;
  folder.add("index.json", catalogue::serialize_index(made));
  for (const auto* asset : {&windows_name, &dots, &upper}) {
    folder.add("assets/" + asset->id + "/package.kvw", bytes_text(kvtest::SealedCatalogue::inner_package(*asset)));
  }
  // Written straight to disk instead of through add(), so the package of x3 is in the folder
  // without having been announced to the backup's helper; the asset is then left out.
  write_file(folder.path() / "assets/x3/package.kvw", bytes_text(kvtest::SealedCatalogue::inner_package(unlisted)));
  folder.seal();

  auto restored = restore(folder.path());
  ASSERT_TRUE(restored) << restored.error();
  // Six records less the repeated x2, "bad id" and x3 leave three.
  EXPECT_EQ(*restored, 3u);
  const auto after = index();
  ASSERT_EQ(after.assets.size(), 3u);
  // std::tie yields references into after.assets, so nothing is copied and `after` must outlive
  // the three names. The ASSERT on the size has to come first, as the indexing is unchecked.
  const auto& [first, second, third] = std::tie(after.assets[0], after.assets[1], after.assets[2]);
  // The backup's order x1, x2, x4 comes out reversed as x4, x2, x1.
  EXPECT_EQ(first.id, "x4");
  EXPECT_EQ(first.sha256, kvxproof::sha256_hex(std::string("x4")));
  EXPECT_EQ(first.source_path, upper.source_path);  // inside an originals folder of this computer
  EXPECT_EQ(first.source_volume, "vol");
  EXPECT_EQ(second.id, "x2");
  // ".." has no usable last component, so the fixed name takes its place; used as it stands it
  // would point to the parent folder.
  EXPECT_EQ(second.filename, "imported");
  EXPECT_EQ(third.id, "x1");
  EXPECT_EQ(third.filename, "photo.jpg");
  EXPECT_FALSE(third.source_path);
  EXPECT_FALSE(third.source_volume);
  EXPECT_FALSE(third.anchor_reference);
  EXPECT_FALSE(third.local_path);
  EXPECT_EQ(third.origin, "backup-restore");

  // c1 and its library and both its Archives; nothing of c2. The hostile Archive reads no folder here.
  ASSERT_EQ(after.collections.size(), live_before.collections.size() + 1);
  EXPECT_EQ(after.collections.back().id, "c1");
  ASSERT_EQ(after.libraries.size(), live_before.libraries.size() + 1);
  EXPECT_EQ(after.libraries.back().name, "Used");
  // "Hostile" and "Empty" make the two. "Empty" holds no asset, so an Archive comes along because
  // of its collection, not because something was restored into it.
  ASSERT_EQ(after.archives.size(), live_before.archives.size() + 2);
  // New Archives are appended in the backup's order, so "Hostile" is last but one and "Empty" is
  // last.
  const auto& hostile = after.archives[after.archives.size() - 2];
  EXPECT_EQ(hostile.id, a1);
  EXPECT_FALSE(hostile.storage_path);
  EXPECT_FALSE(hostile.storage_location_id);
  EXPECT_FALSE(hostile.originals_folder);
  EXPECT_EQ(after.archives.back().name, "Empty");
  // Their packages are where the catalogue looks for them.
  for (const auto& asset : after.assets) {
    // The lookup uses the merged Archives, so it also shows that the cleared storage path of
    // "Hostile" sends x1, x2 and x4 to the receiving computer's own root.
    auto folder_of = catalogue::package_dir(root_, after.archives, asset);
    ASSERT_TRUE(folder_of);
    EXPECT_TRUE(vault::open_package_envelope(*folder_of)) << asset.id;
  }
}

// Ids that fail the id rule, each with its package in the backup: one harmless path component that no
// path check would stop, the empty id (its folder would be "assets" itself) and one too long. Only
// the valid asset is restored, and no folder is made for the others.
TEST_F(RestoreRules, AssetsWhoseIdsBreakTheIdRuleAreLeftOut) {
  catalogue::ArchiveIndex made;
  made.collections = {catalogue::new_collection("c1", "Trips", std::nullopt)};
  made.archives = {catalogue::new_archive("Trips", "c1", 0)};
  const std::string archive = made.archives[0].id;
  // The four ids are a valid one, one with a space and an exclamation mark, the empty one and one
  // of 200 characters.
  for (const std::string& id : {std::string("ok1"), std::string("not valid!"), std::string(), std::string(200, 'a')}) {
    made.assets.push_back(backup_asset(id, "c1", archive));
  }
  kvtest::HandMadeBackup folder;
  folder.add("index.json", catalogue::serialize_index(made));
  for (const auto& asset : made.assets) {
    // For the empty id this gives "assets//package.kvw", which the file system reads as a file
    // directly in the assets folder.
    folder.add("assets/" + asset.id + "/package.kvw", bytes_text(kvtest::SealedCatalogue::inner_package(asset)));
  }
  folder.seal();

  auto restored = restore(folder.path());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, 1u);
  const auto after = index();
  ASSERT_EQ(after.assets.size(), 1u);
  EXPECT_EQ(after.assets[0].id, "ok1");
  std::vector<std::string> folders;
  // Lists files as well as folders, so a package.kvw left directly in the assets folder by the
  // empty id would also break the comparison.
  for (const auto& entry : fs::directory_iterator(root_.folder / "assets")) folders.push_back(entry.path().filename());
  EXPECT_EQ(folders, std::vector<std::string>{"ok1"});
}

// A backup of `assets` in the Archive "Trips" of collection c1, each with its package.
void hand_made_backup(kvtest::HandMadeBackup& folder, catalogue::ArchiveIndex made) {
  // The index goes in first, then a package for every record it names, and seal() comes after the
  // last add() so that it covers them all.
  folder.add("index.json", catalogue::serialize_index(made));
  for (const auto& asset : made.assets) {
    folder.add("assets/" + asset.id + "/package.kvw", bytes_text(kvtest::SealedCatalogue::inner_package(asset)));
  }
  folder.seal();
}

// Enough assets to keep every worker busy: they reach the catalogue in the backup's order (the last
// restored first), and the first one that fails ends the restore with its sentence, the catalogue
// and the assets folder as they were, whatever the workers did after it.
TEST_F(RestoreRules, ManyAssetsKeepTheBackupsOrderAndTheFirstFailureEndsTheRestore) {
  const std::string offline_id = add_offline_archive();
  // Read after the offline Archive was added, since adding it rewrites index.json.
  const std::string before = read_file(root_ / "index.json");
  catalogue::ArchiveIndex made;
  made.collections = {catalogue::new_collection("c1", "Trips", std::nullopt)};
  made.archives = {catalogue::new_archive("Trips", "c1", 0)};
  for (int i = 0; i < 100; ++i) made.assets.push_back(backup_asset("a" + std::to_string(i), "c1", made.archives[0].id));

  catalogue::ArchiveIndex failing = made;
  // The offline Archive is known to the live catalogue only, not to the backup's own list. Two
  // records fail with the same sentence, so the expected text does not depend on which of them a
  // worker reaches first.
  failing.assets[70].archive_id = offline_id;  // its package folder would be on the unplugged drive
  failing.assets[90].archive_id = offline_id;
  kvtest::HandMadeBackup failing_folder;
  hand_made_backup(failing_folder, failing);
  auto failed = restore(failing_folder.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "This Archive's drive is not connected.");
  EXPECT_EQ(read_file(root_ / "index.json"), before);
  // Packages restored before the failure must be gone again; it does not matter whether the assets
  // folder itself was made.
  EXPECT_TRUE(!fs::exists(root_ / "assets") || fs::is_empty(root_ / "assets"));

  kvtest::HandMadeBackup folder;
  hand_made_backup(folder, made);
  // Runs on the same computer as the failed attempt, so leftovers of that attempt would show up
  // here too.
  auto restored = restore(folder.path());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, made.assets.size());
  std::vector<std::string> expected, ids;
  // With a0 to a99 in the backup the catalogue must read a99 down to a0.
  for (auto it = made.assets.rbegin(); it != made.assets.rend(); ++it) expected.push_back(it->id);
  // The loop binds to a member of the temporary index, which keeps the whole index alive until the
  // loop ends. An accessor returning a reference would not do that.
  for (const auto& asset : index().assets) ids.push_back(asset.id);
  EXPECT_EQ(ids, expected);
}

// More assets than workers, so their originals are proved together in groups: an original swapped
// for another asset's, in the middle of the backup, is dropped for its own asset only.
TEST_F(RestoreRules, ASwappedOriginalAmongManyIsDroppedForItsAssetOnly) {
  const catalogue::Asset sealed = source_.seal(kvtest::media_bytes(70000, 5), kvtest::asset_named("first.jpg"));
  const catalogue::Asset other = source_.seal(kvtest::media_bytes(90000, 6), kvtest::asset_named("second.jpg"));
  const fs::path sealed_folder = catalogue::default_package_dir(source_.root(), sealed.id).full();
  // hardware_concurrency() may return 0 when the number is unknown, hence the max: that gives 2 *
  // 1 + 5 = 7 clones, and 8 threads give 21.
  std::vector<catalogue::Asset> clones(2 * std::max(std::thread::hardware_concurrency(), 1U) + 5, sealed);
  for (auto& clone : clones) {
    clone.id = kv::platform::new_uuid_v4();
    // A clone is a new id over the same sealed files, so all clones share one digest and one
    // original, and sealing many photos is avoided.
    fs::copy(sealed_folder, sealed_folder.parent_path() / clone.id, fs::copy_options::recursive);
  }
  // The copied folders alone are not enough: the writer works from the catalogue, so the clones
  // need records there as well.
  kvtest::change_catalogue(source_.root(), [&](catalogue::ArchiveIndex& index) {
    index.assets.insert(index.assets.end(), clones.begin(), clones.end());
  });
  kvtest::TempDir folder;
  auto written = backup::write_archive_backup(source_.store(), source_.root(), folder.path(), {});
  ASSERT_TRUE(written) << written.error();
  // For 21 clones this is index 11 and for 7 it is index 4, so there are always clones on both
  // sides of the swapped one.
  const catalogue::Asset& swapped = clones[clones.size() / 2 + 1];
  // The proof and its unlock key are swapped together. The pair still opens, so only the
  // comparison with the asset's own digest can tell that it belongs elsewhere.
  for (const char* name : {"original.kvxproof", "original.unlock"}) {
    fs::copy_file(folder.path() / "assets" / other.id / name, folder.path() / "assets" / swapped.id / name,
                  fs::copy_options::overwrite_existing);
  }
  // The receipt must agree with the swapped files, or the restore would end at the digests before
  // any original is proved.
  relist(folder.path());

  auto restored = restore(folder.path());
  ASSERT_TRUE(restored) << restored.error();
  // The two sealed assets come on top of the clones. The swapped clone counts too, as it loses its
  // original but not its record.
  EXPECT_EQ(*restored, clones.size() + 2);
  const std::string sealed_original = read_file(sealed_folder / "original.kvxproof");
  for (const auto& clone : clones) {
    const fs::path original = catalogue::default_package_dir(root_, clone.id).full() / "original.kvxproof";
    if (clone.id == swapped.id) {
      EXPECT_FALSE(fs::exists(original));
    } else {
      EXPECT_TRUE(fs::exists(original) && read_file(original) == sealed_original) << clone.id;
    }
  }
}

TEST(PackageAnchor, TopLevelAnchorKeysGoAndCertificateAndReceiptSaySealedLocal) {
  using Json = kvxproof::Json;
  // The keys mix camel case and snake case. "anchor" inside "keep" has to survive, because only
  // keys at the top level are removed.
  const Json manifest = {{"sha256", std::string(64, 'a')}, {"sealStatus", "anchored-polygon"}, {"chain_tx_hash", "0x1"},
                         {"anchorReference", "0x2"},       {"proofTxHash", "x"},             {"keep", {{"anchor", 1}}}};
  // Here the keys start with a capital and one value is a number, so matching must depend neither
  // on case nor on the value being text.
  const Json certificate = {{"SealStatus", "anchored-polygon"}, {"ChainTxId", 1}, {"id", "a"}};
  // The receipt is JSON null, yet the rebuilt package is expected to have a receipt.json object
  // with the two sealed-local fields. The manifest gets no such fields.
  auto zip = vault::write_package_zip(manifest, certificate, nullptr);
  ASSERT_TRUE(zip);
  auto rebuilt = backup::reset_package_anchor(*zip);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(*vault::read_package_json(*rebuilt, "manifest.json"),
            (Json{{"sha256", std::string(64, 'a')}, {"keep", {{"anchor", 1}}}}));
  EXPECT_EQ(*vault::read_package_json(*rebuilt, "certificate.json"),
            (Json{{"id", "a"}, {"sealStatus", "sealed-local"}, {"anchorReference", nullptr}}));
  EXPECT_EQ(*vault::read_package_json(*rebuilt, "receipt.json"),
            (Json{{"sealStatus", "sealed-local"}, {"anchorReference", nullptr}}));

  struct Case {
    Json manifest, certificate, receipt;
    std::string error;  // of reset_package_anchor, then of prepare_restored_asset ("" for success)
    std::string prepare_error;
  };
  // The two functions check different things. A certificate or receipt that is no object stops
  // only the reset, while a digest that is a number, 63 characters long, not hexadecimal or absent
  // stops only the preparation.
  const Case cases[] = {
      {manifest, Json::array(), Json::object(), "A package in this backup has no valid certificate.json.", ""},
      {manifest, Json::object(), 5, "A package in this backup has no valid receipt.json.", ""},
      {Json{{"sha256", 7}}, nullptr, nullptr, "", "A package in this backup has no valid SHA-256 digest."},
      {Json{{"sha256", std::string(63, 'a')}}, nullptr, nullptr, "", "A package in this backup has no valid SHA-256 digest."},
      {Json{{"sha256", std::string(64, 'g')}}, nullptr, nullptr, "", "A package in this backup has no valid SHA-256 digest."},
      {Json::array(), nullptr, nullptr, "", "A package in this backup has no valid SHA-256 digest."},
  };
  for (const auto& c : cases) {
    auto bytes = vault::write_package_zip(c.manifest, c.certificate, c.receipt);
    ASSERT_TRUE(bytes);
    auto reset = backup::reset_package_anchor(*bytes);
    EXPECT_EQ(reset ? "" : reset.error(), c.error) << c.manifest.dump();
    // A fresh record for every case, so nothing written to it by one case can reach the next.
    catalogue::Asset asset;
    auto prepared = backup::prepare_restored_asset(asset, *bytes, "backup-restore");
    EXPECT_EQ(prepared ? "" : prepared.error(), c.prepare_error) << c.manifest.dump();
  }
  // The first two bytes of a zip signature and nothing more, which must give an error instead of a
  // package.
  const kvxproof::Bytes not_zip = {'P', 'K'};
  EXPECT_FALSE(backup::reset_package_anchor(not_zip));
}

// A zip whose manifest.json holds `manifest` as it stands, JSON or not, made with libzip itself.
kvxproof::Bytes zip_with_manifest(const std::string& manifest) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close() releases the archive's hold on the source. This extra reference keeps the buffer
  // alive so the finished zip can be read from it, and zip_source_free() below gives it back.
  zip_source_keep(memory);
  // ZIP_TRUNCATE starts a new archive; without it libzip would try to read the empty buffer as an
  // existing one.
  zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
  // The final 0 tells libzip not to free the data, which belongs to `manifest`. That string must
  // stay alive until zip_close(), which is when the entry is read.
  zip_source_t* entry = zip_source_buffer(archive, manifest.data(), manifest.size(), 0);
  zip_file_add(archive, "manifest.json", entry, ZIP_FL_ENC_UTF_8);
  // The zip is written into the buffer only here, so the size and the bytes can be taken only
  // afterwards.
  zip_close(archive);
  zip_source_open(memory);
  // Seeking to the end and asking for the position gives the size. The seek back to the start is
  // needed because the read would otherwise begin at the end and return nothing.
  zip_source_seek(memory, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(memory);
  zip_source_seek(memory, 0, SEEK_SET);
  kvxproof::Bytes bytes(static_cast<std::size_t>(size));
  zip_source_read(memory, bytes.data(), bytes.size());
  zip_source_close(memory);
  zip_source_free(memory);
  return bytes;
}

TEST(PackageAnchor, AManifestThatIsNoJsonOrAMissingEntryHasItsSentence) {
  // The JSON breaks off after the colon. Both functions refuse it, each with its own sentence.
  const auto not_json = zip_with_manifest("{\"sha256\":");
  catalogue::Asset asset;
  auto prepared = backup::prepare_restored_asset(asset, not_json, "backup-restore");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "A package in this backup has no manifest.");
  auto reset = backup::reset_package_anchor(not_json);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), "A package in this backup has no valid manifest.json.");

  // "{}" parses, so the reset gets past the manifest and stops at the entry that does not exist.
  const auto manifest_only = zip_with_manifest("{}");
  reset = backup::reset_package_anchor(manifest_only);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), "This package is missing certificate.json.");
}

TEST(RestoredFileName, TheLastComponentOnAnyPlatform) {
  // Both separators and a drive prefix count on every platform. "C:" has nothing after the prefix
  // and becomes "imported", whereas "C:photo.jpg" keeps its name; "a/." falls back to "a", but
  // "a/.." does not.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\x\\photo.jpg", "photo.jpg"}, {"/home/x/clip.mp4", "clip.mp4"}, {"dir/", "dir"},
      {"a\\b\\", "b"},  {"C:", "imported"}, {"..", "imported"}, {"a/..", "imported"}, {"", "imported"},
      {"/", "imported"}, {"a/.", "a"},  {"C:photo.jpg", "photo.jpg"}, {"plain.txt", "plain.txt"},
  };
  for (const auto& [name, restored] : cases) EXPECT_EQ(backup::restored_file_name(name), restored) << name;
}

// Backups written by the writer from a sealed catalogue, then changed by hand.
class RestoreOriginals : public RestoreRules {
 protected:
  // Both assets are sealed before the backup is written, so it holds both. A fatal failure here
  // makes GoogleTest skip the test body.
  void SetUp() override {
    first_ = source_.seal(kvtest::media_bytes(70000, 5), kvtest::asset_named("first.jpg"));
    second_ = source_.seal(kvtest::media_bytes(90000, 6), kvtest::asset_named("second.jpg"));
    auto written = backup::write_archive_backup(source_.store(), source_.root(), folder_.path(), {});
    ASSERT_TRUE(written) << written.error();
  }
  // A path in the backup folder, where tests make their changes; restored() below gives the
  // matching path on the receiving computer.
  fs::path entry(const catalogue::Asset& asset, const std::string& name) const {
    return folder_.path() / "assets" / asset.id / name;
  }
  // Uses the default place under root_, so it does not apply to an Archive that has a storage
  // folder of its own.
  fs::path restored(const catalogue::Asset& asset, const std::string& name) const {
    return catalogue::default_package_dir(root_, asset.id).full() / name;
  }

  catalogue::Asset first_, second_;
  kvtest::TempDir folder_;
};

TEST_F(RestoreOriginals, AnUnlockKeyWithALineEndIsTrimmedAndASwappedOriginalIsDropped) {
  // Done before the copies below, so the second asset receives the key with the line end as well.
  // Its original is therefore dropped for its digest, not for an unreadable key.
  write_file(entry(first_, "original.unlock"), read_file(entry(first_, "original.unlock")) + "\r\n");
  // The second asset's files now hold the first one's original: a valid sealed original, not its own.
  fs::copy_file(entry(first_, "original.kvxproof"), entry(second_, "original.kvxproof"), fs::copy_options::overwrite_existing);
  fs::copy_file(entry(first_, "original.unlock"), entry(second_, "original.unlock"), fs::copy_options::overwrite_existing);
  relist(folder_.path());

  auto count = restore(folder_.path());
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2u);
  // Checked with the receiving computer's credential store, so the restored original must open
  // there without anything from the source's store.
  EXPECT_TRUE(vault::verify_moved_original(memory_.store(), catalogue::default_package_dir(root_, first_.id), first_.sha256));
  EXPECT_TRUE(fs::exists(restored(first_, "original.key")));
  EXPECT_FALSE(fs::exists(restored(second_, "original.kvxproof")));
  EXPECT_FALSE(fs::exists(restored(second_, "original.key")));
  EXPECT_TRUE(fs::exists(restored(second_, "package.kvw")));
}

TEST_F(RestoreOriginals, AnOriginalWithoutItsKeyIsDroppedAndAMatchingPlainCopyTakesItsPlace) {
  // The first asset keeps a sealed original that nothing can open, plus a plain copy made from the
  // same size and seed as in SetUp. The second has no sealed original, and its plain copy does not
  // match its digest.
  fs::remove(entry(first_, "original.unlock"));
  write_file(entry(first_, "media/first.jpg"), kvtest::media_bytes(70000, 5));
  write_file(entry(second_, "media/second.jpg"), "not the sealed bytes");
  fs::remove(entry(second_, "original.kvxproof"));
  auto receipt = nlohmann::ordered_json::parse(read_file(folder_.path() / "receipt.json"));
  auto& files = receipt["files"];
  // erase() returns the iterator after the removed entry, so the loop header has no increment;
  // adding one would skip an entry after every removal.
  for (auto it = files.begin(); it != files.end();) {
    const std::string path = (*it)["path"];
    it = path.ends_with("original.unlock") || path == "assets/" + second_.id + "/original.kvxproof" ? files.erase(it) : it + 1;
  }
  write_file(folder_.path() / "receipt.json", receipt.dump(2));

  auto count = restore(folder_.path());
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2u);
  // The original is sealed anew from the plain copy, which is why that copy itself must not appear
  // under media.
  EXPECT_TRUE(vault::verify_moved_original(memory_.store(), catalogue::default_package_dir(root_, first_.id), first_.sha256));
  EXPECT_FALSE(fs::exists(restored(first_, "media")  / "first.jpg"));
  EXPECT_FALSE(fs::exists(restored(second_, "original.kvxproof")));
  EXPECT_FALSE(fs::exists(restored(second_, "media") / "second.jpg"));
}

TEST_F(RestoreOriginals, RefusalsLeaveIndexJsonByteIdentical) {
  const std::string offline_id = add_offline_archive();
  // Taken once, after the offline Archive was added, and compared once at the end, so it covers
  // all three refusals.
  const std::string before = read_file(root_ / "index.json");

  auto offline = restore(folder_.path(), offline_id);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), "This Archive's drive is not connected.");
  auto unknown = restore(folder_.path(), "no-such-archive");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The Archive is not in this library.");
  write_file(folder_.path() / "index.json", "{\"version\":2}");
  // With the digest brought up to date the refusal comes from parsing the index, as the expected
  // "missing field" shows.
  relist(folder_.path());
  auto unreadable = restore(folder_.path());
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find("missing field"), std::string::npos) << unreadable.error();

  EXPECT_EQ(read_file(root_ / "index.json"), before);
  EXPECT_FALSE(fs::exists(root_ / "assets" / first_.id));
}

TEST_F(RestoreOriginals, AnArchiveThatKeepsItsPackagesOnAStorageFolderReceivesThemThere) {
  const kvtest::TempDir storage;
  // Copied by value, because the loaded index is a temporary that is gone after this statement.
  const auto source_archive = catalogue::load_index(source_.root())->archives.front();
  change([&](catalogue::ArchiveIndex& live) {
    // The Archive keeps the id that the backup's assets carry, so they join this live record. Its
    // storage path was set on this computer and is followed, unlike one that arrives in a backup.
    auto archive = source_archive;
    archive.storage_path = storage.path().string();
    live.archives.push_back(archive);
  });

  auto count = restore(folder_.path());
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2u);
  const auto after = index();
  for (const auto* asset : {&first_, &second_}) {
    const fs::path expected = storage.path() / "KestrelVault Archive" / "assets" / asset->id;
    auto found = catalogue::package_dir(root_, after.archives, *asset);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->full(), expected);
    EXPECT_TRUE(vault::verify_moved_original(memory_.store(), *found, asset->sha256));
    // The packages must be on the storage folder only, with no second copy under the root.
    EXPECT_FALSE(fs::exists(root_ / "assets" / asset->id));
  }
}

}  // namespace
