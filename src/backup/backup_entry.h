// Reading an Archive backup folder that came from outside: the folder itself, the files its receipt
// lists, and the check of the whole folder against its receipt.
//
// A backup folder may have been copied, edited or built by hand, so nothing in it is trusted: a link
// is never followed (neither as the folder, nor as a folder on a listed path, nor as a listed file),
// a FIFO or device is refused before a byte is read (files are opened O_NONBLOCK and must be regular),
// and every listed path is walked component by component from the folder's descriptor, so no listed
// path leads out of the folder. Mount points count as plain folders: the top of a USB stick is a
// fine backup folder.
//
// Reading stops as soon as a file passes its size limit. No state and no lock; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "kvxproof/crypto.h"
#include "kvxproof/package_format.h"
#include "media/media_kind.h"
#include "platform/files.h"

namespace kv::backup {

inline constexpr const char* kBackupKind = "kestrelvault-archive-backup";
inline constexpr const char* kReceiptFileName = "receipt.json";
inline constexpr const char* kBackupIndexFileName = "index.json";
// The receipt's record of what the backup holds: its filter's identifiers by their argument names.
inline constexpr const char* kReceiptScopeKey = "scope";

inline constexpr std::uint64_t kBackupPieceBytes = 1024 * 1024;           // reads of 1 MiB
inline constexpr std::uint64_t kBackupRecordLimit = 64ull * 1024 * 1024;  // package, unlock key, others
// index.json and receipt.json grow with the catalogue (each photo's thumbnail sits in index.json):
// 1 GiB holds a catalogue of about 20,000 photos.
inline constexpr std::uint64_t kBackupCatalogueLimit = 1024ull * 1024 * 1024;
// A sealed original is the largest media the program seals plus what its proof package adds: the
// preamble, the header, the inner meta chunk and one chunk head per media chunk of the default size.
inline constexpr std::uint64_t kBackupOriginalLimit =
    media::kOtherByteLimit + kvxproof::format::kPreambleSize + kvxproof::format::kMaxHeaderBytes +
    kvxproof::format::kChunkHeadSize + kvxproof::format::kMaxInnerMetaBytes +
    *kvxproof::format::chunk_count(media::kOtherByteLimit, kvxproof::format::kDefaultPlainChunkBytes) *
        kvxproof::format::kChunkHeadSize;
inline constexpr std::uint64_t kUnlockKeyLimit = 256;                    // original.unlock as restore reads it
inline constexpr std::size_t kReceiptMaxDepth = 256;

inline constexpr const char* kNotArchiveBackup = "This folder is not an Archive backup.";
inline constexpr const char* kReceiptMissing = "This backup is missing its receipt.";
inline constexpr const char* kIndexMissing = "This backup is missing its index.";
inline constexpr const char* kBackupMissingFormat = "The backup is missing {}.";
inline constexpr const char* kEntryNotPlainFileFormat = "The backup entry {} is not a plain file.";
inline constexpr const char* kEntryTooLargeFormat = "The backup entry {} is too large to restore.";
inline constexpr const char* kUnsafePathFormat = "The backup lists an unsafe path: {}.";
inline constexpr const char* kNotInsidePlainFolderFormat = "The backup entry {} is not inside a plain folder.";
inline constexpr const char* kIntegrityFailedFormat = "The backup failed its integrity check on {}.";

// One of the sentences above with `subject` in place of its "{}".
std::string backup_sentence(const char* format, std::string_view subject);

// The 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The components of a listed path as the backup's own platform splits it: at '/' and '\', with
// empty components and "." components after the first dropped. Nothing when the path is not safe:
// empty, rooted, with a drive ("C:") prefix, with a ".." component, starting with ".", or holding a
// NUL (which would cut the name short on the way to the system).
std::optional<std::vector<std::string>> safe_path_components(std::string_view listed);

// The size limit of a listed path: kBackupOriginalLimit for "assets/<any>/original.kvxproof", the
// media kind's limit for "assets/<any>/media/<name>", kBackupCatalogueLimit for "index.json", 64 MiB
// for everything else (split at '/' only).
std::uint64_t backup_entry_limit(std::string_view listed);

// True when `path` itself (not a link's target) is a folder.
bool is_plain_folder(const std::filesystem::path& path);

// Opens the plain file at `path` for reading (a link at the path is refused, not followed):
// "The backup is missing {}.", "The backup entry {} is not a plain file." or the system's text.
tl::expected<platform::FileHandle, std::string> open_backup_entry(const std::filesystem::path& path);

// The whole content of the plain file at `path`, at most `limit` bytes ("...is too large to restore.").
tl::expected<std::string, std::string> read_backup_entry(const std::filesystem::path& path, std::uint64_t limit);

// The hex SHA-256 of the plain file at `path`, read in 1 MiB pieces, at most `limit` bytes.
tl::expected<std::string, std::string> digest_backup_entry(const std::filesystem::path& path, std::uint64_t limit);

// Copies the rest of the open file `in` to `out` (in the kernel where the file systems allow it, else
// in 1 MiB pieces); false as soon as more than `limit` bytes came in, the system's text on failure.
tl::expected<bool, std::string> copy_file_data(int in, int out, std::uint64_t limit);

// The prefix of the staging folder a backup writer fills inside the chosen folder. Once the writer
// has put its receipt there, everything the receipt lists is on disk, in that folder or already
// moved into the chosen folder.
inline constexpr const char* kBackupStagingPrefix = ".kestrelvault-backup-";

// A backup folder opened as a descriptor: every listed file is reached from it. `pending` is the
// complete staging folder of a backup whose move into place was cut short: a listed file is taken
// from there while it is still there, else from the folder itself.
struct BackupFolder {
  std::filesystem::path path;
  platform::FileHandle handle;
  std::optional<platform::FileHandle> pending;
};

// Opens `path` as a backup folder; kNotArchiveBackup when it is not a plain folder.
tl::expected<BackupFolder, std::string> open_backup_folder(const std::filesystem::path& path);

// The file a listed path names inside `folder`, walked from the folder's descriptor without following
// any link: kUnsafePathFormat (the path as listed) for an unsafe path, kNotInsidePlainFolderFormat
// (as listed) when a folder on the way is missing or not a plain folder, then the texts of
// open_backup_entry naming the joined path.
tl::expected<platform::FileHandle, std::string> open_listed_entry(const BackupFolder& folder, std::string_view listed);

// read_backup_entry and digest_backup_entry for a listed path inside `folder`.
tl::expected<std::string, std::string> read_listed_entry(const BackupFolder& folder, std::string_view listed,
                                                         std::uint64_t limit);
tl::expected<std::string, std::string> digest_listed_entry(const BackupFolder& folder, std::string_view listed,
                                                           std::uint64_t limit);

// The backup folder joined with a listed path, as the sentences about its files name it.
std::filesystem::path joined_entry_path(const std::filesystem::path& folder, std::string_view listed);

// The listed paths of a backup receipt, each once, exactly as the receipt writes them.
using ListedPaths = std::set<std::string, std::less<>>;

// The identifiers of a backup's filter as its receipt names them ("archiveId", "assetId",
// "collectionId"); empty for a backup of the whole catalogue.
using ReceiptScope = std::map<std::string, std::string, std::less<>>;

// What a folder's receipt says of the backup it describes, read without checking any file.
struct ReceiptOutline {
  std::optional<ReceiptScope> scope;  // none: the receipt names no scope (written before receipts did)
  std::unordered_map<std::string, std::string> digests;  // listed path -> lower-case digest, last listing
};

// The outline of folder/receipt.json; none when the folder holds no receipt of an Archive backup.
std::optional<ReceiptOutline> read_receipt_outline(const std::filesystem::path& folder);

// Checks the folder against its receipt: plain folder, receipt of the right kind, every listed path
// safe, inside plain folders, a plain file within its limit whose digest matches (either case), and
// index.json among them. The first failure is returned. The receipt is walked as it is parsed, never
// built as a whole, and a file listed several times is read once: every listing of it is held
// against that one digest.
//
// A writer killed while it moved a complete backup into place leaves the folder between the earlier
// backup and the new one; when the folder's own receipt fails, the new backup is checked as it
// stands, its files taken from the staging folder where they still are (see BackupFolder). The
// folder's own failure is returned when that fails too.
tl::expected<ListedPaths, std::string> validate_archive_backup(const std::filesystem::path& folder);

// A validated backup: the folder opened as validation read it, and its listed paths.
struct ValidBackup {
  BackupFolder folder;
  ListedPaths listed;
  std::string pending_name;  // the staging folder read with it; empty when the folder is valid alone
};

// validate_archive_backup with the folder as it was validated, for reading its files.
tl::expected<ValidBackup, std::string> open_valid_backup(const std::filesystem::path& folder);

// The staging folders in `folder` that hold a receipt, by name.
std::vector<std::string> complete_staging_folders(const std::filesystem::path& folder);

}  // namespace kv::backup
