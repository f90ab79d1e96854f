/*
 * Checks the values that one App keeps between commands. The transfer slots hold one value each
 * and are emptied by reading, while the last exported path survives being read. Each test builds
 * its own App, so nothing carries over between tests.
 */
#include <gtest/gtest.h>

#include "commands/app.h"

using kv::backup::FinishedImport;
using kv::backup::PendingTransfer;

TEST(SharedState, TransferSlotsKeepTheLatestValueAndEmptyWhenTaken) {
  kv::commands::App app;
  auto& state = app.transfer_state;
  EXPECT_FALSE(kv::backup::take_pending_transfer(state).has_value());
  EXPECT_FALSE(kv::backup::take_finished_import(state).has_value());

  // The two transfers differ in folder and key, so the value taken later shows which put won.
  PendingTransfer first{.transfer_file = "/t1/manifest.json", .folder = "/t1", .manifest = {}};
  PendingTransfer second{.transfer_file = "/t2/manifest.json", .folder = "/t2", .manifest = {.version = 1, .key = " k ", .files = {{"a.kvxproof", "ab", 5}}}};
  kv::backup::put_pending_transfer(state, first);
  kv::backup::put_pending_transfer(state, second);
  // Filled while a transfer is pending, so the take below also shows that the two slots do not
  // overwrite each other.
  kv::backup::set_finished_import(state, FinishedImport{.folder = "/t0", .files = {"/t0/manifest.json"}});

  auto taken = kv::backup::take_pending_transfer(state);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->folder, "/t2");
  // The key comes back with its spaces: the slot stores the manifest as given and does not trim
  // it.
  EXPECT_EQ(taken->manifest.key, " k ");
  EXPECT_FALSE(kv::backup::take_pending_transfer(state).has_value()) << "taking empties the slot";

  // The finished slot is independent of the pending one, and can be emptied by setting nothing.
  kv::backup::set_finished_import(state, std::nullopt);
  EXPECT_FALSE(kv::backup::take_finished_import(state).has_value());
  kv::backup::set_finished_import(state, FinishedImport{.folder = "/t2", .files = {}});
  EXPECT_EQ(kv::backup::take_finished_import(state)->folder, "/t2");
  EXPECT_FALSE(kv::backup::take_finished_import(state).has_value());
}

TEST(SharedState, LastKvxproofStartsEmptyAndKeepsTheLatestExport) {
  kv::commands::App app;
  // Before any export the answer is an empty optional, not an empty path.
  EXPECT_EQ(kv::commands::last_kvxproof(app.last_kvxproof), std::nullopt);
  kv::commands::set_last_kvxproof(app.last_kvxproof, "/exports/a.kvxproof");
  kv::commands::set_last_kvxproof(app.last_kvxproof, "/exports/b.kvxproof");
  EXPECT_EQ(kv::commands::last_kvxproof(app.last_kvxproof), std::filesystem::path("/exports/b.kvxproof"));
  EXPECT_EQ(kv::commands::last_kvxproof(app.last_kvxproof), std::filesystem::path("/exports/b.kvxproof"))
      << "reading leaves the path in place";
}
