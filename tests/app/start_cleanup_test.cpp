// The clean-up the first instance runs at start: it finds the Archive root and the private temporary
// folder from the places it is given, and removes only what killed processes left there; after work
// killed while it held decrypted media, no byte of that media is left on disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/start_cleanup.h"
#include "archive/poster_refresh.h"
#include "backup/phone_import.h"
#include "catalogue/store.h"
#include "kvxproof/writer.h"
#include "media/shell_thumbnail.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/process_launcher.h"
#include "support/media_bytes.h"
#include "support/temp_dir.h"
#include "vault/sealed_asset_fixture.h"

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

// Work killed with SIGKILL while a decoder child reads decrypted media, in a process of its own that
// shares this fixture's folders (APPDATA and TMPDIR); then the start-up clean-up of the next run.
class KilledWhileDecoding : public ::testing::Test {
 protected:
  // The media every case decrypts: distinct enough that finding it in a file means it was left there.
  const std::string media_ = kvtest::media_bytes(300000, 77);

  // A stand-in for the video decoder: an empty file named by its process id tells the test that it
  // runs (while its input, the decrypted media, is open), then it waits to be killed.
  kv::media::PosterSource stalling_decoder() {
    const fs::path script = programs_ / "decoder";
    kvtest::write_file(script, "#!/bin/sh\n: > '" + ready_.path().string() + "/'$$\nexec sleep 120\n");
    fs::permissions(script, fs::perms::owner_all);
    return kv::media::shell_poster_source(kv::platform::bounded_process_launcher(),
                                          kv::media::PosterPrograms{script, {}, {}});
  }

  // Runs `work` in a forked child and kills it (and its decoder) with SIGKILL once the decoder runs.
  void kill_while_decoding(const std::function<void()>& work) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      work();
      ::_exit(0);
    }
    const pid_t decoder = wait_for_decoder();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_GT(decoder, 0) << "the decoder never ran";
    ::kill(-decoder, SIGKILL);  // its own process group, which outlived its parent
  }

  // Every regular file below `folder` whose content holds the media.
  std::vector<std::string> files_with_media(const fs::path& folder) const {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->is_regular_file() && kvtest::read_file(it->path()).find(media_) != std::string::npos) {
        found.push_back(it->path().string());
      }
    }
    return found;
  }

  // The names in the temporary folder that killed work leaves.
  std::vector<std::string> work_folders(const fs::path& temporary) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(temporary)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("kvw-phone-") || name.starts_with("kv-child-")) found.push_back(name);
    }
    return found;
  }

  void expect_nothing_left_after_start() {
    const fs::path temporary = std::getenv("TMPDIR");
    const fs::path app_data = catalogue_.root().app_data;
    ASSERT_FALSE(work_folders(temporary).empty()) << "the kill left no work folder behind";
    ASSERT_FALSE(files_with_media(temporary).empty() && files_with_media(app_data).empty())
        << "the kill left no decrypted media behind";
    kv::platform::Places places;
    kv::app::clean_up_at_start(places);
    EXPECT_EQ(work_folders(temporary), std::vector<std::string>{});
    EXPECT_EQ(files_with_media(temporary), std::vector<std::string>{});
    EXPECT_EQ(files_with_media(app_data), std::vector<std::string>{});
  }

  // Made before the catalogue points TMPDIR at its own folder, so that none of them lies in it.
  kvtest::TempDir programs_;
  kvtest::TempDir ready_;
  kvtest::TempDir transfer_;
  kvtest::SealedCatalogue catalogue_;

 private:
  pid_t wait_for_decoder() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator(ready_.path())) return std::stoi(entry.path().filename().string());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

TEST_F(KilledWhileDecoding, APhoneImportLeavesNoDecryptedByteAfterStart) {
  kvtest::write_file(programs_ / "clip.src", media_);
  auto options = kvxproof::new_package_options("video/mp4", "", "", "clip.mp4");
  options.unlock_key = "phone key";
  options.iterations = 1000;
  auto written = kvxproof::write_proof_package(programs_ / "clip.src", transfer_ / "clip.kvxproof", options);
  ASSERT_TRUE(written) << written.error();
  fs::remove(programs_ / "clip.src");
  kvtest::write_file(transfer_ / "transfer.json", "{}");  // chosen already: its content was read then

  kill_while_decoding([&] {
    kv::backup::TransferState transfers;
    kv::backup::Manifest manifest{1, "phone key", {{"clip.kvxproof", written->media_sha256, std::nullopt}}};
    kv::backup::put_pending_transfer(transfers, {fs::canonical(transfer_ / "transfer.json"),
                                                 fs::canonical(transfer_.path()), std::move(manifest)});
    kv::platform::RecordingEvents recorder;
    const kv::platform::Events events = recorder.events();
    kv::platform::Places places;
    const kv::backup::PhoneImportServices services{transfers, events, catalogue_.store(), stalling_decoder(), places};
    (void)kv::backup::import_phone_transfer_task(services);
  });
  expect_nothing_left_after_start();
}

TEST_F(KilledWhileDecoding, APosterRunLeavesNoDecryptedByteAfterStart) {
  const kv::catalogue::Asset asset = catalogue_.seal(media_, kvtest::asset_named("clip.mp4"));
  {
    auto lock = kv::catalogue::CatalogueLock::take(catalogue_.root());
    auto index = kv::catalogue::load_or_create_index(catalogue_.root());
    ASSERT_TRUE(index) << index.error();
    for (auto& stored : index->assets) {
      if (stored.id != asset.id) continue;
      stored.media_kind = "video";
      stored.local_path.reset();  // the poster is made from a decrypted copy
      stored.source_path.reset();
    }
    ASSERT_TRUE(kv::catalogue::write_index(catalogue_.root(), *index));
  }

  kill_while_decoding([&] {
    const kv::archive::PosterRefreshServices services{catalogue_.store(), stalling_decoder()};
    (void)kv::archive::refresh_video_posters_task(services, catalogue_.root());
  });
  expect_nothing_left_after_start();
}

}  // namespace
