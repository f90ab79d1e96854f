// Archive folders, drive checks, volume keys and path comparison.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "catalogue/drives.h"
#include "catalogue/layout.h"
#include "mount_namespace.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using kvtest::root_at;
using kvtest::TempDir;

// Both flags start false, so a true seen after refresh_drive_flags must have been set by that
// call.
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

// A default-made iterator is the end, so equality means there is no entry at all. Opening a
// missing folder throws instead of counting as empty.
bool is_empty_folder(const fs::path& folder) { return fs::directory_iterator(folder) == fs::directory_iterator(); }

// Puts an error in angle brackets, so one EXPECT_EQ can check either outcome. An absolute path
// starts with "/", so an error cannot be mistaken for a folder.
fs::path folder_of(const tl::expected<platform::Beneath, std::string>& folder) {
  return folder ? folder->full() : fs::path("<" + folder.error() + ">");
}

// The key is the path cut after the volume's own folder, and the label is the key's last part.
// "/run/media/ann/Backup Disk/x" gives "/run/media/ann/Backup Disk" and "Backup Disk". An empty,
// "." or ".." part where a name is needed gives neither, as does a path that stops short of the
// volume.
TEST(Drives, VolumeKeys) {
  struct Case {
    const char* text;
    std::optional<std::string> key;
    std::optional<std::string> label;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/media/ann/USB/Photos/2024", "/media/ann/USB", "USB"},
           {"/media/ann/USB", "/media/ann/USB", "USB"},
           // The names are taken as they are: a trailing space belongs to the volume's folder.
           {"/media/ann/USB /x", "/media/ann/USB ", "USB "},
           {" /media/ann/USB/x", std::nullopt, std::nullopt},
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
  // The byte FF cannot stand in UTF-8 text, so the name carries U+FFFD in its place.
  EXPECT_EQ(volume_name(fs::path("/mnt/usb\xFF/x")), "/mnt/usb\xEF\xBF\xBD");
}

// These two messages tell a read-only volume from a folder that refuses new files. They are
// spelled out here, so a change of wording in the library shows up as a failure.
constexpr const char* kReadOnly =
    "This drive is read-only, so a sealed package cannot be saved there. Choose a folder on this PC that you can "
    "save to.";
constexpr const char* kCannotWrite =
    "This PC cannot write in that folder, so a sealed package cannot be saved there. Choose a folder you can save "
    "to.";

// The home folder lies inside dir, which makes dir itself the folder above home in the cases
// below.
TEST(Drives, ArchiveFolderAndFlags) {
  TempDir dir;
  fs::path home = dir / "home";
  Root root = root_at(dir / "root", home);
  fs::path storage = dir / "drive";
  fs::create_directories(storage);
  // Pictures is the only entry in the home folder, which the count at the end of the test relies
  // on.
  fs::create_directories(home / "Pictures");

  // No Archive, no storage path, or a blank one: the root, with both flags true.
  EXPECT_EQ(folder_of(archive_folder(root, nullptr)), root.folder);
  for (auto path : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    Archive archive = archive_at(path);
    EXPECT_EQ(folder_of(archive_folder(root, &archive)), root.folder);
    std::vector<Archive> archives{archive};
    refresh_drive_flags(archives, root.home);
    // archive_at set both flags false, so this also proves that the refresh wrote them.
    EXPECT_TRUE(archives[0].drive_online && archives[0].storage_writable);
  }

  // A storage path is used as written and its packages go into the Archive folder inside it; a
  // trailing space names another folder, and a leading one leaves no absolute path.
  Archive external = archive_at(storage.string());
  EXPECT_EQ(folder_of(archive_folder(root, &external)), storage / "KestrelVault Archive");
  // Asking for the folder only names it: the Archive folder is not made, and the write probe is
  // gone afterwards.
  EXPECT_FALSE(fs::exists(storage / "KestrelVault Archive"));
  EXPECT_TRUE(is_empty_folder(storage));
  fs::create_directories(dir / "drive ");
  // "drive" and "drive " both exist now, so trimming the path would silently answer with the wrong
  // one.
  Archive spaced = archive_at(storage.string() + " ");
  EXPECT_EQ(folder_of(archive_folder(root, &spaced)), dir / "drive " / "KestrelVault Archive");
  Archive leading = archive_at(" " + storage.string());
  EXPECT_EQ(folder_of(archive_folder(root, &leading)), "<This Archive's drive is not connected.>");

  // A missing folder is a drive that is not connected.
  Archive missing = archive_at((dir / "unplugged").string());
  EXPECT_EQ(folder_of(archive_folder(root, &missing)), "<This Archive's drive is not connected.>");

  // A catalogue naming the home folder (or a folder above it) as storage gets no packages and no
  // probe file there; a folder inside the home folder is a dedicated folder like any other.
  Archive at_home = archive_at(home.string());
  Archive above_home = archive_at(dir.path().string());
  Archive in_home = archive_at((home / "Pictures").string());
  EXPECT_EQ(folder_of(archive_folder(root, &at_home)), "<" + std::string(kCannotWrite) + ">");
  EXPECT_EQ(folder_of(archive_folder(root, &above_home)), "<" + std::string(kCannotWrite) + ">");
  EXPECT_EQ(folder_of(archive_folder(root, &in_home)), home / "Pictures" / "KestrelVault Archive");

  // at_home exists and is writable, yet both its flags stay false: a folder the placement rule
  // refuses counts as offline, just like a missing one.
  std::vector<Archive> archives{external, missing, at_home, in_home};
  refresh_drive_flags(archives, root.home);
  EXPECT_TRUE(archives[0].drive_online && archives[0].storage_writable);
  EXPECT_FALSE(archives[1].drive_online || archives[1].storage_writable);
  EXPECT_FALSE(archives[2].drive_online || archives[2].storage_writable);
  EXPECT_TRUE(archives[3].drive_online && archives[3].storage_writable);
  EXPECT_TRUE(is_empty_folder(storage));
  // One entry is Pictures alone, so no probe was left in the home folder and no Archive folder was
  // made there.
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
}

// A writable folder passes and is left empty. A plain file in the folder's place gets the same
// answer as a missing path.
TEST(Drives, FolderWriteCheck) {
  TempDir dir;
  EXPECT_TRUE(check_folder_writable(dir.path()));
  EXPECT_TRUE(is_empty_folder(dir.path()));
  kvtest::write_file(dir / "file", "x");
  EXPECT_EQ(check_folder_writable(dir / "file").error(), "This Archive's drive is not connected.");
  EXPECT_EQ(check_folder_writable(dir / "missing").error(), "This Archive's drive is not connected.");
}

// Returns "" when the call failed with exactly this error, and otherwise a text that says what
// happened. The callbacks run in a mount namespace report by returned string, so a result from
// here can be returned as it is.
std::string expect_error(const tl::expected<void, std::string>& result, const std::string& error, const char* what) {
  if (result) return std::string(what) + ": succeeded";
  if (result.error() != error) return std::string(what) + ": " + result.error();
  return "";
}

// Covers three ways a volume can refuse packages: mounted read-only, out of room for new files,
// and chosen at its top folder.
TEST(Drives, ReadOnlyAndFullVolumes) {
  TempDir dir;
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    fs::path read_only = dir / "read-only";
    if (auto failed = kvtest::mount_tmpfs(read_only, "size=64k", true); !failed.empty()) return failed;
    // The top of a volume is no dedicated folder, so the Archive's storage path lies one level down.
    fs::path read_only_volume = dir / "read-only-volume";
    // This volume is mounted writable first because Photos has to be made in it before it turns
    // read-only.
    if (auto failed = kvtest::mount_tmpfs(read_only_volume, "size=64k"); !failed.empty()) return failed;
    fs::create_directories(read_only_volume / "Photos");
    if (auto failed = kvtest::remount_read_only(read_only_volume, "size=64k"); !failed.empty()) return failed;
    if (auto failed = expect_error(check_folder_writable(read_only), kReadOnly, "read-only"); !failed.empty()) {
      return failed;
    }

    // Every inode in use: no new file fits, which is the cannot-write case, and no probe is left.
    fs::path full = dir / "full";
    // The small inode limit lets the volume fill up after a few empty files, without using up its
    // 64k of data.
    if (auto failed = kvtest::mount_tmpfs(full, "size=64k,nr_inodes=4"); !failed.empty()) return failed;
    // The loop has no count of its own: it ends when the volume refuses a new file. O_EXCL makes
    // each open create a new file or fail.
    for (int i = 0;; ++i) {
      int fd = ::open((full / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
    // Counted before and after, since the filler files are there in any case and only a difference
    // would betray a probe.
    std::size_t before = std::distance(fs::directory_iterator(full), fs::directory_iterator());
    if (auto failed = expect_error(check_folder_writable(full), kCannotWrite, "full"); !failed.empty()) return failed;
    std::size_t after = std::distance(fs::directory_iterator(full), fs::directory_iterator());
    if (before != after) return "the probe file was left behind";

    Archive archive = archive_at((read_only_volume / "Photos").string());
    std::vector<Archive> archives{archive};
    // There is no home folder here, so only the volume itself decides. Read-only means online but
    // not writable.
    refresh_drive_flags(archives, std::nullopt);
    if (!archives[0].drive_online || archives[0].storage_writable) return "flags of the read-only folder";
    auto folder = archive_folder(root_at(dir.path()), &archive);
    if (folder || folder.error() != kReadOnly) return "archive_folder on the read-only folder";

    // The top of the volume itself is no dedicated folder: both flags false, and nothing written there.
    Archive at_top = archive_at(read_only.string());
    std::vector<Archive> top{at_top};
    refresh_drive_flags(top, std::nullopt);
    // This volume is read-only as well, but the answer is kCannotWrite and not kReadOnly, so the
    // placement rule is applied before the write check.
    if (top[0].drive_online || top[0].storage_writable) return "flags of the top of a volume";
    auto top_folder = archive_folder(root_at(dir.path()), &at_top);
    if (top_folder || top_folder.error() != kCannotWrite) return "archive_folder on the top of a volume";
    return "";
  });
  // Mounting needs rights that not every machine grants, so the test is skipped there instead of
  // failing.
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// A removable volume is connected while its folder is a mount point; the empty folder an unmounted
// drive leaves behind must not receive packages.
TEST(Drives, RemovableVolumeIsOfflineUnlessMounted) {
  // The private tmpfs needs an existing folder to be mounted on.
  if (!fs::is_directory("/media")) GTEST_SKIP() << "no /media folder here";
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    // A private /media for this child only.
    if (auto failed = kvtest::mount_tmpfs("/media", "size=64k"); !failed.empty()) return failed;
    fs::path volume = "/media/ann/USB";
    // At this point USB is a plain folder inside the private /media, just what an unmounted drive
    // leaves behind.
    fs::create_directories(volume / "Photos");
    Archive archive = archive_at((volume / "Photos").string());
    std::vector<Archive> archives{archive};

    if (volume_online(volume.string())) return "a plain folder counted as mounted";
    // The folder exists and could be written to, but it lies under a volume path that is not
    // mounted, so it is reported as not connected.
    if (auto failed = expect_error(check_folder_writable(volume / "Photos"), kDriveNotConnected, "unmounted");
        !failed.empty()) {
      return failed;
    }
    refresh_drive_flags(archives, std::nullopt);
    if (archives[0].drive_online || archives[0].storage_writable) return "flags of the unmounted volume";

    if (auto failed = kvtest::mount_tmpfs(volume, "size=64k"); !failed.empty()) return failed;
    // The new mount hides the Photos made earlier, so it has to be made again on the volume
    // itself.
    fs::create_directories(volume / "Photos");
    if (!volume_online(volume.string())) return "the mounted volume counted as offline";
    // The root given here plays no part in the result, because the Archive has a storage path of
    // its own.
    auto folder = archive_folder(root_at("/root-unused"), &archive);
    if (!folder || folder->full() != volume / "Photos" / "KestrelVault Archive") {
      return "archive_folder on the mounted volume";
    }
    refresh_drive_flags(archives, std::nullopt);
    if (!archives[0].drive_online || !archives[0].storage_writable) return "flags of the mounted volume";

    if (auto failed = kvtest::remount_read_only(volume, "size=64k"); !failed.empty()) return failed;
    // Turning read-only clears only the writable flag, as the volume is still mounted.
    refresh_drive_flags(archives, std::nullopt);
    if (!archives[0].drive_online || archives[0].storage_writable) return "flags of the read-only volume";
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// Paths that exist are compared by where they lead, and paths that do not are compared by their
// parts.
TEST(Drives, SamePath) {
  TempDir dir;
  // Neither path exists, so a trailing slash, a doubled slash and a "." are all that must be
  // evened out.
  EXPECT_TRUE(same_path("/no/such/a/b/", "/no//such/./a/b"));
  EXPECT_FALSE(same_path("/no/such/a", "/no/such/b"));
  EXPECT_FALSE(same_path("/no/such/a", "no/such/a"));
  fs::create_directories(dir / "real" / "folder");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(same_path(dir / "link" / "folder", dir / "real" / "folder"));
  EXPECT_TRUE(same_path(dir / "real" / ".." / "real", dir / "real"));
  // Both would lead to the same place if "missing" existed, but it does not, so the different
  // spellings "link" and "real" decide.
  EXPECT_FALSE(same_path(dir / "link" / "missing", dir / "real" / "missing"));
}

}  // namespace
}  // namespace kv::catalogue
