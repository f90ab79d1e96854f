/*
 * Writes an asset out of the archive to a file the user picks, in one of two forms.
 * export_kvxproof extracts the original to a temporary copy, checks it against the seal, signs a
 * proof record, asks for the destination and has the package writer build the file, then checks
 * the digest and length the writer reports. export_proof_package asks first, then decrypts the
 * stored envelope and saves the inner package as it is. In both, a dialog that returns no path
 * ends the export as a success with an empty result.
 */
#include "vault/export.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "catalogue/records.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "kvxproof/attest.h"
#include "kvxproof/crypto.h"
#include "kvxproof/key_note.h"
#include "kvxproof/sign.h"
#include "kvxproof/writer.h"
#include "platform/file_names.h"
#include "platform/os_error.h"
#include "vault/credentials.h"
#include "vault/envelope.h"
#include "platform/files.h"
#include "vault/original.h"
#include "vault/wipe_on_exit.h"

namespace kv::vault {
namespace {

namespace fs = std::filesystem;
using kvxproof::Json;

// The asset with exactly this identifier, from a fresh load of the catalogue.
tl::expected<catalogue::Asset, std::string> find_asset(const catalogue::Root& root, std::string_view asset_id) {
  auto index = catalogue::load_index(root);
  if (!index) return tl::make_unexpected(index.error());
  for (const catalogue::Asset& asset : index->assets) {
    // Returns a copy, because the index it comes from ends with this function. The match is exact,
    // including letter case.
    if (asset.id == asset_id) return asset;
  }
  return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
}

// The signed proof record of the asset's original of `media_len` bytes, and the owner address.
struct SignedRecord {
  Json record;
  std::string owner_address;
};

// The address placed in the manifest is derived from the same key that signs it, so the two cannot
// disagree. The length is a parameter because the caller measures it on the extracted copy.
tl::expected<SignedRecord, std::string> sign_record(const SecretBytes& key, const catalogue::Asset& asset,
                                                    std::uint64_t media_len) {
  auto owner = kvxproof::owner_address_from_key(key);
  if (!owner) return tl::make_unexpected(owner.error());
  auto manifest = kvxproof::build_manifest(asset.sealed_at, media_len, asset.sha256, asset.mime_type, *owner);
  if (!manifest) return tl::make_unexpected(manifest.error());
  auto record = kvxproof::sign_proof_record(key, *manifest);
  if (!record) return tl::make_unexpected(record.error());
  return SignedRecord{std::move(*record), std::move(*owner)};
}

// The writer's options for the asset: its texts, the proof record and the signed details.
tl::expected<kvxproof::PackageOptions, std::string> package_options(const SecretBytes& key,
                                                                    const catalogue::Asset& asset, Json proof) {
  const ProofClaim claim = proof_claim_text(asset.title, asset.description, asset.filename);
  kvxproof::PackageOptions options =
      kvxproof::new_package_options(asset.mime_type, claim.title, claim.description, asset.filename);
  options.proof = std::move(proof);
  // Signed after the texts and the proof record are in place: a signature made here cannot cover
  // anything changed in the options later.
  auto attest = kvxproof::sign_details(key, options, kvxproof::utc_now_civil());
  if (!attest) return tl::make_unexpected(attest.error());
  options.attest = std::move(*attest);
  return options;
}

}  // namespace

std::string proof_viewer_url_for(std::string_view maker_web_host) {
  const std::string_view host = catalogue::trim_white_space(maker_web_host);
  // A blank host gives an empty address, which export_kvxproof takes as the sign to leave the link
  // out.
  if (host.empty()) return {};
  return "https://" + std::string(host) + kProofViewerPath;
}

// Prefers the user's local application data folder, then the system's temporary folder, then /tmp.
// The error-code overload is used so that a missing temporary folder leads to the last choice
// instead of an exception.
fs::path private_temporary_parent(const std::optional<fs::path>& local_app_data) {
  if (local_app_data) return *local_app_data / kPrivateTemporaryFolder;
  std::error_code error;
  fs::path system = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : system;
}

tl::expected<std::optional<fs::path>, std::string> save_file_dialog(const platform::Dialogs& dialogs,
                                                                    const std::string& title,
                                                                    const std::string& default_name,
                                                                    const std::string& filter_name,
                                                                    const std::string& extension) {
  if (!dialogs.save) return tl::make_unexpected(std::string(platform::kDialogChannelClosed));
  platform::SaveDialog request;
  request.title = title;
  request.file_name = default_name;
  // The extension goes in without a leading dot, the same form that default_export_name expects
  // when it puts the dot in itself.
  request.filters.push_back(platform::FileFilter{filter_name, {extension}});
  return dialogs.save(request);
}

// Lower-casing comes before the prefix test so that "0X" is recognised too. A 66-character
// reference loses its prefix and is checked as 64 digits; a bare 64-digit one gains "0x" in the
// result. Anything else yields nothing, and the export then goes on without a transaction hash.
std::optional<std::string> anchor_tx_hash(const std::optional<std::string>& reference) {
  if (!reference) return std::nullopt;
  std::string digits = catalogue::ascii_lower(catalogue::trim_white_space(*reference));
  if (digits.size() > 1 && digits.starts_with("0x")) digits.erase(0, 2);
  if (digits.size() != 64 || !catalogue::is_lower_hex(digits)) return std::nullopt;
  return "0x" + digits;
}

ProofClaim proof_claim_text(const std::optional<std::string>& title, const std::optional<std::string>& description,
                            const std::string& filename) {
  ProofClaim claim;
  const std::string_view trimmed_title = title ? catalogue::trim_white_space(*title) : std::string_view();
  // A title that is absent or only white space falls back to the file name as it stands, while a
  // missing description stays empty.
  claim.title = trimmed_title.empty() ? filename : std::string(trimmed_title);
  if (description) claim.description = std::string(catalogue::trim_white_space(*description));
  return claim;
}

std::string default_export_name(const std::string& filename, const std::string& extension) {
  const std::size_t dot = filename.rfind('.');
  // Only the part after the last dot is replaced: "scan.tar.gz" keeps "scan.tar", and a name
  // without a dot is kept whole.
  return platform::name_within_limit("", dot == std::string::npos ? filename : filename.substr(0, dot), "." + extension);
}

tl::expected<std::optional<ProofExport>, std::string> export_kvxproof(const ExportServices& services,
                                                                      const catalogue::Root& root,
                                                                      std::string_view asset_id) {
  auto asset = find_asset(root, asset_id);
  if (!asset) return tl::make_unexpected(asset.error());
  // The identifier names the plain copy below; one that could leave its folder names no original.
  if (!catalogue::is_valid_id(asset->id)) return tl::make_unexpected(std::string(kOriginalNotInArchive));

  // The plain copy lives in a private folder that holds a lock while the export runs; one that a
  // killed process left behind is removed at the next start.
  auto folder = platform::PrivateTemporaryFolder::create(services.temporary_parent, kExportFolderPrefix);
  if (!folder) return tl::make_unexpected(folder.error());
  const platform::Beneath plain_place{folder->path(), "kvw-" + asset->id + "-send.bin"};
  // Set up before the extraction so that it already covers a copy left half written. Being
  // declared after `folder`, it ends before the folder does.
  const platform::TemporaryFileGuard plain_copy(plain_place.full());
  auto extracted = extract_original_to(services.store, root, asset->id, plain_place);
  if (!extracted) return tl::make_unexpected(extracted.error());
  const std::string sealed_digest = catalogue::ascii_lower(asset->sha256);
  // Compared before the signing key is fetched, so an original that no longer matches its seal
  // never gets a signed record. The stored digest is lower-cased first because its letter case may
  // differ.
  if (extracted->media_sha256 != sealed_digest) return tl::make_unexpected(std::string(kProofCannotBeMade));
  std::error_code size_error;
  const std::uint64_t media_len = fs::file_size(plain_copy.path(), size_error);
  if (size_error) return tl::make_unexpected(platform::os_error_text(size_error));

  // The credentials locks are released when this call returns, so they are not held while the user
  // sits in front of the dialog below.
  auto key = proof_signing_key(services.store);
  if (!key) return tl::make_unexpected(key.error());
  // Declared after `key`, so it ends while the key's buffer still exists, on each of the returns
  // that follow.
  WipeOnExit wipe_key(*key);
  // Done before the dialog, so a signing failure is reported before the user is asked for a
  // destination.
  auto signed_record = sign_record(*key, *asset, media_len);
  if (!signed_record) return tl::make_unexpected(signed_record.error());

  auto chosen =
      save_file_dialog(services.dialogs, kSendProofTitle, default_export_name(asset->filename, kProofExtension),
                       kProofFilterName, kProofExtension);
  if (!chosen) return tl::make_unexpected(chosen.error());
  if (!*chosen) return std::optional<ProofExport>();
  const fs::path output = **chosen;

  // Added after signing: the anchor reference is a claim beside the signed record, not part of it.
  if (auto tx_hash = anchor_tx_hash(asset->anchor_reference)) signed_record->record["chain_tx_hash"] = *tx_hash;
  // Only the record is moved out of `signed_record`; its owner address is still needed for the
  // result at the end.
  auto options = package_options(*key, *asset, std::move(signed_record->record));
  if (!options) return tl::make_unexpected(options.error());

  // The writer leaves nothing at `output` when it fails, so whatever is there stays untouched.
  auto written = kvxproof::write_proof_package(plain_copy.path(), output, *options);
  if (!written) return tl::make_unexpected(kProofNotSavedPrefix + written.error());
  // The copy was checked before the dialog and is read again by the writer, so it could have
  // changed in between. The package must match both the seal and the length that was signed; by
  // now it already lies at `output`, hence the removal.
  if (written->media_sha256 != sealed_digest || written->media_len != media_len) {
    platform::remove_quietly(output);
    return tl::make_unexpected(std::string(kProofNotSavedMismatch));
  }

  ProofExport result;
  if (!written->opens_in_browser) {
    // Without the note the recipient of a package this large could never be told its key.
    auto note = kvxproof::write_key_note(output, written->unlock_key);
    if (!note) {
      // The package goes as well, so that a failed export does not leave a file whose key nobody
      // was given.
      platform::remove_quietly(output);
      return tl::make_unexpected(note.error());
    }
    result.key_note_path = *note;
  }
  // Called after the package and any key note are in place, so a path from a failed export is not
  // remembered. The callback is optional.
  if (services.remember_saved) services.remember_saved(output);

  result.path = output;
  result.unlock_key = written->unlock_key;
  // The link carries the unlock key itself, so whoever holds the link can open the package and it
  // must be handled like the key.
  if (!services.proof_viewer_url.empty()) result.link = services.proof_viewer_url + kViewerKeyFragment + written->unlock_key;
  result.media_sha256 = written->media_sha256;
  result.opens_in_browser = written->opens_in_browser;
  result.owner_address = signed_record->owner_address;
  return std::optional<ProofExport>(std::move(result));
}

// Makes no signature and needs no signing key: the file saved is the decrypted content of the
// stored envelope.
tl::expected<std::optional<std::string>, std::string> export_proof_package(const platform::Dialogs& dialogs,
                                                                           const catalogue::Root& root,
                                                                           std::string_view asset_id) {
  auto asset = find_asset(root, asset_id);
  if (!asset) return tl::make_unexpected(asset.error());

  auto chosen = save_file_dialog(dialogs, kSendProofTitle, default_export_name(asset->filename, kPlainPackageExtension),
                                 kPlainPackageFilterName, kPlainPackageExtension);
  if (!chosen) return tl::make_unexpected(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  const fs::path output = **chosen;

  if (!catalogue::is_valid_id(asset_id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  // Loaded again rather than reused, because the dialog may have been open for a long time and the
  // package's place in the catalogue may have changed since.
  auto index = catalogue::load_index(root);
  if (!index) return tl::make_unexpected(index.error());
  auto folder = catalogue::package_dir_by_id(root, *index, asset_id);
  if (!folder) return tl::make_unexpected(folder.error());
  // Decrypted after the destination is known, so a cancelled dialog never brings the plain package
  // into memory.
  auto inner = open_package_envelope(*folder);
  if (!inner) return tl::make_unexpected(inner.error());

  // Replaced whole: a cut-off write must not destroy what the user had there, and a link at the
  // chosen path must not redirect the write into another file.
  auto saved = platform::write_file_atomic(output, *inner);
  if (!saved) return tl::make_unexpected(saved.error());
  return std::optional<std::string>(catalogue::path_text(output));
}

}  // namespace kv::vault
