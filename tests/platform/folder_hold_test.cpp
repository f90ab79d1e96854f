// Holds on the folders of plain copies: a clean-up works on a folder only while nothing holds it, and
// removes only abandoned folders of the program's own naming that belong to the user.
#include "platform/folder_hold.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kv::platform::Beneath;
using kvtest::TempDir;
using kvtest::write_file;

// Tells whether with_folder_unheld called its callback, which is the only sign used here. False
// therefore stands both for a folder that is held and for one that does not exist.
bool clean_up_ran(const Beneath& place) {
  bool ran = false;
  kv::platform::with_folder_unheld(place, [&](const kv::platform::FileHandle&) { ran = true; });
  return ran;
}

TEST(FolderHold, AHeldFolderIsLeftAloneUntilItsLastHolderLetsGo) {
  TempDir temp;
  const Beneath place{temp.path(), "preview/copy"};
  auto first = kv::platform::hold_folder(place);
  ASSERT_TRUE(first) << first.error();
  auto second = kv::platform::hold_folder(place);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second) << "one folder, one hold in this process";
  EXPECT_TRUE(fs::is_directory(temp / "preview" / "copy"));

  EXPECT_FALSE(clean_up_ran(place));
  // Two holders share the hold, so giving up one of them must still keep the clean-up out. The
  // callback may run only after the second reset.
  first->reset();
  EXPECT_FALSE(clean_up_ran(place));
  second->reset();
  EXPECT_TRUE(clean_up_ran(place));
  EXPECT_FALSE(clean_up_ran(Beneath{temp.path(), "preview/missing"}));
}

TEST(FolderHold, OnlyAbandonedFoldersOfTheProgramsNamingGo) {
  TempDir temp;
  TempDir outside;
  write_file(outside / "keep.txt", "the user's");
  const fs::path parent = temp / "tmp";
  write_file(parent / "kv-child-left" / "cache", "left by a killed helper");
  // The cache file has to be written before this, because mode 0500 takes the owner's write bit
  // away. Without that bit an ordinary user cannot delete entries inside, so the removal has to
  // cope with it for this folder to be counted.
  ASSERT_EQ(::chmod((parent / "kv-child-left").c_str(), 0500), 0);  // as a helper's home is made
  write_file(parent / "kvw-phone-1-left" / "media.bin", "decrypted");
  write_file(parent / "kvw-phone-file", "a file, not a folder of ours");
  write_file(parent / "someone-elses" / "data", "theirs");
  fs::create_directory_symlink(outside.path(), parent / "kvw-phone-link");
  // The name is fixed rather than random so that the second call further down asks for the same
  // folder and must be refused.
  auto live = kv::platform::make_held_folder(parent, [] { return std::string("kvw-phone-2-live"); });
  ASSERT_TRUE(live) << live.error();
  write_file(parent / "kvw-phone-2-live" / "media.bin", "in use");

  const std::string_view prefixes[] = {"kvw-phone-", "kv-child-"};
  // The two are kv-child-left and kvw-phone-1-left. The live folder is held, kvw-phone-file is no
  // folder, kvw-phone-link is a link, and someone-elses matches neither prefix.
  EXPECT_EQ(kv::platform::remove_abandoned_folders(parent, prefixes), 2u);

  EXPECT_FALSE(fs::exists(parent / "kv-child-left"));
  EXPECT_FALSE(fs::exists(parent / "kvw-phone-1-left"));
  EXPECT_EQ(kvtest::read_file(parent / "kvw-phone-2-live" / "media.bin"), "in use");
  EXPECT_TRUE(fs::is_regular_file(parent / "kvw-phone-file"));
  EXPECT_TRUE(fs::exists(parent / "someone-elses" / "data"));
  EXPECT_TRUE(fs::is_symlink(parent / "kvw-phone-link"));
  EXPECT_EQ(kvtest::read_file(outside / "keep.txt"), "the user's");

  auto again = kv::platform::make_held_folder(parent, [] { return std::string("kvw-phone-2-live"); });
  EXPECT_FALSE(again) << "an existing folder is never taken over";
  // Once the hold is dropped the live folder counts as abandoned, and the same call that passed
  // over it before now removes it.
  live->folder.reset();
  EXPECT_EQ(kv::platform::remove_abandoned_folders(parent, prefixes), 1u);
}

}  // namespace
