// Holds on the folders in which the program keeps plain copies of sealed media (preview copies, a
// phone import's file, a helper program's home): while a hold lives, no clean-up in this process or
// any other removes the folder. A hold is an flock on the folder itself, so the kernel drops it when
// its holder dies, and the clean-up after a kill finds the folder free.
//
// A holder checks, once it has its lock, that the name still leads to the folder it locked: a folder
// that a clean-up removed between the holder's open and its lock is made again, never used. A
// clean-up takes the lock exclusively without waiting and works on the folder only while it has it.
//
// Thread-safety: every function may run on any thread. Shared holds of one folder in this process are
// one hold: taking it again while it lives gives the same object, so one descriptor serves them all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/files.h"

namespace kv::platform {

// A shared lock on one folder, released when the last owner lets go.
class FolderHold {
 public:
  explicit FolderHold(FileHandle folder) : folder_(std::move(folder)) {}
  const FileHandle& folder() const { return folder_; }

 private:
  FileHandle folder_;  // the held folder, open read-only with its flock
};
using SharedFolderHold = std::shared_ptr<const FolderHold>;

// Opens the folder at `place` (made 0700 with its missing parents below the base when missing) and
// holds it shared; the system's text when it cannot be made or opened.
tl::expected<SharedFolderHold, std::string> hold_folder(const Beneath& place);

// Makes a new folder in `parent` under a name `new_name` gives (an existing name is never taken
// over; another name is asked for when it is taken), with `mode`, and holds it exclusively: the folder
// and its open descriptor, whose closing ends the hold.
struct HeldNewFolder {
  std::string name;
  FileHandle folder;
};
tl::expected<HeldNewFolder, std::string> make_held_folder(const std::filesystem::path& parent,
                                                          const std::function<std::string()>& new_name,
                                                          mode_t mode = kPrivateFolderMode);

// Runs `work` with the folder at `place` held exclusively, unless any hold on it lives; false when it
// is held, missing, not a folder (a link included), or no longer the folder the name led to.
bool with_folder_unheld(const Beneath& place, const std::function<void(const FileHandle& folder)>& work);

// Removes every folder of `parent` whose name begins with one of `prefixes`, that belongs to this
// user and that no process holds; a link is never followed, a folder made read-only is opened up
// first. The number removed.
std::size_t remove_abandoned_folders(const std::filesystem::path& parent, std::span<const std::string_view> prefixes);

// The system's temporary folder: TMPDIR when it is set and not empty, else /tmp.
std::filesystem::path system_temporary_folder();

}  // namespace kv::platform
