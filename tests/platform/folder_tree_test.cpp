#include "platform/folder_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kv::platform::Beneath;
using kv::platform::FileHandle;
using kvtest::read_file;
using kvtest::TempDir;
using kvtest::write_file;

namespace {

FileHandle folder_at(const fs::path& path) {
  auto folder = kv::platform::open_folder(Beneath{path, ""});
  EXPECT_TRUE(folder) << path << ": " << folder.error();
  return folder ? std::move(*folder) : FileHandle();
}

struct stat status_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A tree with nested files, a link to a file and to a folder outside it, and a FIFO; "outside"
// holds what the links name and must never be read, counted or written.
struct TreeFixture {
  TempDir temp;
  fs::path from = temp / "from";
  fs::path to = temp / "to";
  fs::path outside = temp / "outside";
  TreeFixture() {
    write_file(from / "a.bin", "12345");
    write_file(from / "sub" / "deeper" / "b.bin", "678");
    fs::create_directories(from / "empty");
    write_file(outside / "big.bin", std::string(4096, 'x'));
    fs::create_symlink(outside / "big.bin", from / "file-link");
    fs::create_directory_symlink(outside, from / "folder-link");
    EXPECT_EQ(::mkfifo((from / "pipe").c_str(), 0600), 0);
    fs::create_directories(to);
  }
};

}  // namespace

// A copy mirrors folders and regular files only, makes everything private, and reports pieces of
// the buffer's size that add up to each file.
TEST(FolderTree, CopyingATreeTakesFoldersAndFilesOnly) {
  TreeFixture tree;
  std::vector<char> buffer(2);  // forces several pieces per file
  std::vector<std::uint64_t> pieces;
  const kv::platform::FileStep copy = [&](const FileHandle& from, const FileHandle& to, const std::string& name) {
    return kv::platform::copy_file_between(from, to, name, buffer, [&](std::uint64_t n) { pieces.push_back(n); });
  };
  auto copied = kv::platform::mirror_tree(folder_at(tree.from), folder_at(tree.to), copy);
  ASSERT_TRUE(copied) << kv::platform::os_error_text(copied.error());

  EXPECT_EQ(read_file(tree.to / "a.bin"), "12345");
  EXPECT_EQ(read_file(tree.to / "sub" / "deeper" / "b.bin"), "678");
  EXPECT_TRUE(fs::is_directory(tree.to / "empty"));
  for (const char* skipped : {"file-link", "folder-link", "pipe"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree.to / skipped))) << skipped;
  }
  EXPECT_EQ(status_of(tree.to / "a.bin").st_mode & 07777, 0600u);
  EXPECT_EQ(status_of(tree.to / "sub" / "deeper").st_mode & 07777, 0700u);
  EXPECT_TRUE(std::all_of(pieces.begin(), pieces.end(), [](std::uint64_t n) { return n >= 1 && n <= 2; }));
  std::uint64_t total = 0;
  for (std::uint64_t n : pieces) total += n;
  EXPECT_EQ(total, 8u);
  EXPECT_EQ(kv::platform::regular_file_bytes_below(folder_at(tree.from)), 8u);
  EXPECT_EQ(kv::platform::regular_file_bytes_below(folder_at(tree.to)), 8u);
}

// Whatever has a file's name in the target is replaced by a new file: a hard link to the source
// (left by a killed linked move) must not be truncated into an empty source, and a link to a file
// elsewhere must not be written through.
TEST(FolderTree, ACopyReplacesWhatHasTheNameNeverWritingThroughIt) {
  TreeFixture tree;
  fs::create_hard_link(tree.from / "a.bin", tree.to / "a.bin");
  write_file(tree.outside / "secret.txt", "keep me");
  fs::create_directories(tree.to / "sub" / "deeper");
  fs::create_symlink(tree.outside / "secret.txt", tree.to / "sub" / "deeper" / "b.bin");
  std::vector<char> buffer(64);
  const kv::platform::FileStep copy = [&](const FileHandle& from, const FileHandle& to, const std::string& name) {
    return kv::platform::copy_file_between(from, to, name, buffer);
  };
  auto copied = kv::platform::mirror_tree(folder_at(tree.from), folder_at(tree.to), copy);
  ASSERT_TRUE(copied) << kv::platform::os_error_text(copied.error());

  EXPECT_EQ(read_file(tree.from / "a.bin"), "12345");
  EXPECT_EQ(read_file(tree.to / "a.bin"), "12345");
  EXPECT_NE(status_of(tree.from / "a.bin").st_ino, status_of(tree.to / "a.bin").st_ino);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree.to / "sub" / "deeper" / "b.bin")));
  EXPECT_EQ(read_file(tree.to / "sub" / "deeper" / "b.bin"), "678");
  EXPECT_EQ(read_file(tree.outside / "secret.txt"), "keep me");
}

// A link at a target folder's name stops the walk with the system's text and nothing lands behind it.
TEST(FolderTree, ALinkAtATargetFoldersNameStopsTheWalk) {
  TreeFixture tree;
  fs::create_directory_symlink(tree.outside, tree.to / "sub");
  std::vector<char> buffer(64);
  const kv::platform::FileStep copy = [&](const FileHandle& from, const FileHandle& to, const std::string& name) {
    return kv::platform::copy_file_between(from, to, name, buffer);
  };
  auto copied = kv::platform::mirror_tree(folder_at(tree.from), folder_at(tree.to), copy);
  ASSERT_FALSE(copied);
  EXPECT_EQ(kv::platform::os_error_text(copied.error()), "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(tree.outside / "deeper"));

  auto reused = kv::platform::create_child_folder(folder_at(tree.to), "sub", kv::platform::ExistingFolder::reuse);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), ENOTDIR);
}

// A hard-linked tree shares every file with its source; an existing target folder or file is
// refused rather than merged.
TEST(FolderTree, LinkingATreeSharesItsFiles) {
  TreeFixture tree;
  auto target = kv::platform::create_child_folder(folder_at(tree.temp.path()), "linked",
                                                  kv::platform::ExistingFolder::refuse);
  ASSERT_TRUE(target) << kv::platform::os_error_text(target.error());
  auto linked = kv::platform::mirror_tree(folder_at(tree.from), *target, kv::platform::link_file_between);
  ASSERT_TRUE(linked) << kv::platform::os_error_text(linked.error());
  const fs::path copy = tree.temp / "linked";
  EXPECT_EQ(status_of(copy / "sub" / "deeper" / "b.bin").st_ino, status_of(tree.from / "sub" / "deeper" / "b.bin").st_ino);
  EXPECT_EQ(status_of(tree.from / "a.bin").st_nlink, 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "file-link")));

  auto again = kv::platform::create_child_folder(folder_at(tree.temp.path()), "linked",
                                                 kv::platform::ExistingFolder::refuse);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EEXIST);
  auto twice = kv::platform::link_file_between(folder_at(tree.from), folder_at(copy), "a.bin");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), EEXIST);
}

// Listing leaves the folder's descriptor usable, and entries tell folders, files and the rest apart
// without following a link.
TEST(FolderTree, ListingAndEntryStatus) {
  TreeFixture tree;
  FileHandle from = folder_at(tree.from);
  auto first = kv::platform::folder_names(from);
  auto second = kv::platform::folder_names(from);
  ASSERT_TRUE(first && second);
  std::vector<std::string> names = *first;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "empty", "file-link", "folder-link", "pipe", "sub"}));
  EXPECT_EQ(second->size(), names.size());

  using kv::platform::EntryType;
  const std::pair<const char*, EntryType> expected[] = {
      {"a.bin", EntryType::regular_file}, {"sub", EntryType::folder},   {"file-link", EntryType::other},
      {"folder-link", EntryType::other},  {"pipe", EntryType::other},
  };
  for (const auto& [name, type] : expected) {
    auto status = kv::platform::entry_status(from, name);
    ASSERT_TRUE(status) << name;
    EXPECT_EQ(status->type, type) << name;
  }
  EXPECT_EQ(kv::platform::entry_status(from, "a.bin")->size, 5u);
  auto missing = kv::platform::entry_status(from, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

// Opening an entry for reading never follows a link at its name, answers at once for a FIFO that
// has no writer, and tells what it opened; a regular file it opened reads as usual. The same holds
// for a child of an open folder and for a whole path.
TEST(FolderTree, OpeningAnEntryTellsWhatItIsWithoutFollowingOrBlocking) {
  TreeFixture tree;
  using kv::platform::EntryType;
  struct Case {
    const char* name;
    int error;  // 0 when the open succeeds
    EntryType type;
  };
  const Case cases[] = {
      {"a.bin", 0, EntryType::regular_file}, {"sub", 0, EntryType::folder},  {"pipe", 0, EntryType::other},
      {"file-link", ELOOP, EntryType::other}, {"folder-link", ELOOP, EntryType::other},
      {"missing", ENOENT, EntryType::other},
  };
  FileHandle from = folder_at(tree.from);
  auto opened = std::async(std::launch::async, [&] {
    std::vector<std::pair<tl::expected<kv::platform::OpenedEntry, int>, tl::expected<kv::platform::OpenedEntry, int>>> all;
    for (const Case& test : cases) {
      all.emplace_back(kv::platform::open_child_entry(from, test.name), kv::platform::open_entry(tree.from / test.name));
    }
    return all;
  });
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto results = opened.get();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& test = cases[i];
    for (auto* result : {&results[i].first, &results[i].second}) {
      if (test.error != 0) {
        ASSERT_FALSE(*result) << test.name;
        EXPECT_EQ(result->error(), test.error) << test.name;
        continue;
      }
      ASSERT_TRUE(*result) << test.name << ": " << kv::platform::os_error_text(result->error());
      EXPECT_EQ((*result)->status.type, test.type) << test.name;
      if (test.type != EntryType::regular_file) continue;
      EXPECT_EQ((*result)->status.size, 5u);
      EXPECT_EQ(::fcntl((*result)->file.get(), F_GETFL) & O_NONBLOCK, 0);
      char buffer[8] = {};
      EXPECT_EQ(kv::platform::read_at((*result)->file, 0, buffer, sizeof buffer), 5);
      EXPECT_EQ(std::string(buffer, 5), "12345");
    }
  }
}

// A path's status follows a link at the path only when asked, and a link named as a folder is
// refused as one.
TEST(FolderTree, PathStatusAndPlainFoldersTakeALinkAtThePathAsAsked) {
  TreeFixture tree;
  fs::create_symlink(tree.temp / "nowhere", tree.from / "dangling");
  using kv::platform::AtLink;
  using kv::platform::EntryType;
  struct Case {
    const char* name;
    AtLink at_link;
    int error;
    EntryType type;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"a.bin", AtLink::refuse, 0, EntryType::regular_file, 5},
      {"file-link", AtLink::follow, 0, EntryType::regular_file, 4096},
      {"file-link", AtLink::refuse, 0, EntryType::other, 0},
      {"folder-link", AtLink::follow, 0, EntryType::folder, 0},
      {"folder-link", AtLink::refuse, 0, EntryType::other, 0},
      {"dangling", AtLink::follow, ENOENT, EntryType::other, 0},
      {"dangling", AtLink::refuse, 0, EntryType::other, 0},
      {"pipe", AtLink::follow, 0, EntryType::other, 0},
      {"missing", AtLink::follow, ENOENT, EntryType::other, 0},
  };
  for (const Case& test : cases) {
    const std::string label = std::string(test.name) + (test.at_link == AtLink::follow ? " followed" : " as itself");
    auto status = kv::platform::path_status(tree.from / test.name, test.at_link);
    if (test.error != 0) {
      ASSERT_FALSE(status) << label;
      EXPECT_EQ(status.error(), test.error) << label;
      continue;
    }
    ASSERT_TRUE(status) << label;
    EXPECT_EQ(status->type, test.type) << label;
    EXPECT_EQ(status->size, test.size) << label;
  }

  auto folder = kv::platform::open_plain_folder(tree.from);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(kv::platform::entry_status(*folder, "a.bin"));
  auto through_link = kv::platform::open_plain_folder(tree.from / "folder-link");
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error() == ELOOP || through_link.error() == ENOTDIR) << through_link.error();
  EXPECT_EQ(kv::platform::open_plain_folder(tree.from / "a.bin").error(), ENOTDIR);
  EXPECT_EQ(kv::platform::open_plain_folder(tree.from / "missing").error(), ENOENT);
}

// A path the user chose may be opened through a link when asked: the link's target is opened and
// told as it is, and a FIFO reached through a link is still answered at once, never waited on.
TEST(FolderTree, OpeningAPathMayFollowALinkAtItWithoutBlocking) {
  TreeFixture tree;
  fs::create_symlink(tree.temp / "nowhere", tree.from / "dangling");
  fs::create_symlink(tree.from / "pipe", tree.from / "pipe-link");
  using kv::platform::AtLink;
  using kv::platform::EntryType;
  struct Case {
    const char* name;
    int error;  // 0 when the open succeeds
    EntryType type;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"file-link", 0, EntryType::regular_file, 4096}, {"folder-link", 0, EntryType::folder, 0},
      {"pipe-link", 0, EntryType::other, 0},           {"pipe", 0, EntryType::other, 0},
      {"dangling", ENOENT, EntryType::other, 0},
  };
  auto opened = std::async(std::launch::async, [&] {
    std::vector<tl::expected<kv::platform::OpenedEntry, int>> all;
    for (const Case& test : cases) all.push_back(kv::platform::open_entry(tree.from / test.name, AtLink::follow));
    return all;
  });
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto results = opened.get();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& test = cases[i];
    auto& result = results[i];
    if (test.error != 0) {
      ASSERT_FALSE(result) << test.name;
      EXPECT_EQ(result.error(), test.error) << test.name;
      continue;
    }
    ASSERT_TRUE(result) << test.name << ": " << kv::platform::os_error_text(result.error());
    EXPECT_EQ(result->status.type, test.type) << test.name;
    EXPECT_EQ(result->status.size, test.size) << test.name;
  }
  char first = 0;
  EXPECT_EQ(kv::platform::read_at(results[0]->file, 0, &first, 1), 1);
  EXPECT_EQ(first, 'x');
}

// A status tells a link looked at as itself apart from a FIFO, and names the owner, so that a
// clean-up can pass over links and folders of other users.
TEST(FolderTree, AStatusTellsALinkAndTheOwner) {
  TreeFixture tree;
  using kv::platform::AtLink;
  struct Case {
    const char* name;
    AtLink at_link;
    bool link;
  };
  const Case cases[] = {
      {"file-link", AtLink::refuse, true}, {"folder-link", AtLink::refuse, true}, {"file-link", AtLink::follow, false},
      {"pipe", AtLink::refuse, false},     {"a.bin", AtLink::refuse, false},      {"sub", AtLink::refuse, false},
  };
  for (const Case& test : cases) {
    auto status = kv::platform::path_status(tree.from / test.name, test.at_link);
    ASSERT_TRUE(status) << test.name;
    EXPECT_EQ(status->link, test.link) << test.name;
    EXPECT_EQ(status->owner, ::getuid()) << test.name;
  }
  auto child = kv::platform::entry_status(folder_at(tree.from), "file-link");
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->link);

  if (::getuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  constexpr uid_t kOtherUser = 4242;
  ASSERT_EQ(::lchown((tree.from / "sub").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(kv::platform::path_status(tree.from / "sub", AtLink::refuse)->owner, kOtherUser);
  EXPECT_EQ(kv::platform::entry_status(folder_at(tree.from), "sub")->owner, kOtherUser);
}
