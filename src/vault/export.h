// Handing a sealed asset to someone else: a signed proof package (.kvxproof) of its original with a
// new unlock key, or the plain inner package (.kvw) that verify_proof_package checks; and the native
// save dialog that these exports and the extraction of received proofs share.
//
// The plain copy of the original that an export needs lives only in a private (0700) folder of the
// system's temporary folder and is removed on every way out. An export whose unlock-key note cannot
// be written fails whole: the package it wrote is removed again, so no package that opens only with
// an unseen key is left behind.
//
// Every body blocks (blocking pool) and is safe from any thread; no lock is held while a dialog is
// open. Locks are taken only inside the operations called (the catalogue lock in load_index, the
// credentials locks in proof_signing_key). Unlock keys and signing keys never reach an error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"

namespace kv::vault {

inline constexpr const char* kSendProofTitle = "Send proof";
inline constexpr const char* kProofFilterName = "Kestrelshot proof";
inline constexpr const char* kProofExtension = "kvxproof";
inline constexpr const char* kPlainPackageFilterName = "KestrelVault package";
inline constexpr const char* kPlainPackageExtension = "kvw";
// The path of the maker's web page that opens a proof package; the unlock key follows "#key=".
inline constexpr const char* kProofViewerPath = "/open/";
inline constexpr const char* kViewerKeyFragment = "#key=";

inline constexpr const char* kProofCannotBeMade =
    "The original no longer matches its seal, so a proof package cannot be made.";
inline constexpr const char* kProofNotSavedPrefix = "The proof package could not be saved: ";
inline constexpr const char* kProofNotSavedMismatch =
    "The original no longer matches its seal, so no proof package was saved.";

// The answer of export_kvxproof.
struct ProofExport {
  std::filesystem::path path;  // the saved package
  std::string unlock_key;      // the new package's (generated) unlock key
  std::string link;            // the viewer address followed by "#key=" and the unlock key; empty
                               // in a build without a viewer page
  std::string media_sha256;    // the digest the writer computed, 64 lower-case hex digits
  bool opens_in_browser = false;
  std::string owner_address;                           // "0x" + 40 lower-case hex digits
  std::optional<std::filesystem::path> key_note_path;  // none when no note was needed
};

// What export_kvxproof needs of the application.
struct ExportServices {
  platform::CredentialStore store;
  platform::Dialogs dialogs;
  std::string proof_viewer_url;  // PROOF_VIEWER_URL; empty in a build without a viewer page
  // Told the path of each package that was saved and checked (the application's LastKvxproof).
  std::function<void(const std::filesystem::path&)> remember_saved;
  // Where the private folder for the plain copy of the original is made (private_temporary_parent).
  std::filesystem::path temporary_parent;
};

// "https://" + host + "/open/" for the maker's web host (trimmed); empty without one: the viewer page
// lies on that host, and a link to a bare path would lead the recipient nowhere.
std::string proof_viewer_url_for(std::string_view maker_web_host);

// The folder that holds the program's private temporary folders: "temporary" in the local app data
// folder, so that a start-up can remove what a killed export left there; the system's temporary
// folder when there is no local app data folder.
std::filesystem::path private_temporary_parent(const std::optional<std::filesystem::path>& local_app_data);

inline constexpr const char* kPrivateTemporaryFolder = "temporary";
// The name prefix of the private folders that hold a plain copy of an original while it is exported.
inline constexpr const char* kExportFolderPrefix = "kvw-send-";

// The native save dialog: that title, that name filled in and one filter with one extension. The
// chosen path, none when cancelled, or the dialog service's failure text.
tl::expected<std::optional<std::filesystem::path>, std::string> save_file_dialog(const platform::Dialogs& dialogs,
                                                                                 const std::string& title,
                                                                                 const std::string& default_name,
                                                                                 const std::string& filter_name,
                                                                                 const std::string& extension);

// The normalised Polygon transaction hash ("0x" + 64 lower-case hex digits) of `reference` when it
// is present and names one, else none.
std::optional<std::string> anchor_tx_hash(const std::optional<std::string>& reference);

// The exported package's title and description: the title trimmed of white space, or the file name
// when that leaves nothing; the description trimmed, or empty.
struct ProofClaim {
  std::string title;
  std::string description;
};
ProofClaim proof_claim_text(const std::optional<std::string>& title, const std::optional<std::string>& description,
                            const std::string& filename);

// `filename` up to its last "." (whole when it has none), shortened to fit a file name, followed by
// "." and `extension`.
std::string default_export_name(const std::string& filename, const std::string& extension);

// Makes a signed proof package of the asset's sealed original where the user chooses. None when
// the save dialog is cancelled (nothing written); otherwise what was written, or the error text.
tl::expected<std::optional<ProofExport>, std::string> export_kvxproof(const ExportServices& services,
                                                                      const catalogue::Root& root,
                                                                      std::string_view asset_id);

// Writes the asset's plain inner package where the user chooses, replacing what is there whole (a
// link there is replaced, never followed; a failed write leaves the old file): the path written as
// text, none when the save dialog is cancelled, or the error text.
tl::expected<std::optional<std::string>, std::string> export_proof_package(const platform::Dialogs& dialogs,
                                                                           const catalogue::Root& root,
                                                                           std::string_view asset_id);

}  // namespace kv::vault
