// The proof package reader: checks a package's layout and canonical header, derives its key from
// the unlock key (or takes one derived earlier), authenticates every chunk in its place and the
// media digest at the end, and optionally streams the media out.
//
// Inside one call, one thread reads the chunks, two decrypt them and the calling thread hashes
// them in order and writes the media out; all are joined before the call returns. Memory is the
// header (at most 8 MiB), the inner meta and at most six 1 MiB batches of chunks in flight, whatever
// the media's size. open_measured_package instead reads, opens and hashes on up to six threads (the
// caller's one of them, never more than the cores), each with one segment's buffer of about 1 MiB. Synchronous to its caller,
// no shared state: safe to call from several threads on different sources. A source and a sink are
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "kvxproof/canonical_json.h"
#include "kvxproof/known_media.h"
#include "kvxproof/package_key.h"
#include "kvxproof/stream.h"

namespace kvxproof {

// Why a package did not open. `detail` is a short lower-case phrase for Format and Integrity, the
// system's error text for Io, and empty for WrongKey.
struct ProofError {
  enum class Kind { Format, WrongKey, Integrity, Io };
  Kind kind = Kind::Format;
  std::string detail;

  bool operator==(const ProofError&) const = default;
};

// What a package that opened holds.
struct OpenedPackage {
  std::string media_sha256;  // the media's SHA-256 as read, 64 lower-case hex digits
  Json header;               // the header object
  Json inner_meta;           // the decrypted chunk 0, any JSON value
  std::uint64_t media_len = 0;
};

using OpenResult = tl::expected<OpenedPackage, ProofError>;

inline constexpr const char* kProofFormatPrefix = "This is not a readable proof package: ";
inline constexpr const char* kProofWrongKey = "The unlock key does not open this proof package.";
inline constexpr const char* kProofIntegrityPrefix = "The proof package failed its integrity check: ";

inline constexpr const char* kHeaderNotReadable = "This is not a readable proof package.";
inline constexpr const char* kHeaderTooLarge = "Proof package header is too large.";
inline constexpr const char* kHeaderTruncated = "Proof package header is truncated.";
inline constexpr const char* kHeaderNotJson = "Proof package header is not JSON.";

// Reads a whole package from `source` (released when this returns) with `unlock_key` (used
// exactly as given). With a `media_out`, each media chunk goes there once it has authenticated;
// on any error the caller must discard what it received.
OpenResult open_proof_package(ByteSource source, std::string_view unlock_key, const ByteSink& media_out = {});

// open_proof_package with a key derived earlier (derive_package_key), without deriving again. A
// header whose salt or iteration count differs from the key's is refused as WrongKey before any
// chunk is read.
OpenResult open_proof_package_with_key(ByteSource source, const PackageKey& key, const ByteSink& media_out = {});

// open_proof_package_with_key for the package in the open regular file `fd`, written from media
// measured earlier (measure_media): succeeds only when every chunk authenticates and the media is
// exactly the measured media; media that differs fails as a package whose media does not match its
// header's digest does. Where the measurement's segment digests are tied to its whole digest and
// cut for the package's chunk size, threads read, decrypt and hold segments against their measured
// digests side by side, without a SHA-256 of the whole media: equal segments make equal media, so
// its digest is the measured one (returned as `media_sha256`). Otherwise the media is hashed whole.
// Reads from the start of the file by positional reads: the descriptor's offset is neither used nor moved.
OpenResult open_measured_package(int fd, const PackageKey& key, const KnownMedia& measured);

// open_proof_package reading the open descriptor `fd` directly and writing the media to `media_out`.
OpenResult read_package(int fd, std::string_view unlock_key, const ByteSink& media_out);

// read_package taking the key from `keys`, which derives it only the first time it is asked for it.
OpenResult read_package(int fd, DerivedKeys& keys, std::string_view unlock_key, const ByteSink& media_out);

// open_proof_package reading the open descriptor `fd` directly, without media output.
OpenResult verify_package(int fd, std::string_view unlock_key);

// One package for verify_packages: its open descriptor and unlock key, both the caller's.
struct PackageToVerify {
  int fd = -1;
  std::string_view unlock_key;
};

// verify_package for several packages, results in order: their headers are read first and their
// keys derived together (pbkdf2_hmac_sha256_many), then each package is read on. For a caller that
// proves many packages; the results are verify_package's, package by package.
std::vector<OpenResult> verify_packages(std::span<const PackageToVerify> packages);

// Opens the file at `path` and checks it through a 1 MiB read buffer: success, or the sentence of
// the failure (the system's text when the file cannot be opened).
tl::expected<void, std::string> open_proof_package_checked(const std::filesystem::path& path,
                                                           std::string_view unlock_key);

// open_proof_package_checked with a key derived earlier, as open_proof_package_with_key.
tl::expected<void, std::string> open_proof_package_checked_with_key(const std::filesystem::path& path,
                                                                    const PackageKey& key);

// The user's sentence for `error`.
std::string proof_error_message(const ProofError& error);

// The header of the package at `path`, read without the unlock key and without checking the
// version or the canonical form; or one of the kHeader... sentences, or the system's text when the
// file cannot be opened.
tl::expected<Json, std::string> read_proof_header(const std::filesystem::path& path);

}  // namespace kvxproof
