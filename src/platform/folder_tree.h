// Work on whole folder trees through open folder descriptors: listing a folder, telling folders from
// files without following a link, mirroring the folders of one tree into another, copying and
// hard-linking single files between two open folders, and summing the sizes of a tree's files.
//
// Every name is one component inside an open folder and is never followed when it is a link, so a
// walk stays inside the trees it was handed whatever is renamed meanwhile. Errors are errno values,
// so that a caller can tell "hard links are not possible here" from other failures;
// platform::os_error_text gives the system's text. Safe from any thread on distinct targets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/files.h"

namespace kv::platform {

// The names in the open folder `folder` (no "." or ".."), in listing order. The folder's descriptor
// stays open and the caller's.
tl::expected<std::vector<std::string>, int> folder_names(const FileHandle& folder);

enum class EntryType {
  folder,
  regular_file,
  other,  // a link (not followed), a FIFO, a device, a socket
};

struct EntryStatus {
  EntryType type = EntryType::other;
  std::uint64_t size = 0;  // the length of a regular file
  bool link = false;       // a symbolic link, looked at as itself
  uid_t owner = 0;         // the user who owns it
};

// What `name` inside `folder` is, without following a link at it.
tl::expected<EntryStatus, int> entry_status(const FileHandle& folder, const std::string& name);

// What `path` is: with AtLink::follow what a link there names, with AtLink::refuse a link at the
// path itself (as `other`). Links above the last name are followed: the user chose the path.
tl::expected<EntryStatus, int> path_status(const std::filesystem::path& path, AtLink at_link);

// An open file together with what it turned out to be.
struct OpenedEntry {
  FileHandle file;
  EntryStatus status;
};

// Opens the child `name` of `folder` read-only, without following a link at it (ELOOP) and without
// waiting on a FIFO or device, and tells what was opened, so that the caller can refuse anything but
// a regular file before a byte is read. Reads of a regular file block as usual.
tl::expected<OpenedEntry, int> open_child_entry(const FileHandle& folder, const std::string& name);
// The same for `path`, refusing a link at the path itself unless `at_link` follows it (a file the
// user chose in a dialog may be reached through a link).
tl::expected<OpenedEntry, int> open_entry(const std::filesystem::path& path, AtLink at_link = AtLink::refuse);

// The folder at `path`, refusing a link at the path itself (ELOOP or ENOTDIR); links above it are
// followed.
tl::expected<FileHandle, int> open_plain_folder(const std::filesystem::path& path);

// The child folder `name` of `folder`, opened without following a link at its name (a link there
// fails with the system's ENOTDIR).
tl::expected<FileHandle, int> open_child_folder(const FileHandle& folder, const std::string& name);

// What create_child_folder does with a folder that already has the name.
enum class ExistingFolder { reuse, refuse };

// Creates the child folder `name` of `folder` with `mode` and opens it as above; with
// ExistingFolder::refuse an existing name fails with EEXIST.
tl::expected<FileHandle, int> create_child_folder(const FileHandle& folder, const std::string& name,
                                                  ExistingFolder existing, mode_t mode = kPrivateFolderMode);

// What to do with one regular file of a mirrored tree, given the source and target folders it is in.
using FileStep =
    std::function<tl::expected<void, int>(const FileHandle& from_folder, const FileHandle& to_folder,
                                          const std::string& name)>;

// Mirrors the folders below `from` into `to` (each made 0700 when missing), handing every regular
// file to `file_step`, in listing order; links, FIFOs and devices are passed over. Nothing is
// flushed: a caller that mirrors many trees flushes the target's file system once
// (flush_file_system) before anything names them. Stops at the first failure; what was done stays.
tl::expected<void, int> mirror_tree(const FileHandle& from, const FileHandle& to, const FileStep& file_step);

// Called after each piece of a copied file is written, with the piece's length in bytes.
using OnPiece = std::function<void(std::uint64_t)>;

// Copies the regular file `name` of `from_folder` to the same name in `to_folder` as a new file
// (0600), in pieces of the buffer's size. Whatever had the name in the target is
// removed first, never written through: it may be a hard link to the very source, or a link to
// elsewhere. The kernel copies the pieces itself where the file systems let it. Not flushed: see
// mirror_tree.
tl::expected<void, int> copy_file_between(const FileHandle& from_folder, const FileHandle& to_folder,
                                          const std::string& name, std::span<char> buffer,
                                          const OnPiece& on_piece = {});

// Makes `name` in `to_folder` a hard link to the file `name` of `from_folder`; a link at the source
// name is linked itself, never followed, and an existing target name fails with EEXIST.
tl::expected<void, int> link_file_between(const FileHandle& from_folder, const FileHandle& to_folder,
                                          const std::string& name);

// True when a hard link failed because none can be made there (another volume, a file system
// without hard links), so that a copy is the way to go.
bool hard_links_unsupported(int error_number);

// The sum of the lengths of the regular files below `folder`, taken from the listing without opening
// a file; links count 0 and are not followed, folders or entries that cannot be read count 0.
std::uint64_t regular_file_bytes_below(const FileHandle& folder);

}  // namespace kv::platform
