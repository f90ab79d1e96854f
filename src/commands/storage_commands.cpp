// The commands of the storage settings: the Archive root (archive_location, choose_archive_folder),
// storage locations (list, add, rename, remove), an Archive's originals folder, the originals scan
// and its interval.
//
// The handlers only decode and encode; the bodies (catalogue/locations.h, archive/folder_choice.h,
// archive/originals_scan.h) run on the blocking-pool thread the frame gives them, with the App's
// dialogs, events and read allow-list.
#include <cstdint>
#include <optional>
#include <string>

#include "archive/folder_choice.h"
#include "archive/originals_scan.h"
#include "catalogue/locations.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "commands/command_table.h"

namespace kv::commands {
namespace {

// Bundles what the folder-choosing bodies need from the context. Choosing the Archive folder,
// setting an originals folder and adding a location all build it here, so they work with the same
// dialogs, allow-list and places.
archive::FolderChoice folder_choice(Context& context) {
  return archive::FolderChoice{context.app.dialogs, context.app.read_allow_list, context.places};
}

// Runs `body(app_data)` with the command's app data folder; its error is the answer when it cannot
// be found or made.
template <typename Body>
Reply on_app_data(Context& context, Body body) {
  // The folder is looked up again on each call and nothing is kept between commands. On failure
  // `body` does not run at all.
  auto app_data = catalogue::app_data_dir(context.places);
  if (!app_data) return error_reply(app_data.error());
  return body(*app_data);
}

// For bodies that give a location or an error. Adding a location can also be cancelled, so that
// handler unpacks its optional itself.
Reply location_reply(const tl::expected<catalogue::StorageLocationInfo, std::string>& info) {
  if (!info) return error_reply(info.error());
  return JsonText{catalogue::serialize_storage_location(*info)};
}

// The decimal digits of an unsigned integer are already valid JSON, so 24 is answered as the
// number 24, without quotes and without going through the serialiser.
Reply hours_reply(const tl::expected<std::uint32_t, std::string>& hours) {
  if (!hours) return error_reply(hours.error());
  return JsonText{std::to_string(*hours)};
}

// Archive records are written by the catalogue's own serialiser, so the text goes into the reply
// as it is.
Reply archive_reply(const tl::expected<catalogue::Archive, std::string>& archive) {
  if (!archive) return error_reply(archive.error());
  return JsonText{catalogue::serialize_archive(*archive)};
}

// Commands about where the Archive and its originals live. They take their folders from the
// context's places and the folder choice, without going through on_archive_root or on_app_data.
void register_root_commands(CommandTable& table) {
  table.add("archive_location", [](Context& context) -> Reply {
    auto location = archive::archive_location_task(context.places);
    if (!location) return error_reply(location.error());
    return string_reply(*location);
  });
  table.add("choose_archive_folder", [](Context& context) -> Reply {
    auto chosen = archive::choose_archive_folder_task(folder_choice(context));
    if (!chosen) return error_reply(chosen.error());
    // An empty optional is a choice that was not made, which is a normal outcome and is answered
    // with null, not with an error.
    if (!*chosen) return null_reply();
    return string_reply(**chosen);
  });
  table.add("set_archive_originals_folder", {"archiveId", "clear"},
            [](Context& context, std::string archive_id, bool clear) {
              // The result is a whole Archive record or an error, with no empty case to translate,
              // so archive_reply can take it directly.
              return archive_reply(archive::set_archive_originals_folder_task(folder_choice(context), archive_id, clear));
            });
}

// Listing and renaming work from the app data folder alone, while removing needs the opened
// Archive root. That is why the handlers use different wrappers.
void register_location_commands(CommandTable& table) {
  table.add("list_storage_locations", [](Context& context) {
    return on_app_data(context, [](const std::filesystem::path& app_data) -> Reply {
      auto infos = catalogue::list_storage_locations(app_data);
      if (!infos) return error_reply(infos.error());
      return JsonText{catalogue::serialize_storage_locations(*infos)};
    });
  });
  table.add("add_storage_location", [](Context& context) -> Reply {
    auto added = archive::add_storage_location_task(folder_choice(context));
    if (!added) return error_reply(added.error());
    if (!*added) return null_reply();
    return JsonText{catalogue::serialize_storage_location(**added)};
  });
  table.add("rename_storage_location", {"locationId", "label"},
            [](Context& context, std::string location_id, std::string label) {
              // Capturing by reference is sound because on_app_data calls the body before it
              // returns, while `location_id` and `label` are still alive.
              return on_app_data(context, [&](const std::filesystem::path& app_data) {
                return location_reply(catalogue::rename_storage_location(app_data, location_id, label));
              });
            });
  table.add("remove_storage_location", {"locationId"}, [](Context& context, std::string location_id) {
    // The body takes a catalogue::Root, not the app data path. Success carries no record, so the
    // page receives null and has to list the locations again to see the new state.
    return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
      auto removed = catalogue::remove_storage_location(root, location_id);
      if (!removed) return error_reply(removed.error());
      return null_reply();
    });
  });
}

// The scan itself runs against the Archive root; its interval is a setting kept under the app data
// folder, so reading or changing it does not need the root.
void register_scan_commands(CommandTable& table) {
  table.add("scan_originals", {"archiveId"}, [](Context& context, std::optional<std::string> archive_id) {
    return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
      // `archive_id` is passed on as an optional, so a call that names no Archive reaches the body
      // as an empty value. The App's events go along with it, and the assets the body returns are
      // the answer.
      auto assets = archive::scan_originals(root, context.app.events, archive_id);
      if (!assets) return error_reply(assets.error());
      return JsonText{catalogue::serialize_assets(*assets)};
    });
  });
  table.add("scan_interval_hours", [](Context& context) {
    return on_app_data(context, [](const std::filesystem::path& app_data) {
      return hours_reply(catalogue::scan_interval_hours(app_data));
    });
  });
  table.add("set_scan_interval", {"hours"}, [](Context& context, std::uint32_t hours) {
    return on_app_data(context, [&](const std::filesystem::path& app_data) {
      // The answer is the value the body returns, not an echo of `hours`, so the page should show
      // the reply and not what it sent.
      return hours_reply(catalogue::set_scan_interval(app_data, hours));
    });
  });
}

}  // namespace

// The three groups sit in the unnamed namespace, so this function is the one way to reach them
// from outside. A new storage command belongs in one of the groups.
void register_storage_commands(CommandTable& table) {
  register_root_commands(table);
  register_location_commands(table);
  register_scan_commands(table);
}

}  // namespace kv::commands
