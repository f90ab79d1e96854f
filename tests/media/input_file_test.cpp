/*
 * Opens the same directory entries twice, once refusing symbolic links and once following them,
 * and compares either the content or the exact error text. A table row holds both outcomes for one
 * name, so a new kind of entry has to be created in the temporary directory and given a row.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "media/input_file.h"
#include "support/temp_dir.h"

using kv::media::open_input_file;
using kv::platform::AtLink;
namespace fs = std::filesystem;

// Only the variant for a path the user named follows a link; neither opens what is not a plain file,
// and a FIFO is refused without waiting for a writer.
TEST(OpenInputFile, FollowsALinkOnlyWhenAskedAndOpensOnlyPlainFiles) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "real.jpg", "12345");
  fs::create_directory(tmp / "folder");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  fs::create_symlink(tmp / "real.jpg", tmp / "link.jpg");
  fs::create_symlink(tmp / "folder", tmp / "link-folder");
  fs::create_symlink(tmp / "pipe", tmp / "link-pipe");
  // The target is never created, so following the link fails on the missing file, while refusing
  // stops at the link itself.
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  struct Case {
    const char* name;
    const char* refused;            // refusing links
    const char* refused_following;  // following a link; nullptr: opens
  };
  // With links refused, the error is the same whatever the link points to, because the target is
  // not looked at. The numbers 40 and 2 are the Linux values of ELOOP and ENOENT, which ties these
  // texts to that platform.
  const Case cases[] = {
      {"real.jpg", nullptr, nullptr},
      {"link.jpg", "Too many levels of symbolic links (os error 40)", nullptr},
      {"link-folder", "Too many levels of symbolic links (os error 40)", "Choose a file."},
      {"link-pipe", "Too many levels of symbolic links (os error 40)", "Choose a file."},
      {"dangling", "Too many levels of symbolic links (os error 40)", "No such file or directory (os error 2)"},
      {"folder", "Choose a file.", "Choose a file."},
      {"pipe", "Choose a file.", "Choose a file."},
  };
  for (const auto& c : cases) {
    for (bool following : {false, true}) {
      const char* refused = following ? c.refused_following : c.refused;
      auto file = open_input_file(tmp / c.name, following ? AtLink::follow : AtLink::refuse);
      if (refused == nullptr) {
        ASSERT_TRUE(file) << c.name << ": " << file.error();
        EXPECT_EQ(file->size(), 5u);
        auto bytes = file->read_all();
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "12345");
      } else {
        ASSERT_FALSE(file) << c.name << (following ? " following" : "");
        EXPECT_EQ(file.error(), refused) << c.name << (following ? " following" : "");
      }
    }
  }
}
