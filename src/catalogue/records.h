// The catalogue records: one ArchiveIndex (the content of index.json) holding libraries,
// collections, Archives and assets, with MetaField pairs and LastScan results nested inside.
//
// Plain values with no shared state; safe to copy between threads. Field comments give the JSON
// key. What reading does with a missing key and when writing leaves a key out is fixed per field in
// record_visit.h, the one table both the reader and the writers follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::catalogue {

// The only catalogue version this program writes.
inline constexpr std::uint8_t INDEX_VERSION = 2;
// The colour a library takes when it has none.
inline constexpr const char* DEFAULT_ACCENT = "#00D26A";

// One key/value pair of user metadata on a library, collection or Archive.
struct MetaField {
  std::string key;    // "key"
  std::string value;  // "value"
  bool operator==(const MetaField&) const = default;
};

// The result of the last check of an asset's original against its seal.
struct LastScan {
  std::string checked_at;  // "checkedAt", catalogue time stamp
  std::string status;      // "status": "match", "changed", "missing" or "drive_offline"
  bool operator==(const LastScan&) const = default;
};

struct Library {
  std::string id;                          // "id"
  std::string name;                        // "name"
  std::optional<std::string> description;  // "description"
  std::string accent = DEFAULT_ACCENT;     // "accent"
  std::optional<std::string> monogram;     // "monogram"
  std::vector<MetaField> fields;           // "fields"
  std::string created_at;                  // "createdAt"
  std::int32_t sort_order = 0;             // "sortOrder"
  bool operator==(const Library&) const = default;
};

struct Collection {
  std::string id;                          // "id"
  std::string name;                        // "name"
  std::string created_at;                  // "createdAt"
  std::optional<std::string> library_id;   // "libraryId"
  std::optional<std::string> description;  // "description"
  std::optional<std::string> accent;       // "accent"
  std::vector<MetaField> fields;           // "fields"
  bool operator==(const Collection&) const = default;
};

struct Archive {
  std::string id;                                  // "id"
  std::string name;                                // "name"
  std::string collection_id;                       // "collectionId"
  std::optional<std::string> description;          // "description"
  std::optional<std::string> accent;               // "accent"
  std::vector<MetaField> fields;                   // "fields"
  std::string created_at;                          // "createdAt"
  std::int32_t sort_order = 0;                     // "sortOrder"
  std::optional<std::string> storage_location_id;  // "storageLocationId"
  std::optional<std::string> storage_path;         // "storagePath"; absent: packages live in the Archive root
  std::optional<std::string> originals_folder;     // "originalsFolder"
  bool drive_online = true;                        // "driveOnline", recomputed at every load
  bool storage_writable = true;                    // "storageWritable", recomputed at every load
  bool operator==(const Archive&) const = default;
};

// One sealed package.
struct Asset {
  std::string id;                                 // "id", also the package folder's name
  std::string collection_id;                      // "collectionId"
  std::string archive_id;                         // "archiveId", empty in files older than Archives
  std::string filename;                           // "filename"
  std::uint64_t byte_size = 0;                    // "byteSize"
  std::string media_kind;                         // "mediaKind"
  std::string mime_type;                          // "mimeType"
  std::string sha256;                             // "sha256", 64 lower-case hex digits
  std::string sealed_at;                          // "sealedAt"
  std::string seal_status;                        // "sealStatus"
  std::optional<std::string> anchor_reference;    // "anchorReference"
  std::optional<std::uint32_t> width;             // "width"
  std::optional<std::uint32_t> height;            // "height"
  std::optional<double> duration_seconds;         // "durationSeconds"
  std::optional<std::string> thumbnail_data_url;  // "thumbnailDataUrl"
  std::optional<std::string> local_path;          // "localPath"
  std::optional<std::string> origin;              // "origin"
  std::optional<std::string> source;              // "source"
  std::optional<std::string> title;               // "title"
  std::optional<std::string> description;         // "description"
  std::optional<std::string> source_path;         // "sourcePath"
  std::optional<std::string> source_volume;       // "sourceVolume"
  std::optional<LastScan> last_scan;              // "lastScan"
  std::optional<std::string> phone_anchor_claim;  // "phoneAnchorClaim"
  bool operator==(const Asset&) const = default;
};

// The catalogue root stored in index.json.
struct ArchiveIndex {
  std::uint8_t version = INDEX_VERSION;  // "version"
  std::vector<Library> libraries;        // "libraries"
  std::vector<Collection> collections;   // "collections"
  std::vector<Archive> archives;         // "archives"
  std::vector<Asset> assets;             // "assets", in stored order
  bool operator==(const ArchiveIndex&) const = default;
};

}  // namespace kv::catalogue
