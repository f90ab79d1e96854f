// The clean-up the first instance runs at start: it finds the Archive root and the private temporary
// folder from the places it is given, and removes only what killed processes left there.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/start_cleanup.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class StartCleanup : public ::testing::Test {
 protected:
  fs::path app_data() const { return temp_ / "roaming" / "com.kestrel.vault"; }
  fs::path local_app_data() const { return temp_ / "local" / "com.kestrel.vault"; }
  fs::path root() const { return app_data() / "archive"; }
  fs::path temporary() const { return local_app_data() / "temporary"; }
  kv::platform::Places places() const {
    return kv::platform::Places(kv::platform::PlaceOverrides{app_data(), local_app_data(), temp_ / "home"});
  }
  kvtest::TempDir temp_;
};

TEST_F(StartCleanup, RemovesOnlyWhatKilledProcessesLeft) {
  kvtest::write_file(temporary() / "kvw-send-Ab12Cd" / "photo.jpg", "plain copy of an original");
  auto live = kv::platform::PrivateTemporaryFolder::create(temporary(), "kvw-send-");
  ASSERT_TRUE(live) << live.error();
  kvtest::write_file(live->path() / "photo.jpg", "an export under way");

  const char* leftovers[] = {
      ".index.json.0b7c43e2-5f6a-4d1b-9c8e-1a2b3c4d5e6f.tmp",
      "assets/0b7c43e2-5f6a-4d1b-9c8e-1a2b3c4d5e6f/.original.kvxproof.0123456789abcdef.partial",
  };
  const char* kept[] = {"index.json", "notes.partial", "assets/0b7c43e2-5f6a-4d1b-9c8e-1a2b3c4d5e6f/package.kvw"};
  for (const char* name : leftovers) kvtest::write_file(root() / name, "half written");
  for (const char* name : kept) kvtest::write_file(root() / name, "the user's");
  kvtest::write_file(app_data() / ".locations.json.0b7c43e2-5f6a-4d1b-9c8e-1a2b3c4d5e6f.tmp", "half written");

  auto given = places();
  kv::app::clean_up_at_start(given);

  EXPECT_FALSE(fs::exists(temporary() / "kvw-send-Ab12Cd")) << "an abandoned export folder goes";
  EXPECT_EQ(kvtest::read_file(live->path() / "photo.jpg"), "an export under way") << "a locked one stays";
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(root() / name)) << name;
  for (const char* name : kept) EXPECT_EQ(kvtest::read_file(root() / name), "the user's") << name;
  EXPECT_FALSE(fs::exists(app_data() / ".locations.json.0b7c43e2-5f6a-4d1b-9c8e-1a2b3c4d5e6f.tmp"));
}

TEST_F(StartCleanup, ARootThatCannotBeFoundSkipsEverything) {
  kvtest::write_file(app_data(), "a file where the app data folder should be");
  kvtest::write_file(temporary() / "kvw-send-Ab12Cd" / "photo.jpg", "plain copy of an original");
  auto given = places();
  kv::app::clean_up_at_start(given);
  EXPECT_EQ(kvtest::read_file(temporary() / "kvw-send-Ab12Cd" / "photo.jpg"), "plain copy of an original");
}

}  // namespace
