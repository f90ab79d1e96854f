/*
 * Refuses a target without a file name, such as "a/b/", before calling the platform's atomic
 * writer.
 */
#include "catalogue/atomic_write.h"

#include "platform/files.h"

namespace kv::catalogue {

tl::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  if (!path.has_filename()) return tl::make_unexpected(std::string(kArchiveFolderNotValid));
  return platform::write_file_atomic(path, bytes);
}

}  // namespace kv::catalogue
