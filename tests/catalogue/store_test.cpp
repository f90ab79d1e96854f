// The catalogue store: folders, identifiers, time stamps, loading with its repairs, the atomic
// write and the catalogue lock.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <cctype>
#include <thread>

#include <gtest/gtest.h>

#include "catalogue/catalogue_change.h"
#include "catalogue/drives.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "mount_namespace.h"
#include "platform/folders.h"
#include "support/catalogue_fixtures.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using kvtest::asset_record;
using kvtest::Environment;
using kvtest::read_file;
using kvtest::root_at;
using kvtest::TempDir;
using kvtest::write_file;

// Drives the catalogue store through real files in temporary folders and checks both what a call
// returns and what it leaves on disk. Small builders make records with a fixed creation time, so
// catalogues built separately compare equal, and most repair and load cases start from a settled
// catalogue with one thing put wrong. Inode numbers and the count of index reads show whether a
// file was replaced or read, which its content cannot tell. Cases that need a full or read-only
// disk run in a private mount namespace and hand back their failure as text, empty for success.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Rewriting a file in place keeps this number, while renaming a new file over it gives another
  // one. The zeroed struct makes a path that stat cannot read come out as 0, so the file should
  // exist before two results are compared.
  return info.st_ino;
}

// Lists hidden files too, so a temporary file left by a write shows up in the comparison. A folder
// that does not exist makes the iterator throw.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // The directory iterator gives no fixed order; sorting makes the result comparable with a
  // literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// The fixed creation time keeps two libraries built from the same arguments equal. Fields not set
// here keep the defaults of Library.
Library library(std::string id, std::string name, std::int32_t sort_order = 0) {
  Library result;
  result.id = std::move(id);
  result.name = std::move(name);
  result.created_at = "2024-01-01T00:00:00.000Z";
  result.sort_order = sort_order;
  return result;
}

// Passing std::nullopt gives a collection filed under no library, a state the repairs must handle.
Collection collection(std::string id, std::string name, std::optional<std::string> library_id) {
  Collection result;
  result.id = std::move(id);
  result.name = std::move(name);
  result.created_at = "2024-01-01T00:00:00.000Z";
  result.library_id = std::move(library_id);
  return result;
}

// No storage path is set, so packages of such an Archive belong under the root folder; a test that
// wants another drive sets storage_path itself.
Archive archive(std::string id, std::string name, std::string collection_id, std::int32_t sort_order = 0) {
  Archive result;
  result.id = std::move(id);
  result.name = std::move(name);
  result.collection_id = std::move(collection_id);
  result.created_at = "2024-01-01T00:00:00.000Z";
  result.sort_order = sort_order;
  return result;
}

// A catalogue that needs no repair.
ArchiveIndex settled_catalogue() {
  // Every link resolves: x1 names c1 and a1, a1 names c1, and c1 names the library called Home.
  // The version stays at its default, which must be the current one, since the upgrade tests
  // expect exactly this catalogue after a load.
  ArchiveIndex index;
  index.libraries = {library("home", "Home")};
  index.collections = {collection("c1", "General", "home")};
  index.archives = {archive("a1", "Welcome", "c1")};
  index.assets = {asset_record("x1", "c1", "a1")};
  return index;
}

// The order of choice is APPDATA, then XDG_DATA_HOME, then .local/share under HOME. Empty values
// and a relative XDG path are passed over: in the third row both happen, so the answer comes from
// /h.
TEST(Folders, AppDataFoldersFollowTheEnvironment) {
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/r/roaming", "/x/data", "/h", "/r/roaming/com.kestrel.vault"},
           {nullptr, "/x/data", "/h", "/x/data/com.kestrel.vault"},
           {"", "relative/data", "/h", "/h/.local/share/com.kestrel.vault"},
           {nullptr, nullptr, "/h", "/h/.local/share/com.kestrel.vault"},
           {nullptr, nullptr, nullptr, std::nullopt},
       }) {
    Environment env{{"APPDATA", c.appdata}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    auto folder = platform::app_data_folder();
    // With none of the three variables usable the call gives an error; it does not make up a
    // folder.
    if (c.expected) {
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_EQ(folder->string(), *c.expected);
    } else {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error(), platform::kNoAppDataFolder);
    }
  }
  // The same order holds for the local folder, with its own variables and .local/state as the last
  // choice.
  for (const Case& c : std::initializer_list<Case>{
           {"/l/local", "/x/state", "/h", "/l/local/com.kestrel.vault"},
           {nullptr, "/x/state", "/h", "/x/state/com.kestrel.vault"},
           {nullptr, nullptr, "/h", "/h/.local/state/com.kestrel.vault"},
           {nullptr, nullptr, nullptr, std::nullopt},
       }) {
    // The appdata member of the row carries LOCALAPPDATA in this loop.
    Environment env{{"LOCALAPPDATA", c.appdata}, {"XDG_STATE_HOME", c.xdg}, {"HOME", c.home}};
    auto folder = platform::local_app_data_folder();
    // An error is turned into std::nullopt so that one comparison covers both outcomes; its text
    // is not checked here.
    EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.expected);
  }
}

// The location file counts only when its text names an existing folder. Otherwise the root is the
// archive folder under app data, and the caller gets no error to tell the two apart.
TEST(Store, ArchiveRootComesFromTheLocationFileOrFallsBackQuietly) {
  TempDir dir;
  Environment env{{"APPDATA", (dir / "roaming").c_str()}};
  fs::path app_data = dir / "roaming" / "com.kestrel.vault";
  fs::path chosen = dir / "my archive";
  fs::create_directories(chosen);
  // A folder name may end in a space; the path is used as written, never trimmed to its twin.
  fs::path spaced = dir / "my archive ";
  // Both twins exist, so trimming the path would still find a folder; only the comparison of the
  // full path can reveal it.
  fs::create_directories(spaced);

  struct Case {
    std::optional<std::string> file;  // content of archive-location.txt; none: no file
    fs::path expected;
  };
  // A leading tab or a trailing no-break space makes the text name a folder that is not there, so
  // those rows fall back. The last row falls back because the byte FF cannot occur in UTF-8.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, app_data / "archive"},
           {chosen.string(), chosen},
           {spaced.string(), spaced},
           // A line end an editor added is dropped; other white space is part of the path.
           {chosen.string() + "\n", chosen},
           {spaced.string() + "\r\n", spaced},
           {" \t" + chosen.string(), app_data / "archive"},
           {chosen.string() + "\u00a0", app_data / "archive"},
           {(dir / "missing").string(), app_data / "archive"},
           {"  \n", app_data / "archive"},
           {chosen.string() + "\xFF", app_data / "archive"},
       }) {
    // Starting each row without the app data folder keeps the location file of the row before from
    // deciding this one, and means a fallback folder found below was made during this row.
    fs::remove_all(app_data);
    if (c.file) write_file(app_data / "archive-location.txt", *c.file);
    platform::Places places;
    auto root = archive_root(places);
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(root->folder, c.expected);
    EXPECT_EQ(root->app_data, app_data);
    // In the fallback rows nothing in the test creates app_data / "archive", so this also proves
    // that the folder is made on demand.
    EXPECT_TRUE(fs::is_directory(root->folder));
  }
}

// An identifier has 1 to 64 characters from ASCII letters, digits, underscore and hyphen. It
// becomes a folder name under assets, so separators and dots must be refused or an id could name a
// place outside it.
TEST(Store, IdentifierRule) {
  for (const std::string& id : {std::string("a_B-9"), std::string(64, 'x'), std::string("3f0c1e2a-0000-4000-8000-000000000000")}) {
    EXPECT_TRUE(is_valid_id(id)) << id;
  }
  // The explicit length 3 keeps the NUL inside the last string. Without it the string would end at
  // the NUL and be "a", which is valid.
  for (const std::string& id : {std::string(), std::string(65, 'x'), std::string("\xC3\xA9"), std::string("a b"),
                                std::string("a.b"), std::string("a/b"), std::string(".."), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_id(id)) << id;
  }
}

// The argument is milliseconds since 1970 in UTC, and a negative one is held at the epoch.
TEST(Store, TimeStamps) {
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_timestamp(-5), "1970-01-01T00:00:00.000Z");
  // One millisecond before March 2000, which had a leap day. The row for 2100 checks the opposite:
  // that year has none, so 31 + 28 = 59 days after New Year it is already 1 March.
  EXPECT_EQ(format_timestamp(951'868'799'999), "2000-02-29T23:59:59.999Z");
  EXPECT_EQ(format_timestamp(1'714'554'187'045), "2024-05-01T09:03:07.045Z");
  EXPECT_EQ(format_timestamp(4'107'542'400'000), "2100-03-01T00:00:00.000Z");
  std::string now = now_timestamp();
  ASSERT_EQ(now.size(), 24u);
  for (std::size_t i = 0; i < now.size(); ++i) {
    // The literal serves as a mask: a '0' stands for any digit, and every other character must
    // match exactly.
    char expected = "0000-00-00T00:00:00.000Z"[i];
    EXPECT_TRUE(expected == '0' ? std::isdigit(static_cast<unsigned char>(now[i])) != 0 : now[i] == expected) << now;
  }
  // Fixed-width fields, largest unit first, make text order equal time order. The bare year is a
  // prefix and so sorts before any full stamp of 2024.
  EXPECT_GE(now, "2024");
}

TEST(Store, FirstLoadWritesTheDefaultCatalogueAndLaterLoadsChangeNothing) {
  TempDir dir;
  const Root root = root_at(dir / "root");
  auto index = load_or_create_index(root);
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(index->libraries.size(), 1u);
  ASSERT_EQ(index->collections.size(), 1u);
  ASSERT_EQ(index->archives.size(), 1u);
  EXPECT_EQ(index->version, 2);
  EXPECT_TRUE(index->assets.empty());
  const Library& home = index->libraries[0];
  EXPECT_EQ(home.name, "Home");
  EXPECT_EQ(home.accent, "#00D26A");
  EXPECT_EQ(home.sort_order, 0);
  EXPECT_EQ(index->collections[0].name, "General");
  EXPECT_EQ(index->collections[0].library_id, home.id);
  EXPECT_EQ(index->archives[0].name, "Welcome");
  EXPECT_EQ(index->archives[0].collection_id, index->collections[0].id);
  EXPECT_EQ(index->archives[0].sort_order, 0);
  EXPECT_TRUE(is_valid_id(home.id));
  // Created from the outside in: the library is stamped no later than its collection, and that no
  // later than its Archive. Equal stamps are allowed because all three can fall in one
  // millisecond.
  EXPECT_LE(home.created_at, index->collections[0].created_at);
  EXPECT_LE(index->collections[0].created_at, index->archives[0].created_at);

  // The returned catalogue and the file must agree byte for byte, or the next load would see
  // something other than what the caller was given.
  std::string written = read_file(root / "index.json");
  EXPECT_EQ(written, serialize_index(*index));
  // Equal content would not rule out a rewrite. The unchanged inode shows that the second load did
  // not replace the file.
  ino_t before = inode_of(root / "index.json");
  auto again = load_index(root);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *index);
  EXPECT_EQ(inode_of(root / "index.json"), before);
  EXPECT_EQ(names_in(root.folder), std::vector<std::string>{"index.json"});
}

// An edit keeps the catalogue it wrote, and the next command starts from it without reading
// index.json; a file written meanwhile by anyone else is read, however little it differs (same size,
// rewritten in place or replaced), and a failed change keeps nothing half-done.
TEST(Store, TheCatalogueAnEditWroteServesTheNextLoadUntilAnotherWriterChangesIt) {
  TempDir dir;
  const Root root = root_at(dir / "root");
  // The edits below use assets.at(0), so the catalogue needs one asset before the first of them.
  ArchiveIndex start = default_catalogue();
  start.assets.push_back(asset_record(start.archives[0], "a1"));
  ASSERT_TRUE(write_index(root, start));
  // Reports success and a change, so the edit is written. The title is moved out of the closure,
  // so the edit can run only once for each call.
  auto title_it = [&](std::string title) {
    return change_catalogue<bool>(root, [&](ArchiveIndex& index) -> ChangeResult<bool> {
      index.assets.at(0).title = std::move(title);
      return Change<bool>{true, true};
    });
  };

  ASSERT_TRUE(title_it("one"));
  // Counted after the first edit, which may itself have to read the file. From here on neither the
  // second edit nor the load after it may add to the count.
  const auto reads = index_file_reads();
  ASSERT_TRUE(title_it("two"));
  EXPECT_EQ(load_index(root)->assets.at(0).title, "two");
  EXPECT_EQ(index_file_reads(), reads);

  // The letters of "two" in another order keep the file size, and writing in place keeps the
  // inode, so neither of these is enough to notice the other writer.
  ArchiveIndex other = *load_index(root);
  other.assets.at(0).title = "owt";  // same size
  write_file(root / "index.json", serialize_index(other));  // in place, right after the load
  EXPECT_EQ(load_index(root)->assets.at(0).title, "owt");

  ASSERT_TRUE(title_it("six"));
  other.assets.at(0).title = "xis";
  // The second way to change the file: written under another name and renamed into place, as an
  // atomic writer does. The size is again the same, but the inode is new.
  write_file(root / "next.json", serialize_index(other));
  fs::rename(root / "next.json", root / "index.json");
  EXPECT_EQ(load_index(root)->assets.at(0).title, "xis");

  // A change that fails after touching the catalogue leaves nothing of it for the next load.
  auto failed = change_catalogue<bool>(root, [&](ArchiveIndex& index) -> ChangeResult<bool> {
    index.assets.at(0).title = "half";
    return tl::make_unexpected(std::string("refused"));
  });
  EXPECT_FALSE(failed);
  // If the failed edit had worked on the kept catalogue itself, this load would return "half"
  // although the file still says "xis".
  EXPECT_EQ(load_index(root)->assets.at(0).title, "xis");
}

TEST(Store, CatalogueThatCannotBeReadIsReportedAndNeverReplaced) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string error;
  };
  // Columns count the characters read, so "{}" fails at column 2 and an empty file at column 0. In
  // the second row the bad byte comes after the closing brace, and the encoding is still what gets
  // reported.
  for (const Case& c : std::initializer_list<Case>{
           {"{}", "missing field `version` at line 1 column 2"},
           {"{\"version\":2,\"collections\":[],\"assets\":[]}\xFF", "stream did not contain valid UTF-8"},
           {"", "EOF while parsing a value at line 1 column 0"},
       }) {
    write_file(dir / "index.json", c.content);
    auto index = load_or_create_index(root_at(dir.path()));
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error(), c.error);
    EXPECT_EQ(read_file(dir / "index.json"), c.content);
    // A package can still be located while the catalogue is unreadable: the answer is then the
    // default place under the root.
    EXPECT_EQ(locate_package(root_at(dir.path()), "x1").value().full(), dir / "assets" / "x1");
  }

  // Only a missing file makes a default catalogue; another failure to read it is the error.
  fs::remove(dir / "index.json");
  // A folder named index.json does exist, so it must not be taken for a first start. Reading it
  // fails with EISDIR, which is 21 on Linux.
  fs::create_directory(dir / "index.json");
  auto directory = load_or_create_index(root_at(dir.path()));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Is a directory (os error 21)");
  // Here the root itself is a plain file, so the path below it fails with ENOTDIR, 20, and the
  // file must keep its content.
  write_file(dir / "file", "x");
  auto not_folder = load_or_create_index(root_at(dir / "file"));
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST(Store, OlderVersionIsUpgradedAndRewrittenOnce) {
  TempDir dir;
  ArchiveIndex old = settled_catalogue();
  // Only the version differs from the settled catalogue, so the rewritten file must equal the
  // settled text with no other repair mixed in.
  old.version = 1;
  write_file(dir / "index.json", serialize_index(old));
  ASSERT_TRUE(load_or_create_index(root_at(dir.path())));
  ArchiveIndex expected = settled_catalogue();
  EXPECT_EQ(read_file(dir / "index.json"), serialize_index(expected));

  // Taken after the upgrade. A load that rewrote an already current catalogue would change it.
  ino_t before = inode_of(dir / "index.json");
  ASSERT_TRUE(load_or_create_index(root_at(dir.path())));
  EXPECT_EQ(inode_of(dir / "index.json"), before);
}

// While another process holds the catalogue lock, a load that must not wait reads index.json as it
// stands and writes nothing: repairs stay in memory, and a catalogue that is not exactly the file
// carries no stamp, so it is neither kept nor reused as that file. With the lock free it is an
// ordinary load, which writes its repairs.
TEST(Store, ALoadThatMustNotWaitReadsIndexJsonAsItStandsWhileTheLockIsHeld) {
  TempDir dir;
  const Root root = root_at(dir.path());
  ArchiveIndex old = settled_catalogue();
  old.version = 1;
  const std::string old_text = serialize_index(old);
  const std::string settled_text = serialize_index(settled_catalogue());
  write_file(dir / "index.json", old_text);
  // Kept across the calls on purpose: each call gets the result of the one before and can reuse it
  // when its stamp still matches the file.
  LoadedIndex loaded;
  {
    // A second handle on the lock file in this process stands in for the other process. It is
    // released at the end of the block, and the last part of the test depends on that.
    auto other_process = platform::lock_named_mutex(root.app_data / kCatalogueLockFile);
    ASSERT_TRUE(other_process) << other_process.error();

    // Success with false means the lock was busy and the file was only read; true means an
    // ordinary load took place.
    auto repaired_only_here = load_index_unless_busy(root, loaded);
    ASSERT_TRUE(repaired_only_here) << repaired_only_here.error();
    EXPECT_FALSE(*repaired_only_here);
    EXPECT_EQ(loaded.index.version, INDEX_VERSION);
    EXPECT_FALSE(loaded.stamp);
    EXPECT_EQ(read_file(dir / "index.json"), old_text);

    write_file(dir / "index.json", settled_text);
    auto settled = load_index_unless_busy(root, loaded);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_FALSE(*settled);
    // This text needs no repair, so memory and file are the same and the result may carry a stamp.
    EXPECT_TRUE(loaded.stamp);
    EXPECT_EQ(loaded.index.assets.size(), 1u);
    // With the stamp still matching, the next call answers from the loaded catalogue without
    // opening the file, even though the lock is held.
    const auto reads = index_file_reads();
    ASSERT_TRUE(load_index_unless_busy(root, loaded));
    EXPECT_EQ(index_file_reads(), reads);

    write_file(dir / "index.json", "{}");
    auto broken = load_index_unless_busy(root, loaded);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "missing field `version` at line 1 column 2");
    EXPECT_EQ(read_file(dir / "index.json"), "{}");
    // A failed load must leave the caller's earlier catalogue untouched; the one asset is still
    // that of the settled catalogue.
    EXPECT_EQ(loaded.index.assets.size(), 1u);
  }
  write_file(dir / "index.json", old_text);
  // The stamp in loaded belongs to the settled text, but the file is version 1 again, so the load
  // must read it, upgrade it and write it back.
  auto free = load_index_unless_busy(root, loaded);
  ASSERT_TRUE(free) << free.error();
  EXPECT_TRUE(*free);
  EXPECT_EQ(read_file(dir / "index.json"), settled_text);
}

// Runs the repairs on a catalogue and returns it (and whether anything changed).
std::pair<ArchiveIndex, bool> repaired(ArchiveIndex index) {
  // The index is a copy, so callers can go on using their damaged original. The flag is taken
  // before the index is moved into the result.
  bool changed = repair_index(index);
  return {std::move(index), changed};
}

// The name must match exactly: "home" and "HOME" do not count as Home. The new library gets the
// lowest sort order minus one, so a lowest of -2 gives -3, and no libraries at all gives -1. At
// the smallest 32-bit value it stays there, since one less would overflow.
TEST(Repairs, HomeLibraryIsAddedFirstBelowTheLowestSortOrder) {
  struct Case {
    std::vector<Library> libraries;
    std::int32_t expected_sort_order;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{library("l1", "home", 0), library("l2", "HOME", 5)}, -1},
           {{library("l1", "A", 3), library("l2", "B", -2)}, -3},
           {{}, -1},
           {{library("l1", "A", std::numeric_limits<std::int32_t>::min())}, std::numeric_limits<std::int32_t>::min()},
       }) {
    ArchiveIndex index;
    index.libraries = c.libraries;
    auto [result, changed] = repaired(index);
    EXPECT_TRUE(changed);
    ASSERT_EQ(result.libraries.size(), c.libraries.size() + 1);
    // Home comes first in the list as well as in sort order, so code that takes the first library
    // gets it.
    EXPECT_EQ(result.libraries[0].name, "Home");
    EXPECT_EQ(result.libraries[0].accent, "#00D26A");
    EXPECT_EQ(result.libraries[0].sort_order, c.expected_sort_order);
    EXPECT_TRUE(result.libraries[0].fields.empty());
  }
}

TEST(Repairs, CollectionsAreFiledUnderHomeAndGetArchives) {
  ArchiveIndex index;
  // Home stands second, so the repair has to look for it; filing under the first library would put
  // A and B into Other.
  index.libraries = {library("other", "Other"), library("home", "Home")};
  index.collections = {collection("ca", "A", "deleted"), collection("cb", "B", std::nullopt),
                       collection("cc", "C", "other")};
  auto [result, changed] = repaired(index);
  EXPECT_TRUE(changed);
  EXPECT_EQ(result.collections[0].library_id, "home");
  EXPECT_EQ(result.collections[1].library_id, "home");
  EXPECT_EQ(result.collections[2].library_id, "other");
  // No Archives existed, so each collection gets one of its own name, with sort orders 0, 1 and 2
  // in collection order.
  ASSERT_EQ(result.archives.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result.archives[i].name, result.collections[i].name);
    EXPECT_EQ(result.archives[i].collection_id, result.collections[i].id);
    EXPECT_EQ(result.archives[i].sort_order, static_cast<std::int32_t>(i));
    EXPECT_TRUE(result.archives[i].drive_online && result.archives[i].storage_writable);
    EXPECT_TRUE(is_valid_id(result.archives[i].id));
  }

  // With an Archive in A only, B gets one after it; two collections sharing an id share one.
  index.collections = {collection("ca", "A", "home"), collection("cb", "B", "home"), collection("cb", "B2", "home")};
  index.archives = {archive("a1", "A", "ca")};
  auto [partial, partial_changed] = repaired(index);
  EXPECT_TRUE(partial_changed);
  // Two and not three: the Archive made for the first "cb" is found again for the second. It
  // carries the first one's name, B, and its sort order 1 follows the 0 of a1.
  ASSERT_EQ(partial.archives.size(), 2u);
  EXPECT_EQ(partial.archives[1].name, "B");
  EXPECT_EQ(partial.archives[1].collection_id, "cb");
  EXPECT_EQ(partial.archives[1].sort_order, 1);
}

// A known Archive wins over the asset's collection, which is then corrected to match. Without a
// known Archive the first one of the collection is used, and without a known collection the first
// one in the catalogue. Either way the asset ends with a pair that belongs together.
TEST(Repairs, AssetsArePlacedInAnArchiveOfTheirCollection) {
  ArchiveIndex index;
  index.libraries = {library("home", "Home")};
  index.collections = {collection("cx", "X", "home"), collection("cy", "Y", "home")};
  // Y has two Archives so that "first Archive of Y" can go wrong: ay is ahead of ay2 both in the
  // list and by sort order.
  index.archives = {archive("ax", "X", "cx"), archive("ay", "Y", "cy"), archive("ay2", "Y2", "cy", 2)};
  index.assets = {
      asset_record("settled", "cx", "ax"),
      asset_record("wrong-collection", "cy", "ax"),  // its Archive belongs to X
      asset_record("no-archive", "cy", ""),          // pre-Archive file: first Archive of Y
      asset_record("lost", "gone", "gone"),          // unknown everything: the first Archive of all
  };
  auto [result, changed] = repaired(index);
  EXPECT_TRUE(changed);
  EXPECT_EQ(result.assets[0].collection_id, "cx");
  EXPECT_EQ(result.assets[0].archive_id, "ax");
  // The asset named cy and ax. Since ax exists and belongs to cx, the collection changes and the
  // Archive stays.
  EXPECT_EQ(result.assets[1].collection_id, "cx");
  EXPECT_EQ(result.assets[1].archive_id, "ax");
  EXPECT_EQ(result.assets[2].collection_id, "cy");
  EXPECT_EQ(result.assets[2].archive_id, "ay");
  EXPECT_EQ(result.assets[3].collection_id, "cx");
  EXPECT_EQ(result.assets[3].archive_id, "ax");
  // Repairing a repaired catalogue must change nothing, or every load would write the file again.
  EXPECT_FALSE(repaired(result).second);
}

TEST(Repairs, PhoneAssetsKeepTheirAnchorOnlyAsAnUnverifiedClaim) {
  // The two values differ in their fill letter, so the checks can tell whether a claim came from
  // the reference or was there before.
  const std::string reference = "0x" + std::string(64, 'a');
  const std::string claim = "0x" + std::string(64, 'c');
  ArchiveIndex index = settled_catalogue();
  Asset only_reference = asset_record("p1", "c1", "a1");
  only_reference.source = "kestrelshot";
  only_reference.anchor_reference = reference;
  only_reference.seal_status = "anchored-polygon";
  Asset both = only_reference;
  both.id = "p2";
  both.phone_anchor_claim = claim;
  // Has the same reference and status as the phone assets but not their source, so the repair must
  // leave it exactly as it is.
  Asset ordinary = asset_record("o1", "c1", "a1");
  ordinary.anchor_reference = reference;
  ordinary.seal_status = "anchored-polygon";
  index.assets = {only_reference, both, ordinary};

  auto [result, changed] = repaired(index);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(result.assets[0].anchor_reference);
  // The reference is moved and not just cleared, so its value survives as a claim while the status
  // drops to sealed-local.
  EXPECT_EQ(result.assets[0].phone_anchor_claim, reference);
  EXPECT_EQ(result.assets[0].seal_status, "sealed-local");
  EXPECT_FALSE(result.assets[1].anchor_reference);
  // A claim that is already there is kept, and the reference is dropped without overwriting it.
  EXPECT_EQ(result.assets[1].phone_anchor_claim, claim);
  EXPECT_EQ(result.assets[2], ordinary);
}

TEST(Repairs, SettledCatalogueNeedsNothing) {
  auto [result, changed] = repaired(settled_catalogue());
  EXPECT_FALSE(changed);
  // Checked next to the flag because a change made without reporting it would stay in memory and
  // never reach the file.
  EXPECT_EQ(result, settled_catalogue());
  // An empty catalogue gains Home and keeps having no Archives without rewriting each time.
  ArchiveIndex empty;
  EXPECT_TRUE(repair_index(empty));
  EXPECT_FALSE(repair_index(empty));
}

TEST(AtomicWrite, ReplacesTheFileWithPrivateMode) {
  TempDir dir;
  // The folder "nested" does not exist yet, so the first write has to create it.
  fs::path target = dir / "nested" / "index.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  // Read and write for the owner and nothing for group or others, that is 0600, also after an
  // existing file was replaced.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(dir / "nested"), std::vector<std::string>{"index.json"});
}

TEST(AtomicWrite, FailuresLeaveTheOldContentAndNoTemporaryFile) {
  TempDir dir;
  // The root path has no file name to write to, so the call stops with its own sentence and not a
  // system error.
  auto no_name = write_file_atomic("/", "x");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error(), "The Archive folder is not valid.");

  write_file(dir / "plain-file", "x");
  auto parent_is_file = write_file_atomic(dir / "plain-file" / "index.json", "x");
  ASSERT_FALSE(parent_is_file);
  EXPECT_EQ(parent_is_file.error(), "Not a directory (os error 20)");

  // The rename fails when the target is a folder with content: nothing of it changes.
  write_file(dir / "target" / "keep.txt", "kept");
  auto move_failed = write_file_atomic(dir / "target", "new");
  ASSERT_FALSE(move_failed);
  // Only the form of the message is checked, as the exact system error for renaming onto a folder
  // is not what matters here.
  EXPECT_NE(move_failed.error().find("(os error"), std::string::npos);
  EXPECT_EQ(read_file(dir / "target" / "keep.txt"), "kept");
  // The listing covers the folder that holds the target, so a temporary file left beside it would
  // appear as a third name.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"plain-file", "target"}));
}

TEST(AtomicWrite, FullDiskLeavesTheOldFileIntact) {
  TempDir dir;
  fs::path volume = dir / "volume";
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = kvtest::mount_tmpfs(volume, "size=16k"); !failed.empty()) return failed;
    fs::path target = volume / "index.json";
    if (!write_file_atomic(target, "old catalogue")) return "first write failed";
    // 64 KiB on a 16 KiB volume runs out of space partway. The old 13 bytes survive because the
    // new content goes to a separate file and is renamed only once complete.
    auto written = write_file_atomic(target, std::string(64 * 1024, 'x'));
    if (written) return "a write larger than the volume succeeded";
    if (written.error() != "No space left on device (os error 28)") return "error: " + written.error();
    if (read_file(target) != "old catalogue") return "old content changed";
    if (names_in(volume) != std::vector<std::string>{"index.json"}) return "a temporary file was left";
    return "";
  });
  // Looked at before the failure text, so a system that refuses the namespace skips the test and
  // does not fail it.
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

TEST(Store, FailedRepairWriteReturnsTheErrorAndKeepsTheFile) {
  TempDir dir;
  fs::path root = dir / "root";
  ArchiveIndex old = settled_catalogue();
  old.version = 1;
  std::string content = serialize_index(old);
  write_file(root / "index.json", content);
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    // A read-only view of the root: reading works, the rewrite cannot.
    if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind mount failed";
    if (::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return "remount failed";
    // The repaired catalogue exists in memory at this point, but handing it out would hide that it
    // was not saved, so the load must fail.
    auto index = load_or_create_index(root_at(root));
    if (index) return "a catalogue was returned although it could not be saved";
    if (index.error() != "Read-only file system (os error 30)") return "error: " + index.error();
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(read_file(root / "index.json"), content);
  EXPECT_EQ(names_in(root), std::vector<std::string>{"index.json"});
}

// Adds one to the first library's sort order `rounds` times, each under the catalogue lock; false
// when a step fails.
bool bump_sort_order(const Root& root, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    // Held to the end of the round, so reading, adding and writing are one step. Without it two
    // writers could both read 7 and both write 8, and one addition would be lost.
    auto lock = CatalogueLock::take(root);
    if (!lock) return false;
    auto index = load_or_create_index(root);
    if (!index) return false;
    index->libraries[0].sort_order += 1;
    if (!write_index(root, *index)) return false;
  }
  return true;
}

// Threads of this process and a second process on the same app data folder: only the lock file
// keeps the other process's changes from being lost.
TEST(Store, ConcurrentWritersUnderTheLockLoseNothing) {
  TempDir dir;
  // The catalogue and the lock file get separate folders, so each can be listed on its own at the
  // end.
  const Root root{dir / "root", dir / "app-data", std::nullopt};
  fs::create_directories(root.app_data);
  // Creates the default catalogue before any writer starts, so they all count up from a sort order
  // of 0.
  ASSERT_TRUE(load_index(root));
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;

  // Forked before the threads start: a child gets only the calling thread, and a mutex held by
  // another thread at that moment would stay locked in it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child here, without the rest of the test and without exit handlers or buffers
  // inherited from the parent. Its exit code is the only thing it reports.
  if (child == 0) ::_exit(bump_sort_order(root, kRounds) ? 0 : 1);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] { EXPECT_TRUE(bump_sort_order(root, kRounds)); });
  }
  // Readers meanwhile always see a whole catalogue.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(load_index(root));
  for (auto& thread : threads) thread.join();
  int status = 0;
  // The child's additions count only once it has finished, so it is waited for before the total is
  // read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto index = load_index(root);
  ASSERT_TRUE(index);
  // Eight threads and one child with 25 rounds each give 9 * 25 = 225; a smaller number means a
  // lost update.
  EXPECT_EQ(index->libraries[0].sort_order, (kThreads + 1) * kRounds);
  EXPECT_EQ(names_in(root.folder), std::vector<std::string>{"index.json"});
  // The lock file stays after use. Removing it could let one writer lock the old file while
  // another locks a new one of the same name.
  EXPECT_EQ(names_in(root.app_data), std::vector<std::string>{"catalogue.lock"});
}

TEST(Store, ArchiveForCollectionFindsOrAppends) {
  ArchiveIndex index = settled_catalogue();
  // The name is used only when an Archive has to be made, so an existing one is neither renamed
  // nor duplicated.
  EXPECT_EQ(archive_for_collection(index, "c1", "ignored"), "a1");
  EXPECT_EQ(index.archives.size(), 1u);
  // The catalogue has no collection c2, and the Archive is appended all the same: the collection
  // id is not looked up, so a caller may add the collection afterwards.
  std::string made = archive_for_collection(index, "c2", "Second");
  ASSERT_EQ(index.archives.size(), 2u);
  EXPECT_EQ(index.archives[1].id, made);
  EXPECT_EQ(index.archives[1].name, "Second");
  EXPECT_EQ(index.archives[1].collection_id, "c2");
  EXPECT_EQ(index.archives[1].sort_order, 1);

  // The id is used as passed in, and the optional fields stay unset until the caller fills them.
  Collection made_collection = new_collection("id-1", "Trips", std::nullopt);
  EXPECT_EQ(made_collection.id, "id-1");
  EXPECT_EQ(made_collection.name, "Trips");
  EXPECT_FALSE(made_collection.library_id || made_collection.accent || made_collection.description);
  EXPECT_FALSE(made_collection.created_at.empty());
}

TEST(Store, PackageFolders) {
  TempDir dir;
  const Root root = root_at(dir / "root");
  // The storage path is used as written, a trailing space in the folder's name included.
  fs::path storage = dir / "usb ";
  fs::create_directories(storage);
  ArchiveIndex index = settled_catalogue();
  Archive external = archive("a2", "External", "c1");
  external.storage_path = storage.string();
  Archive unplugged = archive("a3", "Unplugged", "c1");
  // This path is never created, which is how an unplugged drive looks to the catalogue.
  unplugged.storage_path = (dir / "gone").string();
  index.archives.push_back(external);
  index.archives.push_back(unplugged);
  index.assets.push_back(asset_record("x2", "c1", "a2"));
  index.assets.push_back(asset_record("x3", "c1", "a3"));
  // Joining an absolute path onto another with std::filesystem drops the left side, so this id
  // would lead to /etc itself. It must be refused even though the catalogue lists it.
  index.assets.push_back(asset_record("/etc", "c1", "a1"));
  index.assets.push_back(asset_record("x4", "c1", "no-such-archive"));

  // Every package folder lies below its Archive's folder, so no link on the way is followed.
  auto full = [](const tl::expected<platform::Beneath, std::string>& place) {
    return place ? place->full() : fs::path("<" + place.error() + ">");
  };
  // The place comes in two parts, a base folder and a relative name below it; the whole path alone
  // would not show where the split lies.
  EXPECT_EQ(default_package_dir(root, "x1").base, root.folder);
  EXPECT_EQ(default_package_dir(root, "x1").name, fs::path("assets") / "x1");
  EXPECT_EQ(full(package_dir_by_id(root, index, "x1")), root / "assets" / "x1");
  auto on_storage = package_dir_by_id(root, index, "x2");
  ASSERT_TRUE(on_storage) << on_storage.error();
  EXPECT_EQ(on_storage->base, storage);
  EXPECT_EQ(on_storage->name, fs::path("KestrelVault Archive") / "assets" / "x2");
  EXPECT_EQ(full(package_dir_by_id(root, index, "x3")), "<This Archive's drive is not connected.>");
  // An Archive id that matches nothing, like an asset id the catalogue does not hold, leads to the
  // default place under the root. Only a known Archive with a missing folder is an error.
  EXPECT_EQ(full(package_dir_by_id(root, index, "x4")), root / "assets" / "x4");
  EXPECT_EQ(full(package_dir_by_id(root, index, "unknown")), root / "assets" / "unknown");
  EXPECT_EQ(full(package_dir_by_id(root, index, "/etc")), "<The package is not in this Archive.>");

  // From here the catalogue is read from disk by locate_package, so it has to be written first.
  ASSERT_TRUE(write_index(root, index));
  EXPECT_EQ(full(locate_package(root, "x2")), storage / "KestrelVault Archive" / "assets" / "x2");
  EXPECT_EQ(full(locate_package(root, "../x")), "<The package is not in this Archive.>");
  // Under a root without this catalogue x2 is not known to be on the external storage, so the
  // answer is the default place.
  EXPECT_EQ(full(locate_package(root_at(dir / "no-root"), "x2")), dir / "no-root" / "assets" / "x2");
}

}  // namespace
}  // namespace kv::catalogue
