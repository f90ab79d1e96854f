#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>

#include "platform/file_names.h"
#include "platform/folder_tree.h"
#include "platform/os_error.h"
#include "platform/uuid.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

tl::unexpected<std::string> system_error(int error_number) { return tl::make_unexpected(os_error_text(error_number)); }
// Reads errno at the moment of the call, so it has to run before another system call can change
// the number; system_error takes one that was saved earlier.
tl::unexpected<std::string> last_error() { return tl::make_unexpected(last_os_error_text()); }

// The components of a name below a base, or EINVAL for one that could leave the base.
tl::expected<std::vector<std::string>, int> name_parts(const fs::path& name) {
  // EXDEV is also what openat2 reports for a name that escapes under RESOLVE_BENEATH, so both
  // checks give the caller the same error.
  if (name.is_absolute()) return tl::make_unexpected(EXDEV);
  std::vector<std::string> parts;
  for (const fs::path& part : name) {
    const std::string text = part.string();
    // A trailing slash yields an empty component, so "a/./b/" becomes {"a", "b"}. An empty name
    // gives no parts at all, which open_relative takes as the base itself.
    if (text.empty() || text == ".") continue;
    if (text == "..") return tl::make_unexpected(EXDEV);
    parts.push_back(text);
  }
  return parts;
}

// The base folder, following links: the user chose it as it stands.
tl::expected<FileHandle, int> open_base(const fs::path& base) {
  // A bare "x.txt" has an empty parent path, and open("") would fail with ENOENT, so an empty base
  // stands for the current folder.
  FileHandle folder(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return tl::make_unexpected(errno);
  return folder;
}

// One name inside an open folder; a link there is refused (ELOOP), since O_NOFOLLOW applies to the
// single component that is resolved.
int open_child(int folder, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // A folder opened with O_DIRECTORY reports a link as ENOTDIR; it is refused for being a link.
  struct stat info {};
  if (fd < 0 && errno == ENOTDIR && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    errno = ELOOP;
  }
  return fd;
}

// openat2 resolves the whole name below `folder` in the kernel, refusing links and escapes; kernels
// without it get the same rule by walking one component at a time.
int open_relative(int folder, const std::vector<std::string>& parts, int flags, mode_t mode) {
  // With no parts the base itself is opened. The creation flags are dropped because that folder
  // already exists.
  if (parts.empty()) return ::openat(folder, ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // Unlike openat, openat2 fails with EINVAL when a mode is given without a creation flag, so it
  // must be zero for plain opens.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  // EAGAIN means that the kernel could not rule out an escape because something was renamed or
  // mounted meanwhile; the call can simply be repeated.
  do {
    fd = ::syscall(SYS_openat2, folder, joined.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);

  // The walk starts from a duplicate because each step closes the handle it replaces, and `folder`
  // belongs to the caller. For a/b/c it opens a, then b, and leaves c to be opened with the
  // caller's own flags and mode.
  FileHandle current(::dup(folder));
  for (std::size_t i = 0; i + 1 < parts.size() && current.is_open(); ++i) {
    current = FileHandle(open_child(current.get(), parts[i], O_RDONLY | O_DIRECTORY, 0));
  }
  if (!current.is_open()) return -1;
  return open_child(current.get(), parts.back(), flags, mode);
}

// The base handle closes on return; the file opened below it stays usable, since a descriptor does
// not depend on the folder it was opened from.
tl::expected<FileHandle, int> open_beneath(const Beneath& place, int flags, mode_t mode = 0) {
  auto parts = name_parts(place.name);
  if (!parts) return tl::make_unexpected(parts.error());
  auto base = open_base(place.base);
  if (!base) return tl::make_unexpected(base.error());
  FileHandle file(open_relative(base->get(), *parts, flags, mode));
  if (!file.is_open()) return tl::make_unexpected(errno);
  return file;
}

// The open file when it is a regular one, ready for blocking reads; else the errno of the refusal.
tl::expected<FileHandle, int> regular_or_errno(FileHandle file) {
  struct stat info {};
  // The descriptor is examined rather than the path, so the file judged here is the very one that
  // is read later, even if the path is renamed over in between.
  if (::fstat(file.get(), &info) != 0) return tl::make_unexpected(errno);
  if (S_ISDIR(info.st_mode)) return tl::make_unexpected(EISDIR);
  if (!S_ISREG(info.st_mode)) return tl::make_unexpected(EINVAL);
  // The open was non-blocking only so that a FIFO could not hang it; reads of a regular file block.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

tl::expected<FileHandle, std::string> checked_regular(FileHandle file) {
  auto regular = regular_or_errno(std::move(file));
  if (!regular) return system_error(regular.error());
  return std::move(*regular);
}

// Everything from `fd` to its end in one buffer sized from the file; EFBIG past `max_bytes` (also
// for a file that grows while it is read), else the errno of a failed read.
tl::expected<std::string, int> read_all_or_errno(int fd, std::uint64_t max_bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return tl::make_unexpected(errno);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return tl::make_unexpected(EFBIG);
  std::string content;
  // The size only sets the starting capacity. Files under /proc report 0 bytes and are still read
  // whole, because the loop ends when read returns 0, not at this size.
  content.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return tl::make_unexpected(errno);
    if (got == 0) return content;
    // Tested before appending, so `content` never grows past the limit: with a limit of 10, 8
    // bytes held and 4 just read, 12 > 10 gives EFBIG.
    if (content.size() + static_cast<std::uint64_t>(got) > max_bytes) return tl::make_unexpected(EFBIG);
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// O_NOCTTY keeps a terminal device named by the path from becoming the controlling terminal before
// regular_or_errno gets to refuse it.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The folder of `place` (created when asked) and the last name in it.
tl::expected<std::pair<FileHandle, std::string>, std::string> folder_and_name(const Beneath& place, bool create) {
  const std::string name = place.name.filename().string();
  // The last name must be a real one, since callers create, rename or remove it. "a/b/" has an
  // empty last name and is refused with EINVAL.
  if (name.empty() || name == "." || name == "..") return system_error(EINVAL);
  auto folder = open_folder(place.parent(), create);
  if (!folder) return tl::make_unexpected(folder.error());
  return std::pair{std::move(*folder), name};
}

// A UUID without its hyphens has 32 hex digits, so a `count` above 32 still gives 32.
std::string random_hex(std::size_t count) {
  std::string hex;
  for (char c : new_uuid_v4()) {
    if (c != '-') hex += c;
  }
  return hex.substr(0, count);
}

thread_local int deferred_flushes = 0;

// fsync unless the thread defers its flushes; false with errno set on failure.
bool flush_now(int fd) { return deferred_flushes > 0 || ::fsync(fd) == 0; }

void flush_quietly(int fd) { (void)flush_now(fd); }

// A user's file is created with 0666 so that the kernel takes the umask off without our reading the
// process-wide umask (which cannot be read without changing it).
mode_t creation_mode(NewFileMode mode) { return mode == NewFileMode::as_replaced ? 0666 : kPrivateFileMode; }

// The permission bits of the regular file `name` in `folder` (a link there is followed: the user's
// file keeps the mode of what it named), or none.
std::optional<mode_t> regular_file_mode(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
  return std::nullopt;
}

tl::expected<std::vector<std::string>, std::string> names_in(const FileHandle& folder) {
  auto names = folder_names(folder);
  if (!names) return system_error(names.error());
  return std::move(*names);
}

tl::expected<void, std::string> remove_tree_at(int folder, const std::string& name) {
  struct stat info {};
  // A link is examined as itself, so the unlink below removes the link and leaves what it points
  // to. A name that is already gone counts as removed, here and in both unlink calls.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? tl::expected<void, std::string>{} : last_error();
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  // If the folder was exchanged for a link after the check above, this open fails with ELOOP
  // instead of emptying the folder the link points to.
  FileHandle child(open_child(folder, name, O_RDONLY | O_DIRECTORY, 0));
  if (!child.is_open()) return last_error();
  auto names = names_in(child);
  if (!names) return tl::make_unexpected(names.error());
  // The names were all collected beforehand, so deleting does not disturb a listing in progress.
  // One descriptor stays open for each level of nesting, and the first failure stops the removal
  // with the rest left in place.
  for (const std::string& entry : *names) {
    if (auto removed = remove_tree_at(child.get(), entry); !removed) return removed;
  }
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
  return {};
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test, assigning a handle to itself would close its descriptor and leave it empty.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

tl::expected<void, std::string> FileHandle::close() {
  // The member is cleared before closing, so a failed close is not followed by a second one from
  // reset(), which might hit a descriptor number already given to another file.
  const int fd = std::exchange(fd_, -1);
  // After EINTR the descriptor is already released on Linux; retrying could close someone else's.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

void FileHandle::reset() {
  // The result of closing is dropped here. Writers that need to learn of a late write error call
  // close() instead.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

tl::expected<FileHandle, std::string> open_regular_file(const fs::path& path, AtLink at_link) {
  // O_NOFOLLOW covers only the last component; links among the folders above it are followed. The
  // overload for a Beneath refuses links in every component below the base.
  const int no_follow = at_link == AtLink::refuse ? O_NOFOLLOW : 0;
  FileHandle file(::open(path.c_str(), kReadFlags | O_CLOEXEC | no_follow));
  if (!file.is_open()) return last_error();
  return checked_regular(std::move(file));
}

tl::expected<FileHandle, std::string> open_regular_file(const Beneath& place) {
  auto file = open_beneath(place, kReadFlags);
  if (!file) return system_error(file.error());
  return checked_regular(std::move(*file));
}

tl::expected<std::string, std::string> read_to_end(int fd, std::uint64_t max_bytes, std::string_view too_large) {
  auto content = read_all_or_errno(fd, max_bytes);
  // EFBIG stands for the size limit here, so it is replaced by the caller's own sentence instead
  // of the system's text.
  if (!content && content.error() == EFBIG) return tl::make_unexpected(std::string(too_large));
  if (!content) return system_error(content.error());
  return std::move(*content);
}

tl::expected<std::string, std::string> read_regular_file(const fs::path& path, AtLink at_link) {
  // No file size exceeds this limit, so the size checks in read_all_or_errno cannot trip and the
  // too-large text is not needed.
  return read_regular_file(path, std::numeric_limits<std::uint64_t>::max(), {}, at_link);
}

tl::expected<std::string, std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                                                         std::string_view too_large, AtLink at_link) {
  auto file = open_regular_file(path, at_link);
  if (!file) return tl::make_unexpected(file.error());
  return read_to_end(file->get(), max_bytes, too_large);
}

tl::expected<std::string, std::string> read_regular_file(const Beneath& place) {
  return read_regular_file(place, std::numeric_limits<std::uint64_t>::max(), {});
}

tl::expected<std::string, std::string> read_regular_file(const Beneath& place, std::uint64_t max_bytes,
                                                         std::string_view too_large) {
  auto file = open_regular_file(place);
  if (!file) return tl::make_unexpected(file.error());
  return read_to_end(file->get(), max_bytes, too_large);
}

namespace {

// Device and inode tell a file renamed into place from the one it replaced, even at equal size and
// time. The change time is included because a program can set the modification time back, but not
// this one.
std::optional<FileStamp> stamp_of(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  // One number per time, for simple comparison: 2 s and 5 ns give 2'000'000'005. Signed 64 bits
  // hold such values until the year 2262.
  auto nanoseconds = [](const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  // lstat does not follow a link, so a path that ends in one gets no stamp, as stamp_of accepts
  // only regular files.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return stamp_of(info);
}

std::optional<FileStamp> file_stamp(const FileHandle& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::nullopt;
  return stamp_of(info);
}

tl::expected<FileHandle, int> open_regular_file_errno(const fs::path& path) {
  FileHandle opened(::open(path.c_str(), kReadFlags | O_CLOEXEC | O_NOFOLLOW));
  if (!opened.is_open()) return tl::make_unexpected(errno);
  return regular_or_errno(std::move(opened));
}

tl::expected<std::string, int> read_regular_file_errno(const fs::path& path) {
  auto file = open_regular_file_errno(path);
  if (!file) return tl::make_unexpected(file.error());
  return read_all_or_errno(file->get(), std::numeric_limits<std::uint64_t>::max());
}

// write may accept only part of the bytes, so the rest is offered again until none is left. On
// false, errno still holds the cause for the caller, and the part already written stays in the
// file.
bool write_all(int fd, Bytes bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

tl::expected<bool, std::string> copy_to_end(int in, int out, std::uint64_t max_bytes) {
  constexpr std::uint64_t kPieceBytes = 1024 * 1024;
  std::uint64_t total = 0;
  // Copying starts with copy_file_range, which need not bring the data into this process, and
  // changes to read and write when the kernel refuses this pair of files. Both ways use and
  // advance the descriptors' own offsets, so copying begins wherever the two stand.
  bool in_kernel = true;
  std::vector<char> buffer;
  for (;;) {
    // One byte past the limit is enough to know the file is too large.
    const std::uint64_t wanted = std::min<std::uint64_t>(max_bytes - std::min(total, max_bytes) + 1, 64 * kPieceBytes);
    ssize_t got = 0;
    if (in_kernel) {
      got = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(wanted), 0);
      // Once bytes have moved the kernel can copy here, so a later error is a real failure.
      if (got < 0 && total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      // Allocated only once the kernel copy has been refused; on later rounds the size is already
      // right and this does nothing.
      buffer.resize(kPieceBytes);
      got = ::read(in, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(wanted, buffer.size())));
      if (got > 0 && !write_all(out, Bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                           static_cast<std::size_t>(got)))) {
        return last_error();
      }
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_error();
    if (got == 0) return true;
    total += static_cast<std::uint64_t>(got);
    // The surplus byte has been written by now: with a limit of 10 and a source of 11 bytes, `out`
    // has received 11 when this returns false, so the caller has to discard the output.
    if (total > max_bytes) return false;
  }
}

tl::expected<void, std::string> flush(const FileHandle& handle) {
  if (!flush_now(handle.get())) return last_error();
  return {};
}

tl::expected<std::uint64_t, std::string> file_size(const FileHandle& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return last_error();
  return static_cast<std::uint64_t>(info.st_size);
}

std::int64_t read_at(const FileHandle& file, std::uint64_t offset, void* buffer, std::size_t count) {
  // No file reaches past the largest off_t, so this is answered as the end of the file; the cast
  // below would otherwise produce a negative offset.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // pread leaves the descriptor's offset alone, so callers can share one handle without moving
    // each other's position.
    const ssize_t got = ::pread(file.get(), out + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The end of the file gives a short count, not an error: asking for 100 bytes at offset 950 of
    // a 1000-byte file returns 50.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

// Only a hint to the kernel's read-ahead. Offset 0 with length 0 means the whole file, and a
// refusal changes nothing in what is read.
void expect_sequential_reads(const FileHandle& file) { (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

ReadStream read_stream_of(int fd) {
  // The stream gets a descriptor of its own, so closing it leaves `fd` open. The two still share
  // one file offset: reading through the stream moves the position of `fd` as well.
  FileHandle own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.is_open()) return nullptr;
  ReadStream stream(::fdopen(own.get(), "rb"));
  if (stream) (void)own.release();  // closed with the stream
  return stream;
}

tl::expected<void, std::string> write_new_file(const Beneath& place, Bytes bytes) {
  auto target = folder_and_name(place, false);
  if (!target) return tl::make_unexpected(target.error());
  auto& [folder, name] = *target;
  FileHandle file(open_child(folder.get(), name, O_WRONLY | O_CREAT | O_EXCL, kPrivateFileMode));
  if (!file.is_open()) return last_error();
  const bool complete = write_all(file.get(), bytes) && flush_now(file.get());
  const int failure = errno;
  if (complete) {
    if (auto closed = file.close(); !closed) {
      ::unlinkat(folder.get(), name.c_str(), 0);
      return closed;
    }
    return {};
  }
  file.reset();
  ::unlinkat(folder.get(), name.c_str(), 0);
  return system_error(failure);
}

// Creates missing folders, unlike write_new_file, and hands over an empty file open for writing.
// Writing, flushing and removing it after a failure are left to the caller.
tl::expected<FileHandle, std::string> create_new_file(const Beneath& place) {
  auto target = folder_and_name(place, true);
  if (!target) return tl::make_unexpected(target.error());
  FileHandle file(open_child(target->first.get(), target->second, O_WRONLY | O_CREAT | O_EXCL, kPrivateFileMode));
  if (!file.is_open()) return last_error();
  return file;
}

tl::expected<void, std::string> flush_file_system(const FileHandle& handle) {
  // Flushes the whole file system that holds the handle, so one call covers many files written
  // there, at the cost of waiting for other programs' data too.
  if (::syncfs(handle.get()) != 0) return last_error();
  return {};
}

DeferredFlushes::DeferredFlushes() { ++deferred_flushes; }
DeferredFlushes::~DeferredFlushes() { --deferred_flushes; }

tl::expected<void, std::string> write_file_atomic(const fs::path& path, Bytes bytes, const AtomicWriteOptions& options) {
  if (options.missing_folder == MissingFolder::create) {
    if (auto created = create_folders(path.parent_path().empty() ? fs::path(".") : path.parent_path()); !created) {
      return created;
    }
  }
  // The entire parent path becomes the base, so links in it are followed as the user set them up.
  return write_file_atomic(Beneath{path.parent_path(), path.filename()}, bytes, options);
}

tl::expected<void, std::string> write_file_atomic(const Beneath& place, Bytes bytes, const AtomicWriteOptions& options) {
  auto file = AtomicFile::create(place, AtomicFile::Style::tmp, options);
  if (!file) return tl::make_unexpected(file.error());
  // Leaving before commit() means the rename does not happen, so the target keeps its old content.
  if (!write_all(file->fd(), bytes)) return last_error();
  return file->commit();
}

tl::expected<AtomicFile, std::string> AtomicFile::create(const Beneath& target, Style style,
                                                        const AtomicWriteOptions& options) {
  auto found = folder_and_name(target, options.missing_folder == MissingFolder::create);
  if (!found) return tl::make_unexpected(found.error());
  AtomicFile file;
  file.folder_ = std::move(found->first);
  file.target_name_ = std::move(found->second);
  // The temporary for photo.jpg is named like ".photo.jpg.<16 digits>.partial". For a 255-byte
  // name ending in .jpg, the dot, the extension and the 25-byte tail take 30 bytes, so
  // derived_file_name cuts the rest of the name to at most 225.
  const std::string tail = style == Style::tmp ? "." + new_uuid_v4() + ".tmp" : "." + random_hex(16) + ".partial";
  file.temporary_name_ = derived_file_name(".", file.target_name_, tail);
  file.file_ = FileHandle(open_child(file.folder_.get(), file.temporary_name_, O_WRONLY | O_CREAT | O_EXCL,
                                     creation_mode(options.mode)));
  if (!file.file_.is_open()) {
    // The open failed, so the name is not ours; were it kept, discard() would unlink whatever file
    // bears it.
    file.temporary_name_.clear();
    return last_error();
  }
  if (options.mode == NewFileMode::as_replaced) {
    // Stays empty when there is no regular file to replace; commit() then leaves the mode from
    // creation, which is 0666 less the umask.
    file.replaced_mode_ = regular_file_mode(file.folder_.get(), file.target_name_);
  }
  file.temporary_path_ = target.full().parent_path() / file.temporary_name_;
  return file;
}

tl::expected<AtomicFile, std::string> AtomicFile::create(const fs::path& target, Style style,
                                                        const AtomicWriteOptions& options) {
  return create(Beneath{target.parent_path(), target.filename()}, style, options);
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // The temporary this object still holds is removed first; once its name is overwritten nothing
    // could find it again.
    discard();
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    // A moved-from string has no guaranteed value, so it is set to empty explicitly. Otherwise
    // discarding `other` could delete the file that now belongs to this object.
    temporary_name_ = std::exchange(other.temporary_name_, {});
    target_name_ = std::move(other.target_name_);
    temporary_path_ = std::move(other.temporary_path_);
    replaced_mode_ = other.replaced_mode_;
  }
  return *this;
}

tl::expected<void, std::string> AtomicFile::commit() {
  if (replaced_mode_ && ::fchmod(file_.get(), *replaced_mode_) != 0) return last_error();
  if (!flush_now(file_.get())) return last_error();
  if (auto closed = file_.close(); !closed) return closed;
  if (::renameat(folder_.get(), temporary_name_.c_str(), folder_.get(), target_name_.c_str()) != 0) return last_error();
  temporary_name_.clear();
  flush_quietly(folder_.get());
  return {};
}

void AtomicFile::discard() {
  file_.reset();
  if (!temporary_name_.empty() && folder_.is_open()) ::unlinkat(folder_.get(), temporary_name_.c_str(), 0);
  temporary_name_.clear();
}

TemporaryFileGuard::~TemporaryFileGuard() {
  // An empty path means that there is nothing to guard.
  if (!path_.empty()) ::unlink(path_.c_str());
}

tl::expected<PrivateTemporaryFolder, std::string> PrivateTemporaryFolder::create(const fs::path& parent,
                                                                                std::string_view prefix) {
  if (auto created = create_folders(parent); !created) return tl::make_unexpected(created.error());
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen letters over the six X in `pattern` itself and creates the folder
  // with mode 0700, so `pattern` is the real path from here on.
  if (::mkdtemp(pattern.data()) == nullptr) return last_error();
  FileHandle lock(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.is_open() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // The text is taken before remove_tree, whose own calls would change errno.
    auto failure = last_error();
    (void)remove_tree(Beneath{parent, fs::path(pattern).filename()});
    return failure;
  }
  return PrivateTemporaryFolder(fs::path(pattern), std::move(lock));
}

PrivateTemporaryFolder::~PrivateTemporaryFolder() {
  // The members are destroyed after this body, so the lock is still held while the tree is removed
  // and temporary_folder_in_use keeps answering true until then.
  if (!path_.empty()) (void)remove_tree(Beneath{path_.parent_path(), path_.filename()});
}

bool temporary_folder_in_use(const fs::path& path) {
  FileHandle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) return false;
  // The lock belongs to the open that took it, so even a folder held by this same process reads as
  // in use. If the lock is obtained here, it goes again when `folder` closes on return.
  return ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

tl::expected<void, std::string> create_folders(const fs::path& folder, mode_t mode) {
  std::error_code error;
  // is_directory follows links, so a link to a folder is accepted as one. For /a/b/c with only /a
  // present, the recursion stops at /a and then makes /a/b and /a/b/c.
  if (fs::is_directory(folder, error)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = create_folders(folder.parent_path(), mode); !parent) return parent;
  }
  // EEXIST is tolerated because another thread or process may have made the folder since the
  // check. The test below then separates a folder from a file of that name, which gives ENOTDIR.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return last_error();
  if (!fs::is_directory(folder, error)) return system_error(ENOTDIR);
  return {};
}

tl::expected<FileHandle, std::string> open_folder(const Beneath& place, bool create, mode_t mode) {
  auto parts = name_parts(place.name);
  if (!parts) return system_error(parts.error());
  if (create) {
    if (auto made = create_folders(place.base, mode); !made) return tl::make_unexpected(made.error());
  }
  auto base = open_base(place.base);
  if (!base) return system_error(base.error());
  FileHandle current = std::move(*base);
  for (const std::string& part : *parts) {
    FileHandle child(open_child(current.get(), part, O_RDONLY | O_DIRECTORY, 0));
    // Only a missing folder is made: mkdirat takes its parent's write lock even when the name
    // exists, which serialises every worker that fills one folder with packages.
    if (!child.is_open() && create && errno == ENOENT) {
      const bool made = ::mkdirat(current.get(), part.c_str(), mode) == 0;
      if (!made && errno != EEXIST) return last_error();
      // A new folder's name is flushed with its parent, so that what is written into it later is
      // reachable after a crash.
      if (made) flush_quietly(current.get());
      child = FileHandle(open_child(current.get(), part, O_RDONLY | O_DIRECTORY, 0));
    }
    if (!child.is_open()) return last_error();
    current = std::move(child);
  }
  return current;
}

tl::expected<void, std::string> narrow_folder_mode(const Beneath& place, mode_t mode) {
  auto folder = open_folder(place);
  if (!folder) return tl::make_unexpected(folder.error());
  struct stat info {};
  if (::fstat(folder->get(), &info) != 0) return last_error();
  const mode_t current = info.st_mode & 07777;
  // Bits are only taken away, never added. With `mode` 0700, a folder at 0755 has 0055 too much
  // and becomes 0700, while one at 0500 is left as it is.
  if ((current & ~mode) == 0) return {};
  if (::fchmod(folder->get(), current & mode) != 0) return last_error();
  return {};
}

tl::expected<void, std::string> remove_file(const Beneath& place) {
  auto target = folder_and_name(place, false);
  if (!target) return tl::make_unexpected(target.error());
  // Removes the name itself, so a link goes and its target stays; a folder is refused.
  if (::unlinkat(target->first.get(), target->second.c_str(), 0) != 0) return last_error();
  return {};
}

tl::expected<void, std::string> remove_empty_folder(const Beneath& place) {
  auto target = folder_and_name(place, false);
  if (!target) return tl::make_unexpected(target.error());
  // The kernel refuses a folder that still has entries, so nothing inside can be lost.
  if (::unlinkat(target->first.get(), target->second.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

tl::expected<void, std::string> remove_tree(const Beneath& place) {
  auto target = folder_and_name(place, false);
  // A missing parent means there is nothing to remove.
  if (!target) return target.error() == os_error_text(ENOENT) ? tl::expected<void, std::string>{} : tl::make_unexpected(target.error());
  return remove_tree_at(target->first.get(), target->second);
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

bool exists(const Beneath& place) {
  auto target = folder_and_name(place, false);
  struct stat info {};
  // A link counts as existing even when its target is missing. An unreachable parent, for whatever
  // reason, reads as false.
  return target && ::fstatat(target->first.get(), target->second.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_regular_file(const Beneath& place) {
  // O_PATH needs no read permission on the file and does not trigger a FIFO or device. A link as
  // the last name answers false both ways: openat2 refuses it, and the fallback opens the link
  // itself, which is not S_ISREG.
  auto file = open_beneath(place, O_PATH);
  struct stat info {};
  return file && ::fstat(file->get(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_folder(const Beneath& place) {
  auto file = open_beneath(place, O_PATH);
  struct stat info {};
  return file && ::fstat(file->get(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  // lstat looks at the last component itself, so a link to a regular file is not plain.
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

tl::expected<void, std::string> rename_beneath(const Beneath& from, const Beneath& to, bool replace, bool flush_folder) {
  auto source = folder_and_name(from, false);
  if (!source) return tl::make_unexpected(source.error());
  auto target = folder_and_name(to, false);
  if (!target) return tl::make_unexpected(target.error());
  // With RENAME_NOREPLACE the kernel checks and renames in one step and fails with EEXIST, so a
  // target that appears at the last moment is not overwritten, as it could be after a separate
  // exists() test.
  if (::renameat2(source->first.get(), source->second.c_str(), target->first.get(), target->second.c_str(),
                  replace ? 0 : RENAME_NOREPLACE) != 0) {
    return last_error();
  }
  if (flush_folder) flush_quietly(target->first.get());
  return {};
}

// Hashes from the descriptor's current offset to the end without rewinding, so a caller that has
// already read from `fd` gets the digest and byte count of the remainder only.
tl::expected<FileDigest, std::string> sha256_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return system_error(ENOMEM);
  std::vector<unsigned char> buffer(1024 * 1024);
  FileDigest digest;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    digest.byte_count += static_cast<std::uint64_t>(got);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), sum.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first: byte 0xAF becomes "af". The 32 bytes of a SHA-256 sum give 64
    // digits.
    digest.sha256 += kHex[sum[i] >> 4];
    digest.sha256 += kHex[sum[i] & 15];
  }
  return digest;
}

tl::expected<FileDigest, std::string> sha256_file(const fs::path& path, AtLink at_link) {
  auto file = open_regular_file(path, at_link);
  if (!file) return tl::make_unexpected(file.error());
  return sha256_fd(file->get());
}

// A path such as /proc/self/fd/7 for code that accepts only paths; it leads to the open file even
// after a rename. It holds only while the handle is open, and "self" means whichever process
// resolves it.
std::filesystem::path descriptor_path(const FileHandle& handle) {
  return fs::path("/proc/self/fd") / std::to_string(handle.get());
}

tl::expected<std::vector<std::string>, std::string> list_folder(const Beneath& place) {
  auto folder = open_folder(place);
  if (!folder) return tl::make_unexpected(folder.error());
  return names_in(*folder);
}

}  // namespace kv::platform
