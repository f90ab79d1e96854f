/*
 * Checks that a file may be read only if its resolved path lies under a given root or was admitted
 * beforehand with allow_read. check_read_allowed answers with the canonical path or with a message
 * asking the user to choose again. It goes by what is on disk at the time of the call, so links
 * and removed files are judged afresh.
 */
#include <gtest/gtest.h>

#include "catalogue/access.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kv::catalogue::check_read_allowed;
using kv::catalogue::ReadAllowList;

TEST(ReadAllowList, AdmitsFilesUnderARootComponentByComponent) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "Archive/sub/a.jpg", "a");
  kvtest::write_file(tmp / "Archive2/x.jpg", "x");
  ReadAllowList list;
  // The missing root comes first, so it must be passed over without ending the search.
  const std::vector<fs::path> roots = {tmp / "missing-root", tmp / "Archive"};

  auto admitted = check_read_allowed(list, tmp / "Archive/./sub/../sub/a.jpg", roots);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(*admitted, fs::canonical(tmp / "Archive/sub/a.jpg"));
  EXPECT_TRUE(check_read_allowed(list, tmp / "Archive", roots).has_value()) << "the root is under itself";

  // "Archive2" begins with the text "Archive", so a plain string prefix test would wrongly admit
  // it.
  auto sibling = check_read_allowed(list, tmp / "Archive2/x.jpg", roots);
  ASSERT_FALSE(sibling.has_value());
  EXPECT_EQ(sibling.error(), "Choose this file again with Open or drag it onto the window.");
}

TEST(ReadAllowList, AdmitsAChosenFileUnderAnySpellingUntilItIsGone) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "chosen/a.jpg", "a");
  fs::create_directory_symlink(tmp / "chosen", tmp / "link");
  ReadAllowList list;
  // The file exists, but with no roots and an empty list nothing admits it.
  EXPECT_FALSE(check_read_allowed(list, tmp / "chosen/a.jpg", {}).has_value());

  // The link is stored as its real path and the missing file adds nothing, hence one entry.
  kv::catalogue::allow_read(list, tmp / "link/a.jpg");
  kv::catalogue::allow_read(list, tmp / "never-there.jpg");
  EXPECT_EQ(list.paths.size(), 1u);
  for (const auto& spelling : {tmp / "chosen/a.jpg", tmp / "chosen/../link/a.jpg", tmp / "link//a.jpg"}) {
    auto admitted = check_read_allowed(list, spelling, {});
    ASSERT_TRUE(admitted.has_value()) << spelling;
    EXPECT_EQ(*admitted, fs::canonical(tmp / "chosen/a.jpg"));
  }

  // Having been admitted is not enough once the path no longer resolves.
  fs::remove(tmp / "chosen/a.jpg");
  EXPECT_FALSE(check_read_allowed(list, tmp / "chosen/a.jpg", {}).has_value());
}

TEST(ReadAllowList, JudgesALinkByWhereItLeadsNow) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "root/inside.jpg", "in");
  kvtest::write_file(tmp / "elsewhere/secret.txt", "s");
  // By name the link is inside the root, but its target is outside.
  fs::create_symlink(tmp / "elsewhere/secret.txt", tmp / "root/link.txt");
  ReadAllowList list;
  EXPECT_FALSE(check_read_allowed(list, tmp / "root/link.txt", {tmp / "root"}).has_value());
}
