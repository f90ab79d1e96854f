// Writing a backup into a folder that may already hold one: what may replace it, what is refused
// before anything is written (other items, files past their limits, too little room), and that a
// failure part-way leaves the earlier backup restorable. The drive-full cases run on a small tmpfs
// in a private mount namespace.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/backup_entry.h"
#include "backup/backup_writer.h"
#include "backup/restore.h"
#include "catalogue/mount_namespace.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "kvxproof/crypto.h"
#include "support/catalogue_fixtures.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace backup = kv::backup;
namespace catalogue = kv::catalogue;
using kvtest::read_file;
using kvtest::write_file;

constexpr const char* kOtherItems =
    "This folder holds a backup of other items. Choose an empty folder, or the folder of an earlier backup of the same "
    "items.";

// Every entry under `folder` with the digest of its content, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    files[name] = entry.is_regular_file() ? kvxproof::sha256_hex(read_file(entry.path())).substr(0, 12) : "folder";
  }
  return files;
}

backup::BackupFilter archive_filter(const std::string& id) { return {std::nullopt, id, std::nullopt}; }
backup::BackupFilter asset_filter(const std::string& id) { return {std::nullopt, std::nullopt, id}; }

// Runs `work` in a child process that is killed (SIGKILL) as it enters its `kill_at`-th rename; true
// when it was killed there, false when it ended before, none when the child cannot be traced here.
// The child is traced, so the kill falls exactly between two renames.
std::optional<bool> killed_at_rename(const std::function<bool()>& work, int kill_at) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    ::raise(SIGSTOP);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFSTOPPED(status)) return std::nullopt;
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
  }
  int renames = 0;
  bool entering = true;
  int signal = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
    signal = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);
      continue;
    }
    if (entering) {
      user_regs_struct registers{};
      ::ptrace(PTRACE_GETREGS, child, nullptr, &registers);
      const auto call = static_cast<long>(registers.orig_rax);
      if ((call == SYS_rename || call == SYS_renameat || call == SYS_renameat2) && ++renames == kill_at) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return true;
      }
    }
    entering = !entering;
  }
}

// Two Archives of one collection, each with one sealed photo.
class EarlierBackup : public ::testing::Test {
 public:
  void SetUp() override {
    a_ = source_.seal(kvtest::media_bytes(60000, 1), kvtest::asset_named("a.jpg"));
    b_ = source_.seal(kvtest::media_bytes(50000, 2), kvtest::asset_named("b.jpg"));
    kvtest::change_catalogue(source_.root(), [&](catalogue::ArchiveIndex& index) {
      catalogue::Archive second = index.archives.front();
      second.id = "archive-b";
      second.name = "B";
      index.archives.push_back(second);
      for (auto& asset : index.assets) {
        if (asset.id == b_.id) asset.archive_id = second.id;
      }
    });
    b_.archive_id = "archive-b";
  }

  tl::expected<std::uint64_t, std::string> back_up(const fs::path& folder, const backup::BackupFilter& filter) {
    return backup::write_archive_backup(source_.store(), source_.root(), folder, filter);
  }

  // The asset ids of the folder's backup; empty when it does not validate.
  std::vector<std::string> backed_up_ids(const fs::path& folder) {
    if (!backup::validate_archive_backup(folder)) return {};
    auto index = catalogue::parse_index_reader(read_file(folder / "index.json"));
    std::vector<std::string> ids;
    for (const auto& asset : index->assets) ids.push_back(asset.id);
    return ids;
  }

  // The number of assets a restore on another computer takes from the folder.
  tl::expected<std::uint64_t, std::string> restore_elsewhere(const fs::path& folder) {
    kvtest::TempDir other;
    kv::platform::InMemoryCredentialStore other_memory;
    const catalogue::Root other_root{other / "root", other / "app", std::nullopt};
    fs::create_directories(other_root.app_data);
    return backup::restore_archive_backup(other_memory.store(), other_root, folder, std::nullopt);
  }

  kvtest::SealedCatalogue source_;
  catalogue::Asset a_, b_;
  kvtest::TempDir out_;
};

TEST_F(EarlierBackup, AFolderHoldingABackupTakesOnlyABackupOfTheSameItems) {
  const fs::path folder = out_ / "Backups";
  ASSERT_TRUE(back_up(folder, archive_filter(a_.archive_id)));
  const auto before = snapshot(folder);

  const std::pair<const char*, backup::BackupFilter> others[] = {
      {"the other Archive", archive_filter(b_.archive_id)},
      {"one of its own assets", asset_filter(a_.id)},
      {"its collection", {a_.collection_id, std::nullopt, std::nullopt}},
      {"the whole catalogue", {}},
  };
  for (const auto& [what, filter] : others) {
    auto written = back_up(folder, filter);
    ASSERT_FALSE(written) << what;
    EXPECT_EQ(written.error(), kOtherItems) << what;
    EXPECT_EQ(snapshot(folder), before) << what;
  }
  EXPECT_EQ(backed_up_ids(folder), std::vector<std::string>{a_.id});

  // The same Archive again replaces its backup, now with the asset moved into it.
  kvtest::change_catalogue(source_.root(), [&](catalogue::ArchiveIndex& index) {
    for (auto& asset : index.assets) asset.archive_id = a_.archive_id;
  });
  auto again = back_up(folder, archive_filter(a_.archive_id));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 2u);
  EXPECT_EQ(backed_up_ids(folder), (std::vector<std::string>{b_.id, a_.id}));
}

TEST_F(EarlierBackup, AReceiptThatNamesNoScopeIsReplacedOnlyByABackupHoldingAllItsAssets) {
  const fs::path folder = out_ / "Older";
  ASSERT_TRUE(back_up(folder, {}));
  // A receipt as backups wrote them before they named what they hold.
  auto receipt = nlohmann::ordered_json::parse(read_file(folder / "receipt.json"));
  receipt.erase("scope");
  write_file(folder / "receipt.json", receipt.dump(2));
  ASSERT_TRUE(backup::validate_archive_backup(folder));

  auto narrower = back_up(folder, archive_filter(a_.archive_id));
  ASSERT_FALSE(narrower);
  EXPECT_EQ(narrower.error(), kOtherItems);
  auto whole = back_up(folder, {});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(backed_up_ids(folder).size(), 2u);
}

TEST_F(EarlierBackup, AFailedBackupLeavesTheEarlierOneAsItWas) {
  const fs::path folder = out_ / "Backups";
  ASSERT_TRUE(back_up(folder, {}));
  const auto before = snapshot(folder);
  // What a backup killed part-way left behind goes with the next run.
  fs::create_directories(folder / ".kestrelvault-backup-Ab12Cd" / "assets");

  // The catalogue changed since, and one package no longer opens: the new backup fails while its
  // files are written, after index.json.
  kvtest::change_catalogue(source_.root(), [&](catalogue::ArchiveIndex& index) { index.assets[0].title = "Renamed"; });
  const fs::path envelope = source_.package_folder(a_) / "package.kvw";
  const std::string sealed = read_file(envelope);
  write_file(envelope, std::string(sealed.size(), 'x'));
  auto failed = back_up(folder, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(snapshot(folder), before);
  EXPECT_EQ(backed_up_ids(folder).size(), 2u);

  write_file(envelope, sealed);
  auto mended = back_up(folder, {});
  ASSERT_TRUE(mended) << mended.error();
  const auto index = catalogue::parse_index_reader(read_file(folder / "index.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->assets[0].title, std::optional<std::string>("Renamed"));
}

// A backup replacing an earlier one of the same Archive, killed as it enters each rename that moves
// it into place: the folder always restores, as the earlier backup or as the new one, and the next
// backup into it completes.
TEST_F(EarlierBackup, ABackupKilledAtAnyRenameLeavesTheFolderRestorable) {
  const fs::path folder = out_ / "Backups";
  const fs::path earlier = out_ / "Earlier";
  ASSERT_TRUE(back_up(earlier, archive_filter(a_.archive_id)));
  // The Archive grows by b, so the new backup brings a new asset folder and a new index.json, and
  // holds a's files as they were.
  kvtest::change_catalogue(source_.root(), [&](catalogue::ArchiveIndex& index) {
    for (auto& asset : index.assets) asset.archive_id = a_.archive_id;
  });
  const std::vector<std::string> old_ids{a_.id}, new_ids{b_.id, a_.id};

  bool finished = false;
  int kills = 0;
  for (int kill_at = 1; !finished && kill_at < 50; ++kill_at) {
    fs::remove_all(folder);
    fs::copy(earlier, folder, fs::copy_options::recursive);
    const auto killed = killed_at_rename([&] { return bool(back_up(folder, archive_filter(a_.archive_id))); }, kill_at);
    if (!killed) GTEST_SKIP() << "a child process cannot be traced here";
    finished = !*killed;
    kills += finished ? 0 : 1;
    const std::vector<std::string> ids = backed_up_ids(folder);
    EXPECT_TRUE(ids == old_ids || ids == new_ids) << "killed at rename " << kill_at;
    auto restored = restore_elsewhere(folder);
    ASSERT_TRUE(restored) << "killed at rename " << kill_at << ": " << restored.error();
    EXPECT_EQ(*restored, ids.size()) << "killed at rename " << kill_at;

    auto again = back_up(folder, archive_filter(a_.archive_id));
    ASSERT_TRUE(again) << "killed at rename " << kill_at << ": " << again.error();
    EXPECT_EQ(backed_up_ids(folder), new_ids) << "killed at rename " << kill_at;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(".kestrelvault-backup-")) left.push_back(entry.path().filename());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "killed at rename " << kill_at;
  }
  EXPECT_TRUE(finished);
  EXPECT_GE(kills, 3);  // the new asset's folder, index.json and the receipt at least
}

TEST_F(EarlierBackup, FilesPastWhatARestoreTakesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    fs::path file;       // in a's package folder, replaced by a sparse file
    off_t size;
    std::string listed;  // as the sentence names it inside the backup folder
  };
  const Case cases[] = {
      {"original.kvxproof", static_cast<off_t>(backup::kBackupOriginalLimit + 1), "original.kvxproof"},
      {fs::path("media") / "song.mp3", 1073741825, "media/song.mp3"},
  };
  for (const auto& c : cases) {
    const fs::path file = source_.package_folder(a_) / c.file;
    const fs::path kept = out_ / "kept";
    if (fs::exists(file)) fs::rename(file, kept);
    fs::create_directories(file.parent_path());
    write_file(file, "");
    ASSERT_EQ(::truncate(file.c_str(), c.size), 0);
    const fs::path folder = out_ / "new" / "Backups";
    auto written = back_up(folder, {});
    ASSERT_FALSE(written) << c.listed;
    EXPECT_EQ(written.error(), "The backup entry " + (folder / "assets" / a_.id / c.listed).string() +
                                   " is too large to restore.");
    EXPECT_FALSE(fs::exists(out_ / "new")) << c.listed;
    fs::remove(file);
    if (fs::exists(kept)) fs::rename(kept, file);
  }
}

TEST_F(EarlierBackup, ACatalogueWhoseIndexPassesSixtyFourMebibytesBacksUpAndRestores) {
  // About 1,600 photos' thumbnails, carried by one asset.
  const std::string thumbnail = "data:image/jpeg;base64," + std::string(70 << 20, 'A');
  kvtest::change_catalogue(source_.root(), [&](catalogue::ArchiveIndex& index) {
    index.assets[0].thumbnail_data_url = thumbnail;
  });
  const fs::path folder = out_ / "Large";
  auto written = back_up(folder, {});
  ASSERT_TRUE(written) << written.error();
  ASSERT_GT(fs::file_size(folder / "index.json"), 67108864u);

  kvtest::TempDir other;
  kv::platform::InMemoryCredentialStore other_memory;
  const catalogue::Root other_root{other / "root", other / "app", std::nullopt};
  fs::create_directories(other_root.app_data);
  auto restored = backup::restore_archive_backup(other_memory.store(), other_root, folder, std::nullopt);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, 2u);
  auto index = catalogue::load_index(other_root);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->assets[1].thumbnail_data_url, std::optional<std::string>(thumbnail));
}

// On a full drive the earlier backup of an Archive stays restorable when the Archive has grown past
// what the drive holds beside it. `options` size the drive; the second backup's error starts with
// `error_start`. Empty text when all went as it should.
std::string fill_drive(EarlierBackup& test, const std::string& options, const std::string& error_start) {
  kvtest::TempDir volume;
  auto child = kvtest::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = kvtest::mount_tmpfs(volume.path(), options); !failed.empty()) return failed;
    const fs::path folder = volume / "Backups";
    if (auto first = test.back_up(folder, archive_filter(test.a_.archive_id)); !first) return "first: " + first.error();
    const auto before = snapshot(folder);
    kvtest::change_catalogue(test.source_.root(), [&](catalogue::ArchiveIndex& index) {
      for (auto& asset : index.assets) asset.archive_id = test.a_.archive_id;
    });
    test.source_.seal(kvtest::media_bytes(1200000, 3), kvtest::asset_named("large.jpg"));
    auto second = test.back_up(folder, archive_filter(test.a_.archive_id));
    if (second) return "the second backup did not fail";
    if (second.error().rfind(error_start, 0) != 0) return "second: " + second.error();
    if (snapshot(folder) != before) return "the folder changed";
    if (test.backed_up_ids(folder) != std::vector<std::string>{test.a_.id}) return "the earlier backup is spoilt";
    return "";
  });
  return child.unsupported ? "unsupported" : child.failure;
}

// Without room for the whole new backup beside the earlier one, nothing is written.
TEST_F(EarlierBackup, WithoutRoomTheBackupIsRefusedBeforeAnythingIsWritten) {
  const std::string result = fill_drive(*this, "size=1m", "There is not enough free space for this backup: it needs ");
  if (result == "unsupported") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(result, "");
}

// Running out of room part-way (here out of inodes, which the check does not count) fails with the
// system's text and leaves the earlier backup as it was, without a staging folder.
TEST_F(EarlierBackup, ADriveThatFillsUpPartWayLeavesTheEarlierBackupAsItWas) {
  const std::string result = fill_drive(*this, "size=16m,nr_inodes=16", "No space left on device (os error 28)");
  if (result == "unsupported") GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(result, "");
}

}  // namespace
