// The clean-up of the web view's caches after a version change: what it removes, what it keeps, the
// marker, and that it never follows a link out of the base folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/webview_cache.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kv::app::clear_caches_on_version_change;

// Each test gets a fresh temp_, so the base folder does not exist until the test or the clean-up
// creates it. The base lies two levels down, which leaves room directly under temp_ for folders
// that count as outside it.
class CacheCleanup : public ::testing::Test {
 protected:
  fs::path base() const { return temp_ / "local" / "com.kestrel.vault"; }
  fs::path marker() const { return base() / ".kestrelvault-ui-version"; }

  // Fills every listed cache folder with a small tree, and the profile with what must survive.
  void fill_caches_and_profile() {
    for (std::string_view relative : kv::app::kWebViewCacheFolders) {
      // The entry lies several levels deep, so a cache folder can only go if its whole tree is
      // removed first.
      kvtest::write_file(base() / relative / "Version 17" / "Records" / "entry", "cached");
    }
    // These files sit right beside cache folders, in "EBWebView" and its "Default" folder.
    // Removing a parent instead of the listed folders would take them too.
    kvtest::write_file(base() / "EBWebView" / "Default" / "localstorage" / "kestrel_localhost_0.localstorage",
                       "session");
    kvtest::write_file(base() / "EBWebView" / "Default" / "Cookies", "cookies");
    kvtest::write_file(base() / "EBWebView" / "Local State", "state");
    kvtest::write_file(base() / "startup-panic.txt", "panicked at x");
  }

  void expect_profile_kept() {
    EXPECT_EQ(kvtest::read_file(base() / "EBWebView" / "Default" / "localstorage" / "kestrel_localhost_0.localstorage"),
              "session");
    EXPECT_EQ(kvtest::read_file(base() / "EBWebView" / "Default" / "Cookies"), "cookies");
    EXPECT_EQ(kvtest::read_file(base() / "EBWebView" / "Local State"), "state");
    EXPECT_EQ(kvtest::read_file(base() / "startup-panic.txt"), "panicked at x");
  }

  kvtest::TempDir temp_;
};

TEST_F(CacheCleanup, AnOlderMarkerRemovesEveryCacheFolderAndRecordsTheVersion) {
  fill_caches_and_profile();
  kvtest::write_file(marker(), "0.1.6");
  const auto done = clear_caches_on_version_change(base(), "0.1.7");
  EXPECT_TRUE(done.ran);
  // The set-up created every listed folder, so the result must name as many folders as the list
  // has.
  EXPECT_EQ(done.removed.size(), kv::app::kWebViewCacheFolders.size());
  for (std::string_view relative : kv::app::kWebViewCacheFolders)
    EXPECT_FALSE(fs::exists(base() / relative)) << relative;
  expect_profile_kept();
  EXPECT_TRUE(done.marker_written);
  EXPECT_EQ(kvtest::read_file(marker()), "0.1.7") << "exactly the version, no line break";
}

TEST_F(CacheCleanup, TheFirstStartCreatesTheBaseFolderAndTheMarker) {
  // The base does not exist yet, so there is nothing to remove. The run still counts: ran is true
  // with an empty removed list, so it must not be read as "something was deleted".
  const auto done = clear_caches_on_version_change(base(), "0.1.7");
  EXPECT_TRUE(done.ran);
  EXPECT_TRUE(done.removed.empty());
  EXPECT_EQ(kvtest::read_file(marker()), "0.1.7");
}

TEST_F(CacheCleanup, ACurrentMarkerWithWhiteSpaceAroundItKeepsEverything) {
  fill_caches_and_profile();
  // The space in front and the line break behind must be ignored in the comparison, or every start
  // with such a marker would empty the caches again.
  kvtest::write_file(marker(), " 0.1.7\n");
  const auto done = clear_caches_on_version_change(base(), "0.1.7");
  EXPECT_FALSE(done.ran);
  for (std::string_view relative : kv::app::kWebViewCacheFolders)
    EXPECT_TRUE(fs::exists(base() / relative)) << relative;
  EXPECT_EQ(kvtest::read_file(marker()), " 0.1.7\n") << "the marker is not rewritten";
}

TEST_F(CacheCleanup, WithoutAnAbsoluteBaseNothingHappens) {
  EXPECT_FALSE(clear_caches_on_version_change(std::nullopt, "0.1.7").ran);
  // A relative path would be resolved against the working directory of the process, so the
  // clean-up has to refuse it before it creates anything. The check below therefore looks in the
  // test's own working directory.
  EXPECT_FALSE(clear_caches_on_version_change(fs::path("relative/com.kestrel.vault"), "0.1.7").ran);
  EXPECT_FALSE(fs::exists("relative")) << "a relative base is never created";
}

TEST_F(CacheCleanup, AMarkerThatIsALinkIsNotCurrentAndIsReplacedNotWrittenThrough) {
  fill_caches_and_profile();
  const fs::path outside = temp_ / "outside-marker";
  // The target holds the current version on purpose. If the link were followed, the marker would
  // look current and ran would be false.
  kvtest::write_file(outside, "0.1.7");
  fs::create_symlink(outside, marker());
  const auto done = clear_caches_on_version_change(base(), "0.1.7");
  EXPECT_TRUE(done.ran) << "a link is not the marker";
  EXPECT_TRUE(done.marker_written);
  EXPECT_FALSE(fs::is_symlink(marker()));
  EXPECT_EQ(kvtest::read_file(marker()), "0.1.7");
  EXPECT_EQ(kvtest::read_file(outside), "0.1.7");
  EXPECT_FALSE(clear_caches_on_version_change(base(), "0.1.7").ran) << "the marker written is current";
}

TEST_F(CacheCleanup, ALinkedCacheFolderIsSkippedAndWhatItPointsToKept) {
  fill_caches_and_profile();
  const fs::path elsewhere = temp_ / "elsewhere";
  kvtest::write_file(elsewhere / "precious.jpg", "photo");
  // The real folder has to go first, because a link cannot be created under a name that is already
  // taken.
  fs::remove_all(base() / "EBWebView" / "Cache");
  fs::create_directory_symlink(elsewhere, base() / "EBWebView" / "Cache");

  // No marker was written in this test, and a missing marker counts as a version change, so the
  // clean-up runs.
  const auto done = clear_caches_on_version_change(base(), "0.1.7");
  // The skipped link is not reported as removed, hence one entry fewer than the list has.
  EXPECT_EQ(done.removed.size(), kv::app::kWebViewCacheFolders.size() - 1);
  EXPECT_TRUE(fs::is_symlink(base() / "EBWebView" / "Cache")) << "the link itself stays";
  EXPECT_EQ(kvtest::read_file(elsewhere / "precious.jpg"), "photo");
  EXPECT_FALSE(fs::exists(base() / "EBWebView" / "Default" / "Cache")) << "the other folders are still removed";
  EXPECT_EQ(kvtest::read_file(marker()), "0.1.7");
}

TEST_F(CacheCleanup, ALinkedParentFolderIsNotCrossed) {
  // "EBWebView/Default" is a link to a folder outside: none of the six folders below it may go.
  kvtest::write_file(base() / "EBWebView" / "Cache" / "entry", "cached");
  const fs::path outside = temp_ / "outside-profile";
  for (const char* name : {"Cache", "Code Cache", "GPUCache"}) kvtest::write_file(outside / name / "entry", "keep");
  fs::create_directories(base() / "EBWebView");
  // Here the last part of "EBWebView/Default/Cache" is a real folder and only the middle part is a
  // link. Looking at the last name alone would miss it, so each step below the base has to be
  // checked.
  fs::create_directory_symlink(outside, base() / "EBWebView" / "Default");

  clear_caches_on_version_change(base(), "0.1.7");
  EXPECT_FALSE(fs::exists(base() / "EBWebView" / "Cache"));
  for (const char* name : {"Cache", "Code Cache", "GPUCache"}) {
    EXPECT_EQ(kvtest::read_file(outside / name / "entry"), "keep") << name;
  }
}

TEST_F(CacheCleanup, LinksInsideACacheFolderAreRemovedNotFollowed) {
  const fs::path outside = temp_ / "outside";
  kvtest::write_file(outside / "keep.txt", "keep");
  kvtest::write_file(base() / "EBWebView" / "Default" / "Cache" / "entry", "cached");
  // One link leads to a folder and one to a file. The removal has to delete the links themselves,
  // for descending through "to-folder" would delete keep.txt.
  fs::create_directory_symlink(outside, base() / "EBWebView" / "Default" / "Cache" / "to-folder");
  fs::create_symlink(outside / "keep.txt", base() / "EBWebView" / "Default" / "Cache" / "to-file");

  clear_caches_on_version_change(base(), "0.1.7");
  // symlink_status does not follow links, so this also fails if a dangling link were left under
  // the name. A plain fs::exists on the path would report such a link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base() / "EBWebView" / "Default" / "Cache")));
  EXPECT_EQ(kvtest::read_file(outside / "keep.txt"), "keep");
}

TEST_F(CacheCleanup, AListedNameThatIsAFileIsLeftAlone) {
  kvtest::write_file(base() / "EBWebView" / "GPUCache", "not a folder");
  clear_caches_on_version_change(base(), "0.1.7");
  EXPECT_EQ(kvtest::read_file(base() / "EBWebView" / "GPUCache"), "not a folder");
}

// Makes `file` impossible to delete for this process: the immutable flag for root, a read-only folder
// otherwise. Returns how to undo it; nullopt when neither works here.
std::optional<std::function<void()>> make_undeletable(const fs::path& file) {
  // Deleting a file needs write permission on its folder, not on the file. Root is not held back
  // by permission bits, so it needs the immutable flag instead.
  if (geteuid() != 0) {
    fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    // The folder is captured by value, since the caller runs this after the function has returned.
    return [folder = file.parent_path()] { fs::permissions(folder, fs::perms::owner_all); };
  }
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  // The conditions run from left to right and stop at the first failure: open, read the flags,
  // then add the immutable bit and write them back. Reading first keeps the flags the file already
  // had.
  if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  close(fd);
  // The first descriptor is closed by now, so the undo opens the file again by its path. It reads
  // the flags afresh and clears the immutable bit alone.
  return [file] {
    const int undo = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int current = 0;
    if (undo >= 0 && ioctl(undo, FS_IOC_GETFLAGS, &current) == 0) {
      current &= ~FS_IMMUTABLE_FL;
      ioctl(undo, FS_IOC_SETFLAGS, &current);
    }
    if (undo >= 0) close(undo);
  };
}

TEST_F(CacheCleanup, AFolderThatCannotBeEmptiedKeepsWhatItCouldNotRemoveAndTheOthersStillGo) {
  // The stuck file has a folder of its own, because the read-only variant locks that whole folder.
  // "loose" lies one level higher and stays deletable.
  const fs::path stuck = base() / "EBWebView" / "Cache" / "locked" / "entry";
  kvtest::write_file(stuck, "stuck");
  kvtest::write_file(base() / "EBWebView" / "Cache" / "loose", "cached");
  kvtest::write_file(base() / "EBWebView" / "ShaderCache" / "entry", "cached");
  // The undo runs straight after the clean-up and before the checks, so the temporary folder can
  // be deleted when the test ends.
  const auto undo = make_undeletable(stuck);
  if (!undo) GTEST_SKIP() << "this file system cannot hold an undeletable file";
  const auto done = clear_caches_on_version_change(base(), "0.1.7");
  (*undo)();
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(base() / "EBWebView" / "Cache" / "loose")) << "what could be removed stays removed";
  EXPECT_FALSE(fs::exists(base() / "EBWebView" / "ShaderCache"));
  // "Cache" is not reported although "loose" went: a folder counts as removed only when it is gone
  // entirely.
  EXPECT_EQ(done.removed, std::vector<fs::path>{base() / "EBWebView" / "ShaderCache"});
  EXPECT_EQ(kvtest::read_file(marker()), "0.1.7") << "the marker is written anyway";
}

TEST(RemoveTreeBeneath, RefusesNamesThatLeaveTheBase) {
  kvtest::TempDir temp;
  kvtest::write_file(temp / "outside" / "keep", "keep");
  fs::create_directories(temp / "base");
  // Joined to the base, the first name would climb out of it with "..", and an absolute name would
  // replace the base altogether, as fs::path does when joining.
  EXPECT_FALSE(kv::app::remove_tree_beneath(temp / "base", "../outside"));
  EXPECT_FALSE(kv::app::remove_tree_beneath(temp / "base", "/outside"));
  EXPECT_FALSE(kv::app::remove_tree_beneath(temp / "base", ""));
  EXPECT_EQ(kvtest::read_file(temp / "outside" / "keep"), "keep");
}

TEST(WebViewFolders, TheHttpCacheIsTheListedProfileCacheAndTheProfileIsOutsideEveryListedFolder) {
  const fs::path base = "/home/u/.local/state/com.kestrel.vault";
  const auto folders = kv::app::webview_folders(base);
  EXPECT_EQ(folders.cache, base / "EBWebView/Default/Cache");
  for (const fs::path& kept : {folders.data, folders.cookies, folders.dom_cache}) {
    for (std::string_view relative : kv::app::kWebViewCacheFolders) {
      const fs::path listed = base / relative;
      EXPECT_NE(kept, listed);
      // The paths are compared part by part. If the mismatch lies at listed.end(), every part of
      // the listed folder also begins the kept path, so the kept one lies inside it. Passing both
      // ends keeps the walk within the shorter path.
      EXPECT_TRUE(std::mismatch(listed.begin(), listed.end(), kept.begin(), kept.end()).first != listed.end())
          << kept << " lies inside " << listed;
    }
  }
}

TEST_F(CacheCleanup, TheProfileIsMadePrivateAndAWiderOneFromAnOlderRunIsNarrowed) {
  kv::app::prepare_webview_profile(base());
  // The word struct is needed because the function stat hides the type of the same name.
  struct stat info {};
  ASSERT_EQ(::stat((base() / "EBWebView" / "Default").c_str(), &info), 0);
  // The mask 07777 covers the set-id and sticky bits as well as the permissions, so the mode must
  // be exactly 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  ::chmod((base() / "EBWebView").c_str(), 0755);
  // The folder exists already and is too wide, so setting a mode only at creation would not be
  // enough: the second call has to narrow it.
  kv::app::prepare_webview_profile(base());
  ASSERT_EQ(::stat((base() / "EBWebView").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

}  // namespace
