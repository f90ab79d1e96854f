// The catalogue commands through the command frame, with argument objects as the pages send them:
// libraries, collections and Archives, asset titles and deletion, and tags.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/drives.h"
#include "catalogue/libraries.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "catalogue/text_rules.h"
#include "commands/command_tool.h"
#include "commands/frame_fixture.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace cat = kv::catalogue;
using kv::commands::Json;
using kv::commands::Reply;
using kvtest::asset_record;
using kvtest::read_file;
using kvtest::write_file;

constexpr const char* kAssetA = "0b7d5c0e-1f4a-4c39-9a57-3c2d8e1f6a01";
constexpr const char* kAssetB = "5e2f8a91-7c3b-4d10-8e6f-2a9b4c7d1e02";

// A count of 0 gives an empty text. The tests use it to build texts that end just before, or run
// just past, a length limit, such as 79 letters followed by a space and more.
std::string repeat(const std::string& piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Tells a file that was left alone from one that was replaced by a new file with the same bytes:
// the replacement normally has another inode. Comparing contents would not show the difference.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// Fields and texts the update commands need, with `overrides` merged over them.
Json update_args(Json overrides) {
  // The target's identifier is not among the defaults, so the caller has to pass libraryId,
  // collectionId or archiveId itself.
  Json args = {{"name", "Name"}, {"description", ""}, {"accent", ""}, {"monogram", ""}, {"fields", Json::array()}};
  // Assignment replaces the default whole, whatever its type. An override of null therefore stays
  // in the object as a null member, which is how the tests send null where a text or a list is
  // expected.
  for (auto& [key, value] : overrides.items()) args[key] = value;
  return args;
}

// Fixture for commands run against a real Archive root on disk. A test normally calls catalogue()
// first: on a fresh root that yields one library, one collection and one Archive, found at index 0
// of their lists, and leaves index.json behind for tests that read it directly. After that, a test
// either sends commands through frame_ or edits an index copy and puts it back with store().
class CatalogueCommands : public kvtest::FrameTest {
 protected:
  // home_ is a member, so it is already constructed when this body reads its path. The variables
  // belong to the whole process, and the overwrite flag 1 makes each test's constructor replace
  // the values the previous test set.
  CatalogueCommands() {
    ::setenv("APPDATA", (home_ / "roaming").c_str(), 1);
    ::setenv("LOCALAPPDATA", (home_ / "local").c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
  }

  // The root is asked for again on each use, and the paths below derive from it, so no test holds
  // on to a path from another test's home.
  cat::Root root() const { return kvtest::current_root(); }
  fs::path index_path() const { return root() / cat::kIndexFileName; }
  // Built from the root and the asset's identifier alone. An Archive's own storage_path plays no
  // part, so this is the right folder just for Archives that keep their packages in the root.
  fs::path package_folder(const std::string& id) const { return cat::default_package_dir(root(), id).full(); }
  fs::path tags_path() const { return root() / "tags.json"; }

  // Damaged tag files kept aside in the Archive root: name -> content.
  std::map<std::string, std::string> damaged_tags() const {
    // Selects by prefix and leaves the rest of the name unchecked; the tags test matches the full
    // name against a pattern. The ordered map lets that test take begin() as the single entry.
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(root().folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("tags.json.damaged-")) found.emplace(name, read_file(entry.path()));
    }
    return found;
  }

  // The parsed result of a call that must succeed.
  Json result(const std::string& name, const Json& args) {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. A failed call
    // is recorded and the test goes on with a null Json. reply.error() is read only when the check
    // fails, since the streamed message is not evaluated otherwise.
    Reply reply = frame_.call(name, args);
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply ? Json::parse(reply->text) : Json();
  }

  // The error text of a call that must fail.
  std::string failure(const std::string& name, const Json& args) {
    // If the call unexpectedly succeeds, the failure shows what it answered, and the empty string
    // returned then also fails the caller's comparison with the expected sentence.
    Reply reply = frame_.call(name, args);
    EXPECT_FALSE(reply) << name << " answered " << (reply ? reply->text : "");
    return reply ? std::string() : reply.error();
  }

  // The catalogue as the next command sees it (repairs included).
  cat::ArchiveIndex catalogue() const {
    // Because this goes through the load-time repairs, a test that wants to see what a command
    // itself wrote has to look at stored() first, as the library deletion test does.
    auto index = cat::load_index(root());
    EXPECT_TRUE(index) << index.error();
    return index ? *index : cat::ArchiveIndex{};
  }

  // The catalogue exactly as stored, without the load-time repairs.
  cat::ArchiveIndex stored() const {
    // Parses the raw bytes of index.json, so the file has to exist already; nothing is created or
    // filled in here.
    auto index = cat::parse_index(read_file(index_path()));
    EXPECT_TRUE(index) << index.error();
    return index ? *index : cat::ArchiveIndex{};
  }

  // Writes the whole index past the commands. A copy taken before a later command would wipe out
  // that command's records, so load again before editing and storing. ASSERT_TRUE leaves only this
  // function when it fails, not the test that called it.
  void store(const cat::ArchiveIndex& index) const { ASSERT_TRUE(cat::write_index(root(), index)); }

  // The ids of the default collection and its Archive "Welcome", and of the Archives "Second" and
  // "Third" that create_archive then adds to it.
  struct Siblings {
    // The declaration order matters: the tests unpack this with structured bindings as general,
    // welcome, second, third, and the members are all strings, so a swap would compile without
    // complaint.
    std::string general, welcome, second, third;
  };
  // Welcome comes first in the list and the two new Archives follow it. The deletion tests depend
  // on that order, because a deleted Archive's assets go to the first sibling left.
  Siblings welcome_and_two_more_archives() {
    const cat::ArchiveIndex index = catalogue();
    Siblings made{index.collections[0].id, index.archives[0].id, "", ""};
    made.second = result("create_archive", {{"name", "Second"}, {"collectionId", made.general}})["id"];
    made.third = result("create_archive", {{"name", "Third"}, {"collectionId", made.general}})["id"];
    return made;
  }

  // The default catalogue with one asset in "Welcome" and that asset's package folder.
  cat::ArchiveIndex with_asset(const std::string& id) {
    // The asset record is made from the first Archive, and the returned index is the one just
    // stored, so a caller can add more records to it and store it again. The text in package.kvw
    // is a plain marker: the tests look at whether the file exists, not at its content.
    cat::ArchiveIndex index = catalogue();
    index.assets.push_back(asset_record(index.archives[0], id));
    store(index);
    write_file(package_folder(id) / "package.kvw", "sealed");
    return index;
  }

  kvtest::TempDir home_;
};

// Compares names exactly, including case, and gives null when there is no match. The pointer leads
// into the vector passed in, so with a temporary such as catalogue().libraries the record must be
// copied or used within the same statement.
template <typename Record>
const Record* find_named(const std::vector<Record>& records, const std::string& name) {
  auto found = std::find_if(records.begin(), records.end(), [&](const Record& record) { return record.name == name; });
  return found == records.end() ? nullptr : &*found;
}

// The same lookup and the same pointer lifetime as find_named, by identifier. The tests also use
// the null result as proof that a record is gone.
template <typename Record>
const Record* find_id(const std::vector<Record>& records, const std::string& id) {
  auto found = std::find_if(records.begin(), records.end(), [&](const Record& record) { return record.id == id; });
  return found == records.end() ? nullptr : &*found;
}

// Several identifiers here, such as kAssetA or "c", are not in the catalogue, yet the answer
// concerns the argument's type or absence. That shows decoding is finished before a command looks
// anything up.
TEST_F(CatalogueCommands, BadArgumentsAreRefusedBeforeTheBodyRuns) {
  const cat::ArchiveIndex index = catalogue();
  const std::string home = index.libraries[0].id;
  const std::string before = read_file(index_path());

  // expected is the complete error text, so a change of a single backtick or word in the decoder's
  // messages fails the case.
  struct Case {
    const char* command;
    Json args;
    std::string expected;
  };
  // The depth of the braces decides the JSON. {"tags", {"a", 1}} holds the array ["a",1];
  // {"libraryId", {{"id", home}}} holds an object, hence "invalid type: map"; {"fields", {{{"key",
  // "a"}}}} holds an array with one object, which gets as far as the missing `value`.
  const std::vector<Case> cases = {
      {"update_archive_tags", {{"assetId", kAssetA}, {"tags", {"a"}}},
       "invalid args `merge` for command `update_archive_tags`: command update_archive_tags missing required key merge"},
      {"update_archive_tags", {{"assetId", kAssetA}, {"tags", "a"}, {"merge", true}},
       "invalid args `tags` for command `update_archive_tags`: invalid type: string \"a\", expected a sequence"},
      {"update_archive_tags", {{"assetId", kAssetA}, {"tags", {"a", 1}}, {"merge", true}},
       "invalid args `tags` for command `update_archive_tags`: invalid type: integer `1`, expected a string"},
      {"update_archive_tags", {{"assetId", kAssetA}, {"tags", Json::array()}, {"merge", "yes"}},
       "invalid args `merge` for command `update_archive_tags`: invalid type: string \"yes\", expected a boolean"},
      // Both name and fields are missing: the earlier member in the table is the one reported.
      {"update_library", {{"libraryId", home}, {"description", ""}, {"accent", ""}, {"monogram", ""}},
       "invalid args `name` for command `update_library`: command update_library missing required key name"},
      {"update_library", update_args({{"libraryId", home}, {"fields", nullptr}}),
       "invalid args `fields` for command `update_library`: invalid type: null, expected a sequence"},
      {"update_library", update_args({{"libraryId", home}, {"monogram", nullptr}}),
       "invalid args `monogram` for command `update_library`: invalid type: null, expected a string"},
      {"update_collection", update_args({{"collectionId", "c"}, {"fields", {{{"key", "a"}}}}}),
       "invalid args `fields` for command `update_collection`: missing field `value`"},
      {"update_archive", update_args({{"archiveId", "a"}, {"fields", {"a"}}}),
       "invalid args `fields` for command `update_archive`: invalid type: string \"a\", expected struct MetaField"},
      {"update_archive", update_args({{"archiveId", "a"}, {"collectionId", 7}}),
       "invalid args `collectionId` for command `update_archive`: invalid type: integer `7`, expected a string"},
      {"create_collection", {{"name", "X"}, {"libraryId", 5}},
       "invalid args `libraryId` for command `create_collection`: invalid type: integer `5`, expected a string"},
      {"create_library", {{"name", nullptr}},
       "invalid args `name` for command `create_library`: invalid type: null, expected a string"},
      {"create_library", Json::array({"My Photos"}),
       "invalid args `name` for command `create_library`: command create_library missing required key name"},
      {"create_archive", {{"name", "X"}, {"collectionId", nullptr}},
       "invalid args `collectionId` for command `create_archive`: invalid type: null, expected a string"},
      {"update_archive_asset_meta", {{"assetId", kAssetA}, {"title", 3}, {"description", ""}},
       "invalid args `title` for command `update_archive_asset_meta`: invalid type: integer `3`, expected a string"},
      {"delete_archive_asset", Json::object(),
       "invalid args `assetId` for command `delete_archive_asset`: command delete_archive_asset missing required key "
       "assetId"},
      {"delete_library", {{"libraryId", {{"id", home}}}},
       "invalid args `libraryId` for command `delete_library`: invalid type: map, expected a string"},
  };
  // The unchanged index is checked once after the loop, since a write by any of the cases would
  // still show there. tags.json is checked for absence because update_archive_tags is among the
  // refused commands and would have created it.
  for (const Case& c : cases) EXPECT_EQ(failure(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  EXPECT_EQ(read_file(index_path()), before);
  EXPECT_FALSE(fs::exists(tags_path()));
}

// Four ways of giving no library: member absent, null, empty, and white space alone. Null passes
// here because libraryId is optional, while the required name of create_library is refused when
// null.
TEST_F(CatalogueCommands, MissingNullAndBlankOptionalIdentifiersMeanNone) {
  catalogue();
  std::vector<Json> made;
  made.push_back(result("create_collection", {{"name", "A"}}));
  made.push_back(result("create_collection", {{"name", "B"}, {"libraryId", nullptr}}));
  made.push_back(result("create_collection", {{"name", "C"}, {"libraryId", ""}}));
  made.push_back(result("create_collection", {{"name", "D"}, {"libraryId", " \t"}, {"colour", "ignored"}}));
  for (const Json& collection : made) {
    EXPECT_FALSE(collection.contains("libraryId")) << collection.dump();
    // The exact size also shows that the unknown member "colour" was accepted and not stored, and
    // that a new collection carries no accent.
    EXPECT_EQ(collection.size(), 3u) << collection.dump();  // id, name, createdAt
  }
  // The next load files collections without a library under "Home".
  const cat::ArchiveIndex index = catalogue();
  for (const char* name : {"A", "B", "C", "D"}) {
    EXPECT_EQ(find_named(index.collections, name)->library_id, index.libraries[0].id);
  }
}

// The setup gives each kind of refusal something to collide with: libraries Home and Work,
// collections General and Trips (in Work), and Archives Welcome, Second and Trips. Identifiers
// that are malformed get the same sentence as well-formed ones that are unknown.
TEST_F(CatalogueCommands, EveryRefusalHasItsSentenceAndChangesNothing) {
  cat::ArchiveIndex index = with_asset(kAssetA);
  const std::string home = index.libraries[0].id;
  const std::string general = index.collections[0].id;
  const std::string welcome = index.archives[0].id;
  const std::string work = result("create_library", {{"name", "Work"}})["id"];
  const std::string trips = result("create_collection", {{"name", "Trips"}, {"libraryId", work}})["id"];
  const std::string second = result("create_archive", {{"name", "Second"}, {"collectionId", general}})["id"];
  // Creating the collection Trips also created an Archive of the same name in it. It is the only
  // one there, which is why deleting it is refused further down.
  const std::string trips_archive = find_named(catalogue().archives, "Trips")->id;
  const std::string long_id = repeat("a", 65);
  const std::string before = read_file(index_path());

  struct Case {
    const char* command;
    Json args;
    const char* expected;
  };
  // Cases with two faults pin the order of the checks. A malformed identifier together with a
  // blank name is answered with the identifier's sentence (long_id and "" give "The library is not
  // in this Archive."), while a known identifier with a blank name is answered with "Name the
  // library."
  const std::vector<Case> cases = {
      {"create_library", {{"name", " \t\n"}}, "Name the library."},
      {"update_library", update_args({{"libraryId", home}, {"name", ""}}), "Name the library."},
      {"update_library", update_args({{"libraryId", long_id}, {"name", ""}}), "The library is not in this Archive."},
      {"update_library", update_args({{"libraryId", work}, {"name", "HOME"}}), "A library with that name already exists."},
      {"update_library", update_args({{"libraryId", "no-such-library"}, {"name", "Fresh"}}),
       "The library is not in this Archive."},
      {"delete_library", {{"libraryId", "no-such-library"}}, "The library is not in this Archive."},
      {"delete_library", {{"libraryId", "a/b"}}, "The library is not in this Archive."},
      {"create_collection", {{"name", "  "}}, "Name the collection."},
      {"create_collection", {{"name", "New"}, {"libraryId", "no-such-library"}}, "The library is not in this Archive."},
      {"create_collection", {{"name", "New"}, {"libraryId", "a b"}}, "The library is not in this Archive."},
      {"update_collection", update_args({{"collectionId", general}, {"name", ""}}), "Name the collection."},
      {"update_collection", update_args({{"collectionId", "no-such"}, {"name", "X"}}),
       "The collection is not in this Archive."},
      {"update_collection", update_args({{"collectionId", "../x"}, {"name", ""}}), "The collection is not in this Archive."},
      {"update_collection", update_args({{"collectionId", trips}, {"name", "general"}}),
       "A collection with that name already exists."},
      {"update_collection", update_args({{"collectionId", trips}, {"name", "Trips"}, {"libraryId", "no-such"}}),
       "The library is not in this Archive."},
      {"create_archive", {{"name", "X"}, {"collectionId", "no-such"}}, "The collection is not in this library."},
      {"create_archive", {{"name", ""}, {"collectionId", "../x"}}, "The collection is not in this library."},
      {"create_archive", {{"name", ""}, {"collectionId", general}}, "Name the Archive."},
      {"update_archive", update_args({{"archiveId", welcome}, {"name", " "}}), "Name the Archive."},
      {"update_archive", update_args({{"archiveId", "no-such"}, {"name", "X"}}), "The Archive is not in this library."},
      {"update_archive", update_args({{"archiveId", long_id}, {"name", ""}}), "The Archive is not in this library."},
      {"update_archive", update_args({{"archiveId", second}, {"name", "welcome"}}),
       "An Archive with that name already exists."},
      {"update_archive", update_args({{"archiveId", second}, {"name", "X"}, {"collectionId", "no-such"}}),
       "The collection is not in this library."},
      {"update_archive", update_args({{"archiveId", "no-such"}, {"name", "X"}, {"collectionId", trips}}),
       "The Archive is not in this library."},
      {"delete_archive", {{"archiveId", "no-such"}}, "The Archive is not in this library."},
      {"delete_archive", {{"archiveId", "a.b"}}, "The Archive is not in this library."},
      {"delete_archive", {{"archiveId", trips_archive}}, "Keep at least one Archive in this collection."},
      {"update_archive_asset_meta", {{"assetId", "no-such"}, {"title", "T"}, {"description", ""}},
       "The package is not in this Archive."},
      {"update_archive_asset_meta", {{"assetId", long_id}, {"title", "T"}, {"description", ""}},
       "The package is not in this Archive."},
      {"delete_archive_asset", {{"assetId", "no-such"}}, "The package is not in this Archive."},
      {"delete_archive_asset", {{"assetId", "../assets"}}, "The package is not in this Archive."},
      {"update_archive_tags", {{"assetId", "a/b"}, {"tags", {"x"}}, {"merge", false}},
       "The package is not in this Archive."},
  };
  // The index is compared inside the loop, so a command that answers its refusal but still writes
  // is named by its own case.
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
    EXPECT_EQ(read_file(index_path()), before) << c.command << " " << c.args.dump();
  }
  EXPECT_FALSE(fs::exists(tags_path()));
  // The deletions above included identifiers with path parts, such as "../assets"; the existing
  // package has to survive them.
  EXPECT_TRUE(fs::exists(package_folder(kAssetA) / "package.kvw"));
}

// Creating under a taken name is not an error: the existing record is answered. An update to a
// taken name is refused instead, as the previous test shows.
TEST_F(CatalogueCommands, NamesAreNormalisedAndATakenNameAnswersTheExistingRecordWithoutWriting) {
  catalogue();
  Json photos = result("create_library", {{"name", "  My   Photos "}});
  EXPECT_EQ(photos["name"], "My Photos");
  EXPECT_EQ(photos["accent"], "#00D26A");
  // The default library takes place 0, so the first one added gets 1.
  EXPECT_EQ(photos["sortOrder"], 1);
  // The answer must equal the stored record written by the catalogue's own serializer, so the page
  // and index.json cannot disagree about a field.
  EXPECT_EQ(photos, Json::parse(cat::serialize_library(*find_named(catalogue().libraries, "My Photos"))));

  const std::string general = catalogue().collections[0].id;
  const std::string welcome_id = catalogue().archives[0].id;
  const std::string before = read_file(index_path());
  // Taken together with the content: a rewrite with identical bytes would pass the comparison of
  // texts but would normally change the inode.
  const ino_t inode = inode_of(index_path());
  struct Case {
    const char* command;
    Json args;
    std::string expected_id;
  };
  // The name is looked up before the library is checked. "GENERAL" with the unknown
  // "no-such-library" answers the existing collection, whereas a new name with that same library
  // is refused.
  const std::vector<Case> cases = {
      {"create_library", {{"name", "my photos"}}, photos["id"]},
      {"create_library", {{"name", "MY\tPHOTOS"}}, photos["id"]},
      // A collection name is unique across libraries, whatever library is asked for.
      {"create_collection", {{"name", "general"}, {"libraryId", photos["id"]}}, general},
      {"create_collection", {{"name", "GENERAL"}, {"libraryId", "no-such-library"}}, general},
      {"create_archive", {{"name", " WELCOME "}, {"collectionId", general}}, welcome_id},
  };
  for (const Case& c : cases) EXPECT_EQ(result(c.command, c.args)["id"], c.expected_id) << c.args.dump();
  EXPECT_EQ(read_file(index_path()), before);
  EXPECT_EQ(inode_of(index_path()), inode);

  // Only ASCII letters fold: "Ärger" and "ärger" are two libraries.
  Json upper = result("create_library", {{"name", "\xC3\x84rger"}});
  Json lower = result("create_library", {{"name", "\xC3\xA4rger"}});
  EXPECT_NE(upper["id"], lower["id"]);

  // A long name keeps its first 80 characters, here ending in the space between two words.
  Json cut = result("create_library", {{"name", repeat("w", 79) + "   tail"}});
  EXPECT_EQ(cut["name"], repeat("w", 79) + " ");
}

TEST_F(CatalogueCommands, NewRecordsTakeTheirPlaceInTheOrder) {
  // The three libraries get the places 0, 5 and -1 with -1 last in the list, so the possible rules
  // give different results: the highest place plus one is 6, the number of libraries is 3, and the
  // last record's place plus one is 0.
  cat::ArchiveIndex index = catalogue();
  index.libraries[0].sort_order = 0;
  cat::Library five = index.libraries[0];
  five.id = "lib-five";
  five.name = "Five";
  five.sort_order = 5;
  cat::Library minus = five;
  minus.id = "lib-minus";
  minus.name = "Minus";
  minus.sort_order = -1;
  index.libraries.push_back(five);
  index.libraries.push_back(minus);
  store(index);
  EXPECT_EQ(result("create_library", {{"name", "Next"}})["sortOrder"], 6);

  // The identifier is trimmed before the lookup, and the record keeps the trimmed form.
  Json trips = result("create_collection", {{"name", "Trips"}, {"libraryId", " lib-five "}});
  EXPECT_EQ(trips["libraryId"], "lib-five");
  const cat::ArchiveIndex after = catalogue();
  // Stops the test if the list is shorter, because the next lines index element 1. The Archive
  // there is the one created along with the collection, under the same name but with an identifier
  // of its own.
  ASSERT_EQ(after.archives.size(), 2u);
  EXPECT_EQ(after.archives[1].name, "Trips");
  EXPECT_EQ(after.archives[1].collection_id, trips["id"]);
  EXPECT_EQ(after.archives[1].sort_order, 1);
  EXPECT_NE(after.archives[1].id, trips["id"]);

  // The same name in another collection is a new Archive; its place is its position in the list.
  Json trip = result("create_archive", {{"name", "Welcome"}, {"collectionId", trips["id"]}});
  // The position counts through the whole list, not within the collection: Welcome is 0, Trips is
  // 1, so this one is 2, although it is the second Archive of its collection.
  EXPECT_EQ(trip["sortOrder"], 2);
  EXPECT_EQ(trip["collectionId"], trips["id"]);
  EXPECT_EQ(trip, Json::parse(cat::serialize_archive(catalogue().archives[2])));
}

TEST_F(CatalogueCommands, UpdatesStoreNormalisedTexts) {
  const std::string home = catalogue().libraries[0].id;
  result("create_library", {{"name", "Work"}});
  const cat::Library work = *find_named(catalogue().libraries, "Work");
  // The first two keys become equal once their spaces are normalised, so the second is dropped and
  // the first value stays. "camera model" differs in case and counts as another key. A field whose
  // value is blank is dropped as well.
  Json fields = Json::array();
  fields.push_back({{"key", "  Camera   model "}, {"value", " X100 "}});
  fields.push_back({{"key", "Camera model"}, {"value", "dropped"}});
  fields.push_back({{"key", "camera model"}, {"value", "kept"}});
  fields.push_back({{"key", "Empty"}, {"value", "  "}});
  // Brings the list to 15 entries, numbered 0 to 14 with K4 at position 4, so that the limit on
  // fields is passed.
  for (int i = 4; i < 15; ++i) fields.push_back({{"key", "K" + std::to_string(i)}, {"value", "v"}});

  Json library = result("update_library", {{"libraryId", work.id},
                                           {"name", " WORK "},  // its own name in another case
                                           {"description", repeat("d", 279) + "  overflow"},
                                           {"accent", " #a1b2c3 "},
                                           {"monogram", "j. smith"},
                                           {"fields", fields},
                                           {"extra", "ignored"}});
  EXPECT_EQ(library["name"], "WORK");
  // The text is cut inside the gap before "overflow" and the space left at the end is removed. A
  // library name behaves differently and keeps such a space.
  EXPECT_EQ(library["description"], repeat("d", 279));
  EXPECT_EQ(library["accent"], "#A1B2C3");
  EXPECT_EQ(library["monogram"], "JS");
  Json expected_fields = {{{"key", "Camera model"}, {"value", "X100"}}, {{"key", "camera model"}, {"value", "kept"}}};
  // The limit of 12 applies to the entries as sent, before duplicates and blanks are dropped.
  // Positions 0 to 11 are kept, two of them fall away, and ten remain, ending at K11. Dropping
  // first would have let K12 and K13 in.
  for (int i = 4; i < 12; ++i) expected_fields.push_back({{"key", "K" + std::to_string(i)}, {"value", "v"}});
  EXPECT_EQ(library["fields"], expected_fields);
  // An update replaces the editable texts and leaves the identity, the creation time and the place
  // in the order alone.
  EXPECT_EQ(library["id"], work.id);
  EXPECT_EQ(library["createdAt"], work.created_at);
  EXPECT_EQ(library["sortOrder"], work.sort_order);
  EXPECT_EQ(library, Json::parse(cat::serialize_library(*find_id(catalogue().libraries, work.id))));

  // Blank texts clear: a library falls back to the default accent, a collection keeps none.
  // The answer is the compact record: the keys of index.json in their order, no white space.
  Reply cleared = frame_.call("update_library", update_args({{"libraryId", work.id}, {"name", "Work"},
                                                             {"accent", "red"}, {"description", "   "},
                                                             {"monogram", "--"}}));
  ASSERT_TRUE(cleared) << cleared.error();
  // An update replaces the whole set of texts and does not merge: the empty list from update_args
  // clears the fields stored before. Cleared description, monogram and fields are left out of the
  // record entirely instead of being written as empty values.
  EXPECT_EQ(cleared->text, "{\"id\":\"" + work.id + "\",\"name\":\"Work\",\"accent\":\"#00D26A\",\"createdAt\":\"" +
                               work.created_at + "\",\"sortOrder\":" + std::to_string(work.sort_order) + "}");

  const cat::Collection general = catalogue().collections[0];
  Json collection = result("update_collection", update_args({{"collectionId", general.id},
                                                             {"name", "General"},
                                                             {"accent", "#12345"},
                                                             {"libraryId", home}}));
  // A text that is present but is not a valid colour, here one digit short, gives the default
  // accent. Only a blank one leaves the collection without an accent, as the next update shows.
  EXPECT_EQ(collection["accent"], "#00D26A");
  collection = result("update_collection", update_args({{"collectionId", general.id}, {"name", "General"},
                                                        {"libraryId", home}, {"description", "  Family  "}}));
  EXPECT_FALSE(collection.contains("accent"));
  EXPECT_EQ(collection["description"], "Family");
  EXPECT_EQ(collection["libraryId"], home);

  // Without a library the collection is stored without one; the next load files it under "Home".
  collection = result("update_collection", update_args({{"collectionId", general.id}, {"name", "General"}}));
  EXPECT_FALSE(collection.contains("libraryId"));
  EXPECT_FALSE(stored().collections[0].library_id);
  EXPECT_EQ(catalogue().collections[0].library_id, home);
}

// An asset record carries both its Archive's and its collection's identifier, so moving an Archive
// has to rewrite the collection in its assets too.
TEST_F(CatalogueCommands, ArchivesMoveBetweenCollectionsWithTheirAssets) {
  cat::ArchiveIndex index = with_asset(kAssetA);
  const std::string general = index.collections[0].id;
  const std::string welcome = index.archives[0].id;
  // This also creates an Archive called "Trips" inside the new collection, which is what the
  // refused move below collides with. Beach then keeps General from losing its last Archive when
  // Welcome moves out.
  const std::string trips = result("create_collection", {{"name", "Trips"}})["id"];
  result("create_archive", {{"name", "Beach"}, {"collectionId", general}});

  // Its own name in another case, and the name of an Archive of another collection, are allowed.
  EXPECT_EQ(result("update_archive", update_args({{"archiveId", welcome}, {"name", "WELCOME"}}))["name"], "WELCOME");
  EXPECT_EQ(result("update_archive", update_args({{"archiveId", welcome}, {"name", "trips"}, {"collectionId", nullptr}}))
                ["collectionId"],
            general);
  // Moving it into Trips: the name "Trips" is now taken there.
  EXPECT_EQ(failure("update_archive", update_args({{"archiveId", welcome}, {"name", "Trips"}, {"collectionId", trips}})),
            "An Archive with that name already exists.");

  // The identifier with spaces around it is accepted, and a new name makes the move possible. The
  // record keeps its place 0 although it now belongs to another collection.
  Json moved = result("update_archive", update_args({{"archiveId", welcome},
                                                     {"name", "Summer"},
                                                     {"accent", "#abcdef"},
                                                     {"collectionId", " " + trips + " "}}));
  EXPECT_EQ(moved["collectionId"], trips);
  EXPECT_EQ(moved["accent"], "#ABCDEF");
  EXPECT_EQ(moved["sortOrder"], 0);
  const cat::ArchiveIndex after = catalogue();
  // The collection in the asset follows the move, while its Archive identifier stays, since the
  // Archive is still the same record.
  EXPECT_EQ(after.assets[0].collection_id, trips);
  EXPECT_EQ(after.assets[0].archive_id, welcome);

  // A blank collection keeps the Archive where it is.
  EXPECT_EQ(result("update_archive", update_args({{"archiveId", welcome}, {"name", "Summer"}, {"collectionId", "  "}}))
                ["collectionId"],
            trips);
}

TEST_F(CatalogueCommands, DeletingALibraryLeavesItsCollectionsToHome) {
  const cat::ArchiveIndex index = catalogue();
  const std::string old_home = index.libraries[0].id;
  const std::string work = result("create_library", {{"name", "Work"}})["id"];
  result("create_collection", {{"name", "Projects"}, {"libraryId", work}});

  // call() gives the raw text of the answer, so a command without a result is seen as the JSON
  // text null.
  EXPECT_EQ(call("delete_library", {{"libraryId", old_home}}), "null");
  // Written before the repairs: the collection simply has no library.
  EXPECT_FALSE(find_named(stored().collections, "General")->library_id);
  EXPECT_EQ(stored().libraries.size(), 1u);

  // From here on the repairs have run. Home comes back as a new record with a fresh identifier at
  // the front of the list, takes in the collection left without a library, and does not touch the
  // collection that belongs to Work.
  const cat::ArchiveIndex repaired = catalogue();
  ASSERT_EQ(repaired.libraries.size(), 2u);
  EXPECT_EQ(repaired.libraries[0].name, "Home");
  EXPECT_NE(repaired.libraries[0].id, old_home);
  EXPECT_EQ(repaired.libraries[0].sort_order, 0);  // one below Work's 1
  EXPECT_EQ(find_named(repaired.collections, "General")->library_id, repaired.libraries[0].id);
  EXPECT_EQ(find_named(repaired.collections, "Projects")->library_id, work);
}

// Welcome and Third could both take the asset; the first in the list gets it.
TEST_F(CatalogueCommands, DeletingAnArchiveHandsItsAssetsToTheFirstSibling) {
  const auto [general, welcome, second, third] = welcome_and_two_more_archives();
  cat::ArchiveIndex index = catalogue();
  index.assets.push_back(asset_record(*find_id(index.archives, second), kAssetA));
  store(index);
  // Second and Welcome both keep their packages in the root, so handing over the asset changes the
  // record alone and the folder stays in place.
  write_file(package_folder(kAssetA) / "package.kvw", "sealed");

  EXPECT_EQ(call("delete_archive", {{"archiveId", second}}), "null");
  index = catalogue();
  EXPECT_FALSE(find_id(index.archives, second));
  EXPECT_EQ(index.assets[0].archive_id, welcome);
  EXPECT_EQ(index.assets[0].collection_id, general);
  EXPECT_TRUE(fs::exists(package_folder(kAssetA) / "package.kvw"));
  EXPECT_TRUE(find_id(index.archives, third));
}

TEST_F(CatalogueCommands, DeletingAnArchiveWhosePackagesLiveElsewhereIsRefused) {
  kvtest::TempDir drive;
  const auto [general, welcome, second, third] = welcome_and_two_more_archives();
  cat::ArchiveIndex index = catalogue();
  // Puts Second and Third on the drive and leaves Welcome in the root. The first sibling of Second
  // then keeps its packages in a different folder, and handing it the asset record would separate
  // the record from its package.
  for (cat::Archive& archive : index.archives) {
    if (archive.id != welcome) archive.storage_path = drive.path().string();
  }
  index.assets.push_back(asset_record(*find_id(index.archives, second), kAssetA));
  store(index);
  const std::string before = read_file(index_path());

  // Second's packages are on the drive; Welcome, which would take them, keeps its own in the root.
  EXPECT_EQ(failure("delete_archive", {{"archiveId", second}}), cat::kArchiveFoldersDiffer);
  // A refusal must come before any write: the Archive and its asset record are both still as they
  // were.
  EXPECT_EQ(read_file(index_path()), before);

  // When the first sibling shares the folder, the records simply move.
  index = catalogue();
  // The trailing slash is deliberate input: the two paths differ as texts but name one folder, and
  // they have to be treated as equal.
  index.archives[0].storage_path = drive.path().string() + "/";
  store(index);
  EXPECT_EQ(call("delete_archive", {{"archiveId", second}}), "null");
  EXPECT_EQ(catalogue().assets[0].archive_id, index.archives[0].id);

  // An Archive with no assets leaves nothing behind, wherever it keeps packages.
  index = catalogue();
  // Welcome goes back to the root while Third is still on the drive, so their folders differ
  // again. Third owns no assets, so no record has to change hands and the deletion is allowed.
  index.archives[0].storage_path.reset();
  store(index);
  EXPECT_EQ(call("delete_archive", {{"archiveId", third}}), "null");
}

TEST_F(CatalogueCommands, AssetTitleAndDescription) {
  with_asset(kAssetA);
  Json asset = result("update_archive_asset_meta",
                      {{"assetId", kAssetA}, {"title", repeat("T", 79) + " " + repeat("x", 20)}, {"description", " About "}});
  // The space after the 79 letters is gone: like a description, a title is trimmed after the cut.
  EXPECT_EQ(asset["title"], repeat("T", 79));
  EXPECT_EQ(asset["description"], "About");
  EXPECT_EQ(asset, Json::parse(cat::serialize_asset(catalogue().assets[0])));

  // Blank texts remove the title and description. The keys are absent from the answer and the
  // stored title is an empty optional, not an empty string.
  asset = result("update_archive_asset_meta", {{"assetId", kAssetA}, {"title", "   "}, {"description", ""}});
  EXPECT_FALSE(asset.contains("title"));
  EXPECT_FALSE(asset.contains("description"));
  EXPECT_FALSE(catalogue().assets[0].title);
}

TEST_F(CatalogueCommands, DeletingAnAssetRemovesRecordFolderAndTags) {
  // Only A gets a package folder; B has just a record and tags. Deleting B further down therefore
  // also shows that a missing folder does not stop a deletion.
  cat::ArchiveIndex index = with_asset(kAssetA);
  index.assets.push_back(asset_record(index.archives[0], kAssetB));
  store(index);
  write_file(tags_path(), std::string("{\"") + kAssetA + "\":[\"a\"],\"" + kAssetB + "\":[\"b\"]}");

  EXPECT_EQ(call("delete_archive_asset", {{"assetId", kAssetA}}), "null");
  index = catalogue();
  // Stops here if the count is wrong, because the next line reads the first element.
  ASSERT_EQ(index.assets.size(), 1u);
  EXPECT_EQ(index.assets[0].id, kAssetB);
  EXPECT_FALSE(fs::exists(package_folder(kAssetA)));
  EXPECT_EQ(read_file(tags_path()), std::string("{\"") + kAssetB + "\":[\"b\"]}");

  // Tags that are not a JSON object are left alone; the deletion still counts.
  write_file(tags_path(), "[broken");
  EXPECT_EQ(call("delete_archive_asset", {{"assetId", kAssetB}}), "null");
  EXPECT_EQ(read_file(tags_path()), "[broken");
  EXPECT_TRUE(catalogue().assets.empty());
  // The record decides whether a package exists, so a second deletion is refused even though the
  // first one left B's entry in the broken tag file untouched.
  EXPECT_EQ(failure("delete_archive_asset", {{"assetId", kAssetB}}), "The package is not in this Archive.");
}

// The answer of a tags command is a JSON string holding the whole of tags.json.
std::string tags_text(const Json& answer) { return answer.get<std::string>(); }

TEST_F(CatalogueCommands, TagsAreMergedOrReplacedAndTagsJsonIsExact) {
  const std::string a = kAssetA;
  const std::string b = kAssetB;
  // The answer is encoded twice: result() parses the outer JSON string and tags_text() takes the
  // text of tags.json out of it, so the comparison is with exact bytes and not with parsed values.
  auto update = [&](const std::string& id, Json tags, bool merge) {
    return tags_text(result("update_archive_tags", {{"assetId", id}, {"tags", tags}, {"merge", merge}}));
  };
  struct Case {
    const char* label;
    std::optional<std::string> file_before;  // none: no tags.json
    std::string id;
    Json tags;
    bool merge;
    std::string expected;
    bool kept_aside = false;  // the file before was damaged and is kept beside the new one
  };
  const std::string tag50 = repeat("t", 50);
  // 39 letters and " rest" make 44 characters. The cut at 40 falls right after the space, so the
  // stored tag ends in a space, as a library name does.
  const std::string spaced = repeat("s", 39) + " rest";
  Json many = Json::array();
  for (int i = 0; i < 250; ++i) many.push_back("tag" + std::to_string(i));
  std::string first200;
  // Builds tag0 to tag199 with commas between them; tag200 to tag249 have to disappear.
  for (int i = 0; i < 200; ++i) first200 += (i ? ",\"tag" : "\"tag") + std::to_string(i) + "\"";

  // New tags are trimmed, blanks go, and exact duplicates are dropped with case kept apart: "
  // Beach ", "beach", "Beach" and "" leave Beach and beach. Tags already in the file are not
  // cleaned when merging, so a stored " x " stays twice and a new x joins it. Valid JSON that is
  // not an object counts as damaged, just like text that does not parse.
  const std::vector<Case> cases = {
      {"fresh file", std::nullopt, a, {" Beach ", "beach", "Beach", ""}, false, "{\"" + a + "\":[\"Beach\",\"beach\"]}"},
      {"merge", "{\"" + a + "\":[\"a\",\"b\"]}", a, {"b", " c "}, true, "{\"" + a + "\":[\"a\",\"b\",\"c\"]}"},
      {"replace", "{\"" + a + "\":[\"a\",\"b\"]}", a, {"b", " c "}, false, "{\"" + a + "\":[\"b\",\"c\"]}"},
      {"stored non-texts dropped", "{\"" + a + "\":[1,\"x\",null]}", a, Json::array(), true, "{\"" + a + "\":[\"x\"]}"},
      {"stored texts kept as they are", "{\"" + a + "\":[\" x \",\" x \"]}", a, {"x"}, true,
       "{\"" + a + "\":[\" x \",\" x \",\"x\"]}"},
      {"stored non-array ignored", "{\"" + a + "\":\"x\"}", a, {"y"}, true, "{\"" + a + "\":[\"y\"]}"},
      {"first 200 kept", std::nullopt, a, many, false, "{\"" + a + "\":[" + first200 + "]}"},
      {"tags cut to 40", std::nullopt, a, {tag50, spaced}, false,
       "{\"" + a + "\":[\"" + repeat("t", 40) + "\",\"" + repeat("s", 39) + " \"]}"},
      {"empty removes the member", "{\"" + a + "\":[\"x\"]}", a, Json::array(), false, "{}"},
      {"empty removes only that member", "{\"" + a + "\":[\"x\"],\"" + b + "\":[\"y\"]}", a, {"  "}, false,
       "{\"" + b + "\":[\"y\"]}"},
      {"array replaced by an object", "[\"" + a + "\"]", a, {"x"}, false, "{\"" + a + "\":[\"x\"]}", true},
      {"not JSON replaced", "{oops", a, {"x"}, true, "{\"" + a + "\":[\"x\"]}", true},
      {"not UTF-8 replaced", "{\"k\":\"\xff\"}", a, {"x"}, true, "{\"" + a + "\":[\"x\"]}", true},
      {"other members kept, keys in byte order", "{ \"zz\" : {\"n\":1.5,\"k\":[true,null]}, \"" + b + "\":[\"y\"],\"0\":7 }",
       a, {"t"}, true, "{\"0\":7,\"" + a + "\":[\"t\"],\"" + b + "\":[\"y\"],\"zz\":{\"k\":[true,null],\"n\":1.5}}"},
      {"texts escaped as the catalogue does", std::nullopt, a, {"say \"hi\"\\", "\x01\t\xC3\xA9/\x7f"}, false,
       "{\"" + a + "\":[\"say \\\"hi\\\"\\\\\",\"\\u0001\\t\xC3\xA9/\x7f\"]}"},
      {"any well-formed identifier", std::nullopt, "not_in_catalogue", {"x"}, false, "{\"not_in_catalogue\":[\"x\"]}"},
  };
  // The name ends in a UTC timestamp with milliseconds, for example 2001-02-03T04:05:06.789Z.
  const std::regex aside_name(R"(tags\.json\.damaged-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const Case& c : cases) {
    // Makes the cases independent. Leftovers of the previous case would otherwise be merged into
    // this one, or be counted among the files kept aside.
    std::error_code ignored;
    fs::remove(tags_path(), ignored);
    for (const auto& [name, content] : damaged_tags()) fs::remove(root() / name);
    if (c.file_before) write_file(tags_path(), *c.file_before);
    EXPECT_EQ(update(c.id, c.tags, c.merge), c.expected) << c.label;
    // The same text has to come back three ways: as the answer to the update, as the bytes on
    // disk, and from the read command that follows.
    EXPECT_EQ(read_file(tags_path()), c.expected) << c.label;
    EXPECT_EQ(tags_text(result("read_archive_tags", Json::object())), c.expected) << c.label;
    const auto aside = damaged_tags();
    // Stops the test on a wrong count because begin() is dereferenced next. With no damage there
    // must be no file kept aside, so an ordinary update leaves no copies behind.
    ASSERT_EQ(aside.size(), c.kept_aside ? 1u : 0u) << c.label;
    if (c.kept_aside) {
      EXPECT_TRUE(std::regex_match(aside.begin()->first, aside_name)) << aside.begin()->first;
      // The damaged file is kept byte for byte, including the bytes that are not UTF-8, so its
      // content can still be recovered by hand.
      EXPECT_EQ(aside.begin()->second, *c.file_before) << c.label;
    }
  }
}

TEST_F(CatalogueCommands, ReadingTagsAnswersTheFileAsStored) {
  catalogue();
  // With no file, the answer is an empty object, wrapped in a JSON string: four characters, the
  // quotes included.
  EXPECT_EQ(call("read_archive_tags"), "\"{}\"");
  write_file(tags_path(), "{damaged \"tags\"\n");
  EXPECT_EQ(tags_text(result("read_archive_tags", Json::object())), "{damaged \"tags\"\n");
  write_file(tags_path(), "\xff\xfe");
  // The bytes FF FE are not UTF-8 and cannot be carried in a JSON string, so the reader gets an
  // empty object. Damaged text that is valid UTF-8 is handed over unchanged.
  EXPECT_EQ(tags_text(result("read_archive_tags", Json::object())), "{}");
}

TEST_F(CatalogueCommands, TagsThatCannotBeReadAreNeverReplaced) {
  catalogue();
  // A directory makes the read fail for every user, root included, which taking away permissions
  // would not do.
  fs::create_directories(tags_path());  // exists, but reading it fails
  // A failed read differs from damaged content: damage is kept aside and replaced, but here the
  // content is unknown, so the update gives up with the system's error and leaves the path as it
  // was.
  EXPECT_EQ(failure("update_archive_tags", {{"assetId", kAssetA}, {"tags", {"x"}}, {"merge", false}}),
            "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(tags_path()));
  EXPECT_EQ(tags_text(result("read_archive_tags", Json::object())), "{}");
}

// Each name is sent twice in different case and must end as one library, and each tag update
// rewrites the one shared tags.json. If two calls read the same old state, the later write would
// drop the other's record or tags.
TEST_F(CatalogueCommands, ConcurrentCallsLoseNothing) {
  catalogue();
  constexpr int kNames = 24;
  std::mutex mutex;
  std::condition_variable all_done;
  int answered = 0;
  std::map<std::string, std::set<std::string>> ids_by_name;
  std::vector<std::string> failures;
  // Makes the callback for one call. The name is captured by value because the loop variable is
  // gone by the time the answer comes; the rest is captured by reference and stays alive because
  // the test waits for all the answers before it goes on.
  auto done = [&](const std::string& name) {
    return [&, name](Reply reply) {
      std::lock_guard lock(mutex);
      if (!reply) {
        failures.push_back(reply.error());
      } else if (name != "tags") {
        ids_by_name[name].insert(Json::parse(reply->text)["id"].get<std::string>());
      }
      // Failures are counted too, as the wait below would otherwise never end. Notifying while the
      // lock is held keeps the test from leaving and destroying the condition variable before this
      // call has finished with it.
      ++answered;
      all_done.notify_one();
    };
  };
  int sent = 0;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "Library " + std::to_string(i);
    std::string shouted = name;
    std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
    frame_.call_async("create_library", {{"name", name}}, done(name));
    frame_.call_async("create_library", {{"name", shouted}}, done(name));
    const std::string asset = "asset-" + std::to_string(i);
    frame_.call_async("update_archive_tags", {{"assetId", asset}, {"tags", {"t" + std::to_string(i)}}, {"merge", true}},
                       done("tags"));  // answers tags.json, not a record
    // Three calls per round make 72 in all. Only the test's own thread touches this counter,
    // including in the wait's condition, so it needs no lock.
    sent += 3;
  }
  {
    std::unique_lock lock(mutex);
    all_done.wait(lock, [&] { return answered == sent; });
  }
  // failures.front() is evaluated only when the check fails, and then the list has an element.
  EXPECT_TRUE(failures.empty()) << failures.front();

  const cat::ArchiveIndex index = catalogue();
  // 24 names sent twice give 24 libraries, plus the default one: 25.
  EXPECT_EQ(index.libraries.size(), static_cast<std::size_t>(kNames + 1));
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "Library " + std::to_string(i);
    ASSERT_EQ(ids_by_name[name].size(), 1u) << name << ": both calls answer the one library";
    // Whichever call came first named it.
    auto library = std::find_if(index.libraries.begin(), index.libraries.end(), [&](const cat::Library& candidate) {
      // The stored name may be "Library 3" or "LIBRARY 3", depending on which call ran first, so
      // find_named's exact comparison would not do here.
      return cat::equal_ignoring_ascii_case(candidate.name, name);
    });
    ASSERT_NE(library, index.libraries.end()) << name;
    EXPECT_EQ(library->id, *ids_by_name[name].begin());
  }
  const Json tags = Json::parse(read_file(tags_path()));
  // One member per asset: fewer than 24 would mean that an update overwrote another one's tags.
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(kNames));
}

TEST_F(CatalogueCommands, KilledCommandsLeaveAReadableCatalogueWithEveryEarlierRecord) {
  // Creates index.json before any process is killed, since the loop parses it after each run, even
  // one killed before it did anything.
  catalogue();
  // One run untouched tells how long a command lives, so the kills land across its whole life.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(kvtest::run_command_tool("create_library", Json{{"name", "Timed"}}.dump()).exit_code, 0);
  const auto lifetime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  std::random_device device;
  const unsigned seed = device();
  std::mt19937 random(seed);
  // The range goes a tenth past the measured lifetime, for example 0 to 11000 microseconds for a
  // run of 10000, so that some runs can also finish. The seed goes into the failure trace so the
  // drawn delays can be repeated, although the timing of the processes will still vary.
  std::uniform_int_distribution<long> delay_us(0, lifetime.count() * 11 / 10);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::set<std::string> confirmed;   // names whose command answered
  std::set<std::string> seen_ids;    // every library id any check has seen
  int killed = 0;
  for (int run = 0; run < 40; ++run) {
    const std::string name = "Run " + std::to_string(run);
    kvtest::ToolProcess process = kvtest::start_command_tool("create_library", Json{{"name", name}}.dump());
    // The process is collected only after the signal, so its number is not reused in between. If
    // it had already finished, the signal changes nothing and its exit code is still reported.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(process.pid, SIGKILL);
    kvtest::ToolRun outcome = kvtest::wait_command_tool(process);
    // A run counts as confirmed only if it exited with 0. A killed run may have written its record
    // or not, and both are accepted.
    if (outcome.exit_code == 0) confirmed.insert(name);
    if (outcome.signal == SIGKILL) ++killed;

    // Parses the bytes directly because a load could repair the catalogue and hide what the kill
    // left behind.
    auto index = cat::parse_index(read_file(index_path()));
    ASSERT_TRUE(index) << "after run " << run << ": " << index.error();
    std::set<std::string> ids;
    std::set<std::string> names;
    for (const cat::Library& library : index->libraries) {
      ids.insert(library.id);
      names.insert(library.name);
    }
    // An identifier seen once must stay, even if its command was killed after writing and never
    // answered. This is stricter than checking the confirmed names alone, and it also covers the
    // default library.
    for (const std::string& id : seen_ids) EXPECT_TRUE(ids.contains(id)) << "run " << run << " lost " << id;
    for (const std::string& done : confirmed) EXPECT_TRUE(names.contains(done)) << "run " << run << " lost " << done;
    seen_ids.insert(ids.begin(), ids.end());
  }
  // The number of kills is recorded and not checked, because it depends on the random delays and
  // on the speed of the machine.
  RecordProperty("killed", killed);
  // The catalogue still works after all of it.
  EXPECT_EQ(result("create_library", {{"name", "After"}})["name"], "After");
}

}  // namespace
