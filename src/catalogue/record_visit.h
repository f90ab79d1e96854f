// The JSON table of every catalogue record: key, member and rule, in the order the keys are
// written. The reader (strict_json.h) and the writer (record_json_write.cpp) both walk these
// tables, so the two can never disagree about a key.
//
// A visitor is called as v(key, member, rule) once per field, in table order. Stateless; any thread.
#pragma once

#include <concepts>
#include <type_traits>

#include "catalogue/records.h"

namespace kv::catalogue {

// What reading does with a missing key, and when writing puts the key out.
enum class FieldRule {
  required,          // missing: "missing field"; written always
  defaulted,         // missing: the member keeps its default; written always
  when_present,      // optional; missing or null: absent; written only when present
  null_when_absent,  // optional; missing or null: absent; written always, null when absent
  when_not_empty,    // list; missing: empty; written only when not empty
};

template <class R>
inline constexpr const char* record_name = nullptr;
template <>
inline constexpr const char* record_name<ArchiveIndex> = "struct ArchiveIndex";
template <>
inline constexpr const char* record_name<Library> = "struct Library";
template <>
inline constexpr const char* record_name<Collection> = "struct Collection";
template <>
inline constexpr const char* record_name<Archive> = "struct Archive";
template <>
inline constexpr const char* record_name<Asset> = "struct Asset";
template <>
inline constexpr const char* record_name<MetaField> = "struct MetaField";
template <>
inline constexpr const char* record_name<LastScan> = "struct LastScan";

// Whether a record may also be written as an array of its values in table order.
template <class R>
inline constexpr bool record_array_form = true;

template <class Self, class R>
concept RecordOf = std::same_as<std::remove_const_t<Self>, R>;

template <class V, RecordOf<MetaField> R>
constexpr void visit_fields(V& v, R& r) {
  v("key", r.key, FieldRule::required);
  v("value", r.value, FieldRule::required);
}

template <class V, RecordOf<LastScan> R>
constexpr void visit_fields(V& v, R& r) {
  v("checkedAt", r.checked_at, FieldRule::required);
  v("status", r.status, FieldRule::required);
}

template <class V, RecordOf<Library> R>
constexpr void visit_fields(V& v, R& r) {
  v("id", r.id, FieldRule::required);
  v("name", r.name, FieldRule::required);
  v("description", r.description, FieldRule::when_present);
  v("accent", r.accent, FieldRule::defaulted);
  v("monogram", r.monogram, FieldRule::when_present);
  v("fields", r.fields, FieldRule::when_not_empty);
  v("createdAt", r.created_at, FieldRule::required);
  v("sortOrder", r.sort_order, FieldRule::defaulted);
}

template <class V, RecordOf<Collection> R>
constexpr void visit_fields(V& v, R& r) {
  v("id", r.id, FieldRule::required);
  v("name", r.name, FieldRule::required);
  v("createdAt", r.created_at, FieldRule::required);
  v("libraryId", r.library_id, FieldRule::when_present);
  v("description", r.description, FieldRule::when_present);
  v("accent", r.accent, FieldRule::when_present);
  v("fields", r.fields, FieldRule::when_not_empty);
}

template <class V, RecordOf<Archive> R>
constexpr void visit_fields(V& v, R& r) {
  v("id", r.id, FieldRule::required);
  v("name", r.name, FieldRule::required);
  v("collectionId", r.collection_id, FieldRule::required);
  v("description", r.description, FieldRule::when_present);
  v("accent", r.accent, FieldRule::when_present);
  v("fields", r.fields, FieldRule::when_not_empty);
  v("createdAt", r.created_at, FieldRule::required);
  v("sortOrder", r.sort_order, FieldRule::defaulted);
  v("storageLocationId", r.storage_location_id, FieldRule::when_present);
  v("storagePath", r.storage_path, FieldRule::when_present);
  v("originalsFolder", r.originals_folder, FieldRule::when_present);
  v("driveOnline", r.drive_online, FieldRule::defaulted);
  v("storageWritable", r.storage_writable, FieldRule::defaulted);
}

template <class V, RecordOf<Asset> R>
constexpr void visit_fields(V& v, R& r) {
  v("id", r.id, FieldRule::required);
  v("collectionId", r.collection_id, FieldRule::required);
  v("archiveId", r.archive_id, FieldRule::defaulted);
  v("filename", r.filename, FieldRule::required);
  v("byteSize", r.byte_size, FieldRule::required);
  v("mediaKind", r.media_kind, FieldRule::required);
  v("mimeType", r.mime_type, FieldRule::required);
  v("sha256", r.sha256, FieldRule::required);
  v("sealedAt", r.sealed_at, FieldRule::required);
  v("sealStatus", r.seal_status, FieldRule::required);
  v("anchorReference", r.anchor_reference, FieldRule::null_when_absent);
  v("width", r.width, FieldRule::when_present);
  v("height", r.height, FieldRule::when_present);
  v("durationSeconds", r.duration_seconds, FieldRule::when_present);
  v("thumbnailDataUrl", r.thumbnail_data_url, FieldRule::null_when_absent);
  v("localPath", r.local_path, FieldRule::when_present);
  v("origin", r.origin, FieldRule::when_present);
  v("source", r.source, FieldRule::when_present);
  v("title", r.title, FieldRule::when_present);
  v("description", r.description, FieldRule::when_present);
  v("sourcePath", r.source_path, FieldRule::when_present);
  v("sourceVolume", r.source_volume, FieldRule::when_present);
  v("lastScan", r.last_scan, FieldRule::when_present);
  v("phoneAnchorClaim", r.phone_anchor_claim, FieldRule::when_present);
}

template <class V, RecordOf<ArchiveIndex> R>
constexpr void visit_fields(V& v, R& r) {
  v("version", r.version, FieldRule::required);
  v("libraries", r.libraries, FieldRule::defaulted);
  v("collections", r.collections, FieldRule::required);
  v("archives", r.archives, FieldRule::defaulted);
  v("assets", r.assets, FieldRule::required);
}

}  // namespace kv::catalogue
