// Sealed originals: the media of every sealed asset, kept in its package folder as "original.kvxproof"
// (a proof package under a random unlock key) beside "original.key" (that unlock key encrypted under
// the original wrap key of the credential store). These functions are the only way to the media:
// sealing, opening and re-checking originals, migrating legacy plain copies, extracting the media to a
// file, and the verified preview copy in the Archive root.
//
// original.key layout: magic "KVK1" (4 bytes), nonce (12 bytes), AES-256-GCM ciphertext of the unlock
// key's UTF-8 bytes followed by its 16-byte tag; no associated data. It is written atomically with
// mode 0600.
//
// Locking: SEAL_LOCK serialises writing and re-writing sealed originals; callers hold it around
// seal_original, seal_new_original and migrate_plain_original. The wrap key's
// credentials mutex is taken inside, so the order is catalogue lock, SEAL_LOCK, credentials mutex.
// Extraction, key opening and preview copies take no SEAL_LOCK; two preview copies of one asset are
// kept apart by a lock of their own. Every function blocks (blocking pool) and is safe from any thread.
// Unlock keys and wrap keys never appear in error texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "kvxproof/reader.h"
#include "kvxproof/writer.h"
#include "platform/credential_store.h"
#include "platform/files.h"
#include "platform/folder_hold.h"

namespace kv::vault {

// Serialises the writing and re-writing of sealed originals in this process; guards no data.
inline std::mutex SEAL_LOCK;

inline constexpr std::string_view kOriginalKeyMagic = "KVK1";
inline constexpr std::size_t kHashBufferBytes = 1024 * 1024;

inline constexpr const char* kOriginalNotInArchive = "The original is not in this Archive.";
inline constexpr const char* kOriginalKeyNotOpened = "The original key could not be opened.";
inline constexpr const char* kOriginalNoLongerMatches = "The original no longer matches its seal.";
inline constexpr const char* kOriginalNotSealed = "The original could not be sealed.";
inline constexpr const char* kOriginalNotSealedPrefix = "The original could not be sealed: ";
inline constexpr const char* kMovedOriginalFailedPrefix = "The moved original failed its integrity check: ";
inline constexpr const char* kMovedOriginalNoLongerMatches = "The moved original no longer matches its seal.";

using platform::FileDigest;
using platform::sha256_file;

// The asset's file name as one name inside a folder (its preview copy, a legacy plain copy): a
// catalogue written elsewhere could hold a name with separators, which must not lead out of the
// folder. "/", "\" and NUL become "_"; an empty name, "." and ".." become "file"; a name too long
// for the file system is shortened before its extension.
std::string single_file_name(const std::string& file_name);

// The name of the text page made beside a document's preview copy named `copy_name`.
std::string text_page_name(const std::string& copy_name);

// Seals `source_path` into the package folder `folder` (created when missing, never through a link)
// as original.kvxproof and original.key, then proves both open to `expected_sha256` (any case),
// with the package key derived once for the write and the check. With `measured` (measure_original)
// the caller has read the file already and the writer reads it only once more, checking its reading
// against that measurement; a file that changed since then fails with kOriginalNoLongerMatches. A
// measurement of `expected_sha256` also serves the check: each segment of the written package is
// decrypted and held against its measured digest on several threads, which proves the same as
// hashing the media whole. `written`, when given, is called between the write and the check.
// Returns the unlock key. The caller holds SEAL_LOCK.
tl::expected<std::string, std::string> seal_original(const platform::CredentialStore& store,
                                                     const platform::Beneath& folder, std::string_view asset_id,
                                                     const std::filesystem::path& source_path,
                                                     const std::string& mime, const std::string& file_name,
                                                     std::string_view expected_sha256,
                                                     const std::optional<kvxproof::KnownMedia>& measured = std::nullopt,
                                                     const std::function<void()>& written = {});

// What a seal that knew no digest learnt: the unlock key, and the digest (lower-case hex) and byte
// count of the media as the writer read it.
struct NewOriginal {
  std::string unlock_key;
  FileDigest digest;
};

// seal_original for a seal that knows no digest yet: the media the writer reads is what gets
// sealed, and the written package is held against the writer's own measurement of its reading,
// segment by segment on several threads. A file that changes while it is written fails with
// kOriginalNoLongerMatches; the caller checks the returned byte count against its limits. Every
// failure after the write leaves neither original.kvxproof nor original.key. `written`, when given,
// is called between the write and the check. The caller holds SEAL_LOCK.
tl::expected<NewOriginal, std::string> seal_new_original(const platform::CredentialStore& store,
                                                         const platform::Beneath& folder, std::string_view asset_id,
                                                         const std::filesystem::path& source_path,
                                                         const std::string& mime, const std::string& file_name,
                                                         const std::function<void()>& written = {});

// Removes original.kvxproof and original.key from `folder`, whichever are there.
void remove_sealed_original(const platform::Beneath& folder);

// Reads the regular file at `path` once, as the writer of a sealed original would first read it: its
// digest, length and segment digests, or the system's text.
tl::expected<kvxproof::KnownMedia, std::string> measure_original(const std::filesystem::path& path);

// Writes `folder`/original.key holding `unlock_key` wrapped under the original wrap key.
tl::expected<void, std::string> seal_original_key(const platform::CredentialStore& store,
                                                  const platform::Beneath& folder, std::string_view unlock_key);

// seal_original_key in the package folder of `asset_id` under `root`.
tl::expected<void, std::string> seal_original_key_for_asset(const platform::CredentialStore& store,
                                                            const catalogue::Root& root, std::string_view asset_id,
                                                            std::string_view unlock_key);

// The unlock key held in `folder`/original.key.
tl::expected<std::string, std::string> open_original_key(const platform::CredentialStore& store,
                                                         const platform::Beneath& folder);

// open_original_key in the package folder of `asset_id` under `root`.
tl::expected<std::string, std::string> open_original_key_for_asset(const platform::CredentialStore& store,
                                                                   const catalogue::Root& root,
                                                                   std::string_view asset_id);

// Checks the sealed original of a package folder after a copy or move: every chunk, and the media
// digest against `expected_sha256` (any case). A folder without original.kvxproof passes.
tl::expected<void, std::string> verify_moved_original(const platform::CredentialStore& store,
                                                      const platform::Beneath& folder,
                                                      std::string_view expected_sha256);

// One package folder for verify_moved_originals.
struct MovedOriginal {
  platform::Beneath folder;
  std::string_view expected_sha256;
};

// verify_moved_original for several package folders, results in order. Their keys are derived
// together, several at once on one core where the processor allows: for a move of many packages,
// whose time is almost all key derivation.
std::vector<tl::expected<void, std::string>> verify_moved_originals(const platform::CredentialStore& store,
                                                                    std::span<const MovedOriginal> originals);

// How many of `count` packages one of `workers` threads proves together with verify_moved_originals.
// A proof's time is nearly all its key derivation, and a core derives as many keys side by side as
// its vector lanes allow for about the cost of one; a work that gives each worker at most one
// package, or a processor without lanes, proves one package at a time on every worker.
std::size_t proof_group_size(std::size_t count, unsigned workers);

// Replaces a legacy plain copy ("media/<file name>" in the package folder `folder` of `asset`) by a
// sealed original, or drops it when a working sealed original exists. True when a new sealed original
// was written. A link anywhere in the package folder fails with the system's text and touches
// nothing. The caller holds SEAL_LOCK.
tl::expected<bool, std::string> migrate_plain_original(const platform::CredentialStore& store,
                                                       const platform::Beneath& folder,
                                                       const catalogue::Asset& asset);

// migrate_plain_original in the asset's package folder as index.json names it (locate_package).
tl::expected<bool, std::string> migrate_plain_original(const platform::CredentialStore& store,
                                                       const catalogue::Root& root, const catalogue::Asset& asset);

// Writes the media of the asset's sealed original to `destination` (extract_media_to). The caller
// compares the returned digest with the one it expects.
tl::expected<kvxproof::OpenedPackage, std::string> extract_original_to(const platform::CredentialStore& store,
                                                                       const catalogue::Root& root,
                                                                       std::string_view asset_id,
                                                                       const platform::Beneath& destination);

// Writes the authenticated media of the open proof package `package_file` to `destination`. The media
// goes to a new private (0600) file ".<name>.<16 hex>.partial" in the destination's folder (created
// when missing), which is flushed and renamed over the destination; on failure it is removed and the
// destination is untouched. The package file is closed in every case.
tl::expected<kvxproof::OpenedPackage, std::string> extract_media_to(platform::FileHandle package_file,
                                                                    std::string_view unlock_key,
                                                                    const platform::Beneath& destination);

// extract_media_to taking the package key from `keys`, for a caller that opens many packages that
// may share one key: it is derived only the first time.
tl::expected<kvxproof::OpenedPackage, std::string> extract_media_to(platform::FileHandle package_file,
                                                                    std::string_view unlock_key,
                                                                    const platform::Beneath& destination,
                                                                    kvxproof::DerivedKeys& keys);

// A verified plain copy of an asset's media, and the hold that keeps every clean-up (a listing in
// this or another process) away from its folder while the copy is in use.
struct PreviewCopy {
  std::filesystem::path path;
  platform::SharedFolderHold hold;
};

// "<root>/preview/<asset id>/<file name>" holding the asset's media with its sealed digest and size,
// re-using a matching copy and extracting a new one otherwise, held from before it is looked at or
// made. The preview folders are created private (0700); the asset's folder is marked as the
// program's (catalogue::kPreviewFolderMark) when nothing but the copy and its text page is in it.
tl::expected<PreviewCopy, std::string> verified_original_copy(const platform::CredentialStore& store,
                                                              const catalogue::Root& root,
                                                              const catalogue::Asset& asset);

// verified_original_copy for a caller that found the asset's package folder in the catalogue it
// loaded, so that index.json is not read again for it.
tl::expected<PreviewCopy, std::string> verified_original_copy(const platform::CredentialStore& store,
                                                              const catalogue::Root& root, const catalogue::Asset& asset,
                                                              const platform::Beneath& package_folder);

}  // namespace kv::vault
