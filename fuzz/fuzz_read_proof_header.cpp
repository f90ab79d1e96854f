// Feeds arbitrary bytes to read_proof_header through one scratch file per fuzzing process.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kvxproof/reader.h"

namespace {

// A private file that lives as long as the process; each input overwrites it.
struct ScratchFile {
  ScratchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvfuzz-header-XXXXXX").string();
    fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    path = pattern;
  }
  ~ScratchFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  void replace(const std::uint8_t* data, std::size_t size) const {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  }
  int fd = -1;
  std::filesystem::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchFile scratch;
  scratch.replace(data, size);
  auto header = kvxproof::read_proof_header(scratch.path);
  if (header) {
    // Callers show and re-encode what a header claims; neither may fail beyond a clean error.
    (void)kvxproof::to_canonical_json(*header);
    (void)header->dump();
  } else if (header.error().empty()) {
    std::fputs("invariant broken: empty error sentence\n", stderr);
    std::abort();
  }
  return 0;
}
