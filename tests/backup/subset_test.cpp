// Which records a backup holds for each filter, and the collection its receipt names.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_writer.h"
#include "catalogue/store.h"
#include "support/catalogue_fixtures.h"

namespace {

namespace catalogue = kv::catalogue;
using kv::backup::BackupFilter;

// Keeps the order of the records, so comparing the result checks the order of a subset as well as
// its members. Any record type with a string id will do.
template <typename Record>
std::vector<std::string> ids(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.id);
  return out;
}

// Two libraries, three collections (one in no library), four Archives and three assets.
catalogue::ArchiveIndex catalogue_of_two_libraries() {
  catalogue::ArchiveIndex index;
  index.libraries = {catalogue::new_library("L1", 0), catalogue::new_library("L2", 1)};
  // The fixed ids replace those given by new_library, so that the collections below can name them;
  // the Archives get theirs the same way.
  index.libraries[0].id = "l1";
  index.libraries[1].id = "l2";
  index.collections = {catalogue::new_collection("c1", "Trips", "l1"), catalogue::new_collection("c2", "Work", "l2"),
                       catalogue::new_collection("c3", "Loose", std::nullopt)};
  index.archives = {catalogue::new_archive("A1", "c1", 0), catalogue::new_archive("A2", "c1", 1),
                    catalogue::new_archive("B1", "c2", 2), catalogue::new_archive("E", "c1", 3)};
  const char* archive_ids[] = {"a1", "a2", "b1", "e"};
  for (std::size_t i = 0; i < 4; ++i) index.archives[i].id = archive_ids[i];
  // x1 comes first but belongs to the second collection, which tells the first asset's collection
  // from the first one listed. No asset is in "e", and x4 is in no Archive.
  index.assets = {kvtest::asset_record("x1", "c2", "b1"), kvtest::asset_record("x2", "c1", "a1"),
                  kvtest::asset_record("x3", "c1", "a2"), kvtest::asset_record("x4", "c1", "")};
  return index;
}

TEST(BackupSubset, EachFilterChoosesItsRecordsInCatalogueOrder) {
  struct Case {
    BackupFilter filter;
    std::vector<std::string> assets, collections, archives, libraries;
    std::optional<std::string> collection_name;
  };
  // Read the rows by what leads to what. The whole catalogue is named "Work" after x1, its first
  // asset. An Archive filter keeps "e" although it is empty, while the filter "c1" leaves "e" out
  // and takes only a1 and a2, which its assets use. In the last row x3 is in a2 and not in a1, so
  // no asset passes all three filters.
  const Case cases[] = {
      {{}, {"x1", "x2", "x3", "x4"}, {"c1", "c2", "c3"}, {"a1", "a2", "b1", "e"}, {"l1", "l2"}, "Work"},
      {{std::nullopt, "e", std::nullopt}, {}, {"c1"}, {"e"}, {"l1"}, "Trips"},
      {{std::nullopt, "a2", std::nullopt}, {"x3"}, {"c1"}, {"a2"}, {"l1"}, "Trips"},
      {{"c1", std::nullopt, std::nullopt}, {"x2", "x3", "x4"}, {"c1"}, {"a1", "a2"}, {"l1"}, "Trips"},
      {{"c3", std::nullopt, std::nullopt}, {}, {"c3"}, {}, {}, "Loose"},
      {{"nothing", std::nullopt, std::nullopt}, {}, {}, {}, {}, std::nullopt},
      {{std::nullopt, std::nullopt, "x1"}, {"x1"}, {"c2"}, {"b1"}, {"l2"}, "Work"},
      // Several filters: the Archive decides the records, every filter the assets.
      {{"c1", "a1", "x3"}, {}, {"c1"}, {"a1"}, {"l1"}, "Trips"},
  };
  const auto index = catalogue_of_two_libraries();
  for (const auto& c : cases) {
    const auto subset = kv::backup::choose_backup_subset(index, c.filter);
    EXPECT_EQ(ids(subset.index.assets), c.assets);
    EXPECT_EQ(ids(subset.index.collections), c.collections);
    EXPECT_EQ(ids(subset.index.archives), c.archives);
    EXPECT_EQ(ids(subset.index.libraries), c.libraries);
    EXPECT_EQ(subset.collection_name, c.collection_name);
    EXPECT_EQ(subset.index.version, 2);
  }
  // With no assets at all, the whole catalogue names no collection.
  auto empty = index;
  empty.assets.clear();
  // Contrast with the "c3" row, where a filter without assets still names its collection.
  EXPECT_EQ(kv::backup::choose_backup_subset(empty, {}).collection_name, std::nullopt);
}

}  // namespace
