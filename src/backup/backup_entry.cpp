#include "backup/backup_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/text.h"
#include "media/media_kind.h"
#include "platform/os_error.h"

namespace kv::backup {
namespace {

namespace fs = std::filesystem;
using platform::FileHandle;

tl::expected<FileHandle, std::string> fail(std::string text) { return tl::make_unexpected(std::move(text)); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

std::vector<std::string_view> split_at(std::string_view text, bool backslash_too) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || (backslash_too && text[i] == '\\')) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// After the open: the descriptor must be a regular file (a FIFO opened O_NONBLOCK lands here at once).
tl::expected<FileHandle, std::string> require_regular(FileHandle handle, const fs::path& shown) {
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0) return fail(platform::last_os_error_text());
  if (!S_ISREG(info.st_mode)) return fail(backup_sentence(kEntryNotPlainFileFormat, shown.string()));
  return handle;
}

// Opens `name` inside the folder descriptor `at` (AT_FDCWD for a whole path) as a plain file.
tl::expected<FileHandle, std::string> open_plain_file_at(int at, const char* name, const fs::path& shown) {
  struct stat info {};
  if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail(backup_sentence(kBackupMissingFormat, shown.string()));
    return fail(platform::last_os_error_text());
  }
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
    return fail(backup_sentence(kEntryNotPlainFileFormat, shown.string()));
  }
  const int fd = ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Swapped for a link between the look and the open.
    if (errno == ELOOP) return fail(backup_sentence(kEntryNotPlainFileFormat, shown.string()));
    return fail(platform::last_os_error_text());
  }
  return require_regular(FileHandle(fd), shown);
}

// Reads the open file to its end, handing each piece to `take`, stopping once more than `limit`
// bytes came in.
template <typename Take>
tl::expected<void, std::string> read_pieces(const FileHandle& file, const fs::path& shown, std::uint64_t limit, Take take) {
  std::vector<char> buffer(kBackupPieceBytes);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(platform::last_os_error_text());
    }
    if (got == 0) return {};
    total += static_cast<std::uint64_t>(got);
    if (total > limit) return tl::make_unexpected(backup_sentence(kEntryTooLargeFormat, shown.string()));
    take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

tl::expected<std::string, std::string> read_open_entry(const FileHandle& file, const fs::path& shown, std::uint64_t limit) {
  std::string content;
  auto done = read_pieces(file, shown, limit, [&](std::string_view piece) { content.append(piece); });
  if (!done) return tl::make_unexpected(done.error());
  return content;
}

tl::expected<std::string, std::string> digest_open_entry(const FileHandle& file, const fs::path& shown,
                                                         std::uint64_t limit) {
  kvxproof::Sha256 hasher;
  auto done = read_pieces(file, shown, limit, [&](std::string_view piece) { hasher.update(piece); });
  if (!done) return tl::make_unexpected(done.error());
  return hasher.finish_hex();
}

// The receipt as JSON; deeper nesting than any receipt needs is refused before it is built.
tl::expected<nlohmann::json, std::string> parse_receipt(const std::string& text) {
  try {
    return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
          depth >= static_cast<int>(kReceiptMaxDepth)) {
        throw std::length_error("JSON nesting is deeper than 256 levels");
      }
      return true;
    });
  } catch (const std::exception& error) {
    return tl::make_unexpected(std::string(error.what()));
  }
}

std::string member_text(const nlohmann::json& item, const char* key) {
  if (!item.is_object()) return {};
  auto found = item.find(key);
  if (found == item.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Checks one receipt item and gives its path.
tl::expected<std::string, std::string> check_listed_file(const BackupFolder& folder, const nlohmann::json& item) {
  const std::string listed = member_text(item, "path");
  const std::string digest = member_text(item, "sha256");
  auto actual = digest_listed_entry(folder, listed, backup_entry_limit(listed));
  if (!actual) return tl::make_unexpected(actual.error());
  if (*actual != catalogue::ascii_lower(digest)) return tl::make_unexpected(backup_sentence(kIntegrityFailedFormat, listed));
  return listed;
}

}  // namespace

std::string backup_sentence(const char* format, std::string_view subject) {
  std::string text(format);
  const auto at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, subject);
  return text;
}

std::string sha256_hex(std::string_view bytes) { return kvxproof::sha256_hex(bytes); }

std::optional<std::vector<std::string>> safe_path_components(std::string_view listed) {
  if (listed.empty() || is_separator(listed.front()) || is_drive_prefix(listed)) return std::nullopt;
  if (listed.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> components;
  bool first = true;
  for (std::string_view part : split_at(listed, true)) {
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    if (part == "..") return std::nullopt;
    first = false;
    components.emplace_back(part);
  }
  if (components.empty()) return std::nullopt;
  return components;
}

std::uint64_t backup_entry_limit(std::string_view listed) {
  const auto parts = split_at(listed, false);
  if (parts.size() == 3 && parts[0] == "assets" && parts[2] == "original.kvxproof") return kBackupOriginalLimit;
  if (parts.size() == 4 && parts[0] == "assets" && parts[2] == "media") {
    return media::media_byte_limit(media::media_kind_from_name(parts[3]));
  }
  return kBackupRecordLimit;
}

bool is_plain_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

tl::expected<bool, std::string> copy_file_data(int in, int out, std::uint64_t limit) {
  std::uint64_t total = 0;
  bool in_kernel = true;
  std::vector<char> buffer;
  for (;;) {
    // One byte past the limit is enough to know the file is too large.
    const std::uint64_t wanted = std::min<std::uint64_t>(limit - std::min(total, limit) + 1, 64 * kBackupPieceBytes);
    ssize_t got = 0;
    if (in_kernel) {
      got = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(wanted), 0);
      if (got < 0 && total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      buffer.resize(kBackupPieceBytes);
      got = ::read(in, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(wanted, buffer.size())));
      if (got > 0 && !platform::write_all(out, platform::Bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                                               static_cast<std::size_t>(got)))) {
        return tl::make_unexpected(platform::last_os_error_text());
      }
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return tl::make_unexpected(platform::last_os_error_text());
    if (got == 0) return true;
    total += static_cast<std::uint64_t>(got);
    if (total > limit) return false;
  }
}

tl::expected<FileHandle, std::string> open_backup_entry(const fs::path& path) {
  return open_plain_file_at(AT_FDCWD, path.c_str(), path);
}

tl::expected<std::string, std::string> read_backup_entry(const fs::path& path, std::uint64_t limit) {
  auto file = open_backup_entry(path);
  if (!file) return tl::make_unexpected(file.error());
  return read_open_entry(*file, path, limit);
}

tl::expected<std::string, std::string> digest_backup_entry(const fs::path& path, std::uint64_t limit) {
  auto file = open_backup_entry(path);
  if (!file) return tl::make_unexpected(file.error());
  return digest_open_entry(*file, path, limit);
}

tl::expected<BackupFolder, std::string> open_backup_folder(const fs::path& path) {
  if (!is_plain_folder(path)) return tl::make_unexpected(std::string(kNotArchiveBackup));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return tl::make_unexpected(std::string(kNotArchiveBackup));
    return tl::make_unexpected(platform::last_os_error_text());
  }
  return BackupFolder{path, FileHandle(fd)};
}

fs::path joined_entry_path(const fs::path& folder, std::string_view listed) {
  auto components = safe_path_components(listed);
  if (!components) return folder / std::string(listed);
  fs::path joined = folder;
  for (const auto& component : *components) joined /= component;
  return joined;
}

tl::expected<FileHandle, std::string> open_listed_entry(const BackupFolder& folder, std::string_view listed) {
  auto components = safe_path_components(listed);
  if (!components) return fail(backup_sentence(kUnsafePathFormat, listed));
  FileHandle current;
  int at = folder.handle.get();
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    const int next = ::openat(at, (*components)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(backup_sentence(kNotInsidePlainFolderFormat, listed));
    current = FileHandle(next);
    at = current.get();
  }
  return open_plain_file_at(at, components->back().c_str(), joined_entry_path(folder.path, listed));
}

tl::expected<std::string, std::string> read_listed_entry(const BackupFolder& folder, std::string_view listed,
                                                         std::uint64_t limit) {
  auto file = open_listed_entry(folder, listed);
  if (!file) return tl::make_unexpected(file.error());
  return read_open_entry(*file, joined_entry_path(folder.path, listed), limit);
}

tl::expected<std::string, std::string> digest_listed_entry(const BackupFolder& folder, std::string_view listed,
                                                           std::uint64_t limit) {
  auto file = open_listed_entry(folder, listed);
  if (!file) return tl::make_unexpected(file.error());
  return digest_open_entry(*file, joined_entry_path(folder.path, listed), limit);
}

tl::expected<ListedPaths, std::string> validate_archive_backup(const fs::path& path) {
  auto folder = open_backup_folder(path);
  if (!folder) return tl::make_unexpected(folder.error());
  auto text = read_listed_entry(*folder, kReceiptFileName, kBackupRecordLimit);
  if (!text) return tl::make_unexpected(std::string(kReceiptMissing));
  auto receipt = parse_receipt(*text);
  if (!receipt) return tl::make_unexpected(receipt.error());
  if (!receipt->is_object() || member_text(*receipt, "kind") != kBackupKind) {
    return tl::make_unexpected(std::string(kNotArchiveBackup));
  }
  auto files = receipt->find("files");
  if (files == receipt->end() || !files->is_array()) return tl::make_unexpected(std::string(kReceiptMissing));
  ListedPaths listed;
  for (const auto& item : *files) {
    auto checked = check_listed_file(*folder, item);
    if (!checked) return tl::make_unexpected(checked.error());
    listed.insert(std::move(*checked));
  }
  if (!listed.contains(kBackupIndexFileName)) return tl::make_unexpected(std::string(kIndexMissing));
  return listed;
}

}  // namespace kv::backup
