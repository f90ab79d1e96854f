// The one floor through which the program touches files: owned descriptors, regular-file reads that
// never block on a FIFO, whole-file and atomic writes, temporary files and folders that clean up after
// themselves, folder creation with a mode, removal of trees, and the streaming SHA-256 of a file.
//
// Places inside the app data folder, the Archive root, an Archive's storage folder or a package
// folder are named as a `Beneath`: the base folder is taken as it stands (the user chose it, and it
// may itself be a link), while every name below it is resolved without following any link and
// without leaving the base (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS). A link met on the
// way fails with the system's text for ELOOP and touches nothing. Removal walks descriptors with
// unlinkat, so a link inside a removed tree is removed itself, never followed.
//
// Every error is the system's text ("<strerror> (os error N)"). The functions are safe to call from
// any thread; a handle or guard belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace kv::platform {

using Bytes = std::span<const std::uint8_t>;
inline Bytes as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// Modes of everything the program creates: nobody but the user reads a package, a key or the catalogue.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes now; the system's text when close reports an error (written data may be lost).
  tl::expected<void, std::string> close();
  // Closes now, ignoring any error.
  void reset();
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;  // -1 when closed or moved from
};

// A name below a trusted base folder (see the header comment). `name` is relative; an absolute name
// or one with ".." components never resolves.
struct Beneath {
  std::filesystem::path base;
  std::filesystem::path name;

  std::filesystem::path full() const { return name.empty() ? base : base / name; }
  Beneath operator/(const std::filesystem::path& child) const { return {base, name / child}; }
  Beneath parent() const { return {base, name.parent_path()}; }
  std::string file_name() const { return name.filename().string(); }
};

// What opening a file does with a symbolic link at the path itself.
enum class AtLink { follow, refuse };

// Opens `path` read-only as a regular file: a FIFO, device or folder is refused before a byte is read
// (the open never blocks), and so is a link at the path itself unless `at_link` follows it.
tl::expected<FileHandle, std::string> open_regular_file(const std::filesystem::path& path,
                                                        AtLink at_link = AtLink::refuse);
tl::expected<FileHandle, std::string> open_regular_file(const Beneath& place);

// The whole content of a regular file (opened as above). With `max_bytes`, `too_large` is the error
// for a larger file, also one that grows while it is read.
tl::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                         AtLink at_link = AtLink::refuse);
tl::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                         std::string_view too_large, AtLink at_link = AtLink::refuse);
tl::expected<std::string, std::string> read_regular_file(const Beneath& place);
tl::expected<std::string, std::string> read_regular_file(const Beneath& place, std::uint64_t max_bytes,
                                                         std::string_view too_large);
// The same, with the errno of the failure for callers that treat a missing file apart.
tl::expected<std::string, int> read_regular_file_errno(const std::filesystem::path& path);
// Opened as read_regular_file_errno does, for a caller that reads the file in pieces (read_at).
tl::expected<FileHandle, int> open_regular_file_errno(const std::filesystem::path& path);
// The content read from an open descriptor up to its end, capped as above.
tl::expected<std::string, std::string> read_to_end(int fd, std::uint64_t max_bytes, std::string_view too_large);

// Writes all of `bytes` to `fd`, going on after interruptions; false (errno set) when a write fails.
bool write_all(int fd, Bytes bytes);

// Copies the rest of the open file `in` to `out` from their current offsets, by the kernel where the
// file systems let it, else in 1 MiB pieces: false as soon as more than `max_bytes` came in (what came
// stays written), the system's text when a read or write fails.
tl::expected<bool, std::string> copy_to_end(int in, int out, std::uint64_t max_bytes);

// Flushes what was written to the open file or folder to disk; the system's text on failure.
tl::expected<void, std::string> flush(const FileHandle& handle);

// The length of the open file now.
tl::expected<std::uint64_t, std::string> file_size(const FileHandle& file);

// Reads up to `count` bytes at `offset` without moving the file's offset, going on after
// interruptions and short reads; how many were read (fewer only at the end of the file), or -1 with
// errno set when a read fails.
std::int64_t read_at(const FileHandle& file, std::uint64_t offset, void* buffer, std::size_t count);

// Tells the kernel the file will be read once from start to end, so that it reads ahead further.
void expect_sequential_reads(const FileHandle& file);

// Closes a stdio stream.
struct CloseStream {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using ReadStream = std::unique_ptr<std::FILE, CloseStream>;

// A stdio stream reading through its own duplicate of the open descriptor `fd` (for libraries that
// take a FILE*); the caller's descriptor stays open and theirs. None when no descriptor is left.
// The duplicate shares the file's offset with `fd`.
ReadStream read_stream_of(int fd);

// Creates a new file (never replacing anything, never through a link) holding `bytes`, mode 0600,
// flushed to disk before it is closed. A file written in part is removed.
tl::expected<void, std::string> write_new_file(const Beneath& place, Bytes bytes);

// Creates a new file (never replacing anything, never through a link; missing folders below the base
// are made) for the caller to write, mode 0600. Nothing is flushed: for a caller that writes many
// files and then flushes them together with flush_file_system.
tl::expected<FileHandle, std::string> create_new_file(const Beneath& place);

// Flushes everything written to the file system that holds the open file or folder (syncfs): one
// call in place of a flush per file when many files were written.
tl::expected<void, std::string> flush_file_system(const FileHandle& handle);

// While one lives on a thread, the flushes of single files and folders that this floor makes for
// that thread's writes (new files, atomic replacements, new folders, flush) are left out; its owner
// flushes every file system written with flush_file_system before anything names what was written.
// For work that fills a private folder with many small files: a flush each costs a disk round trip.
class DeferredFlushes {
 public:
  DeferredFlushes();
  ~DeferredFlushes();
  DeferredFlushes(const DeferredFlushes&) = delete;
  DeferredFlushes& operator=(const DeferredFlushes&) = delete;
};

// What the atomic writer does when the target's folder is missing.
enum class MissingFolder {
  create,  // made (0700) with its missing parents
  // An error, nothing made: a package folder that was moved away meanwhile must not come back as an
  // empty husk holding only a thumbnail.
  refuse,
};

// The mode of the file the atomic writer puts in place.
enum class NewFileMode {
  private_file,  // 0600, as every file of the program's own folders
  // A file the user chose: the mode of the file it replaces, else 0666 less the umask.
  as_replaced,
};

struct AtomicWriteOptions {
  MissingFolder missing_folder = MissingFolder::create;
  NewFileMode mode = NewFileMode::private_file;
};

// Replaces the file at `path` whole, so that a reader sees either the old or the new content: the
// bytes go to a new ".<name>.<uuid>.tmp" beside it, are flushed, renamed over the target, and the
// folder is flushed. A link at the target is replaced, never followed. A failure
// leaves the old file as it was and no temporary file behind. The options say whether a missing
// folder is made and which mode the new file gets.
tl::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, Bytes bytes,
                                                  const AtomicWriteOptions& options = {});
tl::expected<void, std::string> write_file_atomic(const Beneath& place, Bytes bytes,
                                                  const AtomicWriteOptions& options = {});
inline tl::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                         const AtomicWriteOptions& options = {}) {
  return write_file_atomic(path, as_bytes(text), options);
}
inline tl::expected<void, std::string> write_file_atomic(const Beneath& place, std::string_view text,
                                                         const AtomicWriteOptions& options = {}) {
  return write_file_atomic(place, as_bytes(text), options);
}

// The streamed form of write_file_atomic for large files: write to fd(), then commit() flushes the
// file, renames it over the target and flushes the folder. Dropped without commit, the temporary file
// is removed and the target is untouched.
class AtomicFile {
 public:
  // ".<name>.<uuid>.tmp" or ".<name>.<16 hex>.partial", the name shortened to fit (derived_file_name).
  enum class Style { tmp, partial };

  static tl::expected<AtomicFile, std::string> create(const Beneath& target, Style style = Style::tmp,
                                                      const AtomicWriteOptions& options = {});
  static tl::expected<AtomicFile, std::string> create(const std::filesystem::path& target, Style style = Style::tmp,
                                                      const AtomicWriteOptions& options = {});

  AtomicFile(AtomicFile&&) noexcept = default;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { discard(); }

  int fd() const { return file_.get(); }
  const std::filesystem::path& temporary_path() const { return temporary_path_; }
  tl::expected<void, std::string> commit();
  void discard();

 private:
  AtomicFile() = default;
  FileHandle folder_;
  FileHandle file_;
  std::string temporary_name_;
  std::string target_name_;
  std::filesystem::path temporary_path_;
  std::optional<mode_t> replaced_mode_;  // given to the file before it is flushed, when set
};

// Removes a file when it goes out of scope unless released.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFileGuard(TemporaryFileGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  ~TemporaryFileGuard();

  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// A new folder only the user can enter (0700, unique name "<prefix>XXXXXX" inside `parent`), removed
// with everything in it when the object goes out of scope. While it lives it holds an flock on itself,
// so a start-up clean-up can tell a folder in use from one a killed process left behind.
class PrivateTemporaryFolder {
 public:
  static tl::expected<PrivateTemporaryFolder, std::string> create(const std::filesystem::path& parent,
                                                                  std::string_view prefix);
  PrivateTemporaryFolder(PrivateTemporaryFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  PrivateTemporaryFolder(const PrivateTemporaryFolder&) = delete;
  PrivateTemporaryFolder& operator=(const PrivateTemporaryFolder&) = delete;
  ~PrivateTemporaryFolder();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place when the object goes (its lock is still released then).
  void keep() { path_.clear(); }

 private:
  PrivateTemporaryFolder(std::filesystem::path path, FileHandle lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  FileHandle lock_;
};

// True when another process (or another open of this one) holds the flock of the folder at `path`.
bool temporary_folder_in_use(const std::filesystem::path& path);

// Creates `folder` and its missing parents with `mode` (an existing folder is left as it is; links
// are followed: the user chose the path).
tl::expected<void, std::string> create_folders(const std::filesystem::path& folder,
                                               mode_t mode = kPrivateFolderMode);

// Opens the folder at `place` as a descriptor, creating it and its missing parents below the base
// with `mode` when `create` is set. Links are never followed below the base.
tl::expected<FileHandle, std::string> open_folder(const Beneath& place, bool create = false,
                                                  mode_t mode = kPrivateFolderMode);

// Takes away from the folder at `place` every permission bit beyond `mode` (a folder an older run or
// another program made wider keeps its other bits). Never follows a link below the base.
tl::expected<void, std::string> narrow_folder_mode(const Beneath& place, mode_t mode = kPrivateFolderMode);

// Removes the file (or empty name) at `place`; the system's text, ENOENT included.
tl::expected<void, std::string> remove_file(const Beneath& place);
// Removes the tree at `place` without following any link in it; a missing tree is success.
tl::expected<void, std::string> remove_tree(const Beneath& place);
// Removes the folder at `place` when it is empty (never anything in it); the system's text otherwise.
tl::expected<void, std::string> remove_empty_folder(const Beneath& place);
// Removes a file when there is one, ignoring any failure (never follows a link at the path).
void remove_quietly(const std::filesystem::path& path);

// True when anything has the name `place` (a link counts as itself and is not followed).
bool exists(const Beneath& place);
// True when `place` names a regular file (no link followed below the base).
bool is_regular_file(const Beneath& place);
// True when `path` itself (not a link's target) is a regular file.
bool is_plain_file(const std::filesystem::path& path);
// True when `place` names a folder (no link followed below the base).
bool is_folder(const Beneath& place);

// Renames `from` to `to` (the target's folder must exist), replacing a file there unless `replace` is
// false, when an existing target fails the rename with the system's text for EEXIST. The target's
// folder is flushed unless `flush_folder` is false (the caller then flushes the file system itself).
tl::expected<void, std::string> rename_beneath(const Beneath& from, const Beneath& to, bool replace = true,
                                               bool flush_folder = true);

// What tells one version of a regular file from another without reading it: its device and inode,
// size, and modification and change times (nanoseconds since 1970). Two writes within one tick of the
// file system's clock can leave equal times, so a caller that trusts a stamp must allow for that.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path` (a link at the path itself is refused); none otherwise.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The stamp of an open regular file; none when it is something else.
std::optional<FileStamp> file_stamp(const FileHandle& file);

// What sha256_file read.
struct FileDigest {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t byte_count = 0;
};

// The streaming SHA-256 of an open file from its current offset to its end (1 MiB reads).
tl::expected<FileDigest, std::string> sha256_fd(int fd);
// The streaming SHA-256 of the regular file at `path`.
tl::expected<FileDigest, std::string> sha256_file(const std::filesystem::path& path, AtLink at_link = AtLink::refuse);

// A path naming the open file or folder itself ("/proc/self/fd/N"), for code that only takes paths
// (the proof package library): whatever happens to the names on the way, it reaches exactly what was
// opened, and names made from it land in that very folder.
std::filesystem::path descriptor_path(const FileHandle& handle);

// The names inside a folder (no "." or ".."), or the system's text.
tl::expected<std::vector<std::string>, std::string> list_folder(const Beneath& place);

}  // namespace kv::platform
