// Reading one named entry of a zip archive (an office document's preview or text) from an open
// file, with a hard cap on what is decompressed: the entry's header is not believed, so a small
// archive that inflates to gigabytes costs at most the cap plus one byte.
//
// Pure apart from reading the given descriptor (which stays open and the caller's); safe to call from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kv::media {

// The most a document entry we read may hold: 8 MiB.
inline constexpr std::uint64_t kZipEntryByteLimit = 8ULL << 20;

enum class ZipEntryFault {
  unreadable,  // not a zip archive, no such entry, or the entry does not read
  too_large,   // more than the limit arrived
};

// The bytes of the entry named exactly `name` in the zip archive of the regular file open at `fd`
// (read from its start), when it holds at most `max_bytes`.
tl::expected<std::string, ZipEntryFault> read_zip_entry(int fd, std::string_view name,
                                                        std::uint64_t max_bytes = kZipEntryByteLimit);

}  // namespace kv::media
