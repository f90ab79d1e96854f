/*
 * Turns seal records into JSON and packs them as a three-entry Zip archive, and reads single
 * entries back out of such archives. Writing is done by hand: the record builders produce JSON
 * values, append_compact turns each into text, and stored_zip lays out the headers and
 * uncompressed data with fixed times and attributes, so no clock or file system state enters the
 * bytes. Reading uses libzip on a private copy of the input, also accepts deflated entries, and
 * limits the inflated size. JSON entries are then parsed with a depth limit. The two directions
 * share only the entry names and the JSON type, so a change to the written layout must stay
 * readable by libzip.
 */
#include "vault/inner_package.h"

#include <array>
#include <cmath>
#include <memory>

#include <zip.h>

#include "catalogue/record_json.h"
#include "kvxproof/bounded_json.h"

namespace kv::vault {
namespace {

// Entry properties of the archives we write (all little-endian on disk).
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;    // "PK\3\4"
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;  // "PK\1\2"
constexpr std::uint32_t kEndOfCentralSignature = 0x06054b50;   // "PK\5\6"
constexpr std::uint16_t kVersionNeeded = 10;                   // 1.0: stored data, no extensions
// The high byte names the host system and the low byte the version, giving 0x030A.
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 10;        // Unix host, version 1.0
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kDosTime = 0x0000;                     // 00:00:00
// A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below: (0 << 9) |
// (1 << 5) | 1 = 0x0021.
constexpr std::uint16_t kDosDate = 0x0021;                     // 1980-01-01
// The upper 16 bits hold the Unix mode: 0x8000 for a regular file plus octal 0644 (0x1A4) gives
// 0x81A4.
constexpr std::uint32_t kExternalAttributes = 0x81A40000;      // regular file, mode 0644
constexpr const char* kZip64Needed = "archive too large for a Zip archive without Zip64";
constexpr const char* kZipNotValidPrefix = "invalid Zip archive: ";
constexpr const char* kZipNotSupportedPrefix = "unsupported Zip archive: ";
constexpr const char* kZipIoError = "i/o error";
constexpr const char* kEntryChecksumWrong = "Invalid checksum";

// Deeper nesting than any record has is refused before parsing, so writing the value back later
// cannot exhaust the stack.
constexpr std::size_t kMaxJsonDepth = 256;

// Each slot holds the effect of shifting its index through eight steps of the reflected CRC-32
// polynomial, so crc32 can handle a byte with one lookup.
std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

// The standard Zip checksum, with all bits inverted before and after. The text "123456789" gives
// 0xCBF43926, and empty input gives 0. The table is built once, on first use, which C++ guards
// against concurrent callers.
std::uint32_t crc32(ByteView data) {
  static const std::array<std::uint32_t, 256> table = make_crc_table();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Writing by shifts gives little-endian bytes on any host: 0x0021 becomes 21 00.
void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// stored_zip fills in the checksum and offset while writing the local headers; the central
// directory then repeats them, so the local pass must come first.
struct StoredEntry {
  std::string name;
  std::string content;
  std::uint32_t crc = 0;
  std::uint32_t local_offset = 0;
};

// The fields shared by the local and the central header, from "version needed" to the name length.
void put_common_fields(Bytes& out, const StoredEntry& entry) {
  // These fields take 26 bytes. With the signature, a local header is 30 bytes before the name,
  // and the order is fixed by the Zip format.
  put16(out, kVersionNeeded);
  put16(out, 0);  // flags: no encryption, no data descriptor, name not marked UTF-8
  put16(out, kMethodStored);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, entry.crc);
  put32(out, static_cast<std::uint32_t>(entry.content.size()));  // compressed size
  put32(out, static_cast<std::uint32_t>(entry.content.size()));  // uncompressed size
  put16(out, static_cast<std::uint16_t>(entry.name.size()));
  put16(out, 0);  // extra field length
}

// 0xFFFFFFFF itself is excluded because Zip reserves it as the marker for a Zip64 value;
// 4294967294 is the largest size or offset accepted.
bool fits_32_bits(std::size_t value) { return value < 0xFFFFFFFFu; }

// Lays out each local header with its name and data, then the central directory, then the end
// record. Any size or offset that does not fit 32 bits fails the whole archive, so the casts below
// never cut a value short.
tl::expected<Bytes, std::string> stored_zip(std::array<StoredEntry, 3>& entries) {
  Bytes out;
  for (auto& entry : entries) {
    if (!fits_32_bits(out.size()) || !fits_32_bits(entry.content.size())) return tl::make_unexpected(kZip64Needed);
    // The offset points at the local header's signature. After a first entry with a 13-byte name
    // and 100 bytes of content, the second one starts at 30 + 13 + 100 = 143.
    entry.local_offset = static_cast<std::uint32_t>(out.size());
    // The checksum must be known before the header is written, because the flags promise that no
    // data descriptor follows the content.
    entry.crc = crc32(kvxproof::as_bytes(entry.content));
    put32(out, kLocalHeaderSignature);
    put_common_fields(out, entry);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    out.insert(out.end(), entry.content.begin(), entry.content.end());
  }
  const std::size_t central_offset = out.size();
  for (const auto& entry : entries) {
    put32(out, kCentralHeaderSignature);
    put16(out, kVersionMadeBy);
    put_common_fields(out, entry);
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number start
    put16(out, 0);  // internal attributes
    put32(out, kExternalAttributes);
    put32(out, entry.local_offset);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
  }
  // Measured before the end record is added, since that record is not part of the directory.
  const std::size_t central_size = out.size() - central_offset;
  if (!fits_32_bits(central_offset) || !fits_32_bits(central_size)) return tl::make_unexpected(kZip64Needed);
  put32(out, kEndOfCentralSignature);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk with the central directory
  // The first count is for this disk and the second for the whole archive; with a single disk they
  // are equal.
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central_size));
  put32(out, static_cast<std::uint32_t>(central_offset));
  put16(out, 0);  // archive comment length
  return out;
}

// Appends the value as JSON without any white space, recursing into arrays and objects. The stack
// used grows with nesting, so values read from outside need a depth limit before they get here.
void append_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    // Unsigned values have their own case because those above the signed 64-bit range, such as
    // 18446744073709551615, would turn negative in the next one.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    // The stored type decides, not the value: a double holding 3 still takes this path and not the
    // integer one.
    case Json::value_t::number_float: out += catalogue::format_duration(value.get<double>()); return;
    case Json::value_t::string: out += catalogue::json_string(value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        append_compact(out, value[i]);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // The object's std::map already orders keys by their bytes.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += catalogue::json_string(key);
        out += ':';
        append_compact(out, member);
      }
      out += '}';
      return;
    }
    // Neither kind has a JSON form; null keeps the output parseable.
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
  }
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Serves the optional numbers; for an optional string the plain overload above wins, as C++
// prefers a non-template on an equal match.
template <typename Number>
Json optional_json(const std::optional<Number>& number) {
  return number ? Json(*number) : Json(nullptr);
}

// Discarding closes the archive without writing anything back, which suits archives that are only
// read.
struct ZipClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // Copied into a string first, because the text may belong to the error object that the next line
  // releases.
  std::string detail = zip_error_strerror(&error);
  zip_error_fini(&error);
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
      return kZipNotValidPrefix + detail;
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
      return kZipNotSupportedPrefix + detail;
    // Other codes, such as the out-of-memory one used in open_archive, share this general text and
    // lose their detail.
    default:
      return kZipIoError;
  }
}

// The smallest archive, an end-of-central-directory record alone, is 22 bytes.
constexpr std::size_t kEndOfCentralSize = 22;

// The returned archive reads from `bytes` without copying them, so the caller must keep them alive
// and unchanged until it is closed.
tl::expected<std::unique_ptr<zip_t, ZipClose>, std::string> open_archive(const Bytes& bytes) {
  // libzip treats an empty buffer as a new, empty archive; an archive needs at least its end record.
  if (bytes.size() < kEndOfCentralSize) return tl::make_unexpected(zip_error_text(ZIP_ER_NOZIP));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return tl::make_unexpected(zip_error_text(ZIP_ER_MEMORY));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller, so it is freed here; after success the
    // archive owns it. The code is read before the error object is released.
    int code = zip_error_code_zip(&error);
    zip_source_free(source);
    zip_error_fini(&error);
    return tl::make_unexpected(zip_error_text(code));
  }
  zip_error_fini(&error);
  return std::unique_ptr<zip_t, ZipClose>(archive);
}

// Stored or deflated, unencrypted, and not declared larger than the limit. libzip could also read
// other methods it was built with; a package never holds them.
bool is_readable_entry(const zip_stat_t& stat) {
  if ((stat.valid & ZIP_STAT_COMP_METHOD) == 0 || (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0) return false;
  if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) return false;
  if (stat.encryption_method != ZIP_EM_NONE) return false;
  // An undeclared size is let through, because read_package_entry counts the bytes it really gets.
  return (stat.valid & ZIP_STAT_SIZE) == 0 || stat.size <= kMaxPackageEntrySize;
}

}  // namespace

// Also the answer for an entry that is there but unusable: encrypted, packed with another method,
// or above the size limit.
std::string package_entry_missing_error(const std::string& name) { return "This package is missing " + name + "."; }

std::string package_entry_invalid_error(const std::string& name) { return "This package has no valid " + name + "."; }

Json manifest_json(const SealManifest& manifest) {
  const auto& duration = manifest.duration_seconds;
  Json json = Json::object();
  json["byteSize"] = manifest.byte_size;
  json["collection"] = manifest.collection;
  // JSON has no NaN or infinity, so those durations become null just like an absent one.
  json["durationSeconds"] = duration && std::isfinite(*duration) ? Json(*duration) : Json(nullptr);
  json["filename"] = manifest.filename;
  json["height"] = optional_json(manifest.height);
  json["id"] = manifest.id;
  json["mediaKind"] = manifest.media_kind;
  json["mimeType"] = manifest.mime_type;
  json["note"] = manifest.note;
  json["sealedAt"] = manifest.sealed_at;
  json["sha256"] = manifest.sha256;
  json["version"] = manifest.version;
  json["width"] = optional_json(manifest.width);
  return json;
}

Json certificate_json(const SealCertificate& certificate) {
  Json json = Json::object();
  // An absent reference is written as an explicit null, so the key is present in every
  // certificate.
  json["anchorReference"] = optional_json(certificate.anchor_reference);
  json["collection"] = certificate.collection;
  json["filename"] = certificate.filename;
  json["id"] = certificate.id;
  json["note"] = certificate.note;
  json["sealStatus"] = certificate.seal_status;
  json["sealedAt"] = certificate.sealed_at;
  json["sha256"] = certificate.sha256;
  json["thumbnailDataUrl"] = optional_json(certificate.thumbnail_data_url);
  json["version"] = certificate.version;
  return json;
}

Json receipt_json(const SealReceipt& receipt) {
  Json json = Json::object();
  json["algorithm"] = receipt.algorithm;
  json["anchorReference"] = optional_json(receipt.anchor_reference);
  json["id"] = receipt.id;
  json["relay"] = receipt.relay;
  json["sealStatus"] = receipt.seal_status;
  json["sealedAt"] = receipt.sealed_at;
  json["sha256"] = receipt.sha256;
  json["version"] = receipt.version;
  return json;
}

std::string to_compact_record_json(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

tl::expected<Bytes, std::string> write_package_zip(const Json& manifest, const Json& certificate,
                                                   const Json& receipt) {
  std::array<StoredEntry, 3> entries = {
      StoredEntry{kManifestEntry, to_compact_record_json(manifest)},
      StoredEntry{kCertificateEntry, to_compact_record_json(certificate)},
      StoredEntry{kReceiptEntry, to_compact_record_json(receipt)},
  };
  return stored_zip(entries);
}

// Works in stages: open the archive, find the entry, check its declared properties, then inflate
// it in blocks of up to 64 KiB. An archive that cannot be opened gives libzip's reason, while an
// entry that fails a check gives the missing-entry text.
tl::expected<Bytes, std::string> read_package_entry(ByteView zip, const std::string& name) {
  // libzip reads from the buffer while the archive is open; keep our own copy alive for that span.
  const Bytes bytes(zip.begin(), zip.end());
  // Declared after the copy and before the entry handle, so destruction runs in the needed order:
  // entry, archive, then bytes.
  auto archive = open_archive(bytes);
  if (!archive) return tl::make_unexpected(archive.error());

  // c_str() would end at the NUL, so a name with one could match a shorter entry and return the
  // wrong content.
  if (name.find('\0') != std::string::npos) return tl::make_unexpected(package_entry_missing_error(name));
  // The raw flag compares the stored name bytes as they are, without guessing a character
  // encoding.
  zip_int64_t index = zip_name_locate(archive->get(), name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return tl::make_unexpected(package_entry_missing_error(name));
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive->get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 || !is_readable_entry(stat)) {
    return tl::make_unexpected(package_entry_missing_error(name));
  }
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive->get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) return tl::make_unexpected(package_entry_missing_error(name));

  Bytes content;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      int code = zip_error_code_zip(zip_file_get_error(file.get()));
      // libzip compares the checksum once the data has been read to its end, so this error can
      // follow blocks that were already appended; the partial content is dropped.
      if (code == ZIP_ER_CRC) return tl::make_unexpected(kEntryChecksumWrong);
      zip_error_t* error = zip_file_get_error(file.get());
      return tl::make_unexpected(std::string(zip_error_strerror(error)));
    }
    if (got == 0) break;
    // The declared size can lie; what counts is what inflates.
    if (content.size() + static_cast<std::size_t>(got) > kMaxPackageEntrySize) {
      return tl::make_unexpected(package_entry_missing_error(name));
    }
    content.insert(content.end(), buffer.begin(), buffer.begin() + got);
  }
  return content;
}

// Errors from reading the entry pass through unchanged. Text that the parser refuses gets the
// single "no valid" message, without the parser's reason.
tl::expected<Json, std::string> read_package_json(ByteView zip, const std::string& name) {
  auto content = read_package_entry(zip, name);
  if (!content) return tl::make_unexpected(content.error());
  std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
  auto value = kvxproof::parse_bounded_json(text, kMaxJsonDepth);
  if (!value) return tl::make_unexpected(package_entry_invalid_error(name));
  return std::move(*value);
}

}  // namespace kv::vault
