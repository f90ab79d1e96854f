// Copies, hard-linked copies and sizes of package folders, for the moves of Archives and assets.
//
// Every place is a platform::Beneath: no link is followed below its base, on the source or the
// target side. Symbolic links met inside a source tree are skipped (neither copied nor counted);
// a file or link met at a target file's name is replaced, never written through; a link met at a
// target folder's name fails the call with the system's text. Copies and links are not flushed one
// by one: a move makes all of its copies durable with one flush_copies once they are in place and
// before the catalogue names any of them, so that after a crash the catalogue names whole files
// (a flush per file and folder costs a disk round trip each, which dominates moves of many small
// packages). Errors are the system's text ("<strerror> (os error N)"). No locks; safe from any
// thread on distinct targets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/files.h"

namespace kv::archive {

// Called after each piece of a file is written, with the piece's length in bytes.
using OnBytes = std::function<void(std::uint64_t)>;

// Bytes per read and write of a file copy.
inline constexpr std::size_t kCopyBufferBytes = 1024 * 1024;

// Copies the tree at `from_dir` into `to_dir` (created with its missing parents), in listing order;
// a file or link of the same name in the target is replaced by a new file (never written into),
// other files there stay. Stops at the first failure; what was copied stays.
tl::expected<void, std::string> copy_dir_with_progress(const platform::Beneath& from_dir, const platform::Beneath& to_dir,
                                                       const OnBytes& on_bytes);

// copy_dir_with_progress without a progress callback.
tl::expected<void, std::string> copy_dir_recursive(const platform::Beneath& from_dir, const platform::Beneath& to_dir);

// The result of link_dir_tree: done, links not possible here (another volume, a file system without
// hard links: the caller copies instead), or another failure with its text.
struct LinkFailure {
  bool unsupported = false;
  std::string text;
};

// Builds at `to_dir` (which must not exist yet) a tree of new folders whose files are hard links to
// the files of `from_dir`: no byte is copied and the source stays whole.
tl::expected<void, LinkFailure> link_dir_tree(const platform::Beneath& from_dir, const platform::Beneath& to_dir);

// Flushes to disk everything written to the file system that holds `folder`: the copies, links,
// folders and renames of a whole move at once.
tl::expected<void, std::string> flush_copies(const platform::Beneath& folder);

// A run of consecutive packages of a move copied and proved together on one worker.
struct PackageGroup {
  std::size_t first = 0;
  std::size_t count = 0;
};

// Packages above this size are copied and proved alone: their copy alone keeps a worker busy, and
// their progress is reported as it happens.
inline constexpr std::uint64_t kLoneCopyBytes = 8 * 1024 * 1024;

// Groups the packages of `sizes` (in order) for `workers` threads: small packages in runs of
// vault::proof_group_size, larger packages each in a group of its own.
std::vector<PackageGroup> proof_groups(std::span<const std::uint64_t> sizes, unsigned workers);

// Removes each folder tree of `folders`, ignoring every error, on several threads: removing many
// small trees is mostly waiting on the file system, which serves several removals at once.
void remove_folders(std::span<const platform::Beneath> folders);

// The sum of the sizes of the regular files below `folder`, read from the listing without opening a
// file; links count 0 and are not followed, folders that cannot be listed count 0. Never fails.
std::uint64_t folder_size(const platform::Beneath& folder);

}  // namespace kv::archive
