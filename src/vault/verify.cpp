/*
 * Turns files received from others into results for the pages, along two routes that share the
 * allow-list check and the JSON member helpers. A proof package is opened with a key and ends as
 * check rows or as an extracted media file; a plain package is read into memory, its manifest and
 * certificate are parsed, and their digests are compared with that of an original file. Each route
 * admits its input paths first and from then on uses the path the check returned, not the one it
 * was given. What a package says about itself is reported as a claim, apart from what was computed
 * here.
 */
#include "vault/verify.h"

#include <utility>

#include "catalogue/strict_json.h"
#include "catalogue/text.h"
#include "kvxproof/attest.h"
#include "kvxproof/bounded_json.h"
#include "kvxproof/check_rows.h"
#include "kvxproof/reader.h"
#include "kvxproof/stream.h"
#include "media/choose.h"
#include "platform/file_names.h"
#include "platform/os_error.h"
#include "vault/export.h"
#include "platform/files.h"
#include "vault/inner_package.h"
#include "vault/original.h"

namespace kv::vault {
namespace {

namespace fs = std::filesystem;
using kvxproof::Json;

constexpr std::size_t kProofReadBufferBytes = 1024 * 1024;
constexpr const char* kAnchorUnverified = "unverified";

// The pointer refers into `object`, so the caller must keep that value alive and unchanged while
// using it. A value that is no object, such as the null header left by a failed second read, has
// no members and gives nullptr.
const Json* member_of(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() ? &*found : nullptr;
}

// The text member `key` of `object`, or the empty text when it is missing or not a text.
std::string text_member(const Json& object, const char* key) {
  const Json* value = member_of(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The header's proof record when it is an object.
const Json* proof_record(const Json& header) {
  const Json* proof = member_of(header, "proof");
  return proof != nullptr && proof->is_object() ? proof : nullptr;
}

// The header of a package whose media failed, read again for its claims; null when that fails.
Json header_for_claims(const fs::path& package) {
  auto header = kvxproof::read_proof_header(package);
  return header ? std::move(*header) : Json();
}

// Rows keep their order and are matched by name. A `reference` or `attest` without a matching row
// is dropped, and nullopt leaves the field unset even on its own row.
std::vector<ProofRow> to_proof_rows(const std::vector<kvxproof::CheckRow>& rows,
                                    const std::optional<std::string>& reference,
                                    const std::optional<std::string>& attest) {
  std::vector<ProofRow> proof_rows;
  proof_rows.reserve(rows.size());
  for (const kvxproof::CheckRow& row : rows) {
    ProofRow proof_row{row.name, row.status, row.detail, std::nullopt, std::nullopt};
    if (row.name == kvxproof::kRowDateStamp) proof_row.reference = reference;
    if (row.name == kvxproof::kRowSignature) proof_row.attest = attest;
    proof_rows.push_back(std::move(proof_row));
  }
  return proof_rows;
}

// The entry `name` of a plain package parsed as JSON.
tl::expected<Json, std::string> read_record(ByteView zip, const std::string& name) {
  auto entry = read_package_entry(zip, name);
  if (!entry) return tl::make_unexpected(entry.error());
  // The size is tested before the parse, so an oversized record costs no parsing; it gets the same
  // error text as a missing entry.
  if (entry->size() > kMaxPackageRecordBytes) return tl::make_unexpected(package_entry_missing_error(name));
  return parse_outside_json(std::string_view(reinterpret_cast<const char*>(entry->data()), entry->size()));
}

// What a plain package's certificate claims about an anchor; null when it claims none.
Json anchor_claim(const Json& certificate) {
  // A missing or non-text status is taken as kSealedLocal. With no status and a null reference the
  // result is therefore null, while no status and the reference "r1" give a claim with
  // claimedReference "r1", claimedStatus kSealedLocal and status "unverified".
  const Json* status = member_of(certificate, "sealStatus");
  const std::string claimed_status =
      status != nullptr && status->is_string() ? status->get<std::string>() : kSealedLocal;
  const Json* reference = member_of(certificate, "anchorReference");
  const bool has_reference = reference != nullptr && !reference->is_null();
  if (claimed_status == kSealedLocal && !has_reference) return Json();
  Json claim = Json::object();
  // The reference is copied with whatever JSON type it has; a status claimed without a reference
  // gets null here.
  claim["claimedReference"] = has_reference ? *reference : Json();
  claim["claimedStatus"] = claimed_status;
  // Nothing in this function looks the anchor up, so this word must stay fixed whatever the
  // certificate says.
  claim["status"] = kAnchorUnverified;
  return claim;
}

}  // namespace

tl::expected<std::optional<fs::path>, std::string> choose_kvxproof(const platform::Dialogs& dialogs,
                                                                   catalogue::ReadAllowList& allow) {
  platform::OpenDialog request;
  request.title = kOpenProofTitle;
  request.filters.push_back(platform::FileFilter{kProofFilterName, {kProofExtension}});
  return media::pick_admitted_path(dialogs, allow, request);
}

tl::expected<std::vector<ProofRow>, std::string> verify_kvxproof(catalogue::ReadAllowList& allow,
                                                                 const std::vector<fs::path>& roots,
                                                                 const fs::path& path, std::string_view unlock_key) {
  auto package = catalogue::check_read_allowed(allow, path, roots);
  if (!package) return tl::make_unexpected(package.error());
  const std::string_view key = catalogue::trim_white_space(unlock_key);

  auto file = platform::open_regular_file(*package);
  if (!file) return tl::make_unexpected(kProofNotReadPrefix + file.error());
  auto opened = kvxproof::open_proof_package(
      kvxproof::buffered_source(kvxproof::fd_source(file->get()), kProofReadBufferBytes), key);
  // The source above reads through this descriptor, so it may be closed only after
  // open_proof_package has returned. The integrity path below opens the package again by its path.
  file->reset();

  // Opening succeeded, so no file error is passed on. The attestation check needs both the inner
  // meta, which comes from the opened package, and the header's proof, which may be nullptr.
  if (opened) {
    const Json* proof = proof_record(opened->header);
    const kvxproof::AttestationCheck attest = kvxproof::verify_attestation(opened->inner_meta, proof);
    return to_proof_rows(kvxproof::verify_proof_record(opened->header, std::nullopt),
                         kvxproof::anchor_reference(opened->header, proof),
                         std::string(kvxproof::attestation_state_word(attest.state)));
  }
  // Only an integrity failure still produces rows. Any other kind, such as a wrong key, ends here
  // with an error text.
  if (opened.error().kind != kvxproof::ProofError::Kind::Integrity) {
    return tl::make_unexpected(kvxproof::proof_error_message(opened.error()));
  }
  // The media cannot be trusted, but what the header claims is still worth showing beside that.
  const Json header = header_for_claims(*package);
  const Json* proof = proof_record(header);
  const std::string file_error = kIntegrityRowPrefix + opened.error().detail + kIntegrityRowSuffix;
  // The attestation is left out because a failed open yields no inner meta to check it against. If
  // the header could not be read again either, `header` is null and `proof` is nullptr.
  return to_proof_rows(kvxproof::verify_proof_record(header, file_error), kvxproof::anchor_reference(header, proof),
                       std::nullopt);
}

std::string extracted_default_name(const fs::path& path) {
  // Trailing slashes go first because filename() of "/in/trip.kvxproof/" would be empty; stripped,
  // it gives "trip.bin". A lone "/" is kept and ends in the fallback name.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path name = fs::path(text).filename();
  if (name.empty() || name == "/" || name == "." || name == "..") return kExtractedFallbackName;
  // Only the last extension is replaced: "trip.tar.kvxproof" becomes "trip.tar.bin".
  return platform::name_within_limit("", name.stem().native(), std::string(".") + kExtractedExtension);
}

tl::expected<std::optional<fs::path>, std::string> extract_kvxproof(const platform::Dialogs& dialogs,
                                                                    catalogue::ReadAllowList& allow,
                                                                    const std::vector<fs::path>& roots,
                                                                    const fs::path& path, std::string_view unlock_key) {
  auto package = catalogue::check_read_allowed(allow, path, roots);
  if (!package) return tl::make_unexpected(package.error());
  auto chosen = save_file_dialog(dialogs, kExtractOriginalTitle, extracted_default_name(path), kOriginalMediaFilterName,
                                 kExtractedExtension);
  // The result has two layers: an error means the dialog failed, an empty optional means the user
  // cancelled. Cancelling returns before the package is opened.
  if (!chosen) return tl::make_unexpected(chosen.error());
  if (!*chosen) return std::optional<fs::path>();

  const std::string_view key = catalogue::trim_white_space(unlock_key);
  auto file = platform::open_regular_file(*package);
  if (!file) return tl::make_unexpected(file.error());
  // The open file is handed over, so it must not be used after this call. The target is passed as
  // a folder and a name within it.
  auto extracted = extract_media_to(std::move(*file), key, platform::Beneath{(*chosen)->parent_path(), (*chosen)->filename()});
  if (!extracted) return tl::make_unexpected(extracted.error());
  return std::optional<fs::path>(**chosen);
}

tl::expected<Json, std::string> parse_outside_json(std::string_view text) {
  // The depth test has to come before both readers below, so that neither is given text nested
  // past the limit.
  if (kvxproof::json_nesting_exceeds(text, kMaxPackageJsonDepth)) return tl::make_unexpected(std::string(kJsonTooDeep));
  // The catalogue's reader words the fault as the pages know it ("EOF while parsing an object at
  // line 1 column 1"); the value itself is then parsed by the library.
  if (auto fault = catalogue::strict_json::json_syntax_error(text)) return tl::make_unexpected(std::move(*fault));
  // The last argument turns exceptions off. A text that passes both checks but is still refused by
  // the library arrives as a discarded value and becomes an error result instead of a throw.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return tl::make_unexpected(std::string(kJsonTooDeep));
  return value;
}

tl::expected<Json, std::string> verify_proof_package(catalogue::ReadAllowList& allow,
                                                     const std::vector<fs::path>& roots, const fs::path& package_path,
                                                     const fs::path& original_path) {
  auto package = catalogue::check_read_allowed(allow, package_path, roots);
  if (!package) return tl::make_unexpected(package.error());
  auto original = catalogue::check_read_allowed(allow, original_path, roots);
  if (!original) return tl::make_unexpected(original.error());

  auto zip = platform::read_regular_file(*package, kMaxPlainPackageBytes, kPlainPackageTooLarge);
  if (!zip) return tl::make_unexpected(zip.error());
  // This view borrows the buffer in `zip`, which must stay unchanged until both records are read.
  const ByteView zip_bytes(reinterpret_cast<const std::uint8_t*>(zip->data()), zip->size());
  auto manifest = read_record(zip_bytes, kManifestEntry);
  if (!manifest) return tl::make_unexpected(manifest.error());
  auto certificate = read_record(zip_bytes, kCertificateEntry);
  if (!certificate) return tl::make_unexpected(certificate.error());

  // Lowering lets a recorded "AB12" equal a computed "ab12". The computed digest is compared as it
  // comes, so the match relies on sha256_file giving lower-case hex.
  const std::string expected = catalogue::ascii_lower(text_member(*manifest, "sha256"));
  auto actual = sha256_file(*original);
  if (!actual) return tl::make_unexpected(actual.error());
  const std::string certified = catalogue::ascii_lower(text_member(*certificate, "sha256"));

  // Read without text_member so that an empty note in the manifest is kept; only a missing or
  // non-text one falls back to SEAL_NOTE.
  const Json* note = member_of(*manifest, "note");
  Json check = Json::object();
  check["actual"] = actual->sha256;
  check["anchorClaim"] = anchor_claim(*certificate);
  check["anchorReference"] = Json();
  check["expected"] = expected;
  check["filename"] = text_member(*manifest, "filename");
  // Both records must agree with the file. If the manifest's digest fits but the certificate has
  // none, `certified` is empty and the result is false.
  check["match"] = actual->sha256 == expected && certified == expected;
  check["note"] = note != nullptr && note->is_string() ? note->get<std::string>() : std::string(SEAL_NOTE);
  // Fixed, like the null anchorReference above: a higher status claimed by the certificate shows
  // up only inside anchorClaim.
  check["sealStatus"] = kSealedLocal;
  check["sealedAt"] = text_member(*manifest, "sealedAt");
  return check;
}

}  // namespace kv::vault
