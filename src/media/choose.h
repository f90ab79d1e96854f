// Choosing media in a native dialog, and the bodies of the commands that choose or inspect a file.
//
// Each function blocks its (blocking-pool) caller while a dialog is open; the dialogs and the
// allow-list are shared and guard themselves, so any number of calls may run at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/access.h"
#include "media/media_info.h"
#include "platform/dialogs.h"

namespace kv::media {

inline constexpr const char* kChooseMediaTitle = "Choose media";
inline constexpr const char* kChooseSuspectTitle = "Choose a file to compare";

// Shows `request` in the open dialog: the first chosen local path as the dialog answered it (after
// admitting it to `allow`), nothing when the user cancelled or chose nothing but addresses that are
// no local path, or the dialog's error text.
tl::expected<std::optional<std::filesystem::path>, std::string> pick_admitted_path(const platform::Dialogs& dialogs,
                                                                                   catalogue::ReadAllowList& allow,
                                                                                   const platform::OpenDialog& request);

// Shows the open dialog titled `title`: one file through the "Media" filter, or one folder when
// `folder` is true. Gives the path as the dialog answered it (after admitting it to `allow`),
// nothing when the user cancelled, or the dialog's error text.
tl::expected<std::optional<std::filesystem::path>, std::string> pick_path(const platform::Dialogs& dialogs,
                                                                          catalogue::ReadAllowList& allow,
                                                                          bool folder, std::string_view title);

// The body of select_media: a file chosen in "Choose media", described; nothing when cancelled.
tl::expected<std::optional<MediaInfo>, std::string> select_media_task(const platform::Dialogs& dialogs,
                                                                      catalogue::ReadAllowList& allow);

// The body of choose_suspect: as select_media_task with the title "Choose a file to compare".
tl::expected<std::optional<MediaInfo>, std::string> choose_suspect_task(const platform::Dialogs& dialogs,
                                                                        catalogue::ReadAllowList& allow);

// The body of inspect_media: `path` must be admitted (chosen, dropped, or under one of `read_roots`,
// which the caller computes); the description is of its canonical form.
tl::expected<MediaInfo, std::string> inspect_media_task(catalogue::ReadAllowList& allow, const std::filesystem::path& path,
                                                        const std::vector<std::filesystem::path>& read_roots);

}  // namespace kv::media
