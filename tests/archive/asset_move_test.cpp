// Moving sealed assets between Archives: real sealed packages, Archives in the Archive root and on
// storage paths of the same file system, and (in a private mount namespace) on a second one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "archive/asset_move.h"
#include "archive/listing.h"
#include "archive/move_fixture.h"
#include "archive/package_copy.h"
#include "catalogue/mount_namespace.h"
#include "platform/events.h"

namespace fs = std::filesystem;
using kv::archive::AssetMoveProgress;
using kv::archive::MoveServices;
using kv::catalogue::Archive;
using kv::catalogue::Asset;
using kv::platform::Beneath;
using kv::platform::RecordingEvents;
using kvtest::MoveCatalogue;
using kvtest::TempDir;

namespace {

// One progress event as a plain value, so a test can compare a whole recorded sequence in one
// expectation; order, number and byte counts of the events are then all checked together.
struct Step {
  std::string asset_id;
  std::string step;
  std::uint64_t copied;
  std::uint64_t total;
  bool operator==(const Step&) const = default;
};

// Reads the "asset-move-progress" payloads alone, in the order the recorder hands them out. An
// empty result therefore means that no progress was reported, not that no event of another name
// was.
std::vector<Step> steps_of(RecordingEvents& recorder) {
  std::vector<Step> steps;
  for (const auto& payload : recorder.payloads_of("asset-move-progress")) {
    steps.push_back(Step{payload["assetId"], payload["step"], payload["copied"], payload["total"]});
  }
  return steps;
}

// Keeps the order of the input, so comparing the result with a list of ids also checks the order
// in which a move returns its assets.
std::vector<std::string> ids_of(const std::vector<Asset>& assets) {
  std::vector<std::string> ids;
  for (const Asset& asset : assets) ids.push_back(asset.id);
  return ids;
}

// The pointer leads into the index that was passed in. Several tests pass the result of index()
// directly, which is fine while the pointer is used within the same expression; to keep it longer,
// hold the index in a variable first. An id that is not in the index gives nullptr.
const Asset* record_of(const kv::catalogue::ArchiveIndex& index, const std::string& id) {
  for (const Asset& asset : index.assets) {
    if (asset.id == id) return &asset;
  }
  return nullptr;
}

// The members are initialised in the order they are declared, and later ones are built from
// earlier ones: store_ from catalogue_, events_ from recorder_, services_ from store_ and the
// address of events_. Reordering them would use a member before it exists.
class AssetMoveTest : public ::testing::Test {
 protected:
  MoveCatalogue catalogue_;
  kv::platform::CredentialStore store_ = catalogue_.store();
  RecordingEvents recorder_;
  kv::platform::Events events_ = recorder_.events();
  MoveServices services_{store_, &events_};
  TempDir storage_;

  // Moves by Archive id and with the recording events of the fixture. Tests that need silence,
  // their own event handler or a collection id as the target call the task functions directly.
  auto move(const std::vector<std::string>& ids, const std::string& archive_id) {
    return kv::archive::move_assets_to_archive_task(services_, catalogue_.root(), ids, archive_id);
  }
};

TEST_F(AssetMoveTest, BetweenArchivesOfTheRootOnlyTheRecordsChange) {
  const Archive welcome = catalogue_.welcome();
  const Asset a = catalogue_.seal_into(welcome, "a.jpg", "first picture");
  const Asset b = catalogue_.seal_into(welcome, "b.jpg", "second picture");
  const Archive second = catalogue_.add_archive("Second");
  // Taken after both seals and after the second Archive was added, so any difference found later
  // comes from the move alone.
  const auto before = kvtest::file_identities(catalogue_.root() / "assets");

  auto moved = move({a.id, b.id}, second.id);
  ASSERT_TRUE(moved) << moved.error();
  // The result must follow the order of the request.
  EXPECT_EQ(ids_of(*moved), (std::vector<std::string>{a.id, b.id}));
  for (const Asset& asset : *moved) {
    EXPECT_EQ(asset.archive_id, second.id);
    EXPECT_EQ(asset.collection_id, second.collection_id);
    // The returned asset has to equal the saved record in every compared field, not just in the
    // two ids that the move changes.
    EXPECT_EQ(*record_of(catalogue_.index(), asset.id), asset);
    EXPECT_EQ(catalogue_.package_whole(asset.id), "");
  }
  EXPECT_EQ(kvtest::file_identities(catalogue_.root() / "assets"), before);
  // Although nothing was copied, "done" carries the full size twice: copied equals total, so a
  // progress display ends at 100 percent.
  EXPECT_EQ(steps_of(recorder_), (std::vector<Step>{{a.id, "done", a.byte_size, a.byte_size},
                                                    {b.id, "done", b.byte_size, b.byte_size}}));
}

TEST_F(AssetMoveTest, IntoItsOwnArchiveTheCollectionIsRepaired) {
  const Archive welcome = catalogue_.welcome();
  const Asset a = catalogue_.seal_into(welcome, "a.jpg", "picture");
  // Makes the record disagree with its Archive: archive_id still names Welcome, collection_id
  // names something else. A move that returned early because the Archive is already the right one
  // would leave this in place.
  kvtest::change_catalogue(catalogue_.root(), [&](auto& index) { index.assets.front().collection_id = "elsewhere"; });

  auto moved = move({a.id}, welcome.id);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(record_of(catalogue_.index(), a.id)->collection_id, welcome.collection_id);
  // The repair counts as a move of its own and reports one event for the asset.
  EXPECT_EQ(steps_of(recorder_).size(), 1u);
}

// Within one volume the package is hard-linked into place: no byte copied, only "done" reported,
// the source kept until the save and removed after it, and a leftover ".moving" folder swept away.
TEST_F(AssetMoveTest, WithinOneVolumeThePackageMovesWithoutCopying) {
  const Archive welcome = catalogue_.welcome();
  // The size is 3,145,728 bytes, under the 8 MiB reporting interval. A copy would still give
  // itself away, because copying also reports when it reaches the total.
  const Asset a = catalogue_.seal_into(welcome, "a.jpg", std::string(3 * 1024 * 1024, 'p'));
  const Archive stored = catalogue_.add_archive("Stored", storage_ / "photos");
  const fs::path target_assets = storage_ / "photos" / "KestrelVault Archive" / "assets";
  // Plants a leftover under the exact working name that belongs to this asset, the id between a
  // leading dot and ".moving", so the move meets it on its way.
  kvtest::write_file(target_assets / ("." + a.id + ".moving") / "stale.bin", "left by a killed copy");
  // Has to be worked out before the move: the folder follows from the asset's record, and
  // afterwards the record leads to the target.
  const fs::path source = catalogue_.package_folder(a);
  // A hard link shares the inode number of its source while a copy gets a new one, so comparing
  // st_ino before and after tells linking from copying even though the contents would be equal.
  struct stat original {};
  ASSERT_EQ(::stat((source / "original.kvxproof").c_str(), &original), 0);

  auto moved = move({a.id}, stored.id);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(catalogue_.package_whole(a.id), "");
  EXPECT_EQ(catalogue_.package_folder((*moved)[0]), target_assets / a.id);
  struct stat placed {};
  ASSERT_EQ(::stat((target_assets / a.id / "original.kvxproof").c_str(), &placed), 0);
  EXPECT_EQ(placed.st_ino, original.st_ino) << "the sealed original was copied, not linked";
  EXPECT_FALSE(fs::exists(source));
  EXPECT_FALSE(fs::exists(target_assets / ("." + a.id + ".moving")));
  EXPECT_EQ(steps_of(recorder_), (std::vector<Step>{{a.id, "done", a.byte_size, a.byte_size}}));
}

// Two Archives whose folders are one folder reached through two paths (a bind mount): the package
// already lies where the target Archive keeps its packages, so only the record changes.
TEST_F(AssetMoveTest, BetweenTwoPathsOfOneFolderOnlyTheRecordChanges) {
  const Archive welcome = catalogue_.welcome();
  const fs::path usb = storage_ / "USB";
  const fs::path second_mount = storage_ / "BACKUP";
  fs::create_directories(usb / "photos");
  const Archive first = catalogue_.add_archive("First", usb / "photos");
  const Archive second = catalogue_.add_archive("Second", second_mount / "photos");
  const Asset a = catalogue_.seal_into(first, "a.jpg", "a bytes");
  // Noted while the record still names the first Archive; after the move this same path must still
  // hold the package.
  const fs::path package = catalogue_.package_folder(a);
  // The body returns an empty string for success and a sentence for a failure, and the expectation
  // on that sentence stands outside, after the check for an unsupported system.
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    // From here on both storage paths show the same files. Treating them as two places would be
    // fatal to the package: deleting the "source" through one path would delete the "target" seen
    // through the other.
    if (auto failed = kvtest::bind_mount(usb, second_mount); !failed.empty()) return failed;
    auto moved = move({a.id}, second.id);
    if (!moved) return "move: " + moved.error();
    if (moved->size() != 1 || (*moved)[0].archive_id != second.id) return "the record was not re-pointed";
    // Checked while the bind mount is in place, because the record now names the second path,
    // which leads to the package through that mount.
    if (auto whole = catalogue_.package_whole(a.id); !whole.empty()) return whole;
    return fs::is_directory(package) ? "" : "the package left its folder";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// Every failure after planning puts the folders back as the unchanged catalogue names them.
TEST(AssetMoveFailures, UndoEarlierMovesAndKeepTheCatalogue) {
  // Each fault comes after the valid asset a in the request, so the move has something to put
  // back, or at least something it must not leave half done.
  enum class Fault { unknown_id, doubled_id, source_missing };
  struct Case {
    Fault fault;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Fault::unknown_id, "The package is not in this Archive."},
      {Fault::doubled_id, "The other Archive already holds a package for a.jpg."},
      {Fault::source_missing, "The sealed copy of b.jpg is missing from its Archive folder."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected);
    MoveCatalogue catalogue;
    TempDir storage;
    auto store = catalogue.store();
    const Archive welcome = catalogue.welcome();
    const Asset a = catalogue.seal_into(welcome, "a.jpg", "first");
    const Asset b = catalogue.seal_into(welcome, "b.jpg", "second");
    fs::create_directories(storage / "photos");
    const Archive stored = catalogue.add_archive("Stored", storage / "photos");
    const fs::path target_assets = storage / "photos" / "KestrelVault Archive" / "assets";
    std::vector<std::string> ids{a.id, b.id};
    switch (test.fault) {
      // The request becomes a, "no-such-asset", b: the unknown id sits between two good ones, so
      // neither the first nor the last entry is the bad one.
      case Fault::unknown_id: ids.insert(ids.begin() + 1, "no-such-asset"); break;
      // Naming a twice makes the request collide with itself: the second entry finds the target
      // name taken by the first, which is why the message speaks of the other Archive already
      // holding the package.
      case Fault::doubled_id: ids = {a.id, a.id}; break;
      // The record of b stays in the catalogue and only its folder goes, so the id is known but
      // there is nothing to move.
      case Fault::source_missing: fs::remove_all(catalogue.package_folder(b)); break;
    }
    // The raw bytes are compared rather than the parsed index, so even a rewrite that changes
    // formatting but no record would be noticed.
    const std::string index_before = catalogue.index_bytes();

    RecordingEvents recorder;
    auto events = recorder.events();
    auto moved = kv::archive::move_assets_to_archive_task(MoveServices{store, &events}, catalogue.root(), ids, stored.id);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), test.expected);
    EXPECT_EQ(catalogue.index_bytes(), index_before);
    // The unchanged catalogue still names the old folder of a, so this proves that the package is
    // back there, or never left, and is complete.
    EXPECT_EQ(catalogue.package_whole(a.id), "");
    EXPECT_FALSE(fs::exists(target_assets / a.id));
    EXPECT_FALSE(fs::exists(target_assets / ("." + a.id + ".moving")));
    // Not even a "done" for a may be seen: within one volume that step is reported after the save,
    // and these requests never get that far.
    EXPECT_TRUE(recorder.payloads_of("asset-move-progress").empty());
  }
}

// What a move killed between placing a package and saving the catalogue leaves at the target: the
// same request run again takes over a leftover that proves to be the asset's package, and removes
// anything else there before moving afresh. Either way the request completes.
TEST(AssetMoveRetry, TakesOverAProvedLeftoverAndClearsAnyOther) {
  // The first kind is a faithful copy. The others each fail in a different way: foreign content,
  // right names with a changed byte, a missing main file, and a file where a folder belongs.
  enum class Leftover { whole_copy, stray_files, altered_original, no_original, plain_file };
  struct Case {
    const char* name;
    Leftover leftover;
    // Whether the files already lying at the target are expected to stay in use, judged further
    // down by the inode of the sealed original.
    bool taken_over;
  };
  const std::vector<Case> cases = {
      {"a whole copy", Leftover::whole_copy, true},
      {"stray files", Leftover::stray_files, false},
      {"a copy whose sealed original was altered", Leftover::altered_original, false},
      {"a copy without its sealed original", Leftover::no_original, false},
      {"a plain file", Leftover::plain_file, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    MoveCatalogue catalogue;
    TempDir storage;
    auto store = catalogue.store();
    const Archive welcome = catalogue.welcome();
    const Asset a = catalogue.seal_into(welcome, "a.jpg", "first");
    // The leftover belongs to b, the second asset; a has a free target, so each request mixes an
    // ordinary move with one that meets a leftover.
    const Asset b = catalogue.seal_into(welcome, "b.jpg", std::string(70'000, 'b'));
    fs::create_directories(storage / "photos");
    const Archive stored = catalogue.add_archive("Stored", storage / "photos");
    // This is the final package folder, not the ".moving" working folder: the state after the
    // package was placed and before the catalogue was saved.
    const fs::path left = storage / "photos" / "KestrelVault Archive" / "assets" / b.id;
    fs::create_directories(left.parent_path());
    if (test.leftover == Leftover::plain_file) {
      kvtest::write_file(left, "not a package");
    } else if (test.leftover == Leftover::stray_files) {
      kvtest::write_file(left / "old.bin", "earlier");
    } else {
      // Copying gives the leftover its own inodes, different from those of the source. Without
      // that the later comparison could not tell a leftover that was kept from a source that was
      // linked in.
      fs::copy(catalogue.package_folder(b), left, fs::copy_options::recursive);
      if (test.leftover == Leftover::no_original) fs::remove(left / "original.kvxproof");
      if (test.leftover == Leftover::altered_original) {
        std::string sealed = kvtest::read_file(left / "original.kvxproof");
        // Changes one byte 40 from the end. XOR with a nonzero value always alters it, and the
        // length stays the same, so comparing names and sizes would not find the damage.
        sealed[sealed.size() - 40] ^= 0x5a;
        kvtest::write_file(left / "original.kvxproof", sealed);
      }
    }
    struct stat leftover_original {};
    // False for stray files, for the copy without its original and for the plain file, where there
    // is no such path. For the altered copy it is true, so there the inode itself has to differ
    // afterwards.
    const bool had_original = ::stat((left / "original.kvxproof").c_str(), &leftover_original) == 0;

    // The events pointer is null here: a move has to work without anyone listening.
    auto moved = kv::archive::move_assets_to_archive_task(MoveServices{store, nullptr}, catalogue.root(), {a.id, b.id},
                                                          stored.id);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(ids_of(*moved), (std::vector<std::string>{a.id, b.id}));
    for (const Asset& asset : {a, b}) {
      EXPECT_EQ(catalogue.package_whole(asset.id), "") << asset.filename;
      EXPECT_EQ(catalogue.package_folder(*record_of(catalogue.index(), asset.id)).parent_path(), left.parent_path());
      // The source goes in both outcomes, also when the leftover was taken over and nothing had to
      // be placed.
      EXPECT_FALSE(fs::exists(catalogue.root() / "assets" / asset.id)) << asset.filename;
    }
    // A stray file must not end up mixed into the package that was placed over it.
    EXPECT_FALSE(fs::exists(left / "old.bin"));
    struct stat placed {};
    ASSERT_EQ(::stat((left / "original.kvxproof").c_str(), &placed), 0);
    // For the whole copy the inode is still that of the leftover. For the altered copy it must be
    // another one: source and leftover existed side by side, so their numbers could not be equal.
    EXPECT_EQ(had_original && placed.st_ino == leftover_original.st_ino, test.taken_over);
  }
}

// A listing started while a move holds the package-move lock answers at once: its upkeep that
// needs the lock waits for a later listing instead of for the move.
TEST_F(AssetMoveTest, AListingAnswersWhileAMoveRuns) {
  const Archive welcome = catalogue_.welcome();
  const Asset a = catalogue_.seal_into(welcome, "a.jpg", "picture");
  fs::create_directories(storage_ / "photos");
  const Archive stored = catalogue_.add_archive("Stored", storage_ / "photos");
  const kv::vault::SealServices listing_services{store_, {}, {}};

  // Declared outside the handler on purpose. The destructor of a future from std::async waits for
  // its task, so a local one would hold the handler, and with it the move, until the listing
  // ended, whatever the timeout said.
  std::future<tl::expected<kv::catalogue::LoadedIndex, std::string>> listing;
  // Three states: empty while no event has arrived, then whether the listing was ready in time.
  // The empty state also serves the handler as its mark for the first event.
  std::optional<bool> answered_during_move;
  kv::platform::Events paused;
  paused.emit = [&](const std::string&, const kv::platform::EventPayload&) {
    // Starts one listing at most; a later event would otherwise replace the future and overwrite
    // the answer.
    if (answered_during_move) return;
    // The move is past its save and still holds its lock until it returns.
    listing = std::async(std::launch::async, [&] { return kv::archive::list_local_archive_task(listing_services, catalogue_.root()); });
    // Only a guard against hanging the run: the listing needs nothing the move could give it.
    answered_during_move = listing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  };
  auto moved = kv::archive::move_assets_to_archive_task(MoveServices{store_, &paused}, catalogue_.root(), {a.id}, stored.id);
  ASSERT_TRUE(moved) << moved.error();
  // Proves that the handler ran at all; without an event the test would have shown nothing about
  // the lock.
  ASSERT_TRUE(answered_during_move.has_value());
  EXPECT_TRUE(*answered_during_move) << "the listing waited for the move";
  auto listed_during = listing.get();
  ASSERT_TRUE(listed_during) << listed_during.error();
  // The listing read the catalogue as the move had saved it, so it already shows the asset in its
  // new Archive while the move was still running.
  EXPECT_EQ(record_of(listed_during->index, a.id)->archive_id, stored.id);
  // Once the move is over, the upkeep the listing left runs again: the empty Welcome gets its sample.
  auto listed = kv::archive::list_local_archive_task(listing_services, catalogue_.root());
  ASSERT_TRUE(listed) << listed.error();
  // Two assets: the moved one and the sample added to Welcome, which the move left empty.
  EXPECT_EQ(listed->index.assets.size(), 2u);
}

// The steps of one move (finding the collection's Archive, planning, saving) share the catalogue the
// first of them loaded: a catalogue of thousands of thumbnails is parsed once per move, not per step.
// A move started while a listing's catalogue is kept parses none.
TEST_F(AssetMoveTest, AMoveParsesIndexJsonOnceForAllItsSteps) {
  const Archive welcome = catalogue_.welcome();
  const Asset a = catalogue_.seal_into(welcome, "a.jpg", "picture");
  const Archive second = catalogue_.add_archive("Second");  // written by another command: nothing kept
  const MoveServices silent{store_, nullptr};

  // The counter runs on through the whole process, so the difference between two readings is what
  // counts, not its value.
  auto reads = kv::catalogue::index_file_reads();
  // Goes by collection id instead of Archive id, which adds the step of finding the collection's
  // Archive to the ones that must share a single read.
  auto moved = kv::archive::move_assets_task(silent, catalogue_.root(), {a.id}, second.collection_id);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(kv::catalogue::index_file_reads() - reads, 1u);

  const kv::vault::SealServices listing_services{store_, {}, {}};
  auto listed = kv::archive::list_local_archive_task(listing_services, catalogue_.root());
  ASSERT_TRUE(listed) << listed.error();
  // Hands the loaded catalogue over, so listed must not be used after this line. The counter is
  // read again only afterwards, which keeps the listing's own read out of the second measurement.
  kv::catalogue::keep_index(catalogue_.root(), std::move(*listed));
  reads = kv::catalogue::index_file_reads();
  auto back = move({a.id}, welcome.id);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(kv::catalogue::index_file_reads() - reads, 0u);
  // Comes after the count, so that looking up the record here cannot add to the reads being
  // measured.
  EXPECT_EQ(record_of(catalogue_.index(), a.id)->archive_id, welcome.id);
}

TEST_F(AssetMoveTest, EmptyListMovesNothingAndBadTargetsAreRefused) {
  const std::string collection = kv::platform::new_uuid_v4();
  // Adds a collection that no Archive belongs to yet, written straight into the catalogue.
  kvtest::change_catalogue(catalogue_.root(), [&](auto& index) {
    index.collections.push_back(kv::catalogue::new_collection(collection, "Empty", std::nullopt));
  });
  const MoveServices silent{store_, nullptr};
  auto moved = kv::archive::move_assets_task(silent, catalogue_.root(), {}, collection);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->empty());
  const auto index = catalogue_.index();
  // An empty request still has an effect: the collection had no Archive before and has exactly one
  // now.
  EXPECT_EQ(std::count_if(index.archives.begin(), index.archives.end(),
                          [&](const Archive& archive) { return archive.collection_id == collection; }),
            1);

  // The target is checked even when there is nothing to move. An empty id, one shaped like a path
  // and one that is merely unknown all get the same sentence.
  for (const std::string bad : {"", "../x", "no-such-collection"}) {
    auto refused = kv::archive::move_assets_task(silent, catalogue_.root(), {}, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The collection is not in this library.");
  }
  auto no_archive = move({}, "no-such-archive");
  ASSERT_FALSE(no_archive);
  EXPECT_EQ(no_archive.error(), "The Archive is not in this library.");
}

TEST_F(AssetMoveTest, AnAssetOnADriveThatIsNotConnectedIsRefused) {
  const Archive welcome = catalogue_.welcome();
  const Asset a = catalogue_.seal_into(welcome, "a.jpg", "bytes");
  const Archive unplugged = catalogue_.add_archive("Unplugged", storage_ / "not-mounted");
  // Only the record is pointed at the unconnected Archive; the package itself stays under the
  // root. The move must go by the record and refuse, rather than pick up the folder it could find
  // there.
  kvtest::change_catalogue(catalogue_.root(), [&](auto& index) {
    index.assets.front().archive_id = unplugged.id;
    index.assets.front().collection_id = unplugged.collection_id;
  });
  const std::string before = catalogue_.index_bytes();
  auto moved = move({a.id}, welcome.id);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "The drive this file is on is not connected.");
  EXPECT_EQ(catalogue_.index_bytes(), before);
  // The package under the root was neither moved nor removed by the refused request.
  EXPECT_TRUE(fs::exists(catalogue_.root() / "assets" / a.id / "package.kvw"));
}

// A target "assets" folder inside a package folder would move a package into itself.
TEST_F(AssetMoveTest, TargetInsideAPackageFolderIsRefusedBeforeAnythingMoves) {
  const Archive welcome = catalogue_.welcome();
  const Asset a = catalogue_.seal_into(welcome, "a.jpg", "first");
  const Asset b = catalogue_.seal_into(welcome, "b.jpg", "second");
  // The target lies inside the package of b while the request moves a, so the check has to cover
  // packages that are not part of the request too.
  const fs::path inside = catalogue_.package_folder(b) / "nested";
  fs::create_directories(inside);
  // The second way in: the path of this link shows nothing of a package folder, so comparing path
  // texts is not enough and the link has to be resolved.
  fs::create_directory_symlink(inside, storage_ / "link");
  for (const fs::path& storage : {inside, storage_ / "link"}) {
    SCOPED_TRACE(storage.string());
    const Archive nested = catalogue_.add_archive("Nested", storage);
    // Taken anew in each pass, after the Archive was added, so that whatever adding it wrote
    // inside the package folder is not blamed on the move.
    const auto before = kvtest::file_identities(catalogue_.root() / "assets");
    auto moved = move({a.id}, nested.id);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "The Archive folder is not valid.");
    EXPECT_EQ(kvtest::file_identities(catalogue_.root() / "assets"), before);
  }
}

// "copying" at least every 8 MiB and at the measured total, then "checking" with the total.
TEST(AssetMoveProgress, ReportsPer8MiBAndAtTheTotal) {
  struct Case {
    std::optional<std::size_t> file_bytes;  // none: an empty package folder
    std::vector<std::uint64_t> copying;
  };
  // Exactly 8 MiB gives one report, as the interval and the total fall together and are not
  // reported twice. One byte more gives two, at 8,388,608 and at 8,388,609. An empty folder gives
  // none, as there is nothing to copy.
  const std::vector<Case> cases = {
      {8'388'608, {8'388'608}},
      {8'388'609, {8'388'608, 8'388'609}},
      {std::nullopt, {}},
  };
  for (const Case& test : cases) {
    TempDir folder;
    const std::uint64_t total = test.file_bytes.value_or(0);
    SCOPED_TRACE(total);
    fs::create_directories(folder / "assets" / "x");
    if (test.file_bytes) kvtest::write_file(folder / "assets" / "x" / "data.bin", std::string(total, 'd'));
    Asset asset;
    asset.id = "x";
    asset.filename = "x.jpg";
    kv::platform::InMemoryCredentialStore memory;
    auto store = memory.store();
    RecordingEvents recorder;
    auto events = recorder.events();
    // Built by hand with a folder that holds plain bytes or nothing, so the copy runs in full and
    // the check after it has to fail.
    const kv::archive::PackageMove move{asset, Beneath{folder.path(), "assets/x"}, Beneath{folder.path(), "moved/x"}};
    auto done = kv::archive::move_package_by_copy(MoveServices{store, &events}, move, Beneath{folder.path(), "moved/.x.moving"});
    // The failure is expected: the test is about the events that come before it.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "The copied package for x.jpg could not be opened.");
    std::vector<Step> expected;
    for (std::uint64_t copied : test.copying) expected.push_back({"x", "copying", copied, total});
    // Reported before the check begins, so it appears although the check fails, and for the empty
    // folder with 0 of 0.
    expected.push_back({"x", "checking", total, total});
    EXPECT_EQ(steps_of(recorder), expected);
    // A copy that did not prove never gets the final name.
    EXPECT_FALSE(fs::exists(folder / "moved" / "x"));
  }
}

// Links inside a package are neither copied nor counted, and a link planted at a target name is
// never written through.
TEST(PackageCopy, SkipsLinksAndNeverWritesThroughOne) {
  TempDir folder;
  TempDir outside;
  kvtest::write_file(folder / "from" / "a.bin", "12345");
  kvtest::write_file(folder / "from" / "sub" / "b.bin", "678");
  kvtest::write_file(outside / "secret.txt", "keep me");
  fs::create_symlink(outside / "secret.txt", folder / "from" / "file-link");
  fs::create_directory_symlink(outside.path(), folder / "from" / "folder-link");

  // 5 bytes of a.bin and 3 of b.bin. Following the file link would add the 7 bytes of secret.txt
  // and make 15; following the folder link as well would make 22.
  EXPECT_EQ(kv::archive::folder_size(Beneath{folder.path(), "from"}), 8u);
  std::uint64_t reported = 0;
  auto copied = kv::archive::copy_dir_with_progress(Beneath{folder.path(), "from"}, Beneath{folder.path(), "to"},
                                                    [&](std::uint64_t n) { reported += n; });
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(reported, 8u);
  EXPECT_EQ(kvtest::read_file(folder / "to" / "sub" / "b.bin"), "678");
  // symlink_status looks at the name itself and does not follow it, so a copied link would be
  // found whatever it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "to" / "file-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "to" / "folder-link")));

  // A link at a file's name is replaced; one at a folder's name stops the copy.
  fs::create_directories(folder / "trap");
  fs::create_symlink(outside / "secret.txt", folder / "trap" / "a.bin");
  fs::create_directory_symlink(outside.path(), folder / "trap" / "sub");
  auto refused = kv::archive::copy_dir_recursive(Beneath{folder.path(), "from"}, Beneath{folder.path(), "trap"});
  ASSERT_FALSE(refused);
  // The system's own error for opening something that is not a folder (ENOTDIR, 20 on Linux); the
  // link is not followed to the real folder behind it.
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
  // The file was written in place of the link before the copy stopped at "sub".
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "trap" / "a.bin")));
  EXPECT_EQ(kvtest::read_file(folder / "trap" / "a.bin"), "12345");
  EXPECT_EQ(kvtest::read_file(outside / "secret.txt"), "keep me");
  // This is where b.bin would have landed if the copy had gone through the folder link.
  EXPECT_FALSE(fs::exists(outside / "b.bin"));
}

// On another file system each package is copied and proved before the rename; the sources go only
// after the save, and an asset deleted meanwhile keeps its copy at the target, unreferenced.
TEST(AssetMoveAcrossVolumes, CopiesProvesAndCommits) {
  TempDir volume;
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    // A tmpfs is a file system of its own, so hard links and renames from the root cannot reach it
    // and the package has to be copied.
    if (auto failed = kvtest::mount_tmpfs(volume.path(), "size=64m"); !failed.empty()) return failed;
    MoveCatalogue catalogue;
    auto store = catalogue.store();
    const Archive welcome = catalogue.welcome();
    // 9 MiB is 9,437,184 bytes, past the 8,388,608 mark but short of a second one: one report on
    // the way and one at the total.
    const Asset a = catalogue.seal_into(welcome, "a.jpg", std::string(9 * 1024 * 1024, 'a'));
    const Asset b = catalogue.seal_into(welcome, "b.jpg", "small");
    fs::create_directories(volume / "photos");
    const Archive stored = catalogue.add_archive("Stored", volume / "photos");
    const fs::path target_assets = volume / "photos" / "KestrelVault Archive" / "assets";

    RecordingEvents recorder;
    kv::platform::Events events;
    events.emit = [&](const std::string& name, const kv::platform::EventPayload& payload) {
      recorder.events().emit(name, payload);
      // The second package is proved: another command deletes the asset before the commit.
      if (payload["assetId"] == b.id && payload["step"] == "checking") {
        // Runs inside the move's own event call, so the deletion surely falls between the copying
        // of b and the save.
        kvtest::change_catalogue(catalogue.root(), [&](auto& index) { std::erase_if(index.assets, [&](auto& x) { return x.id == b.id; }); });
      }
    };
    auto moved = kv::archive::move_assets_to_archive_task(MoveServices{store, &events}, catalogue.root(), {a.id, b.id}, stored.id);
    if (!moved) return "move failed: " + moved.error();
    if (ids_of(*moved) != std::vector<std::string>{a.id}) return "the deleted asset was returned";
    if (auto whole = catalogue.package_whole(a.id); !whole.empty()) return whole;
    if (catalogue.package_folder((*moved)[0]) != target_assets / a.id) return "a is not at the target";
    // The source of b goes too, although its record no longer exists and the result leaves it out.
    if (fs::exists(catalogue.root() / "assets" / a.id) || fs::exists(catalogue.root() / "assets" / b.id)) {
      return "a source was left";
    }
    if (!fs::exists(target_assets / b.id / "original.kvxproof")) return "the deleted asset's copy went";
    const auto steps = steps_of(recorder);
    std::vector<std::string> names;
    for (const Step& step : steps) names.push_back(step.asset_id == a.id ? "a " + step.step : "b " + step.step);
    // No "done" comes before both packages are checked, because one save covers the whole request.
    // The deleted asset still gets its "done", so whoever follows the events sees an end for each
    // package.
    const std::vector<std::string> expected = {"a copying", "a copying", "a checking", "b copying",
                                               "b checking", "a done", "b done"};
    if (names != expected) return "events: " + ::testing::PrintToString(names);
    // The first report may lie beyond the mark, since it is made once at least 8 MiB have been
    // copied; the second must be exactly the total.
    if (steps[0].copied < 8'388'608 || steps[1].copied != steps[1].total) return "copy progress";
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// Onto another file system, more small packages than workers (at most 32) are copied and proved in
// groups side by side. One in the middle of a group that fails its check ends the request with its
// own sentence as if the moves ran one by one: no event tells of a package after it, nothing stays
// at the target, and every source and index.json are as they were.
TEST(AssetMoveAcrossVolumes, ATamperedPackageAmongManyUndoesTheWholeRequest) {
  TempDir volume;
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = kvtest::mount_tmpfs(volume.path(), "size=64m"); !failed.empty()) return failed;
    MoveCatalogue catalogue;
    auto store = catalogue.store();
    const Archive welcome = catalogue.welcome();
    std::vector<Asset> assets{catalogue.seal_into(welcome, "first.jpg", "first")};
    // With the first package this makes 40, more than the 32 workers there can be, so the request
    // cannot be handled as one package per worker.
    for (const Asset& clone : catalogue.clones_of(assets.front(), 39, "clone")) assets.push_back(clone);
    // A reference into the vector, taken after the last push_back: growing the vector later could
    // move its elements and leave the reference dangling.
    const Asset& tampered = assets[5];
    const fs::path sealed = catalogue.package_folder(tampered) / "original.kvxproof";
    std::string bytes = kvtest::read_file(sealed);
    bytes[bytes.size() - 3] ^= 0x55;
    kvtest::write_file(sealed, bytes);
    // A second damaged package, at index 30. Working side by side, its failure may turn up before
    // the one at index 5, yet the earlier package in the request has to decide the error.
    const fs::path later_key = catalogue.package_folder(assets[30]) / "original.key";
    std::string key = kvtest::read_file(later_key);
    key.back() ^= 0x55;
    kvtest::write_file(later_key, key);
    // Asks the check itself for the sentence it gives for this package, so the test does not
    // repeat the wording and would notice if the error came from somewhere else.
    auto expected = kv::vault::verify_moved_original(store, catalogue.package_place(tampered), tampered.sha256);
    if (expected) return "the altered package still proves";
    fs::create_directories(volume / "photos");
    const Archive stored = catalogue.add_archive("Stored", volume / "photos");
    const fs::path target_assets = volume / "photos" / "KestrelVault Archive" / "assets";
    // Both snapshots follow the tampering, so the damaged files count as the state that has to be
    // kept.
    const std::string index_before = catalogue.index_bytes();
    const auto sources_before = kvtest::file_identities(catalogue.root() / "assets");

    RecordingEvents recorder;
    auto events = recorder.events();
    auto moved = kv::archive::move_assets_to_archive_task(MoveServices{store, &events}, catalogue.root(),
                                                          ids_of(assets), stored.id);
    if (moved) return "the move succeeded";
    if (moved.error() != expected.error()) return "failed with: " + moved.error();
    if (catalogue.index_bytes() != index_before) return "index.json changed";
    if (kvtest::file_identities(catalogue.root() / "assets") != sources_before) return "a source changed";
    // Either no folder or an empty one is accepted; inside the branch there is at least one entry,
    // which makes reading the first one valid.
    if (fs::exists(target_assets) && !fs::is_empty(target_assets)) {
      return "left at the target: " + fs::directory_iterator(target_assets)->path().filename().string();
    }
    std::vector<std::string> names, expected_names;
    for (const Step& step : steps_of(recorder)) names.push_back(step.asset_id + " " + step.step);
    // Packages 0 to 5 give 12 events. The tampered one is included, as its "checking" is reported
    // before the check fails; packages 6 to 39 stay silent even if they were already copied, and
    // there is no "done".
    for (std::size_t i = 0; i <= 5; ++i) {
      expected_names.push_back(assets[i].id + " copying");
      expected_names.push_back(assets[i].id + " checking");
    }
    if (names != expected_names) return "events: " + ::testing::PrintToString(names);
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

}  // namespace
