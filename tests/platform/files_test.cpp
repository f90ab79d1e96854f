#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kv::platform::AtLink;
using kv::platform::AtomicFile;
using kv::platform::Beneath;
using kvtest::read_file;
using kvtest::TempDir;
using kvtest::write_file;

namespace {

constexpr const char* kLinkRefused = "Too many levels of symbolic links (os error 40)";

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A base folder holding "inner/file.txt", and a folder outside it that links may point at.
struct LinkFixture {
  TempDir temp;
  fs::path base = temp / "base";
  fs::path outside = temp / "outside";
  LinkFixture() {
    write_file(base / "inner" / "file.txt", "inside");
    write_file(outside / "file.txt", "outside");
    write_file(outside / "victim" / "keep.txt", "keep");
  }
};

}  // namespace

// A link anywhere below the base is never followed: reads, writes, folder creation and removal all
// fail with the system's text for a link, and nothing outside the base changes.
TEST(FilesBeneath, LinksBelowTheBaseAreNeverFollowed) {
  struct Case {
    const char* link_name;   // made below the base
    const char* target;      // under "outside"
    const char* used_name;   // the name the operation is given
  };
  const Case cases[] = {
      {"last.txt", "file.txt", "last.txt"},
      {"middle", "", "middle/file.txt"},
      {"inner/deep", "victim", "inner/deep/keep.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_name);
    LinkFixture f;
    fs::create_symlink(f.outside / c.target, f.base / c.link_name);
    const Beneath place{f.base, c.used_name};

    auto read = kv::platform::read_regular_file(place);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), kLinkRefused);
    EXPECT_FALSE(kv::platform::is_regular_file(place));
    EXPECT_FALSE(kv::platform::write_new_file(place / "new.txt", kv::platform::as_bytes("x")));
    EXPECT_FALSE(kv::platform::open_folder(Beneath{f.base, fs::path(c.used_name) / "made"}, true));
    // A link as the last name is replaced by the new file; one on the way fails.
    auto replaced = kv::platform::write_file_atomic(place, std::string_view("changed"));
    EXPECT_EQ(replaced.has_value(), fs::path(c.used_name).parent_path().empty());

    EXPECT_EQ(read_file(f.outside / "file.txt"), "outside");
    EXPECT_EQ(read_file(f.outside / "victim" / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(f.outside / "made"));
  }
}

TEST(FilesBeneath, EscapesByNameNeverResolve) {
  LinkFixture f;
  for (const char* name : {"../outside/file.txt", "/etc/passwd", "inner/../../outside/file.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(kv::platform::read_regular_file(Beneath{f.base, name}));
    EXPECT_FALSE(kv::platform::remove_tree(Beneath{f.base, name}));
  }
  EXPECT_EQ(read_file(f.outside / "file.txt"), "outside");
}

TEST(FilesBeneath, RemovingATreeRemovesLinksInsideItButNotTheirTargets) {
  LinkFixture f;
  fs::create_symlink(f.outside / "victim", f.base / "inner" / "to-victim");
  fs::create_symlink(f.outside / "file.txt", f.base / "inner" / "to-file");
  ASSERT_TRUE(kv::platform::remove_tree(Beneath{f.base, "inner"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.base / "inner")));
  EXPECT_EQ(read_file(f.outside / "victim" / "keep.txt"), "keep");
  EXPECT_EQ(read_file(f.outside / "file.txt"), "outside");
  // A missing tree is already removed.
  EXPECT_TRUE(kv::platform::remove_tree(Beneath{f.base, "missing/also"}));
}

TEST(FilesBeneath, TheBaseItselfMayBeALinkTheUserChose) {
  LinkFixture f;
  fs::create_symlink(f.base, f.temp / "chosen");
  auto read = kv::platform::read_regular_file(Beneath{f.temp / "chosen", "inner/file.txt"});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "inside");
}

// A FIFO where a regular file is expected answers at once instead of waiting for a writer.
TEST(FilesRegular, AFifoIsRefusedWithoutBlocking) {
  TempDir temp;
  const fs::path fifo = temp / "index.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto outcome = std::async(std::launch::async, [&] {
    return std::tuple{kv::platform::read_regular_file(fifo).has_value(),
                      kv::platform::read_regular_file(Beneath{temp.path(), "index.json"}).has_value(),
                      kv::platform::read_regular_file_errno(fifo).has_value(),
                      kv::platform::sha256_file(fifo).has_value()};
  });
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), std::tuple(false, false, false, false));
}

TEST(FilesRegular, ReadsAreCappedAndALinkIsFollowedOnlyWhenAsked) {
  TempDir temp;
  write_file(temp / "file", "0123456789");
  fs::create_symlink(temp / "file", temp / "link");
  auto capped = kv::platform::read_regular_file(temp / "file", 9, "too large");
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "too large");
  EXPECT_EQ(*kv::platform::read_regular_file(temp / "file", 10, "too large"), "0123456789");
  EXPECT_FALSE(kv::platform::read_regular_file(temp / "link"));
  EXPECT_EQ(*kv::platform::read_regular_file(temp / "link", AtLink::follow), "0123456789");
  EXPECT_EQ(kv::platform::read_regular_file_errno(temp / "missing").error(), ENOENT);
}

// An atomic write replaces a link at the target by a file of its own; the file the link named keeps
// its content.
TEST(FilesAtomic, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir temp;
  write_file(temp / "precious", "precious");
  fs::create_symlink(temp / "precious", temp / "chosen.kvxproof");
  ASSERT_TRUE(kv::platform::write_file_atomic(temp / "chosen.kvxproof", std::string_view("new")));
  EXPECT_FALSE(fs::is_symlink(temp / "chosen.kvxproof"));
  EXPECT_EQ(read_file(temp / "chosen.kvxproof"), "new");
  EXPECT_EQ(read_file(temp / "precious"), "precious");
  EXPECT_EQ(mode_of(temp / "chosen.kvxproof"), 0600);
}

TEST(FilesAtomic, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir temp;
  write_file(temp / "target", "old");
  {
    auto file = AtomicFile::create(temp / "target");
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(kv::platform::write_all(file->fd(), kv::platform::as_bytes("half")));
    EXPECT_TRUE(fs::exists(file->temporary_path()));
  }  // dropped without commit
  // A folder in the way of the rename makes the commit fail.
  fs::create_directory(temp / "blocked");
  write_file(temp / "blocked" / "child", "x");
  EXPECT_FALSE(kv::platform::write_file_atomic(temp / "blocked", std::string_view("new")));
  EXPECT_EQ(read_file(temp / "target"), "old");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temp.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "target"}));
}

TEST(FilesAtomic, StreamedPartialFilesUseTheProgramsOwnNaming) {
  TempDir temp;
  auto file = AtomicFile::create(temp / "movie.mp4", AtomicFile::Style::partial);
  ASSERT_TRUE(file) << file.error();
  const std::string name = file->temporary_path().filename();
  EXPECT_EQ(name.rfind(".movie.mp4.", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string(".movie.mp4.").size() + 16 + std::string(".partial").size()) << name;
  ASSERT_TRUE(kv::platform::write_all(file->fd(), kv::platform::as_bytes("media")));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(temp / "movie.mp4"), "media");
  EXPECT_FALSE(fs::exists(temp.path() / name));
}

// A writer told to keep to an existing folder fails with the system's text for a missing one and
// makes nothing, in both the path and the Beneath form; by default the folder is made.
TEST(FilesAtomic, AMissingFolderIsMadeOnlyWhenAllowed) {
  TempDir temp;
  const kv::platform::AtomicWriteOptions keep_to_folder{.missing_folder = kv::platform::MissingFolder::refuse};
  auto by_path = kv::platform::write_file_atomic(temp / "gone" / "thumbnail.jpg", std::string_view("x"), keep_to_folder);
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error(), "No such file or directory (os error 2)");
  auto beneath = kv::platform::write_file_atomic(Beneath{temp.path(), "assets/gone/thumbnail.jpg"},
                                                 std::string_view("x"), keep_to_folder);
  ASSERT_FALSE(beneath);
  EXPECT_EQ(beneath.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(temp / "gone"));
  EXPECT_FALSE(fs::exists(temp / "assets"));

  ASSERT_TRUE(kv::platform::write_file_atomic(Beneath{temp.path(), "assets/made/thumbnail.jpg"}, std::string_view("x")));
  EXPECT_EQ(read_file(temp / "assets" / "made" / "thumbnail.jpg"), "x");
}

// The mode of the file put in place: private unless asked, else that of the file it replaces (also
// through a link at the target, which is replaced itself), else 0666 less the umask.
TEST(FilesAtomic, TheNewFilesModeFollowsTheOption) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  enum class Before { none, file, link };
  struct Case {
    const char* label;
    Before before;
    kv::platform::NewFileMode mode;
    mode_t expected;
  };
  using kv::platform::NewFileMode;
  const Case cases[] = {
      {"private over a readable file", Before::file, NewFileMode::private_file, 0600},
      {"private, new", Before::none, NewFileMode::private_file, 0600},
      {"user's file replaced", Before::file, NewFileMode::as_replaced, 0640},
      {"user's file through a link", Before::link, NewFileMode::as_replaced, 0640},
      {"user's new file", Before::none, NewFileMode::as_replaced, static_cast<mode_t>(0666 & ~mask)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    TempDir temp;
    const fs::path target = temp / "cover-sheet.pdf";
    if (test.before != Before::none) {
      const fs::path old_file = test.before == Before::link ? temp / "elsewhere.pdf" : target;
      write_file(old_file, "old");
      fs::permissions(old_file, static_cast<fs::perms>(0640));
      if (test.before == Before::link) fs::create_symlink(old_file, target);
    }
    const kv::platform::AtomicWriteOptions options{.missing_folder = kv::platform::MissingFolder::refuse,
                                                   .mode = test.mode};
    auto written = kv::platform::write_file_atomic(Beneath{temp.path(), "cover-sheet.pdf"}, std::string_view("new"), options);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(mode_of(target), test.expected);
    EXPECT_EQ(read_file(target), "new");
    if (test.before == Before::link) {
      EXPECT_EQ(read_file(temp / "elsewhere.pdf"), "old");
    }
  }
}

// Reads at an offset never move the descriptor's offset, stop at the end, and the file's length is
// the one it has now.
TEST(FilesDescriptor, ReadsAtAnOffsetAndTheLength) {
  TempDir temp;
  write_file(temp / "data", "0123456789");
  auto file = kv::platform::open_regular_file(temp / "data");
  ASSERT_TRUE(file) << file.error();
  auto size = kv::platform::file_size(*file);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 10u);

  char buffer[8] = {};
  EXPECT_EQ(kv::platform::read_at(*file, 3, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(kv::platform::read_at(*file, 7, buffer, 8), 3);  // short only at the end
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(kv::platform::read_at(*file, 50, buffer, 8), 0);
  EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), 0);
  kv::platform::expect_sequential_reads(*file);  // only a hint: reads go on as before
  EXPECT_EQ(kv::platform::read_at(*file, 0, buffer, 2), 2);
}

// A stream for a library reads the file through its own descriptor, which a launched child never
// inherits, and closing it leaves the caller's descriptor open.
TEST(FilesDescriptor, AReadStreamHasItsOwnDescriptor) {
  TempDir temp;
  write_file(temp / "archive.zip", "PK content");
  auto file = kv::platform::open_regular_file(temp / "archive.zip");
  ASSERT_TRUE(file) << file.error();
  {
    kv::platform::ReadStream stream = kv::platform::read_stream_of(file->get());
    ASSERT_TRUE(stream);
    EXPECT_NE(::fileno(stream.get()), file->get());
    EXPECT_NE(::fcntl(::fileno(stream.get()), F_GETFD) & FD_CLOEXEC, 0);
    char buffer[16] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, stream.get()), 10u);
    EXPECT_EQ(std::string(buffer, 10), "PK content");
  }
  char first[2] = {};
  EXPECT_EQ(kv::platform::read_at(*file, 0, first, 2), 2);
  EXPECT_EQ(std::string(first, 2), "PK");
  EXPECT_FALSE(kv::platform::read_stream_of(-1));
}

TEST(FilesNew, ANewFileNeverReplacesAndIsPrivate) {
  TempDir temp;
  const Beneath place{temp.path(), "package.key"};
  ASSERT_TRUE(kv::platform::write_new_file(place, kv::platform::as_bytes("key")));
  EXPECT_EQ(mode_of(temp / "package.key"), 0600);
  EXPECT_FALSE(kv::platform::write_new_file(place, kv::platform::as_bytes("other")));
  EXPECT_EQ(read_file(temp / "package.key"), "key");
}

TEST(FilesFolders, CreatedFoldersArePrivate) {
  TempDir temp;
  ASSERT_TRUE(kv::platform::open_folder(Beneath{temp / "root", "assets/id"}, true));
  EXPECT_EQ(mode_of(temp / "root" / "assets"), 0700);
  EXPECT_EQ(mode_of(temp / "root" / "assets" / "id"), 0700);
}

TEST(FilesFolders, NarrowingTakesAwayOnlyTheWiderBitsAndNeverFollowsALink) {
  TempDir temp;
  fs::create_directories(temp / "base" / "wide");
  fs::create_directories(temp / "outside");
  ::chmod((temp / "base" / "wide").c_str(), 0755);
  ::chmod((temp / "outside").c_str(), 0755);
  fs::create_directory_symlink(temp / "outside", temp / "base" / "link");
  fs::create_directories(temp / "base" / "narrower");
  ::chmod((temp / "base" / "narrower").c_str(), 0500);

  EXPECT_TRUE(kv::platform::narrow_folder_mode(Beneath{temp / "base", "wide"}));
  EXPECT_TRUE(kv::platform::narrow_folder_mode(Beneath{temp / "base", "narrower"}));
  EXPECT_FALSE(kv::platform::narrow_folder_mode(Beneath{temp / "base", "link"}));
  EXPECT_EQ(mode_of(temp / "base" / "wide"), 0700);
  EXPECT_EQ(mode_of(temp / "base" / "narrower"), 0500);
  EXPECT_EQ(mode_of(temp / "outside"), 0755);
  ::chmod((temp / "base" / "narrower").c_str(), 0700);
}

TEST(FilesTemporaryFolder, HoldsALockWhileInUseAndIsRemovedAfterwards) {
  TempDir temp;
  fs::path made;
  {
    auto folder = kv::platform::PrivateTemporaryFolder::create(temp / "tmp", "export-");
    ASSERT_TRUE(folder) << folder.error();
    made = folder->path();
    write_file(made / "original.jpg", "plain");
    EXPECT_EQ(mode_of(made), 0700);
    EXPECT_TRUE(kv::platform::temporary_folder_in_use(made));
  }
  EXPECT_FALSE(fs::exists(made));
  fs::create_directory(temp / "tmp" / "export-left");
  EXPECT_FALSE(kv::platform::temporary_folder_in_use(temp / "tmp" / "export-left"));
}

TEST(FilesDigest, Sha256OfAFile) {
  TempDir temp;
  write_file(temp / "abc", "abc");
  auto digest = kv::platform::sha256_file(temp / "abc");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest->byte_count, 3u);
}

// Copying the rest of a file starts at both descriptors' offsets and stops one byte past the limit,
// whether the kernel copies (file to file) or the bytes go through a buffer (into a pipe, which the
// kernel's copy refuses).
TEST(FilesDescriptor, CopyingToTheEndHoldsItsLimitByKernelAndByBuffer) {
  TempDir temp;
  write_file(temp / "source", "0123456789");
  struct Case {
    std::uint64_t limit;
    bool complete;
  };
  const Case cases[] = {{7, true}, {6, false}, {0, false}, {100, true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.limit);
    for (const bool into_pipe : {false, true}) {
      SCOPED_TRACE(into_pipe ? "into a pipe" : "into a file");
      auto in = kv::platform::open_regular_file(temp / "source");
      ASSERT_TRUE(in) << in.error();
      ASSERT_EQ(::lseek(in->get(), 3, SEEK_SET), 3);
      int ends[2] = {-1, -1};
      kv::platform::FileHandle out;
      kv::platform::FileHandle pipe_out;
      if (into_pipe) {
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        pipe_out = kv::platform::FileHandle(ends[0]);
        out = kv::platform::FileHandle(ends[1]);
      } else {
        out = kv::platform::FileHandle(::open((temp / "target").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(out.is_open());
        ASSERT_TRUE(kv::platform::write_all(out.get(), kv::platform::as_bytes("ab")));
      }
      auto copied = kv::platform::copy_to_end(in->get(), out.get(), test.limit);
      ASSERT_TRUE(copied) << copied.error();
      EXPECT_EQ(*copied, test.complete);
      out.reset();
      if (!test.complete) continue;
      if (into_pipe) {
        char buffer[16] = {};
        EXPECT_EQ(::read(pipe_out.get(), buffer, sizeof buffer), 7);
        EXPECT_EQ(std::string(buffer, 7), "3456789");
      } else {
        EXPECT_EQ(read_file(temp / "target"), "ab3456789");
      }
    }
  }
  kv::platform::FileHandle write_only(::open((temp / "source").c_str(), O_WRONLY | O_CLOEXEC));
  auto refused = kv::platform::copy_to_end(write_only.get(), write_only.get(), 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Bad file descriptor (os error 9)");
}
