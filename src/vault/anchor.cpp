/*
 * Ties a sealed asset to a transaction reference, and marks it anchored once a backend has
 * confirmed that reference. A reference is first recorded as pending; a later check reads the
 * sealed original through, sends its digest with the reference, and records the result only if the
 * answer matches both. Recording writes to two places, the package envelope and then the catalogue
 * index, under a shared move lock and a lock for anchor records. The signing path only reads, and
 * returns a payload for the caller to use.
 */
#include "vault/anchor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "catalogue/package_move_lock.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "kvxproof/bounded_json.h"
#include "kvxproof/reader.h"
#include "kvxproof/sign.h"
#include "platform/named_mutex.h"
#include "vault/credentials.h"
#include "vault/envelope.h"
#include "vault/inner_package.h"
#include "vault/original.h"
#include "vault/wipe_on_exit.h"

namespace kv::vault {
namespace {

using catalogue::Asset;
using catalogue::Root;
using kvxproof::Json;
using platform::Beneath;

constexpr std::size_t kDigestLength = 64;

// Spelled out as ranges so that the result does not depend on the locale, and so that bytes above
// 127 are refused whether char is signed or not.
bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Trimmed, lower-cased, one "0x" dropped; the 64 hex digits left, or nothing.
std::optional<std::string> hex_digits_64(std::string_view text) {
  // Lower-casing comes before the prefix test, so "0X" is dropped like "0x". Only one prefix goes:
  // 66 characters with it leave 64, while a doubled prefix leaves 66 and is refused by the length
  // check.
  std::string lowered = catalogue::ascii_lower(catalogue::trim_white_space(text));
  std::string_view digits = lowered;
  if (digits.size() > 1 && digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.size() != kDigestLength || !catalogue::is_lower_hex(digits)) return std::nullopt;
  return std::string(digits);
}

// A DNS name: dot-separated labels of 1 to 63 letters, digits and inner hyphens, 253 bytes at most.
bool is_domain_name(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  // Each round checks one label and moves past its dot. For "a.example" the labels are "a" and
  // "example"; a trailing dot leaves an empty last label, which is refused.
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alphanumeric(c) || c == '-'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The asset is returned as a copy, so it stays valid after the index is gone, but it does not
// follow later changes to the catalogue.
tl::expected<Asset, std::string> find_asset(const catalogue::ArchiveIndex& index, std::string_view asset_id) {
  for (const Asset& asset : index.assets) {
    if (asset.id == asset_id) return asset;
  }
  return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
}

tl::expected<Asset, std::string> load_asset(const Root& root, std::string_view asset_id) {
  auto index = catalogue::load_index(root);
  if (!index) return tl::make_unexpected(index.error());
  return find_asset(*index, asset_id);
}

// The asset's sealed original as a place, none when its package folder cannot be found.
std::optional<Beneath> original_package_place(const Root& root, const Asset& asset) {
  auto folder = catalogue::locate_package(root, asset.id);
  if (!folder) return std::nullopt;
  return *folder / catalogue::kOriginalPackageFile;
}

// A missing member and one that is not a string both give an empty text, so the caller cannot tell
// them apart.
std::string member_text(const Json& record, const char* name) {
  auto found = record.find(name);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The media digest of the asset's sealed original, read through completely.
tl::expected<std::string, std::string> verified_original_digest(const platform::CredentialStore& store,
                                                                const Root& root, const Asset& asset) {
  // The file is looked for before the key is opened, so an absent original gets its own error and
  // no key is brought into memory for it.
  auto place = original_package_place(root, asset);
  if (!place || !platform::is_regular_file(*place)) return tl::make_unexpected(std::string(kOriginalNotInArchive));
  auto unlock_key = open_original_key_for_asset(store, root, asset.id);
  if (!unlock_key) return tl::make_unexpected(unlock_key.error());
  auto file = platform::open_regular_file(*place);
  if (!file) {
    // From here on the key is in memory, and both ways out of this function must wipe it: this one
    // and the one after the package has been read.
    OPENSSL_cleanse(unlock_key->data(), unlock_key->size());
    return tl::make_unexpected(file.error());
  }
  auto opened = kvxproof::verify_package(file->get(), *unlock_key);
  OPENSSL_cleanse(unlock_key->data(), unlock_key->size());
  if (!opened) return tl::make_unexpected(kvxproof::proof_error_message(opened.error()));
  // Lower case, because the caller compares this text directly with a normalized digest.
  return catalogue::ascii_lower(opened->media_sha256);
}

// Sets "sealStatus" and "anchorReference" in a certificate.json or receipt.json value.
tl::expected<void, std::string> set_anchor_members(Json& record, const char* entry, const std::string& status,
                                                   const std::string& reference) {
  // A null value is taken as an empty record and gets the two members; an array, a text or a
  // number is an error instead of being overwritten.
  if (record.is_null()) record = Json::object();
  if (!record.is_object()) return tl::make_unexpected(package_entry_invalid_error(entry));
  record["sealStatus"] = status;
  record["anchorReference"] = reference;
  return {};
}

// The inner package of `folder` with the anchor members set, sealed again under the same package key.
tl::expected<Bytes, std::string> anchored_envelope(const Beneath& folder, const std::string& status,
                                                   const std::string& reference) {
  // Everything is built in memory and the folder is only read, so a failure at any step leaves the
  // stored envelope as it was. The manifest is passed on unchanged; only the certificate and the
  // receipt get new members.
  auto inner = open_package_envelope(folder);
  if (!inner) return tl::make_unexpected(inner.error());
  auto manifest = read_package_json(*inner, kManifestEntry);
  if (!manifest) return tl::make_unexpected(manifest.error());
  auto certificate = read_package_json(*inner, kCertificateEntry);
  if (!certificate) return tl::make_unexpected(certificate.error());
  auto receipt = read_package_json(*inner, kReceiptEntry);
  if (!receipt) return tl::make_unexpected(receipt.error());
  if (auto set = set_anchor_members(*certificate, kCertificateEntry, status, reference); !set) {
    return tl::make_unexpected(set.error());
  }
  if (auto set = set_anchor_members(*receipt, kReceiptEntry, status, reference); !set) {
    return tl::make_unexpected(set.error());
  }
  auto zip = write_package_zip(*manifest, *certificate, *receipt);
  if (!zip) return tl::make_unexpected(zip.error());
  // The key is read last, after the steps that do not need it, which keeps it in memory for a
  // shorter time.
  auto key = read_package_key(folder);
  if (!key) return tl::make_unexpected(key.error());
  WipeOnExit wipe_key(*key);
  return seal_package_envelope(*key, *zip);
}

tl::expected<Asset, std::string> save_anchor_record(const Root& root, std::string_view asset_id,
                                                    const std::string& status, const std::string& reference) {
  // The index is loaded after the lock is taken and written before it is released. An index loaded
  // earlier could lack another writer's changes, and writing it back would drop them.
  auto lock = catalogue::CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(lock.error());
  auto index = catalogue::load_or_create_index(root);
  if (!index) return tl::make_unexpected(index.error());
  auto found = std::find_if(index->assets.begin(), index->assets.end(),
                            [&](const Asset& asset) { return asset.id == asset_id; });
  if (found == index->assets.end()) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  found->anchor_reference = reference;
  found->seal_status = status;
  const Asset updated = *found;
  if (auto written = catalogue::write_index(root, *index); !written) return tl::make_unexpected(written.error());
  return updated;
}

// Why no request goes out for a check that is otherwise due: the configuration or the user's sign-in
// does not allow one.
struct RequestCredentials {
  std::string origin;
  // Both views borrow from text the caller owns, the backend settings and the access token, so
  // this record must not outlive them.
  std::string_view api_key;
  std::string_view access_token;
};

// None means that no request is to be made, not that something failed: the check then returns the
// asset unchanged. A key or token of white space alone counts as absent.
std::optional<RequestCredentials> request_credentials(const AnchorBackend& backend, std::string_view access_token) {
  auto origin = backend_origin(backend.host, backend.domain);
  if (!origin) return std::nullopt;
  const std::string_view key = catalogue::trim_white_space(backend.public_api_key);
  const std::string_view token = catalogue::trim_white_space(access_token);
  if (key.empty() || token.empty()) return std::nullopt;
  return RequestCredentials{std::move(*origin), key, token};
}

Json parsed_answer(const platform::HttpsResponse& response) {
  // A body over the cap becomes a null value, as does one that does not parse. Neither is an
  // object, so the acceptance check refuses both without a separate error path.
  if (response.body_over_cap) return Json();
  return kvxproof::parse_bounded_json(response.body, kAnchorAnswerDepth).value_or(Json());
}

}  // namespace

// Gives one spelling to every accepted reference: "0x" and 64 lower-case digits, 66 characters in
// all. The prefix is optional in the input, and later comparisons rely on this single form.
tl::expected<std::string, std::string> parse_polygon_tx_hash(std::string_view text) {
  auto digits = hex_digits_64(text);
  if (!digits) return tl::make_unexpected(std::string(kReferenceNotTransactionHash));
  return "0x" + *digits;
}

std::optional<std::string> normalize_sha256_hex(std::string_view text) { return hex_digits_64(text); }

std::optional<std::string> backend_origin(std::string_view host, std::string_view domain) {
  if (!is_domain_name(domain)) return std::nullopt;
  const std::size_t dot = host.find('.');
  // An empty label must be refused here, since the character test below would pass for it.
  if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
  const std::string_view label = host.substr(0, dot);
  if (!std::all_of(label.begin(), label.end(), is_ascii_alphanumeric)) return std::nullopt;
  if (catalogue::ascii_lower(host.substr(dot + 1)) != catalogue::ascii_lower(domain)) return std::nullopt;
  return "https://" + std::string(host);
}

// The manifest is an optional part of the request, so a missing key or a failed build gives none
// instead of an error. It is built around the digest passed in, which the check has just read from
// the sealed original.
std::optional<std::string> anchor_manifest(const platform::CredentialStore& store, const Asset& asset,
                                           std::string_view digest) {
  auto key = proof_signing_key(store);
  if (!key) return std::nullopt;
  WipeOnExit wipe_key(*key);
  auto owner = kvxproof::owner_address_from_key(*key);
  if (!owner) return std::nullopt;
  auto manifest = kvxproof::build_manifest(asset.sealed_at, asset.byte_size, digest, asset.mime_type, *owner);
  if (!manifest) return std::nullopt;
  auto text = kvxproof::to_canonical_json(*manifest);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string anchor_request_body(std::string_view reference, std::string_view digest, std::string_view asset_id,
                                const std::optional<std::string>& manifest) {
  Json body = Json::object();  // its members come out in byte order
  // Added as a JSON string holding the canonical text, not as a nested object, so the text's exact
  // bytes survive parsing on the other side.
  if (manifest) body["manifest"] = *manifest;
  body["package_id"] = asset_id;
  body["sha256"] = digest;
  body["transactionHash"] = reference;
  // Compact output. Invalid UTF-8 is replaced, where the library's default handler would throw.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each condition must hold or there is no block number; one wrong or missing member refuses the
// whole answer. The reference is compared as it is and must already be in the form
// parse_polygon_tx_hash gives, whereas the digest is normalized on both sides.
std::optional<std::uint64_t> accepted_block_number(long status, const Json& body, std::string_view reference,
                                                   std::string_view digest) {
  if (status < 200 || status > 299 || !body.is_object()) return std::nullopt;
  auto member = [&](const char* name) -> const Json* {
    auto found = body.find(name);
    return found == body.end() ? nullptr : &*found;
  };
  const Json* answer_status = member("status");
  if (answer_status == nullptr || *answer_status != "anchored") return std::nullopt;
  const Json* verified = member("verified");
  // Only the JSON value true counts; the text "true" and the number 1 do not.
  if (verified == nullptr || !verified->is_boolean() || !verified->get<bool>()) return std::nullopt;
  const Json* hash = member("transactionHash");
  if (hash == nullptr || !hash->is_string()) return std::nullopt;
  auto answered_reference = parse_polygon_tx_hash(hash->get_ref<const std::string&>());
  if (!answered_reference || *answered_reference != reference) return std::nullopt;
  const Json* sha256 = member("sha256");
  if (sha256 == nullptr || !sha256->is_string()) return std::nullopt;
  auto answered_digest = normalize_sha256_hex(sha256->get_ref<const std::string&>());
  auto our_digest = normalize_sha256_hex(digest);
  if (!answered_digest || !our_digest || *answered_digest != *our_digest) return std::nullopt;
  // Non-negative integers are the only numbers the parser keeps unsigned: -1 and 5.0 are not.
  const Json* block = member("blockNumber");
  // Zero is refused as well, because record_anchor takes a block number of 0 as no confirmation.
  if (block == nullptr || !block->is_number_unsigned() || block->get<std::uint64_t>() == 0) return std::nullopt;
  const Json* confirmations = member("confirmations");
  if (confirmations == nullptr || !confirmations->is_number_unsigned() ||
      confirmations->get<std::uint64_t>() < kMinConfirmations) {
    return std::nullopt;
  }
  return block->get<std::uint64_t>();
}

// Collects what is needed to anchor an asset and changes nothing on disk. The sealed original must
// be present as a regular file but is not read: the digest, size and time come from the index.
tl::expected<AnchorPayload, std::string> sign_anchor_payload(const platform::CredentialStore& store, const Root& root,
                                                             std::string_view asset_id) {
  auto asset = load_asset(root, asset_id);
  if (!asset) return tl::make_unexpected(asset.error());
  auto original = original_package_place(root, *asset);
  if (!original || !platform::is_regular_file(*original)) {
    return tl::make_unexpected(std::string(kOriginalFileNotInArchiveForAnchor));
  }
  auto key = proof_signing_key(store);
  if (!key) return tl::make_unexpected(key.error());
  WipeOnExit wipe_key(*key);
  auto owner = kvxproof::owner_address_from_key(*key);
  if (!owner) return tl::make_unexpected(std::string(kvxproof::kSigningKeyInvalid));
  auto manifest = kvxproof::build_manifest(asset->sealed_at, asset->byte_size, asset->sha256, asset->mime_type, *owner);
  if (!manifest) return tl::make_unexpected(manifest.error());
  auto record = kvxproof::sign_proof_record(*key, *manifest);
  if (!record) return tl::make_unexpected(record.error());
  // This is the text of the same manifest the record was signed from, so the payload's manifest
  // and signature belong together.
  auto manifest_text = kvxproof::to_canonical_json(*manifest);
  if (!manifest_text) return tl::make_unexpected(manifest_text.error());

  AnchorPayload payload;
  payload.asset_hash = asset->sha256;
  payload.manifest_hash = member_text(*record, "manifest_hash");
  payload.manifest = std::move(*manifest_text);
  payload.owner_signature = member_text(*record, "owner_signature");
  payload.owner_address = std::move(*owner);
  payload.package_id = asset->id;
  payload.sealed_at = asset->sealed_at;
  payload.media_kind = asset->media_kind;
  payload.byte_size = asset->byte_size;
  return payload;
}

// Locks are taken in a fixed order: the move lock, the anchor record lock, then the catalogue lock
// inside save_anchor_record. Code that needs more than one of them should keep this order, or two
// callers could wait for each other.
tl::expected<Asset, std::string> record_anchor(const Root& root, std::string_view asset_id, std::string_view reference,
                                               std::optional<std::uint64_t> block_number) {
  if (!catalogue::is_valid_id(asset_id)) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  auto parsed = parse_polygon_tx_hash(reference);
  if (!parsed) return tl::make_unexpected(parsed.error());
  // The block number itself is not stored; it only selects the status. None and 0 both give
  // kSealedLocal, and 1 or more gives kAnchoredPolygon.
  const std::string status = block_number && *block_number > 0 ? kAnchoredPolygon : kSealedLocal;

  // A move must not empty the package folder while its envelope is rewritten here.
  auto move_lock = catalogue::take_package_move_lock_shared(root);
  if (!move_lock) return tl::make_unexpected(move_lock.error());
  auto index = catalogue::load_index(root);
  if (!index) return tl::make_unexpected(index.error());
  auto asset = find_asset(*index, asset_id);
  if (!asset) return tl::make_unexpected(asset.error());
  auto folder = catalogue::package_dir(root, index->archives, *asset);
  if (!folder) return tl::make_unexpected(folder.error());

  // Two records of one asset must not interleave: the envelope and the record of one must win both.
  auto record_lock = platform::lock_named_mutex(root.app_data / catalogue::kAnchorRecordLockFile);
  if (!record_lock) return tl::make_unexpected(record_lock.error());
  auto envelope = anchored_envelope(*folder, status, *parsed);
  if (!envelope) return tl::make_unexpected(envelope.error());
  // The envelope goes first, so the index is not touched when this write fails. Calling again with
  // the same arguments sets the same members again.
  if (auto written = replace_package_envelope(*folder, *envelope); !written) {
    return tl::make_unexpected(written.error());
  }
  return save_anchor_record(root, asset_id, status, *parsed);
}

// With no block number the status becomes kSealedLocal, and the reference is kept for
// verify_anchor to check later.
tl::expected<Asset, std::string> record_pending_anchor(const Root& root, std::string_view asset_id,
                                                       std::string_view reference) {
  return record_anchor(root, asset_id, reference, std::nullopt);
}

tl::expected<Asset, std::string> verify_anchor(const AnchorServices& services, const Root& root,
                                               std::string_view asset_id, std::string_view access_token) {
  auto asset = load_asset(root, asset_id);
  if (!asset) return tl::make_unexpected(asset.error());
  // With nothing to check, the asset comes back as it is. The same holds below for an unreadable
  // reference and for an asset already anchored, which costs neither a read of the original nor a
  // request.
  if (!asset->anchor_reference) return asset;
  auto reference = parse_polygon_tx_hash(*asset->anchor_reference);
  if (!reference || asset->seal_status == kAnchoredPolygon) return asset;

  // The original is read and compared with the index before the credentials are looked at, so a
  // changed original is reported even when no request could be made.
  auto digest = verified_original_digest(services.store, root, *asset);
  if (!digest) return tl::make_unexpected(digest.error());
  const auto sealed_digest = normalize_sha256_hex(asset->sha256);
  if (!sealed_digest || *sealed_digest != *digest) return tl::make_unexpected(std::string(kOriginalChangedForAnchor));

  auto credentials = request_credentials(services.backend, access_token);
  if (!credentials) return asset;
  // A value with a line break or the like would write headers of its own; it never leaves.
  if (!platform::is_safe_header_value(credentials->api_key) ||
      !platform::is_safe_header_value(credentials->access_token)) {
    return tl::make_unexpected(std::string(kNetworkRequestFailed));
  }

  platform::HttpsRequest request;
  request.method = "POST";
  request.url = credentials->origin + kAnchorFunctionPath;
  // Authorization must stay first in this list: the wipe after sending clears the header at index
  // 0.
  request.headers = {{"Authorization", "Bearer " + std::string(credentials->access_token)},
                     {"apikey", std::string(credentials->api_key)},
                     {"Content-Type", "application/json"}};
  request.body = anchor_request_body(*reference, *digest, asset->id, anchor_manifest(services.store, *asset, *digest));
  request.head_limit = kAnchorRequestLimit;
  request.body_cap = kAnchorAnswerCap;
  auto answer = services.client.send(request);
  // Done before the answer is examined, so the token is cleared from the request on failure too.
  OPENSSL_cleanse(request.headers[0].second.data(), request.headers[0].second.size());
  if (!answer) {
    // A request that never started has its own message; every other failure gets the general
    // network one.
    const bool not_started = answer.error().kind == platform::HttpsFailure::not_started;
    return tl::make_unexpected(std::string(not_started ? kAnchorCheckNotStarted : kNetworkRequestFailed));
  }
  auto block = accepted_block_number(answer->status, parsed_answer(*answer), *reference, *digest);
  // An answer that does not confirm the anchor is not an error. The asset keeps its status, and a
  // later call asks again.
  if (!block) return asset;
  // No catalogue lock was held during the request, so record_anchor loads the index afresh and
  // finds the asset by its id instead of writing back the copy loaded above.
  return record_anchor(root, asset->id, *reference, *block);
}

}  // namespace kv::vault
