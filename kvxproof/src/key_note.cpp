#include "kvxproof/key_note.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "kvxproof/crypto.h"
#include "kvxproof/stream.h"
#include "record_text.h"
#include "system_error_text.h"
#include "unique_fd.h"

namespace kvxproof {
namespace {

constexpr const char* kKeptNotePrefix = "kestrelshot-unlock-key-prev-";
constexpr std::string_view kKeyLabel = "unlock key:";

constexpr std::string_view kNoteTitle = "Kestrelshot unlock key";
constexpr std::string_view kNoteHowToOpen =
    "On a Mac, open KestrelVault Viewer and choose the .kvxproof file. Paste the unlock key below. "
    "You do not create a password.";
constexpr std::string_view kNoteKeyLabel = "Unlock key: ";
constexpr std::string_view kNotePrivacy = "Media is never uploaded or stored by Kestrelshot.";

constexpr mode_t kOwnerOnly = 0600;

tl::unexpected<std::string> system_error() { return tl::make_unexpected(system_error_text(errno)); }

struct OldNote {
  UniqueFd fd;
  std::string text;
};

// The existing note when it is a regular file that reads as UTF-8; nothing otherwise, in which case
// the new note simply replaces whatever is at the path.
std::optional<OldNote> read_old_note(const std::filesystem::path& note) {
  auto fd = open_regular_file(note);
  if (!fd) return std::nullopt;
  OldNote old{std::move(*fd), {}};
  const ByteSource source = fd_source(old.fd.get());
  std::uint8_t buffer[8192];
  for (;;) {
    auto count = source(buffer);
    if (!count) return std::nullopt;
    if (*count == 0) break;
    old.text.append(reinterpret_cast<const char*>(buffer), *count);
  }
  if (!is_valid_utf8(old.text)) return std::nullopt;
  return old;
}

// Whether the first line holding "unlock key:" (in any letter case) names exactly `unlock_key`.
bool names_key(std::string_view text, std::string_view unlock_key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    // ASCII lower-casing keeps byte positions, so the label's place carries over to the original line.
    const std::size_t label = ascii_lower(line).find(kKeyLabel);
    if (label == std::string::npos) continue;
    const std::string_view word = first_word(trim_white_space(line.substr(label + kKeyLabel.size())));
    return !word.empty() && word == unlock_key;
  }
  return false;
}

std::string kept_note_name(std::uint64_t seconds, std::uint64_t attempt) {
  std::string name = kKeptNotePrefix + std::to_string(seconds);
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name + ".txt";
}

// Renames `from` to `to` only when nothing is at `to`; EEXIST in errno when something is.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Some file systems lack the no-replace flag; a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Moves the old note to the first free kept-note name; never overwrites a file.
tl::expected<void, std::string> keep_old_note(OldNote& old, const std::filesystem::path& folder,
                                              const std::filesystem::path& note, std::uint64_t seconds) {
  struct stat info {};
  if (::fstat(old.fd.get(), &info) == 0 && (info.st_mode & 077) != 0) {
    // A note someone else left readable is narrowed before it is kept; it names a key.
    ::fchmod(old.fd.get(), kOwnerOnly);
  }
  for (std::uint64_t attempt = 0;; ++attempt) {
    if (rename_without_replacing(note, folder / kept_note_name(seconds, attempt))) return {};
    if (errno != EEXIST) return system_error();
  }
}

// Writes `text` to a fresh owner-only file beside `note` and renames it over `note`, so a link
// planted at the note's name is replaced, never followed, and no reader sees half a note.
tl::expected<void, std::string> replace_note(const std::filesystem::path& folder, const std::filesystem::path& note,
                                             std::string_view text) {
  auto suffix = random_bytes(8);
  if (!suffix) return tl::make_unexpected(suffix.error());
  const std::filesystem::path temporary = folder / ("." + std::string(kKeyNoteFileName) + "." + hex_encode(*suffix) + ".tmp");
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly));
  if (fd.get() < 0) return system_error();

  auto written = fd_sink(fd.get())(as_bytes(text));
  if (written && ::fsync(fd.get()) != 0) written = system_error();
  if (written) written = fd.close();
  if (written && ::rename(temporary.c_str(), note.c_str()) != 0) written = system_error();
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace

std::string key_note_text(std::string_view unlock_key) {
  std::string text;
  for (std::string_view line : {kNoteTitle, std::string_view(), kNoteHowToOpen, std::string_view()}) {
    text.append(line).push_back('\n');
  }
  text.append(kNoteKeyLabel).append(unlock_key).push_back('\n');
  text.push_back('\n');
  text.append(kNotePrivacy).push_back('\n');
  return text;
}

tl::expected<std::filesystem::path, std::string> write_key_note(const std::filesystem::path& package_path,
                                                                std::string_view unlock_key,
                                                                std::uint64_t now_seconds) {
  const std::filesystem::path folder = package_path.has_parent_path() ? package_path.parent_path() : ".";
  const std::filesystem::path note = folder / kKeyNoteFileName;

  if (auto old = read_old_note(note); old && !names_key(old->text, unlock_key)) {
    if (auto kept = keep_old_note(*old, folder, note, now_seconds); !kept) return tl::make_unexpected(kept.error());
  }
  if (auto written = replace_note(folder, note, key_note_text(unlock_key)); !written) {
    return tl::make_unexpected(written.error());
  }
  return note;
}

tl::expected<std::filesystem::path, std::string> write_key_note(const std::filesystem::path& package_path,
                                                                std::string_view unlock_key) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(system_clock::now()).time_since_epoch().count();
  return write_key_note(package_path, unlock_key, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
}

}  // namespace kvxproof
