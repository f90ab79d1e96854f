// Feeds arbitrary bytes to the proof package reader as a package opened with the seeds' key. Headers
// asking for more rounds than the reader allows are run: it must refuse them before deriving (a
// reader that derived first would exceed the fuzzing time-out).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_limits.h"
#include "kvxproof/reader.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (kvfuzz::asks_for_costly_key(data, size)) return 0;
  std::uint64_t media_written = 0;
  const kvxproof::ByteSink media_out = [&media_written](kvxproof::ByteView bytes) -> tl::expected<void, std::string> {
    media_written += bytes.size();
    return {};
  };
  auto opened = kvxproof::open_proof_package(kvxproof::memory_source(kvxproof::ByteView(data, size)),
                                             kvfuzz::kUnlockKey, media_out);
  if (kvfuzz::largest_iterations(data, size) > kvfuzz::kReaderRefusesAbove && opened) {
    fail("a header asking for more than 10,000,000 rounds opened");
  }
  if (opened) {
    if (opened->media_len != media_written) fail("media length differs from the media written");
    if (opened->media_sha256.size() != 64) fail("media digest is not 64 digits");
    if (!opened->header.is_object()) fail("header is not an object");
    if (!kvxproof::to_canonical_json(opened->header)) fail("accepted header has no canonical text");
  } else if (kvxproof::proof_error_message(opened.error()).empty()) {
    fail("empty error sentence");
  }
  return 0;
}
