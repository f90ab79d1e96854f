/*
 * Turns what a user picks in a dialog into a path that may be read, and describes the file there.
 * Dialog requests run through pick_admitted_path, which keeps the first absolute path of the
 * answer and enters it in the shared ReadAllowList before handing it back. choose_and_describe
 * adds read_media_info to that, while inspect_media_task opens no dialog and checks a given path
 * against the same kind of list. A dialog that ends without a choice is an empty optional, so
 * callers can tell it from an error.
 */
#include "media/choose.h"

#include <algorithm>

#include "media/media_kind.h"

namespace kv::media {
namespace {

// A folder request gets no filter, because the extension list describes files.
platform::OpenDialog open_dialog_for(bool folder, std::string_view title) {
  platform::OpenDialog request;
  request.title = std::string(title);
  request.folder = folder;
  if (!folder) {
    request.filters.push_back(
        platform::FileFilter{kMediaFilterName, std::vector<std::string>(MEDIA_EXTENSIONS.begin(), MEDIA_EXTENSIONS.end())});
  }
  return request;
}

// Only an absolute path names a file on this computer: an address such as "https://x/y" or
// "file://host/y" handed over as a path is a relative one.
bool is_local_path(const std::filesystem::path& path) { return path.is_absolute(); }

tl::expected<std::optional<MediaInfo>, std::string> choose_and_describe(const platform::Dialogs& dialogs,
                                                                        catalogue::ReadAllowList& allow,
                                                                        std::string_view title) {
  // The answer is unwrapped in two steps: `!chosen` is an error, `!*chosen` is a cancelled dialog,
  // and `**chosen` is the path. The error test has to come first, since an expected that holds an
  // error has no value to look into.
  auto chosen = pick_path(dialogs, allow, false, title);
  if (!chosen) return tl::make_unexpected(chosen.error());
  if (!*chosen) return std::optional<MediaInfo>();
  auto info = read_media_info(**chosen);
  if (!info) return tl::make_unexpected(info.error());
  return std::optional<MediaInfo>(std::move(*info));
}

}  // namespace

tl::expected<std::optional<std::filesystem::path>, std::string> pick_admitted_path(const platform::Dialogs& dialogs,
                                                                                   catalogue::ReadAllowList& allow,
                                                                                   const platform::OpenDialog& request) {
  // Tested before the call so that an unset dialog function becomes an error text.
  if (!dialogs.open) return tl::make_unexpected(std::string(platform::kDialogChannelClosed));
  auto answer = dialogs.open(request);
  if (!answer) return tl::make_unexpected(answer.error());
  if (!*answer) return std::optional<std::filesystem::path>();
  // A choice that is no local path (a web address, a file on another host) cannot be read here: it is
  // dropped, and a dialog left with nothing else is as good as cancelled.
  const auto& answered = **answer;
  auto chosen = std::find_if(answered.begin(), answered.end(), is_local_path);
  if (chosen == answered.end()) return std::optional<std::filesystem::path>();
  catalogue::allow_read(allow, *chosen);
  return std::optional<std::filesystem::path>(*chosen);
}

tl::expected<std::optional<std::filesystem::path>, std::string> pick_path(const platform::Dialogs& dialogs,
                                                                          catalogue::ReadAllowList& allow,
                                                                          bool folder, std::string_view title) {
  return pick_admitted_path(dialogs, allow, open_dialog_for(folder, title));
}

tl::expected<std::optional<MediaInfo>, std::string> select_media_task(const platform::Dialogs& dialogs,
                                                                      catalogue::ReadAllowList& allow) {
  return choose_and_describe(dialogs, allow, kChooseMediaTitle);
}

tl::expected<std::optional<MediaInfo>, std::string> choose_suspect_task(const platform::Dialogs& dialogs,
                                                                        catalogue::ReadAllowList& allow) {
  return choose_and_describe(dialogs, allow, kChooseSuspectTitle);
}

tl::expected<MediaInfo, std::string> inspect_media_task(catalogue::ReadAllowList& allow, const std::filesystem::path& path,
                                                        const std::vector<std::filesystem::path>& read_roots) {
  // The description is read from the path the check gave back, not from `path`, so the file
  // described is the one that was admitted.
  auto admitted = catalogue::check_read_allowed(allow, path, read_roots);
  if (!admitted) return tl::make_unexpected(admitted.error());
  return read_media_info(*admitted);
}

}  // namespace kv::media
