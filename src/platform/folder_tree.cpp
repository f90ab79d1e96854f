#include "platform/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace kv::platform {
namespace {

tl::unexpected<int> last_errno() { return tl::make_unexpected(errno); }

struct CloseListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

tl::expected<FileHandle, int> open_regular_for_copy(const FileHandle& folder, const std::string& name) {
  // Non-blocking only so that a FIFO swapped in for the file cannot hang the open; reads block.
  FileHandle source(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source.is_open()) return last_errno();
  ::fcntl(source.get(), F_SETFL, ::fcntl(source.get(), F_GETFL) & ~O_NONBLOCK);
  return source;
}

// The next piece of `source` into `target`, by the kernel while `in_kernel` holds (cleared when the
// file systems cannot), else through `buffer`: the bytes moved, 0 at the end, -1 with errno set.
ssize_t copy_piece(const FileHandle& source, const FileHandle& target, std::span<char> buffer, bool& in_kernel) {
  for (;;) {
    ssize_t got = -1;
    if (in_kernel) {
      // Null offsets make the call use and advance both descriptors' own positions, so a later
      // switch to read and write carries on where the kernel stopped: after two pieces of 64 KiB,
      // at byte 131072.
      got = ::copy_file_range(source.get(), nullptr, target.get(), nullptr, buffer.size(), 0);
      if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      got = ::read(source.get(), buffer.data(), buffer.size());
      if (got > 0 && !write_all(target.get(), {reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                               static_cast<std::size_t>(got)})) {
        // Returned past the EINTR check below: the piece has already been read, so another round
        // would leave it out of the target.
        return -1;
      }
    }
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

EntryStatus status_from(const struct stat& info) {
  EntryStatus status;
  status.link = S_ISLNK(info.st_mode);
  status.owner = info.st_uid;
  if (S_ISDIR(info.st_mode)) status.type = EntryType::folder;
  if (S_ISREG(info.st_mode)) {
    status.type = EntryType::regular_file;
    status.size = static_cast<std::uint64_t>(info.st_size);
  }
  return status;
}

constexpr int kEntryReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The descriptor `fd` just opened (or -1 with errno set) with what it is.
tl::expected<OpenedEntry, int> entry_opened(int fd) {
  if (fd < 0) return last_errno();
  OpenedEntry opened{FileHandle(fd), {}};
  struct stat info {};
  // Asking the descriptor, not the name, ties the status to the very file that will be read, even
  // if the name is replaced meanwhile.
  if (::fstat(opened.file.get(), &info) != 0) return last_errno();
  opened.status = status_from(info);
  // The open was non-blocking only so that a FIFO could not hang it; reads of a regular file block.
  if (opened.status.type == EntryType::regular_file) {
    ::fcntl(opened.file.get(), F_SETFL, ::fcntl(opened.file.get(), F_GETFL) & ~O_NONBLOCK);
  }
  return opened;
}

}  // namespace

tl::expected<std::vector<std::string>, int> folder_names(const FileHandle& folder) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate and the caller's stays
  // open. The two share one read position: two listings of the same descriptor must not run at
  // once.
  FileHandle copy(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.is_open()) return last_errno();
  std::unique_ptr<DIR, CloseListing> listing(::fdopendir(copy.get()));
  if (!listing) return last_errno();
  (void)copy.release();  // closed with the listing
  // The duplicate shares its position with the caller's descriptor, which an earlier listing left at
  // the end.
  ::rewinddir(listing.get());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart; it is
    // cleared each round because adding a name may have changed it.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) return last_errno();
  return names;
}

tl::expected<EntryStatus, int> entry_status(const FileHandle& folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_errno();
  return status_from(info);
}

tl::expected<EntryStatus, int> path_status(const std::filesystem::path& path, AtLink at_link) {
  struct stat info {};
  const int looked = at_link == AtLink::follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (looked != 0) return last_errno();
  return status_from(info);
}

tl::expected<OpenedEntry, int> open_child_entry(const FileHandle& folder, const std::string& name) {
  return entry_opened(::openat(folder.get(), name.c_str(), kEntryReadFlags));
}

tl::expected<OpenedEntry, int> open_entry(const std::filesystem::path& path, AtLink at_link) {
  const int flags = at_link == AtLink::follow ? kEntryReadFlags & ~O_NOFOLLOW : kEntryReadFlags;
  return entry_opened(::open(path.c_str(), flags));
}

tl::expected<FileHandle, int> open_plain_folder(const std::filesystem::path& path) {
  FileHandle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) return last_errno();
  return folder;
}

tl::expected<FileHandle, int> open_child_folder(const FileHandle& folder, const std::string& name) {
  FileHandle child(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child.is_open()) return last_errno();
  return child;
}

tl::expected<FileHandle, int> create_child_folder(const FileHandle& folder, const std::string& name,
                                                  ExistingFolder existing, mode_t mode) {
  // Creating first and judging the error leaves no gap between a check and the creation. With
  // reuse, EEXIST is left to the open below, which accepts a folder and fails on a file or link.
  // The mode applies only to a folder made here.
  if (::mkdirat(folder.get(), name.c_str(), mode) != 0 && (errno != EEXIST || existing == ExistingFolder::refuse)) {
    return last_errno();
  }
  return open_child_folder(folder, name);
}

tl::expected<void, int> mirror_tree(const FileHandle& from, const FileHandle& to, const FileStep& file_step) {
  auto names = folder_names(from);
  if (!names) return tl::make_unexpected(names.error());
  for (const std::string& name : *names) {
    auto status = entry_status(from, name);
    if (!status) return tl::make_unexpected(status.error());
    if (status->type == EntryType::folder) {
      auto source = open_child_folder(from, name);
      if (!source) return tl::make_unexpected(source.error());
      auto target = create_child_folder(to, name, ExistingFolder::reuse);
      if (!target) return tl::make_unexpected(target.error());
      if (auto walked = mirror_tree(*source, *target, file_step); !walked) return walked;
    } else if (status->type == EntryType::regular_file) {
      if (auto done = file_step(from, to, name); !done) return done;
    }
  }
  return {};
}

tl::expected<void, int> copy_file_between(const FileHandle& from_folder, const FileHandle& to_folder,
                                          const std::string& name, std::span<char> buffer, const OnPiece& on_piece) {
  auto source = open_regular_for_copy(from_folder, name);
  if (!source) return tl::make_unexpected(source.error());
  if (::unlinkat(to_folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return last_errno();
  FileHandle target(::openat(to_folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kPrivateFileMode));
  if (!target.is_open()) return last_errno();
  bool in_kernel = true;
  for (;;) {
    const ssize_t got = copy_piece(*source, target, buffer, in_kernel);
    if (got < 0) return last_errno();
    if (got == 0) break;
    if (on_piece) on_piece(static_cast<std::uint64_t>(got));
  }
  if (::close(target.release()) != 0) return last_errno();
  return {};
}

tl::expected<void, int> link_file_between(const FileHandle& from_folder, const FileHandle& to_folder,
                                          const std::string& name) {
  if (::linkat(from_folder.get(), name.c_str(), to_folder.get(), name.c_str(), 0) != 0) return last_errno();
  return {};
}

// EMLINK belongs here because a file at its link limit can still be copied. Other errors, such as
// EEXIST, give false.
bool hard_links_unsupported(int error_number) {
  return error_number == EXDEV || error_number == EPERM || error_number == EOPNOTSUPP || error_number == EMLINK ||
         error_number == ENOSYS;
}

// Counts names, not inodes: a 10-byte file with two hard links below the folder adds 20. A result
// of 0 can mean an empty tree or an unreadable one.
std::uint64_t regular_file_bytes_below(const FileHandle& folder) {
  auto names = folder_names(folder);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    auto status = entry_status(folder, name);
    if (!status) continue;
    if (status->type == EntryType::regular_file) {
      total += status->size;
    } else if (status->type == EntryType::folder) {
      if (auto child = open_child_folder(folder, name); child) total += regular_file_bytes_below(*child);
    }
  }
  return total;
}

}  // namespace kv::platform
