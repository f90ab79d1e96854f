// Checking what someone received: a proof package (.kvxproof) opened with its unlock key and shown
// as check rows, its media extracted to a file of the user's choice, and a plain package file (.kvw)
// checked against the original file it describes.
//
// Every path the pages send is admitted through the read allow-list first and then read only
// through its canonical form. Outside files are read with bounds: proof packages are streamed
// through a 1 MiB buffer (the reader caps header and inner meta), a plain package file is read
// whole only up to kMaxPlainPackageBytes, and its JSON entries are parsed only up to
// kMaxPackageRecordBytes and kMaxPackageJsonDepth, so a hostile file cannot exhaust memory or stack.
//
// Every body blocks (blocking pool) and is safe from any thread. No catalogue lock is taken; the
// allow-list's lock is held only inside allow_read and check_read_allowed. No lock is held while a
// dialog is open. Unlock keys never reach an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/access.h"
#include "kvxproof/canonical_json.h"
#include "platform/dialogs.h"

namespace kv::vault {

inline constexpr const char* kOpenProofTitle = "Open proof";
inline constexpr const char* kExtractOriginalTitle = "Extract original";
inline constexpr const char* kOriginalMediaFilterName = "Original media";
inline constexpr const char* kExtractedExtension = "bin";
inline constexpr const char* kExtractedFallbackName = "original.bin";

inline constexpr const char* kProofNotReadPrefix = "The proof package could not be read: ";
// File error of the File row after an integrity failure: prefix, the reader's detail, suffix.
inline constexpr const char* kIntegrityRowPrefix = "The package failed its integrity check (";
inline constexpr const char* kIntegrityRowSuffix = "). It may have been changed.";

// A plain package file is a few kilobytes of JSON records; anything past this is not one of ours.
inline constexpr std::uint64_t kMaxPlainPackageBytes = 16ull << 20;
// Bound on each JSON record parsed from a plain package (the largest carries a thumbnail).
inline constexpr std::size_t kMaxPackageRecordBytes = 16u << 20;
inline constexpr std::size_t kMaxPackageJsonDepth = 256;
inline constexpr const char* kPlainPackageTooLarge = "This file is too large to be a KestrelVault package.";
inline constexpr const char* kJsonTooDeep = "recursion limit exceeded";

// One check row as the pages show it. `reference` only on "Date stamp (Polygon)", `attest` only on
// "Signature"; each left out when none.
struct ProofRow {
  std::string name;
  std::string status;
  std::string detail;
  std::optional<std::string> reference;
  std::optional<std::string> attest;  // "valid", "invalid" or "absent"

  bool operator==(const ProofRow&) const = default;
};

// The native open dialog "Open proof" for one proof package: the chosen path as given (admitted to
// `allow`), none when cancelled (nothing admitted), or the dialog's failure text.
tl::expected<std::optional<std::filesystem::path>, std::string> choose_kvxproof(const platform::Dialogs& dialogs,
                                                                                catalogue::ReadAllowList& allow);

// The check rows of the proof package at `path` (admitted against `roots` and `allow`) opened with
// `unlock_key` (trimmed of white space). An integrity failure is reported in the File row, with the
// header's claims still shown; a wrong key or a file that is no proof package is the error text.
tl::expected<std::vector<ProofRow>, std::string> verify_kvxproof(catalogue::ReadAllowList& allow,
                                                                 const std::vector<std::filesystem::path>& roots,
                                                                 const std::filesystem::path& path,
                                                                 std::string_view unlock_key);

// "stem.bin" for the package file name in `path` ("original.bin" when it has none), the stem shortened
// to fit a file name.
std::string extracted_default_name(const std::filesystem::path& path);

// Writes the media of the proof package at `path` to a file chosen in the save dialog, only once the
// whole package authenticated: the chosen path, none when cancelled, or the error text.
tl::expected<std::optional<std::filesystem::path>, std::string> extract_kvxproof(
    const platform::Dialogs& dialogs, catalogue::ReadAllowList& allow, const std::vector<std::filesystem::path>& roots,
    const std::filesystem::path& path, std::string_view unlock_key);

// The JSON value of `text` as read from outside: nlohmann's parse message on failure, kJsonTooDeep
// past kMaxPackageJsonDepth levels.
tl::expected<kvxproof::Json, std::string> parse_outside_json(std::string_view text);

// Checks the original file at `original_path` against the plain package file at `package_path`
// (both admitted): the PackageCheck value, whose keys are in byte order, or the error text.
tl::expected<kvxproof::Json, std::string> verify_proof_package(catalogue::ReadAllowList& allow,
                                                               const std::vector<std::filesystem::path>& roots,
                                                               const std::filesystem::path& package_path,
                                                               const std::filesystem::path& original_path);

}  // namespace kv::vault
