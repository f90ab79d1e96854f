// What the drive checks ask of the system about a folder: whether it exists, whether a file system is
// mounted on it, whether its volume is read-only, and whether a new file can be created in it.
//
// Nothing is cached; safe from any thread (probe names carry a fresh UUID, so concurrent probes of
// one folder never collide).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kv::platform {

// True when `path` is a directory, following links.
bool is_existing_directory(const std::filesystem::path& path);

// True when `folder` is a directory with a file system of its own mounted on it (the file-system
// root included).
bool is_mount_point(const std::filesystem::path& folder);

// True when the volume holding `folder` is mounted read-only.
bool on_read_only_volume(const std::filesystem::path& folder);

// The room on the volume holding `folder`, as an unprivileged user may fill it.
struct FreeSpace {
  std::uint64_t available_bytes = 0;
  std::uint64_t block_bytes = 0;  // the unit a file's size is rounded up to on disk
};

// The free space of the volume that holds `path`, or of its nearest existing parent when `path` is
// still to be made; none when the system cannot tell.
std::optional<FreeSpace> free_space(const std::filesystem::path& path);

enum class ProbeResult { created, read_only, refused };

// Creates ".kvw-write-<uuid>" in `folder` as a new file (never through a link) and removes it again,
// whatever happened; tells whether the creation worked and, if not, whether the volume is read-only.
ProbeResult probe_folder(const std::filesystem::path& folder);

}  // namespace kv::platform
