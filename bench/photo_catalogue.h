// The photo catalogues of the whole-catalogue benchmarks: a catalogue of photos as sealing leaves
// it (each with a real thumbnail and its package folder), and python3's json.load of its index.json
// as the plainest reading to compare with. Header-only, as bench_support.h.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>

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
#include "platform/folders.h"
#include "vault/welcome_samples.h"

extern char** environ;

namespace kvbench {

namespace fs = std::filesystem;

// A photo's thumbnail as the catalogue stores it, ~23 KB as a data URL: the welcome picture scaled
// down to a quarter and encoded at the highest quality that keeps it within 17 KB.
inline std::string photo_thumbnail() {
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

inline std::string asset_id(int number) {
  char id[37];
  std::snprintf(id, sizeof id, "%08x-7d1e-4b2a-9c3f-%012x", number, number * 7919);
  return id;
}

// One App on its own app data folder (`base`/appdata/<the program's identifier>, as the app data
// folder of a kv_command run with APPDATA=`base`/appdata), holding a catalogue of `count` photos.
struct Catalogue {
  Catalogue(const fs::path& base, int count, const std::string& thumbnail) {
    app.credential_store = memory.store();
    app.place_overrides.app_data = base / "appdata" / kv::platform::kAppIdentifier;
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
inline void python_json_load(const fs::path& file) {
  std::string program = "import json,sys; json.load(open(sys.argv[1]))";
  std::string path = file.string();
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>("-c"), program.data(), path.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, "python3", nullptr, nullptr, argv, environ) != 0) give_up("python3", "spawn");
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up("python3", "exit status");
}

}  // namespace kvbench
