#include "backup/backup_entry.h"

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/text.h"
#include "media/media_kind.h"
#include "platform/folder_tree.h"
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

// Opens a plain file after a look at what has its name (`status`, links not followed), with `open`
// (which refuses a link): a missing name, a folder, a link (also one swapped in between the look and
// the open) and anything but a regular file are refused with their sentences.
template <typename Open>
tl::expected<FileHandle, std::string> open_plain_file(const tl::expected<platform::EntryStatus, int>& status, Open open,
                                                      const fs::path& shown) {
  if (!status) {
    if (status.error() == ENOENT || status.error() == ENOTDIR) return fail(backup_sentence(kBackupMissingFormat, shown.string()));
    return fail(platform::os_error_text(status.error()));
  }
  if (status->type == platform::EntryType::folder) return fail(backup_sentence(kEntryNotPlainFileFormat, shown.string()));
  tl::expected<platform::OpenedEntry, int> opened = open();
  if (!opened) {
    if (opened.error() == ELOOP) return fail(backup_sentence(kEntryNotPlainFileFormat, shown.string()));
    return fail(platform::os_error_text(opened.error()));
  }
  if (opened->status.type != platform::EntryType::regular_file) {
    return fail(backup_sentence(kEntryNotPlainFileFormat, shown.string()));
  }
  return std::move(opened->file);
}

tl::expected<FileHandle, std::string> open_plain_file_in(const FileHandle& folder, const std::string& name,
                                                         const fs::path& shown) {
  return open_plain_file(platform::entry_status(folder, name), [&] { return platform::open_child_entry(folder, name); },
                         shown);
}

// Reads the open file from its start to its end, handing each piece to `take`, stopping once more
// than `limit` bytes came in.
template <typename Take>
tl::expected<void, std::string> read_pieces(const FileHandle& file, const fs::path& shown, std::uint64_t limit, Take take) {
  std::vector<char> buffer(kBackupPieceBytes);
  std::uint64_t total = 0;
  for (;;) {
    const std::int64_t got = platform::read_at(file, total, buffer.data(), buffer.size());
    if (got < 0) return tl::make_unexpected(platform::last_os_error_text());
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
  auto status = platform::path_status(path, platform::AtLink::refuse);
  return status && status->type == platform::EntryType::folder;
}

tl::expected<bool, std::string> copy_file_data(int in, int out, std::uint64_t limit) {
  return platform::copy_to_end(in, out, limit);
}

tl::expected<FileHandle, std::string> open_backup_entry(const fs::path& path) {
  return open_plain_file(platform::path_status(path, platform::AtLink::refuse), [&] { return platform::open_entry(path); },
                         path);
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
  auto opened = platform::open_plain_folder(path);
  if (!opened) {
    const int error = opened.error();
    if (error == ELOOP || error == ENOTDIR || error == ENOENT) return tl::make_unexpected(std::string(kNotArchiveBackup));
    return tl::make_unexpected(platform::os_error_text(error));
  }
  return BackupFolder{path, std::move(*opened)};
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
  const FileHandle* at = &folder.handle;
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    auto next = platform::open_child_folder(*at, (*components)[i]);
    if (!next) return fail(backup_sentence(kNotInsidePlainFolderFormat, listed));
    current = std::move(*next);
    at = &current;
  }
  return open_plain_file_in(*at, components->back(), joined_entry_path(folder.path, listed));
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
