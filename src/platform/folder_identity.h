// Whether two paths name one folder, or one lies inside the other. On Linux one folder can have
// many paths that no comparison of their text sees (a bind mount, one drive mounted at two places, a
// share mounted twice, a link), so the answer comes from the device and inode numbers of the folder
// and of each folder above it, walked upwards through ".." from an open descriptor until the file
// system's root. Where a bind mount shows a folder away from its parent, the folders above it in its
// own file system count too (found through another mount of that file system in
// /proc/self/mountinfo, when one shows them). Links in a path are followed: the paths compared are
// the user's choices.
//
// A path that does not exist yet counts as its deepest existing folder followed by the rest of its
// text (which names nothing that exists, so holds no link), so a folder still to be made is placed
// where it would be made. A path naming a file counts as the folder holding it followed by its name.
//
// No state; safe to call from any thread. The answer holds for the moment of the call.
#pragma once

#include <filesystem>

namespace kv::platform {

// How the first path lies to the second.
enum class FolderRelation {
  apart,     // neither is or holds the other
  same,      // one folder, however reached
  inside,    // the first lies below the second
  contains,  // the second lies below the first
};

FolderRelation folder_relation(const std::filesystem::path& first, const std::filesystem::path& second);

// True when both paths reach one folder (or would, once made).
inline bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return folder_relation(a, b) == FolderRelation::same;
}

// True when `path` lies strictly below `folder`.
inline bool lies_strictly_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return folder_relation(path, folder) == FolderRelation::inside;
}

// True when `path` is `folder` or lies below it.
inline bool is_same_or_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const FolderRelation relation = folder_relation(path, folder);
  return relation == FolderRelation::same || relation == FolderRelation::inside;
}

// True when one folder lies strictly below the other: copying one into the other would copy a tree
// into itself, and removing one would remove part of the other.
inline bool folders_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  const FolderRelation relation = folder_relation(a, b);
  return relation == FolderRelation::inside || relation == FolderRelation::contains;
}

}  // namespace kv::platform
