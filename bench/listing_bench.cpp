// listing_bench [assets] [rounds] [folder]: lists a catalogue of `assets` photos (default 10,000)
// through the command frame (list_local_archive, as the pages call it at every start) and compares
// it with the plainest reading of the same index.json: python3's json.load. A second catalogue of a
// tenth the size shows how the listing grows. Each asset carries a real thumbnail (a JPEG of the
// program's welcome picture at the size photo thumbnails have), and each has its package folder
// with its sealed original and key file, as the migration step finds them.
//
// Every round runs both sides of a ratio back to back, alternating which goes first; the printed
// ratio is the median of the per-round ratios. Targets: listing <= 3x json.load, and the large
// catalogue <= 12x the small one. Exits 1 when a target is missed.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalogue/layout.h"
#include "catalogue/store.h"
#include "commands/frame.h"
#include "media/thumbnail.h"
#include "platform/credential_store.h"
#include "vault/welcome_samples.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using kvbench::Clock;
using kvbench::seconds_since;
using kvbench::give_up;
using kvbench::median;
using kvbench::time_pair;

constexpr double kPythonTarget = 3.0;
constexpr double kGrowthTarget = 12.0;

// A photo's thumbnail as the catalogue stores it, ~23 KB as a data URL: the welcome picture scaled
// down to a quarter and encoded at the highest quality that keeps it within 17 KB.
std::string photo_thumbnail() {
  const auto sample = kv::vault::welcome_original_jpeg();
  tjhandle decoder = tjInitDecompress();
  tjhandle encoder = tjInitCompress();
  int width = 0, height = 0, subsampling = 0, colours = 0;
  if (tjDecompressHeader3(decoder, sample.data(), sample.size(), &width, &height, &subsampling, &colours) != 0) {
    give_up("sample", "header");
  }
  width = TJSCALED(width, (tjscalingfactor{1, 4}));
  height = TJSCALED(height, (tjscalingfactor{1, 4}));
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  if (tjDecompress2(decoder, sample.data(), sample.size(), pixels.data(), width, 0, height, TJPF_RGB, 0) != 0) {
    give_up("sample", "decode");
  }
  std::vector<std::uint8_t> best;
  for (int quality = 95; quality >= 20 && best.empty(); quality -= 5) {
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(encoder, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, 0) != 0) {
      give_up("thumbnail", "encode");
    }
    if (size <= 17 * 1024) best.assign(jpeg, jpeg + size);
    tjFree(jpeg);
  }
  tjDestroy(decoder);
  tjDestroy(encoder);
  if (best.empty()) give_up("thumbnail", "too large");
  return kv::media::jpeg_data_url(best);
}

std::string asset_id(int number) {
  char id[37];
  std::snprintf(id, sizeof id, "%08x-7d1e-4b2a-9c3f-%012x", number, number * 7919);
  return id;
}

// One App on its own app data folder, holding a catalogue of `count` photos.
struct Catalogue {
  Catalogue(const fs::path& base, int count, const std::string& thumbnail) {
    app.credential_store = memory.store();
    app.place_overrides.app_data = base / "appdata";
    app.place_overrides.home = base;
    kv::platform::Places places(app.place_overrides);
    auto found = kv::catalogue::archive_root(places);
    if (!found) give_up("archive root", found.error());
    root = *found;
    kv::catalogue::ArchiveIndex index = kv::catalogue::default_catalogue();
    const kv::catalogue::Archive& archive = index.archives.front();
    auto folder = kv::catalogue::archive_folder(root, &archive);
    if (!folder) give_up("archive folder", folder.error());
    for (int i = 0; i < count; ++i) {
      kv::catalogue::Asset asset;
      asset.id = asset_id(i);
      asset.collection_id = archive.collection_id;
      asset.archive_id = archive.id;
      asset.filename = "IMG_" + std::to_string(1000 + i) + ".jpg";
      asset.byte_size = 3'481'211 + static_cast<std::uint64_t>(i);
      asset.media_kind = "image";
      asset.mime_type = "image/jpeg";
      asset.sha256 = std::string(64, "0123456789abcdef"[i % 16]);
      asset.sealed_at = "2024-05-01T09:03:07.045Z";
      asset.seal_status = "sealed-local";
      asset.width = 4032;
      asset.height = 3024;
      asset.thumbnail_data_url = thumbnail;
      asset.title = "Holiday " + std::to_string(i);
      index.assets.push_back(std::move(asset));
      const fs::path package = folder->full() / kv::catalogue::kAssetsFolderName / asset_id(i);
      fs::create_directories(package);
      for (const char* name : {kv::catalogue::kOriginalPackageFile, kv::catalogue::kOriginalKeyFile}) {
        FILE* file = std::fopen((package / name).c_str(), "wb");
        if (!file) give_up("package folder", package.string());
        std::fclose(file);
      }
    }
    if (auto written = kv::catalogue::write_index(root, index); !written) give_up("index.json", written.error());
  }

  fs::path index_file() const { return root.folder / kv::catalogue::kIndexFileName; }

  // One listing through the frame; the answer's size in bytes.
  std::size_t list() {
    auto answer = frame.call("list_local_archive", kv::commands::Json::object());
    if (!answer) give_up("list_local_archive", answer.error());
    return answer->text.size();
  }

  kv::platform::InMemoryCredentialStore memory;
  kv::commands::App app;
  kv::commands::CommandFrame frame{app, kv::commands::build_command_table()};
  kv::catalogue::Root root;
};

// python3 -c "import json,sys; json.load(open(sys.argv[1]))" <file>, in a child process.
void python_json_load(const fs::path& file) {
  std::string program = "import json,sys; json.load(open(sys.argv[1]))";
  std::string path = file.string();
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>("-c"), program.data(), path.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, "python3", nullptr, nullptr, argv, environ) != 0) give_up("python3", "spawn");
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up("python3", "exit status");
}

}  // namespace

int main(int argc, char** argv) {
  const int assets = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10'000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const kvbench::BenchFolder folder(parent, "kvlistbench");
  ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);

  const std::string thumbnail = photo_thumbnail();
  Catalogue large(folder.path / "large", assets, thumbnail);
  Catalogue small(folder.path / "small", assets / 10, thumbnail);
  const auto index_bytes = fs::file_size(large.index_file());
  // Warm the page cache and the first-listing work (the welcome Archive is not empty: no sample).
  const std::size_t answer_bytes = large.list();
  small.list();
  python_json_load(large.index_file());

  std::vector<double> large_times, small_times, python_times, python_ratios, growth_ratios;
  for (int round = 0; round < rounds; ++round) {
    double listed = 0, loaded = 0, listed_small = 0;
    time_pair(round, [&] { large.list(); }, [&] { python_json_load(large.index_file()); }, listed, loaded);
    python_ratios.push_back(listed / loaded);
    double listed_again = 0;
    time_pair(round, [&] { large.list(); }, [&] { small.list(); }, listed_again, listed_small);
    growth_ratios.push_back(listed_again / listed_small);
    large_times.insert(large_times.end(), {listed, listed_again});
    small_times.push_back(listed_small);
    python_times.push_back(loaded);
  }

  const double python_ratio = median(python_ratios);
  const double growth_ratio = median(growth_ratios);
  std::printf("catalogue              %d assets, index.json %.1f MB (thumbnail data URL %zu bytes), answer %.1f MB\n",
              assets, static_cast<double>(index_bytes) / 1e6, thumbnail.size(), static_cast<double>(answer_bytes) / 1e6);
  std::printf("list_local_archive     %.3f s median of %zu\n", median(large_times), large_times.size());
  std::printf("python3 json.load      %.3f s median of %zu\n", median(python_times), python_times.size());
  std::printf("  %d assets           %.3f s median of %zu\n", assets / 10, median(small_times), small_times.size());
  std::printf("listing / json.load    %.2fx median of per-round ratios (target <= %.1fx)\n", python_ratio,
              kPythonTarget);
  std::printf("%d / %d assets   %.2fx median of per-round ratios (target <= %.1fx)\n", assets, assets / 10,
              growth_ratio, kGrowthTarget);
  const bool met = python_ratio <= kPythonTarget && growth_ratio <= kGrowthTarget;
  std::printf("%s\n", met ? "targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}
