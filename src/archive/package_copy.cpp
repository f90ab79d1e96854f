/*
 * Builds package trees at a new place by copying or hard-linking, and supplies the sizing,
 * grouping, flushing and removal around that work. Both ways of building open the source and
 * target folders first and hand them to platform::mirror_tree, which walks the tree with a
 * per-file step. Nothing here undoes a tree that failed halfway, so cleaning up is left to the
 * caller. Nothing is shared between calls.
 */
#include "archive/package_copy.h"

#include <algorithm>
#include <vector>

#include "platform/folder_tree.h"
#include "platform/ordered_work.h"
#include "platform/os_error.h"
#include "vault/original.h"

namespace kv::archive {
namespace {

using platform::Beneath;
using platform::FileHandle;

tl::unexpected<std::string> system_failure(int error_number) {
  return tl::make_unexpected(platform::os_error_text(error_number));
}

}  // namespace

tl::expected<void, std::string> copy_dir_with_progress(const Beneath& from_dir, const Beneath& to_dir,
                                                       const OnBytes& on_bytes) {
  // The package folder itself is made without a flush of its parent: flush_copies makes the whole
  // move durable at once.
  auto parent = platform::open_folder(to_dir.parent(), true);
  if (!parent) return tl::make_unexpected(parent.error());
  auto target = platform::create_child_folder(*parent, to_dir.file_name(), platform::ExistingFolder::reuse);
  if (!target) return system_failure(target.error());
  auto source = platform::open_folder(from_dir);
  if (!source) return tl::make_unexpected(source.error());
  // One buffer serves every file of this call; being local, it is not shared with copies running
  // on other threads.
  std::vector<char> buffer(kCopyBufferBytes);
  const platform::FileStep copy = [&](const FileHandle& from, const FileHandle& to, const std::string& name) {
    return platform::copy_file_between(from, to, name, buffer, on_bytes);
  };
  if (auto walked = platform::mirror_tree(*source, *target, copy); !walked) return system_failure(walked.error());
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
  // Refusing an existing folder keeps links out of a tree that already holds files. That failure
  // reports unsupported as false, so it does not ask for a copy instead.
  auto target = platform::create_child_folder(*parent, to_dir.file_name(), platform::ExistingFolder::refuse);
  if (!target) return tl::make_unexpected(LinkFailure{false, platform::os_error_text(target.error())});
  // Only an error of the walk can set unsupported. The target folder made above is not removed
  // here: a copy to the same place reuses it, while a second link attempt is refused.
  if (auto walked = platform::mirror_tree(*source, *target, platform::link_file_between); !walked) {
    return tl::make_unexpected(
        LinkFailure{platform::hard_links_unsupported(walked.error()), platform::os_error_text(walked.error())});
  }
  return {};
}

tl::expected<void, std::string> flush_copies(const Beneath& folder) {
  auto opened = platform::open_folder(folder);
  if (!opened) return tl::make_unexpected(opened.error());
  return platform::flush_file_system(*opened);
}

std::vector<PackageGroup> proof_groups(std::span<const std::uint64_t> sizes, unsigned workers) {
  const auto small = static_cast<std::size_t>(
      std::count_if(sizes.begin(), sizes.end(), [](std::uint64_t size) { return size <= kLoneCopyBytes; }));
  const std::size_t per_group = vault::proof_group_size(small, workers);
  std::vector<PackageGroup> groups;
  bool open_small_group = false;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const bool lone = sizes[i] > kLoneCopyBytes;
    // open_small_group is false until a group exists, so back() is never called on an empty
    // vector. With per_group 2, sizes of 1, 2, 9 and 1 MiB give {0,2}, {2,1}, {3,1}: the large
    // package ends the run, keeping each group consecutive. Exactly 8 MiB still counts as small.
    if (!lone && open_small_group && groups.back().count < per_group) {
      ++groups.back().count;
      continue;
    }
    groups.push_back(PackageGroup{i, 1});
    open_small_group = !lone;
  }
  return groups;
}

void remove_folders(std::span<const Beneath> folders) {
  platform::OrderedWork<bool> removing(folders.size(), [&](std::size_t i) { return platform::remove_tree(folders[i]).has_value(); },
                                       platform::file_worker_count());
  for (std::size_t i = 0; i < folders.size(); ++i) (void)removing.take(i);
}

std::uint64_t folder_size(const Beneath& folder) {
  auto opened = platform::open_folder(folder);
  // A folder that cannot be opened gives the same 0 as an empty one.
  if (!opened) return 0;
  return platform::regular_file_bytes_below(*opened);
}

}  // namespace kv::archive
