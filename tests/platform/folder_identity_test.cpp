/*
 * Checks how folder_relation places two paths to each other: as the same folder, one inside the
 * other, or apart. Each test builds a small tree in a temporary folder first, since the tables of
 * cases name its folders and its link. The tables then go through check_cases, which asks in both
 * directions and gathers every mismatch into one text, so an empty text means success. Returning
 * text lets the same check run directly and inside a mount namespace, where its result is handed
 * back and judged by the test outside.
 */
#include "platform/folder_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/mount_namespace.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kv::platform::folder_relation;
using kv::platform::FolderRelation;
using kvtest::TempDir;

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new relation. The "?" is reached only by a value that matches none of the cases.
const char* name_of(FolderRelation relation) {
  switch (relation) {
    case FolderRelation::apart: return "apart";
    case FolderRelation::same: return "same";
    case FolderRelation::inside: return "inside";
    case FolderRelation::contains: return "contains";
  }
  return "?";
}

// The expected value is read from first to second: {"data/store/sub", "data", inside} says that
// the first path lies inside the second. The tables never list "contains", which is checked only
// through the backward call.
struct Case {
  std::string first;  // below the test's folder
  std::string second;
  FolderRelation expected;
};

// Every case in both directions (the reverse of "inside" is "contains"); empty text when all hold.
std::string check_cases(const fs::path& base, const std::vector<Case>& cases) {
  // Only inside and contains swap when the paths change places; same and apart are symmetric and
  // come back as they are.
  auto reversed = [](FolderRelation relation) {
    if (relation == FolderRelation::inside) return FolderRelation::contains;
    if (relation == FolderRelation::contains) return FolderRelation::inside;
    return relation;
  };
  std::string failures;
  for (const Case& c : cases) {
    const FolderRelation forward = folder_relation(base / c.first, base / c.second);
    const FolderRelation backward = folder_relation(base / c.second, base / c.first);
    // Both directions must hold. For data/store/sub and data, forward has to be inside and
    // backward contains; if either differs, one line with both answers is added and the loop goes
    // on, so a single run shows all wrong cases.
    if (forward != c.expected || backward != reversed(c.expected)) {
      failures += c.first + " / " + c.second + ": " + name_of(forward) + " and " + name_of(backward) + ", expected " +
                  name_of(c.expected) + "\n";
    }
  }
  return failures;
}

// data/store (with sub/ and a file), data/other, and a link to data/store beside them.
void make_tree(const fs::path& base) {
  fs::create_directories(base / "data" / "store" / "sub");
  fs::create_directories(base / "data" / "other");
  // A file in the tree lets a case ask about a path that is not a folder: link/photo.jpg has to
  // count as inside data/store.
  kvtest::write_file(base / "data" / "store" / "photo.jpg", "x");
  fs::create_directory_symlink(base / "data" / "store", base / "link");
}

TEST(FolderIdentity, RelationOfTwoPathsByLinksSpellingsAndFoldersStillToBeMade) {
  TempDir dir;
  make_tree(dir.path());
  // The missing rest is compared by whole names: link/new and data/store/newer both exist up to
  // store, but "new" being the start of "newer" does not make one inside the other. For gone/a and
  // gone/b even the shared parent is missing, and the differing last names keep them apart.
  EXPECT_EQ(check_cases(dir.path(), {
                                        {"data/store", "data/store", FolderRelation::same},
                                        {"data/store/", "data/./store", FolderRelation::same},
                                        {"data/other/../store", "data/store", FolderRelation::same},
                                        {"link", "data/store", FolderRelation::same},
                                        {"link/sub", "data/store", FolderRelation::inside},
                                        {"data/store/sub", "data", FolderRelation::inside},
                                        {"link/photo.jpg", "data/store", FolderRelation::inside},
                                        {"data/store/sub", "data/other", FolderRelation::apart},
                                        {"data/other", "link", FolderRelation::apart},
                                        // Missing folders count by their existing part and the rest of their text.
                                        {"link/new", "data/store/new", FolderRelation::same},
                                        {"link/new/deeper", "data/store/new", FolderRelation::inside},
                                        {"link/new/deeper", "data/store", FolderRelation::inside},
                                        {"link/new", "data/store/newer", FolderRelation::apart},
                                        {"data/missing", "data/store", FolderRelation::apart},
                                        {"gone/a", "gone/b", FolderRelation::apart},
                                    }),
            "");
}

// One folder with two paths that no text comparison sees: a bind mount, as a drive mounted twice or
// a share mounted twice also gives.
TEST(FolderIdentity, ABindMountIsTheFolderItShows) {
  TempDir dir;
  make_tree(dir.path());
  // A failed mount returns its own message at once, so the cases never run on a half-made setup
  // and report misleading relations.
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = kvtest::bind_mount(dir / "data", dir / "mnt" / "alias"); !failed.empty()) return failed;
    // A folder shown away from its parent still lies inside that parent.
    if (auto failed = kvtest::bind_mount(dir / "data" / "store", dir / "mnt" / "store"); !failed.empty()) return failed;
    // Going up from mnt/store by path leads to mnt and never to data, yet the expected answer is
    // inside, because the folder shown there is data/store. Missing folders follow the same rule:
    // mnt/alias/store/new and link/new both exist up to store and add the same name, so they are
    // the same.
    return check_cases(dir.path(), {
                                       {"mnt/alias", "data", FolderRelation::same},
                                       {"mnt/alias/store", "link", FolderRelation::same},
                                       {"mnt/alias/store/sub", "data/store", FolderRelation::inside},
                                       {"mnt/alias/store/new/deeper", "data/store/new", FolderRelation::inside},
                                       {"mnt/alias/store/new", "link/new", FolderRelation::same},
                                       {"mnt/alias/other", "data/store", FolderRelation::apart},
                                       {"mnt/store", "data", FolderRelation::inside},
                                       {"mnt/store/sub", "mnt/alias", FolderRelation::inside},
                                       {"mnt/store/new", "data/store/new", FolderRelation::same},
                                       {"mnt/store", "data/other", FolderRelation::apart},
                                   });
  });
  // This has to come before the check of the failure text, since GTEST_SKIP leaves the test and a
  // system without such namespaces is then reported as skipped, not as passed or failed.
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

}  // namespace
