// Importing a phone transfer: each proof package the pending manifest lists is found as a plain file
// directly in the transfer folder (never through a link), opened with the transfer's unlock key, its
// media checked against the listed fingerprint and, unless the catalogue holds that media already,
// sealed into the Archive "From iPhone" of the collection "General" of library "Home" and marked as
// coming from the phone. The clean-up removes the files of an import in which nothing failed.
//
// A file's media is decrypted into a private (0700) folder "kvw-phone-<pid>-<uuid>" of the system's
// temporary folder, held (flock) while the file is worked on and removed on every outcome; an import
// first removes such folders that a killed import left behind, and so does the start-up clean-up.
//
// Files are handled one after another, but their records are not written one by one: each file is
// sealed into a package that no record names yet, and the records of a batch of files go into
// index.json with one write under the catalogue lock, so that a large catalogue is loaded and written
// a few times per import instead of several times per file. A batch is written once sealing its files
// took several times as long as a write of index.json (see kSealingPerWrite), and at the end. While a
// batch is open the import holds the package-move lock shared and the catalogue lock not at all. Its
// journal (phone_journal.h) names every package before its folder exists, so an import killed at any
// moment leaves nothing a rerun cannot account for: the rerun adopts each whole package of a killed
// import (its file is then already present), removes every other, and reports what is already sealed
// as already present. Progress goes to the pages as "phone-import-progress" events from the calling
// thread; a file is reported stored once its package is whole, before its batch is written. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "backup/transfer_state.h"
#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "media/thumbnail.h"
#include "platform/credential_store.h"
#include "platform/events.h"
#include "platform/files.h"
#include "platform/places.h"

namespace kv::backup {

inline constexpr const char* kPhoneImportEvent = "phone-import-progress";
inline constexpr const char* kPhoneSource = "kestrelshot";
inline constexpr const char* kHomeLibraryName = "Home";
inline constexpr const char* kPhoneCollectionName = "General";
inline constexpr const char* kPhoneArchiveName = "From iPhone";
inline constexpr const char* kProofFileSuffix = ".kvxproof";
inline constexpr const char* kExtractedMediaName = "media.bin";
inline constexpr const char* kPhoneTemporaryPrefix = "kvw-phone-";
inline constexpr std::size_t kPhoneTitleLimit = 80;
inline constexpr std::size_t kPhoneDescriptionLimit = 280;

inline constexpr const char* kChooseTransferFirst = "Choose the phone transfer file first.";
inline constexpr const char* kHomeNotInLibrary = "Home is not in this library.";
inline constexpr const char* kNoFinishedImport = "There is no finished phone import to clean up.";
inline constexpr const char* kNotPlainProofNameFormat = "{} is not a plain .kvxproof file name, so it was not imported.";
inline constexpr const char* kMissingFromTransferFormat = "{} is missing from the transfer folder.";
inline constexpr const char* kLinkNotImportedFormat = "{} is a link, so it was not imported.";
inline constexpr const char* kFingerprintNotDigest = "The fingerprint in the transfer file is not a SHA-256 digest.";
inline constexpr const char* kFingerprintMismatch = "The file does not match the fingerprint in the transfer.";
inline constexpr const char* kMarksNotSavedFormat =
    "{} was sealed, but its title, description and anchor claim could not be saved: ";

struct FailedTransferFile {
  std::string name;    // as listed
  std::string reason;
};

struct PhoneImportResult {
  std::vector<std::string> imported;        // normalised fingerprints, manifest order
  std::vector<std::string> already_present;
  std::vector<FailedTransferFile> failed;
  std::vector<std::string> transfer_paths;  // manifest first, then every file that passed the location checks
};

// {"imported", "alreadyPresent", "failed": [{"name", "reason"}], "transferPaths"}, every member present.
nlohmann::ordered_json phone_import_result_json(const PhoneImportResult& result);

struct PhoneImportProgress {
  std::string filename;  // as listed; empty in the last event
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string step;  // "checking", "storing" or "done"
};

// Sends one "phone-import-progress" event; a failure to send is ignored.
void emit_phone_import_progress(const platform::Events& events, const PhoneImportProgress& progress);

// Marks the asset `asset_id` as coming from the phone: source, title (80 characters), description
// (280) and the claim when it is a Polygon transaction hash (else none). The updated asset.
tl::expected<catalogue::Asset, std::string> annotate_phone_asset(const catalogue::Root& root, std::string_view asset_id,
                                                                 std::string_view title, std::string_view description,
                                                                 const std::optional<std::string>& claim);

// Removes the "kvw-phone-<pid>-..." folders in `temporary_folder` that belong to this user, whose
// process is gone and that nothing holds; links are never followed. The number removed.
std::size_t remove_stale_phone_folders(const std::filesystem::path& temporary_folder);

// What the bodies use of the application.
struct PhoneImportServices {
  TransferState& transfers;
  const platform::Events& events;
  const platform::CredentialStore& store;
  media::PosterSource posters;
  platform::Places& places;
};

// The body of import_phone_transfer: imports every file of the pending transfer (which it takes);
// an error only when the import cannot start.
tl::expected<PhoneImportResult, std::string> import_phone_transfer_task(const PhoneImportServices& services);

// The body of remove_transfer_files: deletes the files of the finished import (which it takes) that
// are still plain files directly in its folder; the number deleted.
tl::expected<std::uint64_t, std::string> remove_transfer_files_task(TransferState& transfers);

}  // namespace kv::backup
