#include "media/zip_entry.h"

#include <zip.h>

#include <algorithm>
#include <memory>

#include "platform/files.h"

namespace kv::media {
namespace {

struct CloseArchive {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct CloseEntry {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// The archive read through its own duplicate of `fd`, so that the caller's descriptor stays open.
std::unique_ptr<zip_t, CloseArchive> open_archive(int fd) {
  platform::ReadStream stream = platform::read_stream_of(fd);
  if (!stream) return nullptr;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream.get(), 0, -1, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return nullptr;
  }
  (void)stream.release();  // the source closes it from now on
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) zip_source_free(source);  // also closes the stream
  zip_error_fini(&error);
  return std::unique_ptr<zip_t, CloseArchive>(archive);
}

}  // namespace

tl::expected<std::string, ZipEntryFault> read_zip_entry(int fd, std::string_view name, std::uint64_t max_bytes) {
  auto archive = open_archive(fd);
  if (!archive) return tl::make_unexpected(ZipEntryFault::unreadable);
  const zip_int64_t index = zip_name_locate(archive.get(), std::string(name).c_str(), 0);
  if (index < 0) return tl::make_unexpected(ZipEntryFault::unreadable);
  std::unique_ptr<zip_file_t, CloseEntry> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) return tl::make_unexpected(ZipEntryFault::unreadable);
  std::string content;
  char buffer[64 * 1024];
  // One byte past the cap tells a full entry from one that is too large, whatever the header claims.
  while (content.size() <= max_bytes) {
    const std::uint64_t wanted = std::min<std::uint64_t>(sizeof buffer, max_bytes + 1 - content.size());
    const zip_int64_t got = zip_fread(entry.get(), buffer, wanted);
    if (got < 0) return tl::make_unexpected(ZipEntryFault::unreadable);
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return tl::make_unexpected(ZipEntryFault::too_large);
}

}  // namespace kv::media
