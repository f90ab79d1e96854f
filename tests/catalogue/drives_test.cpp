// Archive folders, drive checks, volume keys and path comparison.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "catalogue/drives.h"
#include "mount_namespace.h"
#include "support/temp_dir.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;

Archive archive_at(std::optional<std::string> storage_path) {
  Archive archive;
  archive.id = "a1";
  archive.name = "A";
  archive.collection_id = "c1";
  archive.created_at = "2024-01-01T00:00:00.000Z";
  archive.storage_path = std::move(storage_path);
  archive.drive_online = false;
  archive.storage_writable = false;
  return archive;
}

bool is_empty_folder(const fs::path& folder) { return fs::directory_iterator(folder) == fs::directory_iterator(); }

TEST(Drives, VolumeKeys) {
  struct Case {
    const char* text;
    std::optional<std::string> key;
    std::optional<std::string> label;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/media/ann/USB/Photos/2024", "/media/ann/USB", "USB"},
           {"/media/ann/USB", "/media/ann/USB", "USB"},
           {" /media/ann/USB/x \n", "/media/ann/USB", "USB"},
           {"/run/media/ann/Backup Disk/x", "/run/media/ann/Backup Disk", "Backup Disk"},
           {"/mnt/data/x", "/mnt/data", "data"},
           {"/Volumes/Backup Disk/Photos", "/Volumes/Backup Disk", "Backup Disk"},
           {"/Volumes//x", std::nullopt, std::nullopt},
           {"/media/ann", std::nullopt, std::nullopt},
           {"/media//USB/x", std::nullopt, std::nullopt},
           {"/media/ann/../../etc", std::nullopt, std::nullopt},
           {"/mnt/./x", std::nullopt, std::nullopt},
           {"/mnt", std::nullopt, std::nullopt},
           {"/run/user/1000/x", std::nullopt, std::nullopt},
           {"/home/ann/Pictures", std::nullopt, std::nullopt},
           {"media/ann/USB", std::nullopt, std::nullopt},
           {"D:\\pics", std::nullopt, std::nullopt},
           {"", std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(volume_key(c.text), c.key) << c.text;
    EXPECT_EQ(volume_label(c.text), c.label) << c.text;
  }
  EXPECT_EQ(volume_name(fs::path("/mnt/usb\xFF/x")), "/mnt/usb\xEF\xBF\xBD");
}

TEST(Drives, ArchiveFolderAndFlags) {
  TempDir dir;
  fs::path root = dir / "root";
  fs::path storage = dir / "drive";
  fs::create_directories(storage);

  // No Archive, no storage path, or a blank one: the root, with both flags true.
  EXPECT_EQ(archive_folder(root, nullptr).value(), root);
  for (auto path : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    Archive archive = archive_at(path);
    EXPECT_EQ(archive_folder(root, &archive).value(), root);
    std::vector<Archive> archives{archive};
    refresh_drive_flags(archives);
    EXPECT_TRUE(archives[0].drive_online && archives[0].storage_writable);
  }

  // A storage path is trimmed and its packages go into the Archive folder inside it.
  Archive external = archive_at(" " + storage.string() + " ");
  EXPECT_EQ(archive_folder(root, &external).value(), storage / "KestrelVault Archive");
  EXPECT_FALSE(fs::exists(storage / "KestrelVault Archive"));
  EXPECT_TRUE(is_empty_folder(storage));

  // A missing folder is a drive that is not connected.
  Archive missing = archive_at((dir / "unplugged").string());
  auto folder = archive_folder(root, &missing);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "This Archive's drive is not connected.");

  std::vector<Archive> archives{external, missing};
  refresh_drive_flags(archives);
  EXPECT_TRUE(archives[0].drive_online && archives[0].storage_writable);
  EXPECT_FALSE(archives[1].drive_online || archives[1].storage_writable);
  EXPECT_TRUE(is_empty_folder(storage));
}

TEST(Drives, FolderWriteCheck) {
  TempDir dir;
  EXPECT_TRUE(check_folder_writable(dir.path()));
  EXPECT_TRUE(is_empty_folder(dir.path()));
  kvtest::write_file(dir / "file", "x");
  EXPECT_EQ(check_folder_writable(dir / "file").error(), "This Archive's drive is not connected.");
  EXPECT_EQ(check_folder_writable(dir / "missing").error(), "This Archive's drive is not connected.");
}

constexpr const char* kReadOnly =
    "This drive is read-only, so a sealed package cannot be saved there. Choose a folder on this PC that you can "
    "save to.";
constexpr const char* kCannotWrite =
    "This PC cannot write in that folder, so a sealed package cannot be saved there. Choose a folder you can save "
    "to.";

std::string expect_error(const tl::expected<void, std::string>& result, const std::string& error, const char* what) {
  if (result) return std::string(what) + ": succeeded";
  if (result.error() != error) return std::string(what) + ": " + result.error();
  return "";
}

TEST(Drives, ReadOnlyAndFullVolumes) {
  TempDir dir;
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    fs::path read_only = dir / "read-only";
    if (auto failed = kvtest::mount_tmpfs(read_only, "size=64k", true); !failed.empty()) return failed;
    if (auto failed = expect_error(check_folder_writable(read_only), kReadOnly, "read-only"); !failed.empty()) {
      return failed;
    }

    // Every inode in use: no new file fits, which is the cannot-write case, and no probe is left.
    fs::path full = dir / "full";
    if (auto failed = kvtest::mount_tmpfs(full, "size=64k,nr_inodes=4"); !failed.empty()) return failed;
    for (int i = 0;; ++i) {
      int fd = ::open((full / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
    std::size_t before = std::distance(fs::directory_iterator(full), fs::directory_iterator());
    if (auto failed = expect_error(check_folder_writable(full), kCannotWrite, "full"); !failed.empty()) return failed;
    std::size_t after = std::distance(fs::directory_iterator(full), fs::directory_iterator());
    if (before != after) return "the probe file was left behind";

    Archive archive = archive_at(read_only.string());
    std::vector<Archive> archives{archive};
    refresh_drive_flags(archives);
    if (!archives[0].drive_online || archives[0].storage_writable) return "flags of the read-only folder";
    auto folder = archive_folder(dir.path(), &archive);
    if (folder || folder.error() != kReadOnly) return "archive_folder on the read-only folder";
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// A removable volume is connected while its folder is a mount point; the empty folder an unmounted
// drive leaves behind must not receive packages.
TEST(Drives, RemovableVolumeIsOfflineUnlessMounted) {
  if (!fs::is_directory("/media")) GTEST_SKIP() << "no /media folder here";
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    // A private /media for this child only.
    if (auto failed = kvtest::mount_tmpfs("/media", "size=64k"); !failed.empty()) return failed;
    fs::path volume = "/media/ann/USB";
    fs::create_directories(volume / "Photos");
    Archive archive = archive_at((volume / "Photos").string());
    std::vector<Archive> archives{archive};

    if (volume_online(volume.string())) return "a plain folder counted as mounted";
    if (auto failed = expect_error(check_folder_writable(volume / "Photos"), kDriveNotConnected, "unmounted");
        !failed.empty()) {
      return failed;
    }
    refresh_drive_flags(archives);
    if (archives[0].drive_online || archives[0].storage_writable) return "flags of the unmounted volume";

    if (auto failed = kvtest::mount_tmpfs(volume, "size=64k"); !failed.empty()) return failed;
    fs::create_directories(volume / "Photos");
    if (!volume_online(volume.string())) return "the mounted volume counted as offline";
    auto folder = archive_folder("/root-unused", &archive);
    if (!folder || *folder != volume / "Photos" / "KestrelVault Archive") return "archive_folder on the mounted volume";
    refresh_drive_flags(archives);
    if (!archives[0].drive_online || !archives[0].storage_writable) return "flags of the mounted volume";

    if (auto failed = kvtest::remount_read_only(volume, "size=64k"); !failed.empty()) return failed;
    refresh_drive_flags(archives);
    if (!archives[0].drive_online || archives[0].storage_writable) return "flags of the read-only volume";
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

TEST(Drives, SamePath) {
  TempDir dir;
  EXPECT_TRUE(same_path("/no/such/a/b/", "/no//such/./a/b"));
  EXPECT_FALSE(same_path("/no/such/a", "/no/such/b"));
  EXPECT_FALSE(same_path("/no/such/a", "no/such/a"));
  fs::create_directories(dir / "real" / "folder");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(same_path(dir / "link" / "folder", dir / "real" / "folder"));
  EXPECT_TRUE(same_path(dir / "real" / ".." / "real", dir / "real"));
  EXPECT_FALSE(same_path(dir / "link" / "missing", dir / "real" / "missing"));
}

}  // namespace
}  // namespace kv::catalogue
