// Opening a sealed original with the desktop's default program, and comparing a sealed original with
// a suspect file (one the user chose, or another asset's original).
//
// Both work on the verified plain copy of the original in the preview cache, never on the sealed
// package. A comparison reads the copy and the suspect side by side in 1 MiB pieces, once each: the
// two digests, the two sizes and the first differing byte come out of that one pass, with the two
// files hashed on two threads. The suspect is read only through its canonical path after the read
// allow-list admitted it, and only as a regular file (a FIFO fails with the system's text, it never
// blocks).
//
// Thread-safety: every function blocks (blocking pool) and is safe from any thread; the catalogue
// lock is held only inside load_index. Nothing is written apart from the preview copies and the
// player registrations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "catalogue/access.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "platform/credential_store.h"
#include "platform/files.h"
#include "platform/folder_hold.h"
#include "platform/opener.h"

namespace kv::vault {

inline constexpr const char* kSealNote =
    "This seal records the file digest. It does not describe the scene and it does not attest hardware.";
inline constexpr const char* kFileNotOpenedPrefix = "The file could not be opened: ";
// The detail after kFileNotOpenedPrefix when the application installed no opener.
inline constexpr const char* kNoOpenerInstalled = "no program is set up to open files.";
inline constexpr const char* kSuspectNotInArchive = "The suspect file is not in this Archive.";
inline constexpr const char* kChooseFileToCompare = "Choose a file to compare.";
inline constexpr const char* kDefaultSuspectName = "suspect";

// Bytes of each file held per round of a comparison.
inline constexpr std::size_t kComparePieceBytes = 1024 * 1024;

// The answer of compare_with_original; members in the order the pages receive them.
struct OriginalComparison {
  bool match = false;           // the copy matches the seal and the suspect has the seal's digest and size
  std::string expected;         // the asset's sha256 in ASCII lower case
  std::string actual;           // the suspect's SHA-256
  bool original_ok = false;     // the copy has the seal's digest and the asset's byteSize
  std::string original_sha256;  // the asset's sha256 as stored when original_ok, else the copy's digest
  std::uint64_t expected_size = 0;
  std::uint64_t actual_size = 0;
  std::optional<std::uint64_t> first_diff;  // none when `match` or when the contents are equal
  std::string original_preview;             // player address of the copy
  std::string suspect_preview;              // player address of the suspect
  std::string filename;
  std::string suspect_name;
  std::string media_kind;
  std::string mime_type;
  std::string sealed_at;
  std::string seal_status;
  std::string note = kSealNote;
};

// Registers a file with the local player, which keeps `hold` (none for a file of the user's) for as
// long as it serves the file: its address, or the player's error text.
using RegisterPlayback = std::function<tl::expected<std::string, std::string>(const std::filesystem::path&,
                                                                              platform::SharedFolderHold hold)>;

// What a comparison needs of the application.
struct CompareServices {
  const platform::CredentialStore& store;
  catalogue::ReadAllowList& allow;
  RegisterPlayback register_playback;
};

// The body of open_sealed_file: hands the verified copy of the asset's original to `opener`'s
// open_path (the default program of its type, the file as its one argument, not waited for). When
// that program reads the file is not observed, so the copy stays held until this process ends.
// Errors: kPackageNotInArchive, the catalogue's and the copy's texts, kFileNotOpenedPrefix + the
// opener's text.
tl::expected<void, std::string> open_sealed_file_task(const platform::CredentialStore& store,
                                                      const catalogue::Root& root, std::string_view asset_id,
                                                      const platform::Opener& opener);

// The body of compare_with_original. A non-empty `suspect_asset_id` names the suspect (that asset's
// verified copy; kSuspectNotInArchive when none has it) and `suspect_path` is ignored; else a
// non-empty `suspect_path` is admitted by the read allow-list before anything is read; else
// kChooseFileToCompare. Errors: kPackageNotInArchive and every text of compare_files.
tl::expected<OriginalComparison, std::string> compare_with_original_task(
    const CompareServices& services, const catalogue::Root& root, std::string_view asset_id,
    const std::optional<std::string>& suspect_path, const std::optional<std::string>& suspect_asset_id);

// The comparison proper of `asset`'s verified copy with the regular file at `suspect_path`, then both
// files registered with the player (copy first; `suspect_hold` goes with the suspect when it is
// another asset's copy). Any failure ends it with its text; no partial comparison is returned.
tl::expected<OriginalComparison, std::string> compare_files(const CompareServices& services,
                                                            const catalogue::Root& root,
                                                            const catalogue::Asset& asset,
                                                            const std::filesystem::path& suspect_path,
                                                            std::string suspect_name,
                                                            platform::SharedFolderHold suspect_hold = nullptr);

// The file name of `path` as text (U+FFFD where it is not UTF-8), or kDefaultSuspectName when it has none.
std::string default_suspect_name(const std::filesystem::path& path);

// ---- The side-by-side reading, exposed for tests ----

// Reads up to `piece.size()` bytes into `piece`: the count read, 0 only at the end, or the system's text.
// It may return fewer bytes than asked before the end.
using ReadSome = std::function<tl::expected<std::size_t, std::string>(std::span<std::uint8_t> piece)>;

// A ReadSome over an open file from its start (positional reads, going on after interruptions);
// the file must outlive it.
ReadSome read_some_from(const platform::FileHandle& file);

// Fills `piece` from `read` until it is full or the end is reached: the count held. A count below
// `piece.size()` means the end.
tl::expected<std::size_t, std::string> fill_piece(const ReadSome& read, std::span<std::uint8_t> piece);

// What reading two files side by side found.
struct PairScan {
  platform::FileDigest original;
  platform::FileDigest suspect;
  std::optional<std::uint64_t> first_diff;  // none when the contents are equal
};

// Reads `original` and `suspect` to their ends in rounds of `piece_bytes` each, hashing both and
// finding the first offset where they differ (the end of the shorter one when one is a prefix of the
// other). A failure of `original` is reported before one of `suspect` in the same round.
tl::expected<PairScan, std::string> scan_pair(const ReadSome& original, const ReadSome& suspect,
                                              std::size_t piece_bytes = kComparePieceBytes);

}  // namespace kv::vault
