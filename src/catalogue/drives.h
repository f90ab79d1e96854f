// Where an Archive keeps its package folders, whether that drive is connected and writable, which
// removable volume a path lies on, and whether two paths name one folder.
//
// Nothing is cached: every answer is read from the file system at the moment of the call. No locks;
// safe from any thread (probe files carry a fresh UUID, so concurrent checks never collide).
//
// Volumes on Linux: a path under /media/<user>/<label>/, /run/media/<user>/<label>/, /mnt/<label>/ or
// /Volumes/<label>/ lies on the removable volume whose key is that folder ("/media/ann/USB"); any
// other path lies on the system's own disks and has no key. A volume is online while its folder
// exists and is a mount point.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/records.h"

namespace kv::catalogue {

inline constexpr const char* kDriveNotConnected = "This Archive's drive is not connected.";
inline constexpr const char* kDriveReadOnly =
    "This drive is read-only, so a sealed package cannot be saved there. Choose a folder on this PC that you can "
    "save to.";
inline constexpr const char* kFolderNotWritable =
    "This PC cannot write in that folder, so a sealed package cannot be saved there. Choose a folder you can save "
    "to.";

// The storage path of an Archive exactly as stored; none when it is absent or blank (its packages
// then live in the Archive root).
std::optional<std::filesystem::path> storage_folder(const Archive& archive);

// check_folder_writable for a storage path read from the catalogue, which the user may not have
// chosen: a folder that fails the dedicated-folder placement rule (the top of a disk, the home
// folder or above it) counts as not writable (kFolderNotWritable) and gets no probe file.
tl::expected<void, std::string> check_storage_folder(const std::filesystem::path& folder,
                                                     const std::optional<std::filesystem::path>& home);

// Succeeds when `folder` is a connected directory on a writable volume where a new file can be
// created (a probe file ".kvw-write-<uuid>" is created and always removed). Errors:
// kDriveNotConnected, kDriveReadOnly, kFolderNotWritable.
tl::expected<void, std::string> check_folder_writable(const std::filesystem::path& folder);

// True when `folder` is an existing directory (following links) and, when it lies on a removable
// volume, that volume is online.
bool folder_connected(const std::filesystem::path& folder);

// The key of the removable volume that the absolute path text lies on (its names as they are, a
// trailing space included); none for other paths.
std::optional<std::string> volume_key(std::string_view text);

// volume_key of a path (bytes that are not UTF-8 read as U+FFFD): an asset's sourceVolume, a
// storage location's volumeName, and the volume the originals scan checks.
std::optional<std::string> volume_name(const std::filesystem::path& path);

// The label of the removable volume the path text lies on ("USB" for "/media/ann/USB/x").
std::optional<std::string> volume_label(std::string_view text);

// True while the folder named by a volume key exists and is a mount point.
bool volume_online(std::string_view key);

// Recomputes driveOnline and storageWritable of every Archive; never fails. A storage path that
// fails the placement rule (check_storage_folder) has both flags false.
void refresh_drive_flags(std::vector<Archive>& archives, const std::optional<std::filesystem::path>& home);

// True when `a` and `b` are the same path component by component (doubled or trailing "/" and "."
// components aside), or when both are existing folders that are one folder however reached (links,
// bind mounts, one drive mounted twice: platform::same_folder).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kv::catalogue
