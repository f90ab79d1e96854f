// phone_import_bench [files] [rounds] [photos]: import_phone_transfer through the command frame of a
// transfer of 20 small proof packages (by default; 12 KB JPEGs), chosen with pick_phone_transfer, once
// into a catalogue holding nothing else and once beside 1,500 photos with thumbnails (index.json about
// 35 MB).
//
// Sealing each file is the import's own work and the same on both sides; the catalogue's size should
// not multiply it. Both catalogues share their Archives, keys and folders: between runs index.json is
// swapped and the packages the last run sealed are removed, so every run imports every file. The side
// without photos is the same files sealed one by one in an empty catalogue, through the same command.
// Each round times both, alternating which goes first; the median of the per-round ratios is printed.
//
// Target: beside the photos <= 1.5x alone. Exits 1 when it is missed.
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kvxproof/writer.h"
#include "photo_catalogue.h"

namespace fs = std::filesystem;

namespace {

using kvbench::give_up;
using kvbench::median;
using kv::commands::Json;

constexpr double kTarget = 1.5;
constexpr const char* kUnlockKey = "correct horse battery";

// A 320 by 240 JPEG whose colours depend on `seed`, so that every file has its own fingerprint.
fs::path write_photo(const fs::path& folder, int seed) {
  constexpr int kWidth = 320, kHeight = 240;
  std::vector<unsigned char> pixels(kWidth * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      unsigned char* pixel = &pixels[(y * kWidth + x) * 3];
      pixel[0] = static_cast<unsigned char>(x + seed);
      pixel[1] = static_cast<unsigned char>(y * 3 + seed * 7);
      pixel[2] = static_cast<unsigned char>((x ^ y) + seed * 13);
    }
  }
  tjhandle encoder = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(encoder, pixels.data(), kWidth, 0, kHeight, TJPF_RGB, &jpeg, &size, TJSAMP_420, 85, 0) != 0) {
    give_up("photo", "encode");
  }
  const fs::path path = folder / ("IMG_" + std::to_string(2000 + seed) + ".jpg");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(jpeg, 1, size, file) != size) give_up("photo", path.string());
  std::fclose(file);
  tjFree(jpeg);
  tjDestroy(encoder);
  return path;
}

// Writes `count` proof packages and the manifest listing them into `transfer`; the manifest's path.
fs::path write_transfer(const fs::path& transfer, const fs::path& originals, int count) {
  fs::create_directories(transfer);
  fs::create_directories(originals);
  Json manifest = {{"version", 1}, {"key", kUnlockKey}, {"files", Json::array()}};
  for (int i = 0; i < count; ++i) {
    const fs::path photo = write_photo(originals, i);
    auto options = kvxproof::new_package_options("image/jpeg", "Harbour " + std::to_string(i), "Boats at dawn",
                                                 photo.filename().string());
    options.unlock_key = kUnlockKey;
    options.iterations = 1000;  // the phone's key derivation is not what is measured here
    const std::string name = "IMG_" + std::to_string(2000 + i) + ".kvxproof";
    auto written = kvxproof::write_proof_package(photo, transfer / name, options);
    if (!written) give_up("proof package", written.error());
    manifest["files"].push_back({{"name", name}, {"fingerprint", written->media_sha256}});
  }
  const fs::path manifest_path = transfer / "transfer.json";
  std::FILE* file = std::fopen(manifest_path.c_str(), "wb");
  const std::string text = manifest.dump();
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) give_up("manifest", "write");
  std::fclose(file);
  return manifest_path;
}

kv::catalogue::ArchiveIndex loaded(const kvbench::Catalogue& catalogue) {
  auto index = kv::catalogue::load_index(catalogue.root);
  if (!index) give_up("catalogue", index.error());
  return *index;
}

// Removes the packages of the assets `index` holds beyond those of `kept`.
void remove_new_packages(const kvbench::Catalogue& catalogue, const kv::catalogue::ArchiveIndex& index,
                         const kv::catalogue::ArchiveIndex& kept) {
  std::set<std::string> kept_ids;
  for (const auto& asset : kept.assets) kept_ids.insert(asset.id);
  for (const auto& asset : index.assets) {
    if (kept_ids.count(asset.id)) continue;
    auto folder = kv::catalogue::package_dir(catalogue.root, index.archives, asset);
    if (!folder) give_up("package folder", folder.error());
    fs::remove_all(folder->full());
  }
}

// Chooses the transfer and imports it; the seconds the import took. Every file must be sealed.
double import_seconds(kvbench::Catalogue& catalogue, int files) {
  auto picked = catalogue.frame.call("pick_phone_transfer", Json::object());
  if (!picked || picked->text != std::to_string(files)) give_up("pick_phone_transfer", picked ? picked->text : picked.error());
  const auto start = kvbench::Clock::now();
  auto answer = catalogue.frame.call("import_phone_transfer", Json::object());
  const double took = kvbench::seconds_since(start);
  if (!answer) give_up("import_phone_transfer", answer.error());
  const Json result = Json::parse(answer->text);
  if (result["imported"].size() != static_cast<std::size_t>(files)) give_up("import_phone_transfer", answer->text);
  return took;
}

// Puts `start` in place, imports the transfer into it and removes what the import added.
double run_import(kvbench::Catalogue& catalogue, const kv::catalogue::ArchiveIndex& start, int files) {
  if (auto written = kv::catalogue::write_index(catalogue.root, start); !written) give_up("index.json", written.error());
  const double took = import_seconds(catalogue, files);
  remove_new_packages(catalogue, loaded(catalogue), start);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const int photos = argc > 3 ? std::max(0, std::atoi(argv[3])) : 1500;
  const kvbench::BenchFolder folder(fs::temp_directory_path(), "kvphonebench");
  ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
  ::setenv("TMPDIR", folder.path.c_str(), 1);  // where the import decrypts each file

  kvbench::Catalogue catalogue(folder.path, photos, kvbench::photo_thumbnail());
  const fs::path manifest = write_transfer(folder.path / "transfer", folder.path / "originals", files);
  catalogue.app.dialogs.open = [manifest](const kv::platform::OpenDialog&) -> kv::platform::PathsAnswer {
    return std::optional(std::vector<fs::path>{manifest});
  };

  // A first import into the empty catalogue makes the phone's Archive; both sides start with it.
  kv::catalogue::ArchiveIndex alone = loaded(catalogue);
  const auto photo_assets = alone.assets;
  alone.assets.clear();
  run_import(catalogue, alone, files);
  alone = loaded(catalogue);
  alone.assets.clear();
  kv::catalogue::ArchiveIndex beside = alone;
  beside.assets = photo_assets;

  std::vector<double> ratios, alone_times, beside_times;
  for (int round = 0; round < rounds; ++round) {
    // Alternating which goes first, so that neither side always runs on the warmer cache.
    double alone_seconds = 0, beside_seconds = 0;
    if (round % 2 == 0) alone_seconds = run_import(catalogue, alone, files);
    beside_seconds = run_import(catalogue, beside, files);
    if (round % 2 == 1) alone_seconds = run_import(catalogue, alone, files);
    alone_times.push_back(alone_seconds);
    beside_times.push_back(beside_seconds);
    ratios.push_back(beside_seconds / alone_seconds);
  }
  const double ratio = median(ratios);
  std::printf("import_phone_transfer, %d small proofs (median of %d)\n", files, rounds);
  std::printf("  into an empty catalogue  %.3f s (%.3f s a file)\n", median(alone_times), median(alone_times) / files);
  std::printf("  beside %d photos       %.3f s (%.3f s a file)\n", photos, median(beside_times), median(beside_times) / files);
  std::printf("  ratio                    %.2fx (target <= %.1fx) %s\n", ratio, kTarget, ratio <= kTarget ? "ok" : "MISSED");
  return ratio <= kTarget ? 0 : 1;
}
