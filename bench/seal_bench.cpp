// seal_bench [media bytes] [rounds] [folder]: seals a generated media file of the given size
// (default 1 GiB) through the command frame (seal_media_file, as the pages call it) and times it
// against writing a proof package of the same file, each `rounds` times (default 3) keeping the
// fastest. The target: sealing adds at most 15% to the proof-package write (thumbnail, envelope,
// catalogue). To show where the time goes it also times, on their own, the steps of a seal that
// read the whole file again: the SHA-256 pass and the full check of the written sealed original.
// Exits 1 when the target is missed.
//
// Runs against a private app data folder and an in-memory credential store; the media and every
// package are removed at the end.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "catalogue/access.h"
#include "catalogue/store.h"
#include "commands/frame.h"
#include "kvxproof/reader.h"
#include "kvxproof/writer.h"
#include "vault/original.h"

namespace fs = std::filesystem;

namespace {

using kvbench::Clock;
using kvbench::seconds_since;

constexpr double kSealTarget = 1.15;

[[noreturn]] void give_up(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s failed: %s\n", what, detail.c_str());
  std::exit(2);
}

// Frees what the last round wrote, outside the timing.
void clear_packages(const kv::catalogue::Root& root, const fs::path& package) {
  std::error_code ignored;
  fs::remove_all(root / "assets", ignored);
  fs::remove(package, ignored);
  ::sync();
}

}  // namespace

int main(int argc, char** argv) {
  const kvbench::BenchArgs bench_args = kvbench::parse_bench_args(argc, argv);
  const std::uint64_t size = bench_args.media_bytes;
  const int rounds = bench_args.rounds;
  const kvbench::BenchFolder folder(bench_args.parent, "kvsealbench");
  ::setenv("APPDATA", (folder.path / "appdata").c_str(), 1);
  ::setenv("HOME", folder.path.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
  const fs::path media = folder.path / "bench.mp4";
  const fs::path package = folder.path / "bench.kvxproof";
  kvbench::write_media(media, size);

  kv::platform::InMemoryCredentialStore memory;
  kv::commands::App app;
  app.credential_store = memory.store();
  kv::catalogue::allow_read(app.read_allow_list, media);
  kv::commands::CommandFrame frame(app, kv::commands::build_command_table());
  kv::platform::Places places;
  auto root = kv::catalogue::archive_root(places);
  if (!root) give_up("archive root", root.error());
  auto index = kv::catalogue::load_index(*root);
  if (!index) give_up("catalogue", index.error());
  const kv::commands::Json args{{"path", media.string()},
                                {"collectionId", index->collections.at(0).id},
                                {"collectionName", index->collections.at(0).name}};

  double write_seconds = 1e300;
  double seal_seconds = 1e300;
  double hash_seconds = 1e300;
  double check_seconds = 1e300;
  for (int round = 0; round < rounds; ++round) {
    clear_packages(*root, package);
    auto start = Clock::now();
    auto written = kvxproof::write_proof_package(
        media, package, kvxproof::new_package_options("application/octet-stream", "bench.mp4", "", "bench.mp4"));
    write_seconds = std::min(write_seconds, seconds_since(start));
    if (!written) give_up("proof package write", written.error());

    start = Clock::now();
    auto checked = kvxproof::open_proof_package_checked(package, written->unlock_key);
    check_seconds = std::min(check_seconds, seconds_since(start));
    if (!checked) give_up("proof package check", checked.error());

    start = Clock::now();
    auto digest = kv::vault::sha256_file(media);
    hash_seconds = std::min(hash_seconds, seconds_since(start));
    if (!digest) give_up("hash", digest.error());

    clear_packages(*root, package);
    start = Clock::now();
    auto sealed = frame.call("seal_media_file", args);
    seal_seconds = std::min(seal_seconds, seconds_since(start));
    if (!sealed) give_up("seal_media_file", sealed.error());
  }
  clear_packages(*root, package);

  const double ratio = seal_seconds / write_seconds;
  std::printf("media                  %llu bytes, best of %d\n", static_cast<unsigned long long>(size), rounds);
  std::printf("proof package write    %.3f s\n", write_seconds);
  std::printf("seal_media_file        %.3f s  %.2fx the write (target <= %.2fx)\n", seal_seconds, ratio, kSealTarget);
  std::printf("  of which, measured alone: SHA-256 pass %.3f s, sealed-original check %.3f s\n", hash_seconds,
              check_seconds);
  std::printf("  the rest (thumbnail, keys, envelope, catalogue) %.3f s\n",
              seal_seconds - write_seconds - hash_seconds - check_seconds);
  const bool met = ratio <= kSealTarget;
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}
