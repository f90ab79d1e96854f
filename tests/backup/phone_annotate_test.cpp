// The phone's marks on a sealed asset: what is stored, cut and normalised, and which ids are refused.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backup/phone_import.h"
#include "catalogue/store.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"

namespace {

namespace backup = kv::backup;

// Each test starts from a catalogue holding "asset-1", which already has a title and an anchor
// claim, so a test can tell a replaced mark from one that was merely filled in.
class PhoneMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::change_catalogue(root_, [](kv::catalogue::ArchiveIndex& index) {
      auto asset = kvtest::asset_record(index.archives.front(), "asset-1");
      asset.title = "old title";
      asset.phone_anchor_claim = "0x" + std::string(64, 'b');
      index.assets.push_back(asset);
    });
  }
  // Reads the index back from disk, so the checks see what was saved and not just the record that
  // the call returned.
  kv::catalogue::Asset stored() {
    auto index = kv::catalogue::load_index(root_);
    EXPECT_TRUE(index) << index.error();
    return index->assets.front();
  }

  // Declared before root_, whose initialiser uses it; members are built in declaration order.
  kvtest::TempDir dir_;
  kv::catalogue::Root root_ = kvtest::root_at(dir_ / "root");
};

// The cases run one after another on the same asset, so a refused claim must clear what the case
// before it stored. Spaces around a claim, an upper-case prefix or a missing prefix are accepted
// and come out as "0x" with 64 lower-case digits; 63 digits do not.
TEST_F(PhoneMarks, ReplacesWhatWasThereWithCutTextsAndAValidClaimOnly) {
  const std::string hash(64, 'C');
  const struct {
    std::optional<std::string> claim;
    std::optional<std::string> kept;
  } cases[] = {
      {" 0X" + hash + " ", "0x" + std::string(64, 'c')},
      {hash, "0x" + std::string(64, 'c')},
      {"0x" + hash.substr(1), std::nullopt},
      {"not a hash", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The description is 284 characters long: 279 letters, a space and "tail". A cut at 280 ends
    // on the space, and trimming then leaves the 279 letters.
    auto marked = backup::annotate_phone_asset(root_, "asset-1", "  " + std::string(90, 'x') + "  ",
                                               std::string(279, 'd') + " tail", c.claim);
    ASSERT_TRUE(marked) << marked.error();
    const auto asset = stored();
    EXPECT_EQ(asset.source, "kestrelshot");
    EXPECT_EQ(asset.title, std::string(78, 'x'));  // the first 80 characters, then trimmed
    EXPECT_EQ(asset.description, std::string(279, 'd'));
    EXPECT_EQ(asset.phone_anchor_claim, c.kept) << c.claim.value_or("none");
    EXPECT_EQ(marked->phone_anchor_claim, c.kept);
  }
  // Blank and empty texts are stored as no value, not as empty strings.
  ASSERT_TRUE(backup::annotate_phone_asset(root_, "asset-1", "   ", "", std::nullopt));
  EXPECT_FALSE(stored().title);
  EXPECT_FALSE(stored().description);
}

TEST_F(PhoneMarks, AnIdThatNamesNoAssetIsRefused) {
  // An empty id, an id shaped like a path to the real asset and a well-formed unknown id get the
  // same sentence.
  for (const char* id : {"", "../asset-1", "asset-2"}) {
    auto marked = backup::annotate_phone_asset(root_, id, "t", "d", std::nullopt);
    ASSERT_FALSE(marked) << id;
    EXPECT_EQ(marked.error(), "The package is not in this Archive.");
  }
  EXPECT_FALSE(stored().source);
}

}  // namespace
