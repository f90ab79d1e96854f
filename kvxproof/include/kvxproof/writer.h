// The proof package writer: turns one media file into a proof package with a given or generated
// unlock key (or a key the caller derived once). The original is read twice and a change between
// the readings fails the write; the package reaches its path only complete and flushed to disk,
// through a temporary ".partial" file beside it and one rename.
//
// Without a measurement of the original (known_media), the first reading seals as it goes: one
// thread reads, the calling thread hashes the whole file, and workers hash each 1 MiB segment, seal
// it and write it at its place in a file that has no name yet (the header's digest is not known
// then: each chunk is sealed under a stand-in and its tag moved onto the real header at the end).
// The file is then named, flushed, and the second reading checks every segment against its first
// digest on several threads. Packages of more than 262,144 chunks, and writes given known_media,
// read the original first for its digest (or take the measurement) and seal it in the second
// reading, checked segment by segment on the way. The key is derived on a thread of its own.
// Every thread is joined before the call returns. Memory is at most a dozen 1 MiB batches in
// flight, a 1 MiB buffer per worker and per thread of the second reading (16 at most), 16 bytes per chunk for the tags awaiting the header (4 MiB at
// most), 32 bytes per segment (files past 256 GiB are hashed whole again instead), the header and
// the inner meta. Synchronous to its caller; the only shared state is a hook set by tests: safe to
// call from several threads (two writes of one target race only at the rename; the later one wins).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kvxproof/canonical_json.h"
#include "kvxproof/chunk_cipher.h"
#include "kvxproof/crypto.h"
#include "kvxproof/known_media.h"
#include "kvxproof/package_format.h"
#include "kvxproof/package_key.h"
#include "kvxproof/stream.h"

namespace kvxproof {

// How to write a package; made by new_package_options, optional members unset meaning the default.
struct PackageOptions {
  std::optional<std::uint64_t> plain_chunk_bytes;  // unset: 1 MiB; must lie in 1 to 1 MiB
  std::string mime;                                 // written as media.mime
  std::string title;                                // inner meta "title"
  std::string description;                          // inner meta "description"
  std::string download_name;                        // inner meta "download_name"
  std::optional<std::string> unlock_key;            // unset: a new 22-character key
  std::optional<std::uint32_t> iterations;          // unset: 210000
  std::optional<Json> proof;                        // unset: no "proof" in the header
  std::optional<Json> attest;                       // unset: no "attest" in the inner meta
  std::optional<std::array<std::uint8_t, format::kSaltSize>> salt;  // unset: 16 random bytes
  // Set: the writer skips its first reading and takes these as what it saw; the second reading
  // must still find exactly these bytes (else kOriginalChanged).
  std::optional<KnownMedia> known_media;
  // Set: its unlock key, salt and count are used and nothing is derived; unlock_key, salt and
  // iterations must then be unset or the same (else kPackageKeyMismatch).
  std::optional<PackageKey> package_key;
};

// What was written.
struct WrittenPackage {
  std::string unlock_key;    // the key the package opens with (given or generated)
  std::string media_sha256;  // the original's SHA-256, 64 lower-case hex digits
  std::uint64_t media_len = 0;
  std::uint64_t package_len = 0;  // the package file's length in bytes
  bool opens_in_browser = false;  // media_len below 25 MiB
  // What the writer's own reading of the original saw (digest, length and segment digests, tied as
  // measure_media ties them), when it read the original for its digest itself: a caller can hold
  // the written package against it without hashing the media whole again. Unset with known_media.
  std::optional<KnownMedia> measured;
};

inline constexpr std::uint64_t kBrowserMediaLimit = 25 * 1024 * 1024;

inline constexpr const char* kUnsupportedChunkSize = "Unsupported plain chunk size.";
inline constexpr const char* kFileTooLarge = "The file is too large for one proof package.";
inline constexpr const char* kAttestNeedsProof = "Signed details need a signed proof record.";
inline constexpr const char* kInnerMetaTooLong = "The title and description are too long.";
inline constexpr const char* kOriginalChanged = "The original changed while the proof package was written.";
inline constexpr const char* kEncryptionFailed = "Encryption failed.";
inline constexpr const char* kPackageKeyMismatch =
    "The package key was derived from another unlock key, salt or iteration count.";
inline constexpr const char* kProofRecordTooLarge = "The signed proof record is too large for a proof package.";

// Options with the four texts set and every optional member unset.
PackageOptions new_package_options(std::string mime, std::string title, std::string description,
                                   std::string download_name);

// The inner-meta object {description, download_name, title} of `options`, without "attest".
Json build_inner_meta(const PackageOptions& options);

// Seals `plaintext` in place as chunk `index` and writes its head and ciphertext to `out`: the
// byte count written (32 + the plaintext's length), kEncryptionFailed, or the sink's error text.
tl::expected<std::uint64_t, std::string> write_chunk(ChunkCipher& cipher, std::uint64_t index, std::uint8_t kind,
                                                     std::uint64_t offset, std::span<std::uint8_t> plaintext,
                                                     const ByteSink& out);

// Reads the open regular file `fd` from its offset to its end once, as the writer's first reading
// does: its digest, length and the segment digests for packages of `plain_chunk_bytes` chunks.
tl::expected<KnownMedia, std::string> measure_media(int fd,
                                                    std::uint64_t plain_chunk_bytes = format::kDefaultPlainChunkBytes);

// Writes the package of the file at `original` to `output`, replacing a file there only on
// success. On failure nothing new is left at `output` or beside it.
tl::expected<WrittenPackage, std::string> write_proof_package(const std::filesystem::path& original,
                                                              const std::filesystem::path& output,
                                                              const PackageOptions& options);

}  // namespace kvxproof
