#include "archive/package_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/os_error.h"

namespace kv::archive {
namespace {

using platform::Beneath;
using platform::FileHandle;

tl::unexpected<std::string> system_failure(int error_number) {
  return tl::make_unexpected(platform::os_error_text(error_number));
}

// The names in the open folder `folder` (no "." or ".."), in listing order.
tl::expected<std::vector<std::string>, int> names_of(int folder) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return tl::make_unexpected(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), ::closedir);
  if (!listing) {
    const int error = errno;
    ::close(copy);
    return tl::make_unexpected(error);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) return tl::make_unexpected(errno);
  return names;
}

enum class EntryKind { folder, file, other };

tl::expected<EntryKind, int> kind_of(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return tl::make_unexpected(errno);
  if (S_ISDIR(info.st_mode)) return EntryKind::folder;
  if (S_ISREG(info.st_mode)) return EntryKind::file;
  return EntryKind::other;  // links, FIFOs, devices: nothing of a package
}

// A child folder opened without following a link at its name.
tl::expected<FileHandle, int> open_child_folder(int folder, const std::string& name) {
  FileHandle child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child.is_open()) return tl::make_unexpected(errno);
  return child;
}

// The target's child folder, made when missing (a link at that name fails the open).
tl::expected<FileHandle, int> make_child_folder(int folder, const std::string& name) {
  if (::mkdirat(folder, name.c_str(), platform::kPrivateFolderMode) != 0 && errno != EEXIST) {
    return tl::make_unexpected(errno);
  }
  return open_child_folder(folder, name);
}

bool write_whole(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, data, length);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    data += put;
    length -= static_cast<std::size_t>(put);
  }
  return true;
}

tl::expected<void, int> copy_file(int from_folder, int to_folder, const std::string& name, std::vector<char>& buffer,
                                  const OnBytes& on_bytes) {
  FileHandle source(::openat(from_folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source.is_open()) return tl::make_unexpected(errno);
  ::fcntl(source.get(), F_SETFL, ::fcntl(source.get(), F_GETFL) & ~O_NONBLOCK);
  // A file already at the target name is replaced by a new one, never truncated: it may be a hard
  // link to the very source (a killed linked move leaves such targets), or a link to elsewhere.
  if (::unlinkat(to_folder, name.c_str(), 0) != 0 && errno != ENOENT) return tl::make_unexpected(errno);
  FileHandle target(::openat(to_folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             platform::kPrivateFileMode));
  if (!target.is_open()) return tl::make_unexpected(errno);
  // The kernel copies 1 MiB pieces itself where it can (no trip through our buffer); a file system
  // that cannot gets the plain read and write of each piece.
  bool in_kernel = true;
  for (;;) {
    ssize_t got = -1;
    if (in_kernel) {
      got = ::copy_file_range(source.get(), nullptr, target.get(), nullptr, buffer.size(), 0);
      if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      got = ::read(source.get(), buffer.data(), buffer.size());
      if (got > 0 && !write_whole(target.get(), buffer.data(), static_cast<std::size_t>(got))) {
        return tl::make_unexpected(errno);
      }
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return tl::make_unexpected(errno);
    if (got == 0) break;
    if (on_bytes) on_bytes(static_cast<std::uint64_t>(got));
  }
  if (::fsync(target.get()) != 0) return tl::make_unexpected(errno);
  if (::close(target.release()) != 0) return tl::make_unexpected(errno);
  return {};
}

// What to do with each regular file of a walked tree.
using FileStep = std::function<tl::expected<void, int>(int from_folder, int to_folder, const std::string& name)>;

// Mirrors the folders of `from` into `to`, handing every regular file to `file_step`; each target
// folder is flushed after its contents, so a flushed parent never names an unflushed child.
tl::expected<void, int> walk_tree(int from, int to, const FileStep& file_step) {
  auto names = names_of(from);
  if (!names) return tl::make_unexpected(names.error());
  for (const std::string& name : *names) {
    auto kind = kind_of(from, name);
    if (!kind) return tl::make_unexpected(kind.error());
    if (*kind == EntryKind::folder) {
      auto source = open_child_folder(from, name);
      if (!source) return tl::make_unexpected(source.error());
      auto target = make_child_folder(to, name);
      if (!target) return tl::make_unexpected(target.error());
      if (auto walked = walk_tree(source->get(), target->get(), file_step); !walked) return walked;
    } else if (*kind == EntryKind::file) {
      if (auto done = file_step(from, to, name); !done) return done;
    }
  }
  if (::fsync(to) != 0) return tl::make_unexpected(errno);
  return {};
}

// The parent of a created folder is flushed too, so the new folder's name survives a crash.
void flush_parent(const Beneath& folder) {
  if (auto parent = platform::open_folder(folder.parent()); parent) (void)::fsync(parent->get());
}

bool links_unsupported(int error_number) {
  return error_number == EXDEV || error_number == EPERM || error_number == EOPNOTSUPP || error_number == EMLINK ||
         error_number == ENOSYS;
}

std::uint64_t size_below(int folder) {
  auto names = names_of(folder);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      total += static_cast<std::uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
      if (auto child = open_child_folder(folder, name); child) total += size_below(child->get());
    }
  }
  return total;
}

}  // namespace

tl::expected<void, std::string> copy_dir_with_progress(const Beneath& from_dir, const Beneath& to_dir,
                                                       const OnBytes& on_bytes) {
  auto target = platform::open_folder(to_dir, true);
  if (!target) return tl::make_unexpected(target.error());
  flush_parent(to_dir);
  auto source = platform::open_folder(from_dir);
  if (!source) return tl::make_unexpected(source.error());
  std::vector<char> buffer(kCopyBufferBytes);
  const FileStep copy = [&](int from, int to, const std::string& name) { return copy_file(from, to, name, buffer, on_bytes); };
  if (auto walked = walk_tree(source->get(), target->get(), copy); !walked) return system_failure(walked.error());
  return {};
}

tl::expected<void, std::string> copy_dir_recursive(const Beneath& from_dir, const Beneath& to_dir) {
  return copy_dir_with_progress(from_dir, to_dir, {});
}

tl::expected<void, LinkFailure> link_dir_tree(const Beneath& from_dir, const Beneath& to_dir) {
  auto source = platform::open_folder(from_dir);
  if (!source) return tl::make_unexpected(LinkFailure{false, source.error()});
  auto parent = platform::open_folder(to_dir.parent(), true);
  if (!parent) return tl::make_unexpected(LinkFailure{false, parent.error()});
  const std::string name = to_dir.file_name();
  if (::mkdirat(parent->get(), name.c_str(), platform::kPrivateFolderMode) != 0) {
    return tl::make_unexpected(LinkFailure{false, platform::last_os_error_text()});
  }
  auto target = open_child_folder(parent->get(), name);
  if (!target) return tl::make_unexpected(LinkFailure{false, platform::os_error_text(target.error())});
  const FileStep link = [](int from, int to, const std::string& file) -> tl::expected<void, int> {
    if (::linkat(from, file.c_str(), to, file.c_str(), 0) != 0) return tl::make_unexpected(errno);
    return {};
  };
  if (auto walked = walk_tree(source->get(), target->get(), link); !walked) {
    return tl::make_unexpected(LinkFailure{links_unsupported(walked.error()), platform::os_error_text(walked.error())});
  }
  (void)::fsync(parent->get());
  return {};
}

std::uint64_t folder_size(const Beneath& folder) {
  auto opened = platform::open_folder(folder);
  if (!opened) return 0;
  return size_below(opened->get());
}

namespace {

std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : canonical;
}

}  // namespace

bool lies_strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const std::filesystem::path a = resolved(inner);
  const std::filesystem::path b = resolved(outer);
  auto a_part = a.begin();
  for (auto b_part = b.begin(); b_part != b.end(); ++b_part, ++a_part) {
    if (b_part->empty()) break;  // a trailing separator
    if (a_part == a.end() || *a_part != *b_part) return false;
  }
  for (; a_part != a.end(); ++a_part) {
    if (!a_part->empty()) return true;
  }
  return false;
}

bool folders_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  return lies_strictly_inside(a, b) || lies_strictly_inside(b, a);
}

}  // namespace kv::archive
