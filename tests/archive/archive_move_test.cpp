// Moving whole Archives between the Archive root and storage locations, with real sealed packages.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_move.h"
#include "archive/listing.h"
#include "archive/move_fixture.h"
#include "catalogue/locations.h"
#include "catalogue/mount_namespace.h"
#include "media/card.h"
#include "vault/seal.h"
#include "platform/events.h"

namespace fs = std::filesystem;
using kv::archive::ArchiveMoveServices;
using kv::catalogue::Archive;
using kv::catalogue::Asset;
using kv::platform::RecordingEvents;
using kvtest::MoveCatalogue;
using kvtest::TempDir;

namespace {

// One progress event reduced to the fields the tests compare. The defaulted equality lets a whole
// run be held against a literal list, so a missing, extra or reordered event fails along with a
// wrong value.
struct Step {
  // Empty on the closing "done" event, which belongs to the whole move and not to one package.
  std::string filename;
  std::string step;
  // Counts packages, not bytes. It rises on a package's second "checking" event, once that package
  // is proved.
  std::uint32_t done;
  std::uint32_t total;
  bool operator==(const Step&) const = default;
};

// Turns the recorded payloads into Steps in the order they are handed back. The Archive's id and
// name are checked here for each event, so callers need to compare the remaining fields only. A
// mismatch fails the test but the list is still returned.
std::vector<Step> steps_of(RecordingEvents& recorder, const Archive& archive) {
  std::vector<Step> steps;
  for (const auto& payload : recorder.payloads_of("archive-move-progress")) {
    EXPECT_EQ(payload["archiveId"], archive.id);
    EXPECT_EQ(payload["name"], archive.name);
    steps.push_back(Step{payload["filename"], payload["step"], payload["done"], payload["total"]});
  }
  return steps;
}

class ArchiveMoveTest : public ::testing::Test {
 public:
  MoveCatalogue catalogue_;
  kv::platform::CredentialStore store_ = catalogue_.store();
  RecordingEvents recorder_;
  kv::platform::Events events_ = recorder_.events();
  ArchiveMoveServices services_{store_, &events_};
  // Plays the external drive. Tests make, remove or link folders below it to stand for drives that
  // are present, missing or reached by another path.
  TempDir drive_;

  // A storage location registered for `folder` (made when missing).
  kv::catalogue::StorageLocation location_at(const fs::path& folder) {
    // The folder is made before it is registered. A test that wants a registered but missing
    // folder removes it again afterwards.
    fs::create_directories(folder);
    auto added = kv::catalogue::add_storage_location_at(catalogue_.root().app_data, folder, std::nullopt);
    // A fatal assertion can't be used in a function that returns a value, so a failure is noted
    // here and an empty location is returned. The test then goes on and most likely fails again at
    // its move.
    EXPECT_TRUE(added) << added.error();
    return added ? added->location : kv::catalogue::StorageLocation{};
  }

  // Runs the move by location id, with events going to recorder_. Both no id and an empty id stand
  // for the Archive root.
  auto set_storage(const std::string& archive_id, std::optional<std::string> location_id) {
    return kv::archive::set_archive_storage_task(services_, catalogue_.root(), archive_id, location_id);
  }
};

// Moves three packages out to a location and back. Ten events are three for each package plus the
// closing one: 3 x 3 + 1.
TEST_F(ArchiveMoveTest, ThereAndBackWithTenEvents) {
  const Archive welcome = catalogue_.welcome();
  std::vector<Asset> assets;
  for (const std::string name : {"one.jpg", "two.jpg", "three.jpg"}) assets.push_back(catalogue_.seal_into(welcome, name, name + " bytes"));
  // The catalogue lists the newest first; so does the move.
  const auto location = location_at(drive_ / "photos");

  auto moved = set_storage(welcome.id, location.id);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->storage_location_id, location.id);
  EXPECT_EQ(moved->storage_path, location.path);
  // The answer must equal the saved record, so a caller can use it without reading the catalogue
  // again.
  EXPECT_EQ(catalogue_.index().archives.front(), *moved);
  // For two.jpg the number goes 1, 1, 2: one package is finished before it starts, and it counts
  // itself only once its copy is proved. The next package then starts from that 2.
  const std::vector<Step> expected = {
      {"three.jpg", "copying", 0, 3}, {"three.jpg", "checking", 0, 3}, {"three.jpg", "checking", 1, 3},
      {"two.jpg", "copying", 1, 3},   {"two.jpg", "checking", 1, 3},   {"two.jpg", "checking", 2, 3},
      {"one.jpg", "copying", 2, 3},   {"one.jpg", "checking", 2, 3},   {"one.jpg", "checking", 3, 3},
      {"", "done", 3, 3},
  };
  EXPECT_EQ(steps_of(recorder_, welcome), expected);
  // Checks both ends of the move. The package must be whole where the catalogue now names it, lie
  // below the location's own "KestrelVault Archive" folder, and be gone from the root.
  for (const Asset& asset : assets) {
    EXPECT_EQ(catalogue_.package_whole(asset.id), "");
    EXPECT_TRUE(fs::is_directory(fs::path(location.path) / "KestrelVault Archive" / "assets" / asset.id));
    EXPECT_FALSE(fs::exists(catalogue_.root() / "assets" / asset.id));
  }

  // The first pass, with no id, brings the packages home. The second, with an empty id, finds the
  // Archive already in the root and must succeed again with the packages still whole.
  for (const std::optional<std::string>& root : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto back = set_storage(welcome.id, root);
    ASSERT_TRUE(back) << back.error();
    EXPECT_FALSE(back->storage_location_id);
    EXPECT_FALSE(back->storage_path);
    for (const Asset& asset : assets) EXPECT_EQ(catalogue_.package_whole(asset.id), "");
  }
  // The move empties the location's "assets" folder but leaves the folder itself standing;
  // is_empty would throw if it were gone.
  EXPECT_TRUE(fs::is_empty(fs::path(location.path) / "KestrelVault Archive" / "assets"));
}

// The place it already is, also named through a link: the record alone is written, no event sent
// and no file touched.
TEST_F(ArchiveMoveTest, SamePlaceChangesTheRecordOnly) {
  const Archive welcome = catalogue_.welcome();
  const Asset asset = catalogue_.seal_into(welcome, "a.jpg", "bytes");
  const auto location = location_at(drive_ / "photos");
  // A real move comes first, so that the two calls below start from an Archive already at the
  // location. Its events are cleared before those calls.
  ASSERT_TRUE(set_storage(welcome.id, location.id));
  fs::create_directory_symlink(location.path, drive_ / "link");
  const fs::path packages = fs::path(location.path) / "KestrelVault Archive";
  const auto before = kvtest::file_identities(packages);
  recorder_.recorded.clear();

  // Spoils only the location id and leaves the storage path right. The next call therefore has a
  // record to repair but no package to move.
  kvtest::change_catalogue(catalogue_.root(), [](auto& index) { index.archives.front().storage_location_id = "stale"; });
  auto again = set_storage(welcome.id, location.id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->storage_location_id, location.id);
  // Calls the move by path, because the link is not a registered location. The id "via-link" needs
  // no entry in the locations file here.
  auto through_link = kv::archive::move_archive(services_, catalogue_.root(), welcome.id, "via-link", drive_ / "link");
  ASSERT_TRUE(through_link) << through_link.error();
  // The record keeps the path as it was given, not the folder the link leads to, although the
  // comparison of places sees through the link.
  EXPECT_EQ(through_link->storage_path, (drive_ / "link").string());
  EXPECT_TRUE(through_link->drive_online && through_link->storage_writable);

  // The recorder was cleared before both calls, so this speaks for the repaired id and for the
  // link alike.
  EXPECT_TRUE(recorder_.payloads_of("archive-move-progress").empty());
  EXPECT_EQ(kvtest::file_identities(packages), before);
  EXPECT_EQ(catalogue_.package_whole(asset.id), "");
}

// One folder with two paths (a drive mounted twice; here a bind mount): registering the second path
// answers the first location, and a move between two records of that folder (as older versions
// registered them) is a move to the place the Archive already is: the record alone changes, and
// no package is copied onto itself or removed as the old copy.
TEST_F(ArchiveMoveTest, TwoPathsOfOneFolderAreOnePlace) {
  const Archive welcome = catalogue_.welcome();
  std::vector<Asset> assets;
  for (const std::string name : {"one.jpg", "two.jpg", "three.jpg"}) assets.push_back(catalogue_.seal_into(welcome, name, name + " bytes"));
  const fs::path usb = drive_ / "USB";
  const fs::path second_mount = drive_ / "BACKUP";
  // Registered and filled before the second mount exists, so the packages lie below the first path
  // when the folder gains its second one.
  const auto first = location_at(usb / "photos");
  ASSERT_TRUE(set_storage(welcome.id, first.id));
  const fs::path app_data = catalogue_.root().app_data;

  // The body reports by text: an empty string is success and anything else names the step that
  // failed. The caller turns it into one assertion after the namespace run is over.
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = kvtest::bind_mount(usb, second_mount); !failed.empty()) return failed;
    // The second path must answer with the id of the first location, which shows that registering
    // compares folders and not path strings.
    auto again = kv::catalogue::add_storage_location_at(app_data, second_mount / "photos", std::nullopt);
    if (!again) return "register: " + again.error();
    if (again->location.id != first.id) return "the second path got a location of its own";

    // Registering can't give the folder a second record, as just shown, so the record is written
    // straight into the locations file.
    auto file = kv::catalogue::load_locations(app_data);
    if (!file) return file.error();
    const kv::catalogue::StorageLocation alias{kv::platform::new_uuid_v4(), "BACKUP", (second_mount / "photos").string(),
                                               std::nullopt, first.added_at};
    file->locations.push_back(alias);
    if (auto written = kv::catalogue::write_locations(app_data, *file); !written) return written.error();
    // Drops the events of the first move, so that an empty list below means the move to the alias
    // sent no progress.
    recorder_.recorded.clear();
    auto moved = set_storage(welcome.id, alias.id);
    if (!moved) return "move: " + moved.error();
    // Both the id and the path must switch to the alias, even though the folder behind them is the
    // same one.
    if (moved->storage_location_id != alias.id || moved->storage_path != alias.path) return "the record was not re-pointed";
    for (const Asset& asset : assets) {
      if (auto whole = catalogue_.package_whole(asset.id); !whole.empty()) return asset.filename + ": " + whole;
    }
    return recorder_.payloads_of("archive-move-progress").empty() ? "" : "packages were copied";
  });
  // A computer that can't make a private mount namespace skips the test; this is kept apart from a
  // failure of the move.
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// Runs four refused requests against one catalogue. The index bytes are compared after the loop,
// so a change made by one of them would still be seen at the end.
TEST_F(ArchiveMoveTest, UnknownOrVanishedLocationsChangeNothing) {
  const Archive welcome = catalogue_.welcome();
  catalogue_.seal_into(welcome, "a.jpg", "bytes");
  const auto gone = location_at(drive_ / "gone");
  // Removes the folder but not its registration. The id is still known, which separates "not
  // connected" from "not on this computer".
  fs::remove(drive_ / "gone");
  const std::string before = catalogue_.index_bytes();
  struct Case {
    std::string archive_id;
    std::string location_id;
    std::string expected;
  };
  // The last two cases use an empty location, meaning the root, so that the Archive id alone is at
  // fault. An id shaped like a path, "../x", gets the same answer as an unknown one.
  const std::vector<Case> cases = {
      {welcome.id, "no-such-location", "That storage location is not on this computer."},
      {welcome.id, gone.id, "This Archive's drive is not connected."},
      {"no-such-archive", "", "The Archive is not in this library."},
      {"../x", "", "The Archive is not in this library."},
  };
  for (const Case& test : cases) {
    auto moved = set_storage(test.archive_id, test.location_id);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), test.expected);
  }
  EXPECT_EQ(catalogue_.index_bytes(), before);
  // Looks at the raw record instead of one event name, so an event of a different name would fail
  // here too.
  EXPECT_TRUE(recorder_.recorded.empty());
}

// An old drive that is not connected: nothing found, nothing copied, the record re-pointed.
TEST_F(ArchiveMoveTest, OldDriveOfflineRepointsWithOneDoneEvent) {
  // The folder "unplugged" is not created, so the storage path leads nowhere, as it would with the
  // drive away.
  const Archive offline = catalogue_.add_archive("Offline", drive_ / "unplugged");
  auto moved = set_storage(offline.id, std::nullopt);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(moved->storage_path);
  // With no package found both counts are 0, and the closing event is still sent so that a
  // listener learns the move is over.
  EXPECT_EQ(steps_of(recorder_, offline), (std::vector<Step>{{"", "done", 0, 0}}));
}

// A package whose sealed original no longer matches: the move stops with the check's text and the
// Archive keeps naming its old, intact folders.
TEST_F(ArchiveMoveTest, ACopyFailingItsCheckChangesNothing) {
  const Archive welcome = catalogue_.welcome();
  // The good package is sealed first. As the catalogue lists the newest first, the bad one comes
  // before it in the move.
  const Asset good = catalogue_.seal_into(welcome, "good.jpg", "good bytes");
  const Asset bad = catalogue_.seal_into(welcome, "bad.jpg", "bad bytes");
  const fs::path sealed = catalogue_.package_folder(bad) / "original.kvxproof";
  std::string bytes = kvtest::read_file(sealed);
  // Flips bits in the third byte from the end. The length stays the same, so a check of file sizes
  // alone would not notice.
  bytes[bytes.size() - 3] ^= 0x55;
  kvtest::write_file(sealed, bytes);
  // Runs the check on the damaged package where it lies and keeps its error. The move must later
  // give the same text, so the wording is not repeated in this test.
  auto expected = kv::vault::verify_moved_original(store_, catalogue_.package_place(bad), bad.sha256);
  ASSERT_FALSE(expected);
  const std::string before = catalogue_.index_bytes();

  const auto location = location_at(drive_ / "photos");
  auto moved = set_storage(welcome.id, location.id);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), expected.error());
  EXPECT_EQ(catalogue_.index_bytes(), before);
  // The record still names the root, so this reads the good package from its old folder: the
  // failure of one package must not cost another its source.
  EXPECT_EQ(catalogue_.package_whole(good.id), "");
  // Even the damaged original stays. Old folders go after the whole move has succeeded, and this
  // one did not.
  EXPECT_TRUE(fs::exists(catalogue_.root() / "assets" / bad.id / "original.kvxproof"));
}

// Packages are proved on several threads, but the move still ends at the first failing package in
// the Archive's order: its sentence, no event of a later package, and the old folders still named.
// The later bad package fails fast (its key file is spoiled, nothing to derive); the earlier one only
// after its key derivation, so the quicker failure must not win.
// `sealed` packages and `cloned` copies of the first, the fourth in order altered and the third
// from last unable to open its key: the move ends with the fourth's sentence and its events.
void expect_first_failure_ends_the_move(ArchiveMoveTest& test, int sealed, int cloned) {
  MoveCatalogue& catalogue = test.catalogue_;
  const Archive welcome = catalogue.welcome();
  for (int i = 0; i < sealed; ++i) catalogue.seal_into(welcome, "p" + std::to_string(i) + ".jpg", "bytes " + std::to_string(i));
  if (cloned > 0) catalogue.clones_of(catalogue.index().assets.front(), cloned, "clone");
  const std::vector<Asset> order = catalogue.index().assets;
  const auto count = static_cast<std::uint32_t>(sealed + cloned);
  ASSERT_EQ(order.size(), count);
  const Asset& early = order[3];
  const Asset& late = order[count - 3];
  const fs::path early_sealed = catalogue.package_folder(early) / "original.kvxproof";
  std::string bytes = kvtest::read_file(early_sealed);
  bytes[bytes.size() - 3] ^= 0x55;
  kvtest::write_file(early_sealed, bytes);
  const fs::path late_key = catalogue.package_folder(late) / "original.key";
  std::string key = kvtest::read_file(late_key);
  key.back() ^= 0x55;
  kvtest::write_file(late_key, key);
  auto expected = kv::vault::verify_moved_original(test.store_, catalogue.package_place(early), early.sha256);
  auto late_failure = kv::vault::verify_moved_original(test.store_, catalogue.package_place(late), late.sha256);
  ASSERT_FALSE(expected);
  ASSERT_FALSE(late_failure);
  ASSERT_NE(expected.error(), late_failure.error());
  const std::string before = catalogue.index_bytes();

  auto moved = test.set_storage(welcome.id, test.location_at(test.drive_ / "photos").id);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), expected.error());
  EXPECT_EQ(catalogue.index_bytes(), before);
  std::vector<Step> steps_expected;
  for (std::uint32_t i = 0; i <= 3; ++i) {
    steps_expected.push_back({order[i].filename, "copying", i, count});
    steps_expected.push_back({order[i].filename, "checking", i, count});
    if (i < 3) steps_expected.push_back({order[i].filename, "checking", i + 1, count});
  }
  EXPECT_EQ(steps_of(test.recorder_, welcome), steps_expected);
  for (const Asset& asset : order) {
    EXPECT_TRUE(fs::exists(catalogue.root() / "assets" / asset.id / "original.kvxproof")) << asset.filename;
  }
}

TEST_F(ArchiveMoveTest, TheFirstFailingPackageInOrderEndsTheMove) { expect_first_failure_ends_the_move(*this, 10, 0); }

// More small packages than workers (at most 32): they are proved in groups whose keys are derived
// side by side, and a failure inside a group still ends the move as if one package followed another.
TEST_F(ArchiveMoveTest, TheFirstFailingPackageEndsTheMoveAmongPackagesProvedTogether) {
  expect_first_failure_ends_the_move(*this, 4, 36);
}

// New "assets" folders inside or around the old one are refused before a byte is copied.
TEST_F(ArchiveMoveTest, OverlappingFoldersAreRefused) {
  const Archive welcome = catalogue_.welcome();
  const Asset asset = catalogue_.seal_into(welcome, "a.jpg", "bytes");
  const fs::path package = catalogue_.package_folder(asset);
  fs::create_directories(drive_ / "inside");
  fs::create_directory_symlink(package, drive_ / "link-to-package");
  // This Archive lives in a folder below the root's own "assets". Sending it back to the root
  // would make the new "assets" folder the parent of the old one, the reverse of the first two
  // cases.
  const Archive around = catalogue_.add_archive("Around", catalogue_.root() / "assets" / "nested");
  fs::create_directories(catalogue_.root() / "assets" / "nested");
  struct Case {
    std::string archive_id;
    // No value means the Archive root, as in the move itself.
    std::optional<fs::path> dest;
  };
  const std::vector<Case> cases = {
      {welcome.id, package},                      // into its own package folder
      {welcome.id, drive_ / "link-to-package"},   // the same, through a link
      {around.id, std::nullopt},                  // back to a root whose assets hold its folder
  };
  const std::string before = catalogue_.index_bytes();
  // Taken after the links and folders above are made, so the comparison at the end covers the
  // moves alone.
  const auto files_before = kvtest::file_identities(catalogue_.root() / "assets");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.dest ? test.dest->string() : "root");
    // The destination is given as a path, so "loc" needs no registered location. For the root both
    // the id and the path are left out.
    auto moved = kv::archive::move_archive(services_, catalogue_.root(), test.archive_id,
                                           test.dest ? std::optional<std::string>("loc") : std::nullopt, test.dest);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "The Archive folder is not valid.");
  }
  EXPECT_EQ(catalogue_.index_bytes(), before);
  EXPECT_EQ(kvtest::file_identities(catalogue_.root() / "assets"), files_before);
  // No event at all, not even a "copying" one: the refusal comes before the first package is
  // announced.
  EXPECT_TRUE(recorder_.recorded.empty());
}

// The chosen folder is registered before the Archive is looked up. A failed move therefore leaves
// the location behind, and choosing the same folder again uses that record.
TEST_F(ArchiveMoveTest, ChosenFolderIsRegisteredAndStaysAfterAFailure) {
  const Archive welcome = catalogue_.welcome();
  const Asset asset = catalogue_.seal_into(welcome, "a.jpg", "bytes");
  // The dialog answers are used up in order, one for each of the three calls below: cancelled,
  // chosen for an unknown Archive, chosen for a real one.
  kv::platform::ScriptedDialogs script;
  kv::catalogue::ReadAllowList allow;
  fs::create_directories(drive_ / "chosen");
  script.open_answers.push_back(std::optional<std::vector<fs::path>>());  // cancelled
  script.open_answers.push_back(std::vector<fs::path>{drive_ / "chosen"});
  script.open_answers.push_back(std::vector<fs::path>{drive_ / "chosen"});
  const auto dialogs = script.dialogs();

  auto cancelled = kv::archive::choose_archive_folder_for_task(services_, dialogs, allow, catalogue_.root(), welcome.id);
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Cancelling is a success that holds no Archive, so callers must test the inner value as well as
  // the outer one.
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(script.opened.at(0).title, "Choose a folder for this Archive");
  EXPECT_TRUE(script.opened.at(0).folder);

  auto refused = kv::archive::choose_archive_folder_for_task(services_, dialogs, allow, catalogue_.root(), "no-such");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The Archive is not in this library.");
  auto locations = kv::catalogue::load_locations(catalogue_.root().app_data);
  ASSERT_TRUE(locations);
  // One location after two calls: the cancelled dialog added none and the refused move kept the
  // one it had registered.
  ASSERT_EQ(locations->locations.size(), 1u);

  auto moved = kv::archive::choose_archive_folder_for_task(services_, dialogs, allow, catalogue_.root(), welcome.id);
  // Two things can go wrong here, an error or an empty answer, and the message tells them apart.
  // Reading error() on a success would not be allowed.
  ASSERT_TRUE(moved && *moved) << (moved ? "cancelled" : moved.error());
  // The id equals that of the location left by the refused call, so the second choice did not
  // register the folder twice.
  EXPECT_EQ((*moved)->storage_location_id, locations->locations.front().id);
  EXPECT_EQ(catalogue_.package_whole(asset.id), "");
}

// A killed linked asset move can leave, in the new place, hard links to the very files being copied:
// the copy replaces them with new files instead of truncating the source through them.
TEST_F(ArchiveMoveTest, CopyOverHardLinksToTheSourceKeepsTheSource) {
  const Archive welcome = catalogue_.welcome();
  const Asset asset = catalogue_.seal_into(welcome, "a.jpg", std::string(100'000, 'h'));
  const auto location = location_at(drive_ / "photos");
  const fs::path source = catalogue_.package_folder(asset);
  // Exactly the folder the move will use for this package, so the copy meets the links under its
  // own file names.
  const fs::path leftover = fs::path(location.path) / "KestrelVault Archive" / "assets" / asset.id;
  fs::create_directories(leftover);
  // A hard link is a second name for the same file. Opening one for writing with truncation would
  // cut the 100,000 byte source to nothing before it was read.
  for (const auto& entry : fs::directory_iterator(source)) fs::create_hard_link(entry.path(), leftover / entry.path().filename());

  auto moved = set_storage(welcome.id, location.id);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(catalogue_.package_whole(asset.id), "");
}

// A seal started while the Archive moves waits for the move and lands where the record then says.
TEST_F(ArchiveMoveTest, ASealDuringTheMoveEndsWhereItsRecordSays) {
  const Archive welcome = catalogue_.welcome();
  for (const std::string name : {"one.jpg", "two.jpg"}) catalogue_.seal_into(welcome, name, name);
  const auto location = location_at(drive_ / "photos");
  // A plain grey picture of 24 x 16 points with three bytes each, 1152 bytes in all. It is encoded
  // below so that the seal gets a real JPEG as its source.
  kv::media::RgbImage picture{24, 16, std::vector<std::uint8_t>(std::size_t{24} * 16 * 3, 0x80)};
  const auto jpeg = kv::media::encode_card_jpeg(picture);
  ASSERT_TRUE(jpeg);
  const fs::path source = drive_ / "new.jpg";
  kvtest::write_file(source, std::string(jpeg->begin(), jpeg->end()));

  const kv::vault::SealServices seal_services{store_, {}, {}};
  // Declared outside the callback, because the seal must outlive the event that starts it and is
  // collected after the move returns.
  std::future<tl::expected<Asset, std::string>> sealing;
  kv::platform::Events events;
  // The callback runs in the middle of the move, which makes the moment of the seal certain: a
  // package is being copied and the catalogue is not yet re-pointed.
  events.emit = [&](const std::string&, const kv::platform::EventPayload& payload) {
    // Two packages mean two "copying" events. A future that is already valid keeps the second one
    // from starting another seal.
    if (payload["step"] != "copying" || sealing.valid()) return;
    // The seal runs on a thread of its own and is not waited for here. It needs the move to
    // finish, and the move needs this callback to return, so waiting would lock both.
    sealing = std::async(std::launch::async, [&] {
      return kv::vault::seal_into_archive(seal_services, catalogue_.root(), source, welcome.id, {}, std::nullopt);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the seal reaches the lock meanwhile
  };
  auto moved = kv::archive::set_archive_storage_task(ArchiveMoveServices{store_, &events}, catalogue_.root(), welcome.id,
                                                     location.id);
  ASSERT_TRUE(moved) << moved.error();
  // Calling get() on a future that was not set is undefined, so a callback that did not run must
  // stop the test here.
  ASSERT_TRUE(sealing.valid());
  auto sealed = sealing.get();
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(catalogue_.package_whole(sealed->id), "");
  // The record named the root when the seal began and the location when it could go on. The
  // package must follow the later one, and the next line checks that nothing was left in the root.
  EXPECT_TRUE(fs::exists(fs::path(location.path) / "KestrelVault Archive" / "assets" / sealed->id));
  EXPECT_FALSE(fs::exists(catalogue_.root() / "assets" / sealed->id));
}

// A listing started while the Archive moves answers without waiting for the move's catalogue lock, with
// the Archive where the catalogue still records it; the catalogue it answered with, kept as the command
// keeps it, is never mistaken for the one the move then writes.
TEST_F(ArchiveMoveTest, AListingAnswersWhileTheArchiveMoves) {
  const Archive welcome = catalogue_.welcome();
  for (const std::string name : {"one.jpg", "two.jpg"}) catalogue_.seal_into(welcome, name, name);
  const auto location = location_at(drive_ / "photos");
  const kv::vault::SealServices listing_services{store_, {}, {}};

  using Listed = tl::expected<kv::catalogue::LoadedIndex, std::string>;
  std::future<Listed> listing;
  // Empty means the callback did not run, false that the listing ran out of time, and true that it
  // answered. The checks after the move tell these apart.
  std::optional<bool> answered_during_move;
  kv::platform::Events events;
  // Unlike the seal test, this callback does wait for the other thread, which holds the move still
  // meanwhile. A listing that needed the move's lock would use up the time limit and leave false
  // here.
  events.emit = [&](const std::string&, const kv::platform::EventPayload& payload) {
    if (payload["step"] != "copying" || answered_during_move) return;
    listing = std::async(std::launch::async,
                         [&] { return kv::archive::list_local_archive_task(listing_services, catalogue_.root()); });
    // Only a guard against hanging the run: the listing needs nothing the move could give it.
    answered_during_move = listing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  };
  auto moved = kv::archive::set_archive_storage_task(ArchiveMoveServices{store_, &events}, catalogue_.root(), welcome.id,
                                                     location.id);
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(answered_during_move.has_value());
  EXPECT_TRUE(*answered_during_move) << "the listing waited for the move";
  Listed during = listing.get();
  ASSERT_TRUE(during) << during.error();
  ASSERT_EQ(during->index.archives.size(), 1u);
  // The answer was given before the move saved, so the Archive is still shown in the root with
  // both of its assets.
  EXPECT_FALSE(during->index.archives.front().storage_location_id);
  EXPECT_FALSE(during->index.archives.front().storage_path);
  EXPECT_EQ(during->index.assets.size(), 2u);

  // Hands over the older catalogue after the move has written a newer one. The listing below must
  // notice that the kept one is out of date and read again. The value is moved out, so `during` is
  // not used after this.
  kv::catalogue::keep_index(catalogue_.root(), std::move(*during));
  Listed after = kv::archive::list_local_archive_task(listing_services, catalogue_.root());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->index.archives.front().storage_location_id, location.id);
  EXPECT_EQ(after->index.assets.size(), 2u);
}

// Onto a second file system: every package copied and proved there, the old ones removed after.
TEST(ArchiveMoveAcrossVolumes, CopiesEveryPackage) {
  // The mount point is made out here, while the catalogue and its packages are made inside the
  // namespace body.
  TempDir volume;
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    // A tmpfs is a file system of its own, and neither a rename nor a hard link can cross to it,
    // so the packages have to be copied.
    if (auto failed = kvtest::mount_tmpfs(volume.path(), "size=64m"); !failed.empty()) return failed;
    MoveCatalogue catalogue;
    auto store = catalogue.store();
    const Archive welcome = catalogue.welcome();
    std::vector<Asset> assets;
    // The contents run from 200,000 to 200,003 bytes, so no two packages have the same size.
    for (int i = 0; i < 4; ++i) assets.push_back(catalogue.seal_into(welcome, std::to_string(i) + ".jpg", std::string(200'000 + i, 'x')));
    fs::create_directories(volume / "photos");
    auto location = kv::catalogue::add_storage_location_at(catalogue.root().app_data, volume / "photos", std::nullopt);
    if (!location) return "register: " + location.error();
    // A null events pointer is allowed and means that no progress is reported.
    auto moved = kv::archive::set_archive_storage_task(ArchiveMoveServices{store, nullptr}, catalogue.root(), welcome.id,
                                                       location->location.id);
    if (!moved) return "move: " + moved.error();
    for (const Asset& asset : assets) {
      if (auto whole = catalogue.package_whole(asset.id); !whole.empty()) return whole;
      if (fs::exists(catalogue.root() / "assets" / asset.id)) return "an old package folder stayed";
    }
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

}  // namespace
