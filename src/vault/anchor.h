// Anchors: tying an asset's seal to a Polygon transaction. The pages get a signed payload, submit it
// to the hosted backend themselves and hand back the transaction reference, either as pending or to
// be confirmed here with the backend's anchor function. An asset becomes "anchored-polygon" only
// when that function reports the same transaction anchored and verified for the same digest, with a
// block number and at least 12 confirmations; its package envelope and its catalogue record then
// carry the same reference and status.
//
// Locking: record_anchor holds the package-move lock (shared) from finding the package folder until
// the catalogue record is saved, the anchor-record lock from opening the envelope until then, and the
// catalogue lock for the record itself, in that order. verify_anchor holds no lock while it checks
// the original or waits for the backend. The signing key is read under the credentials locks.
// Every function blocks (blocking pool) and is safe from any thread.
//
// The access token and the public API key never appear in an error text or a result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "kvxproof/canonical_json.h"
#include "platform/credential_store.h"
#include "platform/https_client.h"

namespace kv::vault {

inline constexpr const char* kReferenceNotTransactionHash = "The Polygon reference is not a transaction hash.";
inline constexpr const char* kOriginalFileNotInArchiveForAnchor =
    "The original file is not in this Archive, so it cannot be anchored.";
inline constexpr const char* kOriginalChangedForAnchor =
    "The original no longer matches its seal, so it cannot be anchored.";
inline constexpr const char* kAnchorCheckNotStarted = "The anchor check could not start.";
inline constexpr const char* kNetworkRequestFailed = "The network request failed. Check your connection and try again.";

inline constexpr const char* kAnchoredPolygon = "anchored-polygon";

inline constexpr const char* kAnchorFunctionPath = "/functions/v1/kvr-anchor";
inline constexpr std::chrono::milliseconds kAnchorRequestLimit{20000};  // the whole request
inline constexpr std::size_t kAnchorAnswerCap = 1u << 20;  // a longer answer counts as unreadable
inline constexpr std::size_t kAnchorAnswerDepth = 256;
inline constexpr std::uint64_t kMinConfirmations = 12;

// The answer of sign_anchor_payload; members in the order the pages read them.
struct AnchorPayload {
  std::string asset_hash;       // the asset's sha256 as stored
  std::string manifest_hash;    // of the signed proof record, empty when it has none
  std::string manifest;         // canonical JSON text of the manifest
  std::string owner_signature;  // of the signed proof record, empty when it has none
  std::string owner_address;
  std::string package_id;  // the asset id
  std::string sealed_at;
  std::string media_kind;
  std::uint64_t byte_size = 0;
};

// The hosted backend as the build configured it.
struct AnchorBackend {
  std::string host;            // a single label of ASCII letters and digits + "." + `domain`
  std::string domain;          // the hosted platform's domain
  std::string public_api_key;  // sent as "apikey"
};

// What verify_anchor needs of the application.
struct AnchorServices {
  const platform::CredentialStore& store;
  const platform::HttpsClient& client;
  AnchorBackend backend;
};

// "0x" + 64 lower-case hex digits from `text` (trimmed; any case; "0x" optional), or
// kReferenceNotTransactionHash.
tl::expected<std::string, std::string> parse_polygon_tx_hash(std::string_view text);

// 64 lower-case hex digits from `text` (trimmed; any case; "0x" optional), or nothing.
std::optional<std::string> normalize_sha256_hex(std::string_view text);

// "https://" + host when `host` is one label of ASCII letters and digits followed by "." and
// `domain` (a well-formed DNS name), nothing else; none otherwise.
std::optional<std::string> backend_origin(std::string_view host, std::string_view domain);

// The canonical JSON text of the manifest of `asset` with `digest` and the owner address of the
// signing key (created when absent); nothing on any failure.
std::optional<std::string> anchor_manifest(const platform::CredentialStore& store, const catalogue::Asset& asset,
                                           std::string_view digest);

// The body sent to the anchor function: compact JSON, keys in byte order, "manifest" left out when
// there is none.
std::string anchor_request_body(std::string_view reference, std::string_view digest, std::string_view asset_id,
                                const std::optional<std::string>& manifest);

// The block number of an accepted answer of the anchor function for `reference` and `digest`; none
// when the answer is not accepted. `body` is the parsed answer, null when it could not be read.
std::optional<std::uint64_t> accepted_block_number(long status, const kvxproof::Json& body,
                                                   std::string_view reference, std::string_view digest);

// The signed anchor payload of the asset `asset_id`, creating the signing key when absent.
tl::expected<AnchorPayload, std::string> sign_anchor_payload(const platform::CredentialStore& store,
                                                             const catalogue::Root& root, std::string_view asset_id);

// Writes `reference` and the seal status ("anchored-polygon" with a block number above 0, else
// "sealed-local") into the asset's package envelope, then into its catalogue record; the updated
// asset. package.kvw is replaced atomically and only inside an existing package folder.
tl::expected<catalogue::Asset, std::string> record_anchor(const catalogue::Root& root, std::string_view asset_id,
                                                          std::string_view reference,
                                                          std::optional<std::uint64_t> block_number);

// record_anchor without a block number: the reference becomes pending.
tl::expected<catalogue::Asset, std::string> record_pending_anchor(const catalogue::Root& root,
                                                                  std::string_view asset_id,
                                                                  std::string_view reference);

// Checks the asset's pending reference with the backend's anchor function and records it as
// anchored when the answer is accepted; otherwise the asset as stored. No request is made for an
// asset without a usable pending reference, for a configuration that does not name the backend, or
// without a key and an access token.
tl::expected<catalogue::Asset, std::string> verify_anchor(const AnchorServices& services,
                                                          const catalogue::Root& root, std::string_view asset_id,
                                                          std::string_view access_token);

}  // namespace kv::vault
