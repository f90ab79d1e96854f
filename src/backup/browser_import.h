// Importing the backup zip that the pages make when they run in an ordinary web browser: its
// receipt is checked against the zip's own entries, and its assets come into the catalogue through
// the restore's per-asset steps (label "browser-import", every package in root/assets/<id>, no
// sealed originals), followed by the merge of the collections, Archives and libraries they need.
//
// The zip comes from outside, so nothing in it names a place on disk: entry and listed names are only
// looked up among the entry names, and a package folder comes only from an asset id that passes
// is_valid_id. The zip is read once through its descriptor; what each entry inflates to is counted
// while it is read (headers are not believed), and only receipt.json, index.json and package entries
// are kept in memory. Everything is checked before the catalogue lock is taken; index.json is the
// one commit point, so an import killed midway leaves the catalogue as it was. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "backup/backup_tasks.h"
#include "catalogue/layout.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"
#include "platform/files.h"
#include "platform/places.h"

namespace kv::backup {

inline constexpr const char* kBrowserImportLabel = "browser-import";
inline constexpr const char* kBrowserImportTitle = "Import a browser Archive backup";
inline constexpr const char* kBrowserBackupFilterName = "Archive backup";

inline constexpr std::uint64_t kBrowserBackupFileLimit = 1073741824ull;   // the chosen zip file
inline constexpr std::uint64_t kBrowserBackupTotalLimit = 1073741824ull;  // all entries inflated together
inline constexpr std::uint64_t kBrowserBackupEntryLimit = 67108864ull;    // one entry inflated
inline constexpr std::uint64_t kBrowserBackupMaxEntries = 20000;          // central directory, folders included

inline constexpr const char* kNotArchiveBackupFile = "This file is not an Archive backup.";
inline constexpr const char* kBackupTooLargeToImport = "This backup is too large to import.";
inline constexpr const char* kBackupTooManyEntries = "This backup has too many entries to import.";
inline constexpr const char* kBrowserEntryTooLargeFormat = "The backup entry {} is too large.";

// True for the ids of the pages' own sample entries: "KVW-" + 4 ASCII digits + "-" + 4 ASCII digits.
bool is_browser_sample_id(std::string_view id);

// A chosen backup zip opened for reading (links followed: the user chose it), with its size.
struct BrowserBackupFile {
  platform::FileHandle file;
  std::uint64_t size = 0;
};

// Opens `path` without blocking on a FIFO: the system's text when it cannot be opened,
// kNotArchiveBackupFile when it is not a regular file, kBackupTooLargeToImport above 1 GiB.
tl::expected<BrowserBackupFile, std::string> open_browser_backup(const std::filesystem::path& path);

// Imports the assets of the opened zip into the catalogue of `root`; the number imported.
tl::expected<std::uint64_t, std::string> import_browser_backup_zip(const platform::CredentialStore& store,
                                                                   const catalogue::Root& root,
                                                                   const BrowserBackupFile& zip);

// What the body uses of the application.
struct BrowserImportServices {
  const platform::Dialogs& dialogs;
  const platform::CredentialStore& store;
  platform::Places& places;
};

// The body of import_browser_backup: the file dialog (not added to the read allow-list), then the
// import. Nothing when the dialog is cancelled.
RestoreAnswer import_browser_backup_task(const BrowserImportServices& services);

}  // namespace kv::backup
