// What a seal guarantees whatever else happens meanwhile: its record meets other catalogue writes
// and neither is lost; a written original that does not open back fails the seal; the size limit
// holds for the bytes sealed; a file that cannot be opened writes nothing.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalogue/libraries.h"
#include "catalogue/store.h"
#include "media/media_kind.h"
#include "platform/credential_store.h"
#include "platform/os_error.h"
#include "vault/folder_checks.h"
#include "support/app_folders.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"
#include "vault/original.h"
#include "vault/seal.h"

namespace {

namespace fs = std::filesystem;
namespace cat = kv::catalogue;
namespace vault = kv::vault;
using kvtest::write_file;

class SealGuarantees : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = cat::Root{folders_.appdata / "root", folders_.appdata.path(), std::nullopt};
    auto index = cat::load_index(root_);
    ASSERT_TRUE(index) << index.error();
    collection_ = index->collections.at(0);
  }

  tl::expected<cat::Asset, std::string> seal(const fs::path& file, const vault::SealServices& services) {
    return vault::seal_media(services, root_, file, collection_.id, collection_.name, std::nullopt, {}, std::nullopt);
  }

  fs::path assets() const { return root_ / "assets"; }

  // The package folders under the root, none when there is no assets folder yet.
  std::vector<std::string> package_folders() const {
    return fs::exists(assets()) ? kvtest::names_in(assets()) : std::vector<std::string>{};
  }

  kvtest::AppFolders folders_;
  kv::platform::InMemoryCredentialStore memory_;
  cat::Root root_;
  cat::Collection collection_;
};

// Seals record their assets while another thread keeps adding libraries: every asset and every
// library is in index.json at the end. The seals wait at the point between writing their originals
// and recording until the library writer is running, so the two streams overlap.
TEST_F(SealGuarantees, RecordsMeetConcurrentCatalogueWritesAndLoseNone) {
  constexpr int kSeals = 6;
  std::atomic<bool> writing{false};
  std::atomic<bool> sealing_done{false};
  std::vector<fs::path> files;
  for (int i = 0; i < kSeals; ++i) {
    files.push_back(folders_.appdata / ("file-" + std::to_string(i) + ".txt"));
    write_file(files.back(), "content " + std::to_string(i));
  }
  vault::SealServices services{memory_.store(), {}, [&](const kv::platform::Beneath&) {
                                 while (!writing) std::this_thread::yield();
                               }};

  std::vector<std::string> libraries;
  std::thread writer([&] {
    writing = true;
    for (int i = 0; !sealing_done || i < 20; ++i) {
      auto library = cat::create_library(root_, "Library " + std::to_string(i));
      ASSERT_TRUE(library) << library.error();
      libraries.push_back(library->name);
    }
  });
  std::vector<std::thread> sealers;
  std::vector<std::string> sealed(kSeals);
  for (int i = 0; i < kSeals; ++i) {
    sealers.emplace_back([&, i] {
      auto asset = seal(files[i], services);
      ASSERT_TRUE(asset) << asset.error();
      sealed[i] = asset->id;
    });
  }
  for (std::thread& sealer : sealers) sealer.join();
  sealing_done = true;
  writer.join();

  const cat::ArchiveIndex index = *cat::load_index(root_);
  std::set<std::string> asset_ids;
  for (const cat::Asset& asset : index.assets) asset_ids.insert(asset.id);
  for (const std::string& id : sealed) EXPECT_TRUE(asset_ids.contains(id)) << id;
  std::set<std::string> names;
  for (const cat::Library& library : index.libraries) names.insert(library.name);
  for (const std::string& name : libraries) EXPECT_TRUE(names.contains(name)) << name;
}

// The written original is read back and checked before the seal goes on: one that was damaged after
// it was written fails the seal, and no record names it. The thumbnail, made on a thread of its own
// meanwhile, is finished before the failed seal returns: nothing of the seal runs on after it.
TEST_F(SealGuarantees, AWrittenOriginalThatDoesNotOpenFailsTheSeal) {
  const fs::path file = folders_.appdata / "photo.txt";
  write_file(file, std::string(300'000, 'x'));
  std::atomic<bool> poster_done{false};
  kv::media::PosterSource slow_posters{[&](const fs::path&) -> std::optional<kv::media::JpegBytes> {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    poster_done = true;
    return std::nullopt;
  }};
  vault::SealServices services{memory_.store(), slow_posters, [](const kv::platform::Beneath& package) {
                                 const fs::path original = package.full() / "original.kvxproof";
                                 std::string bytes = kvtest::read_file(original);
                                 bytes[bytes.size() - 100] ^= 0x01;  // a flipped bit in the last chunk
                                 write_file(original, bytes);
                               }};
  auto asset = seal(file, services);
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error(), "The proof package failed its integrity check: chunk 1")
      << asset.error();
  EXPECT_TRUE(poster_done);
  EXPECT_TRUE(cat::load_index(root_)->assets.empty());
}

// The size limit holds for the bytes sealed, not for the size inspection saw: a file that grows past
// its kind's limit after inspection is refused with the kind's sentence, and neither the sealed
// original nor its key is left behind.
TEST_F(SealGuarantees, AFileThatGrowsPastItsLimitBeforeItIsSealedIsRefused) {
  const fs::path song = folders_.appdata / "long.mp3";
  write_file(song, "");
  fs::resize_file(song, kv::media::kAudioByteLimit);  // sparse: nothing is written
  const vault::SealServices services{memory_.store(), {}, {}};
  const std::vector<std::string> before = package_folders();

  tl::expected<cat::Asset, std::string> asset;
  std::vector<std::string> during;
  {
    // The seal makes its package folder after inspection, then waits here to write the original.
    std::unique_lock writing_held(vault::SEAL_LOCK);
    std::thread sealer([&] { asset = seal(song, services); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((during = package_folders()) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fs::resize_file(song, kv::media::kAudioByteLimit + 1);
    writing_held.unlock();
    sealer.join();
  }
  ASSERT_NE(during, before) << "the seal never made its package folder";
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error(), kv::media::kAudioTooLarge);
  for (const std::string& name : package_folders()) {
    EXPECT_FALSE(fs::exists(assets() / name / "original.kvxproof")) << name;
    EXPECT_FALSE(fs::exists(assets() / name / "original.key")) << name;
  }
  EXPECT_TRUE(cat::load_index(root_)->assets.empty());
}

// A file the seal cannot open as a plain file fails with the system's text before any package
// folder is made for it.
TEST_F(SealGuarantees, AFileThatCannotBeOpenedFailsWithTheSystemsTextAndWritesNothing) {
  const fs::path target = folders_.appdata / "notes.txt";
  write_file(target, "field notes");
  const fs::path link = folders_.appdata / "link.txt";
  fs::create_symlink(target, link);
  const fs::path locked = folders_.appdata / "locked.txt";
  write_file(locked, "kept to myself");
  fs::permissions(locked, fs::perms::none);
  struct Case {
    const char* name;
    fs::path file;
    int error_number;
  };
  std::vector<Case> cases = {{"a link, which the inspection follows", link, ELOOP}};
  // The superuser reads a file whatever its mode.
  if (::geteuid() != 0) cases.push_back({"a file no one may read", locked, EACCES});
  const vault::SealServices services{memory_.store(), {}, {}};
  const std::vector<std::string> before = package_folders();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asset = seal(c.file, services);
    ASSERT_FALSE(asset);
    EXPECT_EQ(asset.error(), kv::platform::os_error_text(c.error_number));
    EXPECT_EQ(package_folders(), before);
  }
  EXPECT_TRUE(cat::load_index(root_)->assets.empty());
}

// Runs `body` in a child process with a private mount namespace; its text is empty on success.
// Nothing when mounting is not allowed here.
std::optional<std::string> in_private_mounts(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string outcome = "unsupported";
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      outcome = "ran:" + body();
    }
    (void)!::write(pipe_ends[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string outcome;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (outcome == "unsupported") return std::nullopt;
  return outcome.starts_with("ran:") ? outcome.substr(4) : "the child ended without a word";
}

// A file sealed from an Archive's originals folder on a removable volume records that volume, so a
// later scan can tell an unplugged drive from a missing file.
TEST_F(SealGuarantees, AFileOnARemovableVolumeRecordsItsVolume) {
  auto failure = in_private_mounts([&]() -> std::string {
    if (::mount("tmpfs", "/media", "tmpfs", 0, "size=4m") != 0) return "cannot mount /media";
    const fs::path photos = "/media/ann/USB/photos";
    fs::create_directories(photos);
    write_file(photos / "cliff.txt", "taken on the coast");
    cat::Archive archive;
    kvtest::change_catalogue(root_, [&](cat::ArchiveIndex& index) {
      index.archives.at(0).originals_folder = photos.string();
      archive = index.archives.at(0);
    });
    vault::SealServices services{memory_.store(), {}, {}};
    auto asset = vault::seal_media(services, root_, photos / "cliff.txt", archive.collection_id, "", archive, {},
                                   std::nullopt);
    if (!asset) return asset.error();
    if (asset->source_volume != "/media/ann/USB") return "sourceVolume " + asset->source_volume.value_or("(none)");
    if (asset->source_path != "/media/ann/USB/photos/cliff.txt") return "sourcePath " + asset->source_path.value_or("");
    return "";
  });
  if (!failure) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*failure, "");
}

}  // namespace
