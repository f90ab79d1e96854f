// index.json on disk, read and written in pieces: a catalogue of thousands of thumbnails is in memory
// once, never beside its whole text. The text read and written is exactly what parse_index and
// serialize_index take and give.
//
// Safe from any thread; the caller of a write holds the CatalogueLock (see store.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "catalogue/records.h"
#include "platform/files.h"

namespace kv::catalogue {

// index.json is read in pieces of this size (the last one shorter): the same bytes always come in the
// same pieces, so they hash alike however often they are read.
inline constexpr std::size_t kIndexPieceBytes = 1024 * 1024;

// One reading of index.json.
struct IndexFileRead {
  // The catalogue, or the reader's message with its line and column (kNotUtf8 for a file that is not
  // UTF-8), or the system's text of a read that failed part-way.
  tl::expected<ArchiveIndex, std::string> index;
  // False when the bytes could not all be read or are not UTF-8, as opposed to a text that does not
  // parse.
  bool text_read = true;
  // The stamp of the file read; none when it changed while it was read or did not parse.
  std::optional<platform::FileStamp> stamp;
  // With the stamp, when `hash_when` held for the file as opened: index_file_hash of the bytes read.
  std::optional<std::size_t> bytes_hash;
};

// Reads and parses the index.json at `file`; the errno when it cannot be opened as a regular file
// (ENOENT when there is none). `hash_when` (or none) says from the file's stamp whether its bytes
// are hashed on the way.
tl::expected<IndexFileRead, int> read_index_file(const std::filesystem::path& file,
                                                 bool (*hash_when)(const platform::FileStamp&));

// A hash of the bytes of the file at `file`, read in the pieces read_index_file reads; none when it
// cannot be read.
std::optional<std::size_t> index_file_hash(const std::filesystem::path& file);

// Replaces the file at `file` with the text of `index` as write_file_atomic does (flushed, renamed
// over the old one, which a failure leaves whole), made and written piece by piece.
tl::expected<void, std::string> write_index_file(const std::filesystem::path& file, const ArchiveIndex& index);

}  // namespace kv::catalogue
