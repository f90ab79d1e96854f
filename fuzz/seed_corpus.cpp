// seed_corpus <target-name> <dir>: writes a small seed corpus for one fuzz target, made by the
// proof package writer (with the fuzz key and a cheap key derivation), into <dir>. Every target
// gets whole packages; fuzz_read_proof_header also gets their headers alone.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_limits.h"
#include "kvxproof/writer.h"
#include "seed_files.h"

namespace fs = std::filesystem;

namespace {

struct Seed {
  std::uint64_t plain_chunk_bytes;
  std::size_t media_size;
  bool signed_details;
};

using kvfuzz::read_all;
using kvfuzz::write_all;

std::string make_package(const fs::path& scratch, const Seed& seed) {
  std::string media(seed.media_size, '\0');
  for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>('a' + i % 26);
  write_all(scratch / "original", media);
  auto options = kvxproof::new_package_options("image/png", "seed", "a seed package", "seed.png");
  options.plain_chunk_bytes = seed.plain_chunk_bytes;
  options.unlock_key = std::string(kvfuzz::kUnlockKey);
  options.iterations = 1;
  if (seed.signed_details) {
    options.proof = kvxproof::Json{{"manifest_hash", std::string(64, 'a')}, {"owner_signature", "0x00"}};
    options.attest = kvxproof::Json{{"v", 1u}, {"fields", {{"camera", "x"}}}};
  }
  auto written = kvxproof::write_proof_package(scratch / "original", scratch / "seed.kvxproof", options);
  if (!written) {
    std::fprintf(stderr, "seed_corpus: %s\n", written.error().c_str());
    std::exit(1);
  }
  return read_all(scratch / "seed.kvxproof");
}

// `package` with its header's iteration count written as `count` (the header stays canonical).
std::string with_iterations(const std::string& package, const std::string& count) {
  std::size_t header_length = 0;
  for (int i = 10; i < 14; ++i) header_length = (header_length << 8) | static_cast<unsigned char>(package[i]);
  std::string header = package.substr(14, header_length);
  const std::string key = "\"iterations\":";
  const std::size_t at = header.find(key) + key.size();
  header.replace(at, header.find_first_not_of("0123456789", at) - at, count);
  std::string out = package.substr(0, 10);
  for (int i = 3; i >= 0; --i) out += static_cast<char>(header.size() >> (8 * i));
  return out + header + package.substr(14 + header_length);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: seed_corpus <target-name> <dir>\n");
    return 2;
  }
  const std::string target = argv[1];
  const fs::path dir = argv[2];
  std::error_code error;
  fs::create_directories(dir, error);
  const fs::path scratch = dir / ".seed-scratch";
  fs::create_directories(scratch, error);

  const std::vector<Seed> seeds = {{1, 0, false}, {3, 1, false}, {3, 7, false}, {4, 8, false}, {16, 40, true}, {1024, 3, true}};
  int count = 0;
  for (const Seed& seed : seeds) {
    const std::string package = make_package(scratch, seed);
    write_all(dir / ("seed-" + std::to_string(count++)), package);
    if (target == "fuzz_read_proof_header") {
      // The header alone, and the preamble alone, are interesting on their own.
      std::size_t header_end = 14;
      for (int i = 10; i < 14; ++i) header_end += static_cast<std::size_t>(static_cast<unsigned char>(package[i])) << (8 * (13 - i));
      write_all(dir / ("seed-" + std::to_string(count++)), package.substr(0, header_end));
      write_all(dir / ("seed-" + std::to_string(count++)), package.substr(0, 14));
    }
  }
  // The same package claiming more rounds than a reader allows, up to the largest 32-bit count: its
  // chunks no longer match, but the reader must refuse the header before it derives anything.
  const std::string base = make_package(scratch, seeds.front());
  for (const char* rounds : {"10000001", "4294967295"}) {
    write_all(dir / ("seed-" + std::to_string(count++)), with_iterations(base, rounds));
  }
  fs::remove_all(scratch, error);
  return 0;
}
