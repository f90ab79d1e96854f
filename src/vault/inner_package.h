// The inner package of a package folder: a Zip archive, built and read in memory, holding the three
// seal records manifest.json, certificate.json and receipt.json.
//
// The writer produces one exact byte layout (stored entries, fixed 1980-01-01 time stamps, Unix
// regular-file attributes) so that the same records always give the same archive. The reader also
// accepts entries another tool deflated. Records are written as compact JSON: no white space, keys
// in byte order, null members kept, whole-number floats with ".0". Pure functions; safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "kvxproof/canonical_json.h"
#include "kvxproof/crypto.h"

namespace kv::vault {

using kvxproof::Bytes;
using kvxproof::ByteView;
using kvxproof::Json;

inline constexpr const char* SEAL_NOTE =
    "This seal records the file digest. It does not describe the scene and it does not attest hardware.";
inline constexpr const char* kManifestEntry = "manifest.json";
inline constexpr const char* kCertificateEntry = "certificate.json";
inline constexpr const char* kReceiptEntry = "receipt.json";
inline constexpr const char* kSealedLocal = "sealed-local";

// Entries past this size are refused: a received package could otherwise inflate without bound.
inline constexpr std::uint64_t kMaxPackageEntrySize = 64ull << 20;

// manifest.json: what was sealed.
struct SealManifest {
  std::uint64_t byte_size = 0;
  std::string collection;  // the collection's name, not its id
  std::optional<double> duration_seconds;  // written as null when absent or not finite
  std::string filename;
  std::optional<std::uint32_t> height;
  std::string id;
  std::string media_kind;
  std::string mime_type;
  std::string note = SEAL_NOTE;
  std::string sealed_at;  // 2024-05-01T09:03:07.045Z
  std::string sha256;     // 64 lower-case hexadecimal digits
  std::uint64_t version = 1;
  std::optional<std::uint32_t> width;
};

// certificate.json: the seal as the certificate pages show it.
struct SealCertificate {
  std::optional<std::string> anchor_reference;
  std::string collection;
  std::string filename;
  std::string id;
  std::string note = SEAL_NOTE;
  std::string seal_status = kSealedLocal;
  std::string sealed_at;
  std::string sha256;
  std::optional<std::string> thumbnail_data_url;
  std::uint64_t version = 1;
};

// receipt.json: the seal as the anchor relay sees it.
struct SealReceipt {
  std::string algorithm = "sha256";
  std::optional<std::string> anchor_reference;
  std::string id;
  std::string relay = "anchor-relay";
  std::string seal_status = kSealedLocal;
  std::string sealed_at;
  std::string sha256;
  std::uint64_t version = 1;
};

// The JSON value of each record, every member present (a missing value as null).
Json manifest_json(const SealManifest& manifest);
Json certificate_json(const SealCertificate& certificate);
Json receipt_json(const SealReceipt& receipt);

// The compact JSON text of any value: no white space, keys in byte order, nulls kept, floats in
// their shortest round-trip form with a fraction or an exponent; bytes that are not UTF-8 inside
// strings become U+FFFD.
std::string to_compact_record_json(const Json& value);

// The bytes of an inner package holding the three values as manifest.json, certificate.json and
// receipt.json, in that order. Fails only when the archive would need Zip64.
tl::expected<Bytes, std::string> write_package_zip(const Json& manifest, const Json& certificate,
                                                   const Json& receipt);

// The content of the entry named exactly `name` (case matters). Errors: the Zip reader's text
// ("invalid Zip archive: ...", "unsupported Zip archive: ...", "i/o error") when the bytes are no
// usable archive; "This package is missing {name}." when the entry is absent, cannot be opened, or
// is larger than kMaxPackageEntrySize; "Invalid checksum" or the read failure's text when its data
// is damaged.
tl::expected<Bytes, std::string> read_package_entry(ByteView zip, const std::string& name);

// read_package_entry, then the content parsed as one JSON value (at most 256 levels deep);
// "This package has no valid {name}." when it is not JSON.
tl::expected<Json, std::string> read_package_json(ByteView zip, const std::string& name);

// "This package is missing {name}."
std::string package_entry_missing_error(const std::string& name);
// "This package has no valid {name}."
std::string package_entry_invalid_error(const std::string& name);

}  // namespace kv::vault
