/*
 * Opens, reads and hashes the files of a backup folder and checks them against the SHA-256 digests
 * its receipt lists. The folder is opened once; a listed path is split into components and walked
 * from that open descriptor, with the full path serving for messages. The receipt's text is parsed
 * twice, first to learn its shape and then to hand over its items one by one. When the folder
 * alone does not match, each staging folder with a receipt is tried as a first place to look,
 * which covers a backup whose files are still being moved.
 */
#include "backup/backup_entry.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_map>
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

// Both kinds count, so a path listed with backslashes is split into the same components as one
// with slashes.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Looks only at the first two characters: "C:", "C:\x" and "c:x" all match, and so does a plain
// name such as "a:b".
bool is_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty text gives one empty part. Callers
// that count parts depend on this. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_at(std::string_view text, bool backslash_too) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character, so that the end of the text closes the last part as a
  // separator would.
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
  // A link is not refused by the look above; it reaches `open`, whose ELOOP becomes the same
  // sentence as for a folder.
  tl::expected<platform::OpenedEntry, int> opened = open();
  if (!opened) {
    if (opened.error() == ELOOP) return fail(backup_sentence(kEntryNotPlainFileFormat, shown.string()));
    return fail(platform::os_error_text(opened.error()));
  }
  // Judged by the status that came with the opened file, not by the earlier look, because the name
  // may stand for something else by now.
  if (opened->status.type != platform::EntryType::regular_file) {
    return fail(backup_sentence(kEntryNotPlainFileFormat, shown.string()));
  }
  return std::move(opened->file);
}

// `name` must be a single component: it is looked up in the open `folder`, while `shown` is used
// for messages alone.
tl::expected<FileHandle, std::string> open_plain_file_in(const FileHandle& folder, const std::string& name,
                                                         const fs::path& shown) {
  return open_plain_file(platform::entry_status(folder, name), [&] { return platform::open_child_entry(folder, name); },
                         shown);
}

// Reads the open file from its start to its end, handing each piece to `take`, stopping once more
// than `limit` bytes came in.
template <typename Take>
tl::expected<void, std::string> read_pieces(const FileHandle& file, const fs::path& shown, std::uint64_t limit, Take take) {
  // A file already past its limit is refused unread; one that grows while it is read, at the limit.
  if (auto size = platform::file_size(file); size && *size > limit) {
    return tl::make_unexpected(backup_sentence(kEntryTooLargeFormat, shown.string()));
  }
  std::vector<char> buffer(kBackupPieceBytes);
  std::uint64_t total = 0;
  for (;;) {
    // Reads at an explicit offset, `total`, so the handle's own position does not matter. A short
    // read is normal and merely moves the offset by what came; only 0 means the end.
    const std::int64_t got = platform::read_at(file, total, buffer.data(), buffer.size());
    if (got < 0) return tl::make_unexpected(platform::last_os_error_text());
    if (got == 0) return {};
    total += static_cast<std::uint64_t>(got);
    // Checked before the piece is handed over, so `take` never gets more than `limit` bytes in
    // total. A file of exactly `limit` bytes passes and one byte more fails. Pieces taken before a
    // failure are already with the caller, which has to drop its partial result.
    if (total > limit) return tl::make_unexpected(backup_sentence(kEntryTooLargeFormat, shown.string()));
    take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

tl::expected<std::string, std::string> read_open_entry(const FileHandle& file, const fs::path& shown, std::uint64_t limit) {
  std::string content;
  // Sized once: grown piece by piece, a large file would be held about twice while it is read.
  if (auto size = platform::file_size(file)) content.reserve(static_cast<std::size_t>(std::min(*size, limit)));
  auto done = read_pieces(file, shown, limit, [&](std::string_view piece) { content.append(piece); });
  if (!done) return tl::make_unexpected(done.error());
  return content;
}

// Hashes piece by piece, so memory use stays at one buffer whatever the file's size. The digest is
// finished only after a complete read; a failed one gives no digest of a part.
tl::expected<std::string, std::string> digest_open_entry(const FileHandle& file, const fs::path& shown,
                                                         std::uint64_t limit) {
  kvxproof::Sha256 hasher;
  auto done = read_pieces(file, shown, limit, [&](std::string_view piece) { hasher.update(piece); });
  if (!done) return tl::make_unexpected(done.error());
  return hasher.finish_hex();
}

constexpr const char* kReceiptTooDeep = "JSON nesting is deeper than 256 levels";

// One item of a receipt's files as validation takes it: "path" and "sha256" when the item is an
// object and they are texts, else empty.
struct ReceiptItem {
  std::string path;
  std::string sha256;
};

// Walks a receipt's JSON as it is parsed, without building it: a receipt may be as large as the
// catalogue it describes. Repeated keys count by their last value, as a parsed object keeps them.
// The first walk learns the kind and whether the last top-level "files" is an array; a second walk
// with `on_item` hands over each item of that array in order and stops at the first failure.
class ReceiptWalk : public nlohmann::json_sax<nlohmann::json> {
 public:
  using OnItem = std::function<std::optional<std::string>(const ReceiptItem&)>;

  ReceiptWalk() = default;
  // `files_wanted` is the `files_seen` count of a finished first walk over the same text. With two
  // "files" keys it is 2, so the items of the second array are handed over and those of the first
  // are passed by.
  ReceiptWalk(std::size_t files_wanted, OnItem on_item) : files_wanted_(files_wanted), on_item_(std::move(on_item)) {}

  bool top_is_object = false;
  std::string kind;
  std::optional<ReceiptScope> scope;  // of the last top-level "scope", when it is an object
  std::size_t files_seen = 0;  // top-level "files" keys met
  bool files_is_array = false;  // of the last one
  std::optional<std::string> failure;

  // The walk tells scalars apart only as text or not text, so every other kind goes to value()
  // with an empty string.
  bool null() override { return value(false, {}); }
  bool boolean(bool) override { return value(false, {}); }
  bool number_integer(number_integer_t) override { return value(false, {}); }
  bool number_unsigned(number_unsigned_t) override { return value(false, {}); }
  bool number_float(number_float_t, const string_t&) override { return value(false, {}); }
  bool string(string_t& text) override { return value(true, text); }
  bool binary(binary_t&) override { return value(false, {}); }
  bool start_object(std::size_t) override { return start(true); }
  bool start_array(std::size_t) override { return start(false); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  // The parser reports a key before its value, so the name is kept until the value arrives. Depth
  // decides which name it is: a "kind" inside a nested object does not touch `top_key_`.
  bool key(string_t& name) override {
    if (depth_ == 1) top_key_ = name;
    if (depth_ == 2 && top_key_ == kReceiptScopeKey) scope_key_ = name;
    if (depth_ == 3 && in_files()) item_key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    failure = error.what();
    return false;
  }

 private:
  // Depth 1: members of the top object; 2: items of files; 3: members of an item.
  bool in_files() const { return top_key_ == "files" && files_wanted_ != 0 && files_seen == files_wanted_; }

  // `depth_` is the number of containers already open, so the checks below see the place where the
  // new one stands. In {"files":[{"path":"a"}]} the outer brace is met at 0, the bracket at 1 and
  // the item's brace at 2; the value "a" then arrives at 3.
  bool start(bool object) {
    if (depth_ >= kReceiptMaxDepth) {
      failure = kReceiptTooDeep;
      return false;
    }
    if (depth_ == 0) top_is_object = object;
    if (depth_ == 1) top_value(false, {}, !object, object);
    if (depth_ == 2 && in_files()) new_item(object);
    // A container as the value of "path" or "sha256" counts as no text and empties that member,
    // even if an earlier repeat of the key held one.
    if (depth_ == 3 && in_files()) member_value(false, {});
    ++depth_;
    return true;
  }

  // Depth 2 after the decrement means that a child of a top-level member has just closed. That may
  // also be something inside another member; item_done() then finds that it is not in files and
  // lets the parse go on.
  bool end() {
    --depth_;
    return depth_ == 2 ? item_done() : true;
  }

  bool value(bool is_text, const std::string& text) {
    if (depth_ == 1) top_value(is_text, text, false);
    // `scope` holds a map only while the last "scope" is an object, so texts inside an array of
    // that name are ignored. Members that are not texts are left out.
    if (depth_ == 2 && top_key_ == kReceiptScopeKey && scope && is_text) (*scope)[scope_key_] = text;
    // A scalar in the files array is an item too: it has no closing event, so it is begun and
    // finished here and handed over with an empty path, which validation refuses as unsafe.
    if (depth_ == 2 && in_files()) {
      new_item(false);
      return item_done();
    }
    if (depth_ == 3 && in_files()) member_value(is_text, text);
    return true;
  }

  // Each repeat of a key replaces what the earlier one left: a "kind" that is no text empties it,
  // and a "scope" that is no object drops the map gathered so far.
  void top_value(bool is_text, const std::string& text, bool is_array, bool is_object = false) {
    if (top_key_ == "kind") kind = is_text ? text : std::string();
    if (top_key_ == kReceiptScopeKey) scope = is_object ? std::optional<ReceiptScope>(ReceiptScope{}) : std::nullopt;
    if (top_key_ == "files") {
      ++files_seen;
      files_is_array = is_array;
    }
  }

  // Resets everything, so that an item without "sha256" cannot inherit the digest of the item
  // before it.
  void new_item(bool object) {
    item_ = ReceiptItem{};
    item_key_.clear();
    item_is_object_ = object;
  }

  void member_value(bool is_text, const std::string& text) {
    // Values inside an item that is itself an array have no keys, so such an item stays empty.
    if (!item_is_object_) return;
    if (item_key_ == "path") item_.path = is_text ? text : std::string();
    if (item_key_ == "sha256") item_.sha256 = is_text ? text : std::string();
  }

  // Returning false makes the parser stop at once, which leaves the text in `failure` for
  // walk_receipt to return.
  bool item_done() {
    if (!in_files() || !on_item_) return true;
    failure = on_item_(item_);
    return !failure;
  }

  std::size_t depth_ = 0;
  std::string top_key_;
  std::string item_key_;
  std::string scope_key_;
  ReceiptItem item_;
  bool item_is_object_ = false;
  std::size_t files_wanted_ = 0;  // 0: no items handed over
  OnItem on_item_;
};

// Runs `walk` over the receipt text; the parser's or the walk's failure text.
std::optional<std::string> walk_receipt(const std::string& text, ReceiptWalk& walk) {
  try {
    if (nlohmann::json::sax_parse(text, &walk)) return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return walk.failure ? walk.failure : std::optional<std::string>(kReceiptMissing);
}

// The digests of the files a receipt listed so far, by the file they name and the limit of the
// listing: a file listed many times is read once.
using DigestCache = std::unordered_map<std::string, std::string>;

// The components hold no separators, so joining them with "/" cannot make two different files
// share a key. The limit is part of the key because "assets/a/original.kvxproof" and
// "assets\a\original.kvxproof" name one file but get different limits, and a digest read under the
// larger one must not answer for the smaller.
std::string cache_key(const std::vector<std::string>& components, std::uint64_t limit) {
  std::string key = std::to_string(limit);
  for (const auto& component : components) key += "/" + component;
  return key;
}

// Checks one receipt item.
std::optional<std::string> check_listed_file(const BackupFolder& folder, const ReceiptItem& item, DigestCache& digests) {
  const std::uint64_t limit = backup_entry_limit(item.path);
  auto components = safe_path_components(item.path);
  const std::string key = components ? cache_key(*components, limit) : std::string();
  auto known = components ? digests.find(key) : digests.end();
  if (known == digests.end()) {
    auto actual = digest_listed_entry(folder, item.path, limit);
    if (!actual) return actual.error();
    known = digests.emplace(key, std::move(*actual)).first;
  }
  // The receipt may write its digest in capitals. A missing "sha256" is an empty text here and
  // never equals a digest, so the item fails.
  if (known->second != catalogue::ascii_lower(item.sha256)) return backup_sentence(kIntegrityFailedFormat, item.path);
  return std::nullopt;
}

}  // namespace

// Fills only the first "{}". Braces inside `subject` are not looked at again, and a format without
// a placeholder comes back unchanged.
std::string backup_sentence(const char* format, std::string_view subject) {
  std::string text(format);
  const auto at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, subject);
  return text;
}

std::string sha256_hex(std::string_view bytes) { return kvxproof::sha256_hex(bytes); }

// The gate for every path taken from a receipt: what passes can only lead downwards from the
// folder. "a//b", "a/./b" and "a\b" all give "a" and "b"; "/a", "./a", "C:a" and "a/../b" are
// refused as a whole, not repaired. A result always has at least one component, which the callers'
// back() relies on.
std::optional<std::vector<std::string>> safe_path_components(std::string_view listed) {
  if (listed.empty() || is_separator(listed.front()) || is_drive_prefix(listed)) return std::nullopt;
  // System calls end a name at its first NUL, so the file opened would not be the one listed.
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

// Goes by the path as written and splits at "/" alone, so another spelling of the same file, with
// backslashes or a doubled slash, falls through to the record limit.
std::uint64_t backup_entry_limit(std::string_view listed) {
  const auto parts = split_at(listed, false);
  if (parts.size() == 3 && parts[0] == "assets" && parts[2] == "original.kvxproof") return kBackupOriginalLimit;
  if (parts.size() == 4 && parts[0] == "assets" && parts[2] == "media") {
    return media::media_byte_limit(media::media_kind_from_name(parts[3]));
  }
  if (listed == kBackupIndexFileName) return kBackupCatalogueLimit;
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

// The look and the open are separate steps, so a folder removed or replaced by a link in between
// shows up as an error of the open; those errors get the same sentence as a path that was no
// folder to begin with.
tl::expected<BackupFolder, std::string> open_backup_folder(const fs::path& path) {
  if (!is_plain_folder(path)) return tl::make_unexpected(std::string(kNotArchiveBackup));
  auto opened = platform::open_plain_folder(path);
  if (!opened) {
    const int error = opened.error();
    if (error == ELOOP || error == ENOTDIR || error == ENOENT) return tl::make_unexpected(std::string(kNotArchiveBackup));
    return tl::make_unexpected(platform::os_error_text(error));
  }
  return BackupFolder{path, std::move(*opened), std::nullopt};
}

// In this code the result only names a file in messages. A path that safe_path_components refuses
// is appended as it stands, so that the message can still show it.
fs::path joined_entry_path(const fs::path& folder, std::string_view listed) {
  auto components = safe_path_components(listed);
  if (!components) return folder / std::string(listed);
  fs::path joined = folder;
  for (const auto& component : *components) joined /= component;
  return joined;
}

// The file at `components` below `top` when it is there as a plain file inside plain folders.
static std::optional<FileHandle> open_pending_entry(const FileHandle& top, const std::vector<std::string>& components) {
  FileHandle current;
  const FileHandle* at = &top;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = platform::open_child_folder(*at, components[i]);
    if (!next) return std::nullopt;
    // The next folder is opened through `*at` before this assignment drops the previous handle.
    // `top` belongs to the caller and is never replaced.
    current = std::move(*next);
    at = &current;
  }
  auto opened = platform::open_child_entry(*at, components.back());
  if (!opened || opened->status.type != platform::EntryType::regular_file) return std::nullopt;
  return std::move(opened->file);
}

tl::expected<FileHandle, std::string> open_listed_entry(const BackupFolder& folder, std::string_view listed) {
  auto components = safe_path_components(listed);
  if (!components) return fail(backup_sentence(kUnsafePathFormat, listed));
  // Files leave the staging folder for the folder itself, never the other way: looking there first
  // finds every file even while a writer is still moving them.
  if (folder.pending) {
    if (auto pending = open_pending_entry(*folder.pending, *components)) return std::move(*pending);
  }
  FileHandle current;
  const FileHandle* at = &folder.handle;
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    auto next = platform::open_child_folder(*at, (*components)[i]);
    // A missing folder on the way gets this sentence too; the one for a missing file is kept for
    // the last component.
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

// Reads what the receipt claims and checks no file against it. Every failure gives nothing,
// without a reason.
std::optional<ReceiptOutline> read_receipt_outline(const fs::path& path) {
  auto folder = open_backup_folder(path);
  if (!folder) return std::nullopt;
  auto text = read_listed_entry(*folder, kReceiptFileName, kBackupCatalogueLimit);
  if (!text) return std::nullopt;
  ReceiptWalk shape;
  if (walk_receipt(*text, shape) || !shape.top_is_object || shape.kind != kBackupKind || !shape.files_is_array) {
    return std::nullopt;
  }
  ReceiptOutline outline{shape.scope, {}};
  ReceiptWalk items(shape.files_seen, [&](const ReceiptItem& item) -> std::optional<std::string> {
    // Keyed by the path as written; when a path is listed twice, the later digest stands.
    outline.digests[item.path] = catalogue::ascii_lower(item.sha256);
    return std::nullopt;
  });
  if (walk_receipt(*text, items)) return std::nullopt;
  return outline;
}

namespace {

// Checks `folder` against the receipt its files are read from.
tl::expected<ListedPaths, std::string> check_against_receipt(const BackupFolder& folder) {
  auto text = read_listed_entry(folder, kReceiptFileName, kBackupCatalogueLimit);
  // Whatever kept the receipt from being read, including its size, is reported as a missing
  // receipt.
  if (!text) return tl::make_unexpected(std::string(kReceiptMissing));
  ReceiptWalk shape;
  if (auto failure = walk_receipt(*text, shape)) return tl::make_unexpected(*failure);
  if (!shape.top_is_object || shape.kind != kBackupKind) return tl::make_unexpected(std::string(kNotArchiveBackup));
  if (!shape.files_is_array) return tl::make_unexpected(std::string(kReceiptMissing));
  ListedPaths listed;
  DigestCache digests;
  // Items are checked in the receipt's order, and the first failure ends the walk and becomes the
  // result. `shape` has to be complete by now, since its count picks the array.
  ReceiptWalk items(shape.files_seen, [&](const ReceiptItem& item) {
    auto failure = check_listed_file(folder, item, digests);
    if (!failure) listed.insert(item.path);
    return failure;
  });
  if (auto failure = walk_receipt(*text, items)) return tl::make_unexpected(*failure);
  // The index has to be listed under exactly this name; being in the folder is not enough, since
  // only listed files have had their digests compared.
  if (!listed.contains(kBackupIndexFileName)) return tl::make_unexpected(std::string(kIndexMissing));
  return listed;
}

}  // namespace

// A staging folder counts as complete once a receipt is in it as a regular file; its contents are
// not checked here. Names come back sorted, so that the order of trial does not hang on the order
// in which the system lists them. Any problem with the folder gives an empty list.
std::vector<std::string> complete_staging_folders(const fs::path& path) {
  std::vector<std::string> complete;
  auto folder = open_backup_folder(path);
  if (!folder) return complete;
  auto names = platform::list_folder(platform::Beneath{path, {}});
  if (!names) return complete;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    if (!name.starts_with(kBackupStagingPrefix)) continue;
    auto staging = platform::open_child_folder(folder->handle, name);
    if (!staging) continue;
    auto receipt = platform::entry_status(*staging, kReceiptFileName);
    if (receipt && receipt->type == platform::EntryType::regular_file) complete.push_back(name);
  }
  return complete;
}

tl::expected<ValidBackup, std::string> open_valid_backup(const fs::path& path) {
  auto folder = open_backup_folder(path);
  if (!folder) return tl::make_unexpected(folder.error());
  auto listed = check_against_receipt(*folder);
  // The folder matched by itself, so the staging name stays empty and `pending` unset.
  if (listed) return ValidBackup{std::move(*folder), std::move(*listed), {}};
  for (const auto& name : complete_staging_folders(path)) {
    auto staging = platform::open_child_folder(folder->handle, name);
    if (!staging) continue;
    // From here on listed paths, the receipt's included, are looked up in this staging folder
    // first. On success the handle stays in the returned BackupFolder, so later reads find files
    // in either place.
    folder->pending = std::move(*staging);
    if (auto moving = check_against_receipt(*folder)) return ValidBackup{std::move(*folder), std::move(*moving), name};
  }
  // The failure of the folder by itself is reported, not those of the staging folders tried after
  // it.
  return tl::make_unexpected(listed.error());
}

// Gives back only the listed paths and closes the folder; a caller that goes on to read the files
// through the same open folder needs open_valid_backup.
tl::expected<ListedPaths, std::string> validate_archive_backup(const fs::path& path) {
  auto valid = open_valid_backup(path);
  if (!valid) return tl::make_unexpected(valid.error());
  return std::move(valid->listed);
}

}  // namespace kv::backup
