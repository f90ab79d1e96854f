#include "catalogue/index_file.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string_view>

#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "catalogue/strict_json.h"
#include "catalogue/text.h"
#include "platform/os_error.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;

// An open file in pieces, from its start, hashing them when asked.
class FilePieces final : public strict_json::Source {
 public:
  FilePieces(const platform::FileHandle& file, bool hashing) : file_(file) {
    if (hashing) hash_ = 0;
  }

  bool append_next(std::string& buffer) override {
    const std::size_t before = buffer.size();
    buffer.resize(before + kIndexPieceBytes);
    const std::int64_t got = platform::read_at(file_, offset_, buffer.data() + before, kIndexPieceBytes);
    if (got < 0) error_ = errno;
    const std::size_t count = got > 0 ? static_cast<std::size_t>(got) : 0;
    buffer.resize(before + count);
    if (count == 0) return false;
    if (hash_) *hash_ = *hash_ * 0x100000001b3ull ^ std::hash<std::string_view>{}(std::string_view(buffer).substr(before));
    offset_ += count;
    return true;
  }

  std::uint64_t bytes_read() const { return offset_; }
  // The errno of a read that failed, 0 when none did.
  int error() const { return error_; }
  std::optional<std::size_t> hash() const { return hash_; }

 private:
  const platform::FileHandle& file_;
  std::uint64_t offset_ = 0;
  int error_ = 0;
  std::optional<std::size_t> hash_;
};

// The message of a file that does not parse. Its line and column are counted on the whole text, read
// again only for this: a failure is rare, and a parse that succeeds never holds the text.
// `text_read` turns false when the text could not be read again or is not UTF-8.
std::string failure_text(const platform::FileHandle& file, const strict_json::ReadFailure& failure, bool& text_read) {
  std::string text;
  FilePieces pieces(file, false);
  while (pieces.append_next(text)) {
  }
  text_read = false;
  if (pieces.error() != 0) return platform::os_error_text(pieces.error());
  // The strict reader accepts nothing but well-formed UTF-8, so a text it reads needs no separate
  // check; the check only decides which of the two messages a failure gives.
  if (!is_valid_utf8(text)) return kNotUtf8;
  text_read = true;
  return strict_json::with_position(text, failure);
}

}  // namespace

tl::expected<IndexFileRead, int> read_index_file(const fs::path& file, bool (*hash_when)(const platform::FileStamp&)) {
  auto opened = platform::open_regular_file_errno(file);
  if (!opened) return tl::make_unexpected(opened.error());
  platform::expect_sequential_reads(*opened);
  const auto before = platform::file_stamp(*opened);
  FilePieces pieces(*opened, before && hash_when != nullptr && hash_when(*before));
  ArchiveIndex index;
  const auto failure = strict_json::read_whole(strict_json::Reader(pieces), index);
  IndexFileRead read;
  if (pieces.error() != 0) {
    read.index = tl::make_unexpected(platform::os_error_text(pieces.error()));
    read.text_read = false;
    return read;
  }
  if (failure) {
    read.index = tl::make_unexpected(failure_text(*opened, *failure, read.text_read));
    return read;
  }
  read.index = std::move(index);
  const auto after = platform::file_stamp(*opened);
  if (before && after && *before == *after && after->size == pieces.bytes_read()) {
    read.stamp = *after;
    read.bytes_hash = pieces.hash();
  }
  return read;
}

std::optional<std::size_t> index_file_hash(const fs::path& file) {
  auto opened = platform::open_regular_file_errno(file);
  if (!opened) return std::nullopt;
  FilePieces pieces(*opened, true);
  std::string piece;
  while (pieces.append_next(piece)) piece.clear();
  if (pieces.error() != 0) return std::nullopt;
  return pieces.hash();
}

tl::expected<void, std::string> write_index_file(const fs::path& file, const ArchiveIndex& index) {
  auto out = platform::AtomicFile::create(file);
  if (!out) return tl::make_unexpected(out.error());
  int write_error = 0;
  const bool written = serialize_index(index, [&](std::string_view piece) {
    if (platform::write_all(out->fd(), platform::as_bytes(piece))) return true;
    write_error = errno;
    return false;
  });
  if (!written) return tl::make_unexpected(platform::os_error_text(write_error));
  return out->commit();
}

}  // namespace kv::catalogue
