// The commands through which the pages organise the catalogue: libraries, collections and Archives
// (create, update, delete), an asset's title and description, deleting an asset, and the tags of
// assets.
//
// The handlers only decode and encode; each body first finds the Archive root, then does its
// catalogue work (catalogue/libraries.h, asset_meta.h, tags.h) on the blocking-pool thread the frame
// runs it on. Records are answered in the compact form of index.json.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/asset_meta.h"
#include "catalogue/libraries.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "catalogue/tags.h"
#include "commands/command_table.h"

namespace kv::commands {
namespace {

namespace fs = std::filesystem;

// The `fields` argument of the update commands: an array of {"key", "value"} objects.
struct FieldList {
  // A type of its own, because a bare std::vector<MetaField> would select the general list
  // decoder, which needs an ArgDecoder for each element, instead of the one below that takes the
  // whole array.
  std::vector<catalogue::MetaField> items;
};

}  // namespace

// A specialisation has to be declared in a namespace that encloses its primary template, so the
// unnamed namespace is closed before this and reopened after it. It also has to stand before the
// first registration that decodes a FieldList.
template <>
struct ArgDecoder<FieldList> {
  static tl::expected<FieldList, std::string> decode(const Json& value) {
    auto fields = catalogue::decode_fields_argument(value);
    // The error is the bare reason; decode_arg adds the key and the command name around it.
    if (!fields) return tl::make_unexpected(std::move(fields.error()));
    return FieldList{std::move(*fields)};
  }
};

namespace {

// A record answer in the compact catalogue form, or the body's error text unchanged.
template <typename Record>
Reply record_reply(const tl::expected<Record, std::string>& record) {
  if (!record) return error_reply(record.error());
  // The text is already JSON, so it is handed over as JsonText and not as a string value. The
  // Record type picks the to_compact_json to call.
  return JsonText{catalogue::to_compact_json(*record)};
}

// Success carries no value, so the page receives null; the delete commands answer this way.
Reply done_reply(const tl::expected<void, std::string>& done) {
  if (!done) return error_reply(done.error());
  return null_reply();
}

// Gathers what the three update commands have in common. The monogram and the parent id stay
// outside and are passed to the catalogue call separately. The first three parameters are all
// strings, so swapping two of them at a call would still compile.
catalogue::RecordChanges changes_of(std::string name, std::string description, std::string accent, FieldList fields) {
  return catalogue::RecordChanges{std::move(name), std::move(description), std::move(accent), std::move(fields.items)};
}

void register_library_commands(CommandTable& table) {
  table.add("create_library", {"name"}, [](Context& context, std::string name) {
    // The inner lambda captures the handler's parameters by reference, here and in the commands
    // below. That holds only while the handler is still running, so the body must not be stored
    // and run later.
    return on_archive_root(context, [&](const catalogue::Root& root) { return record_reply(catalogue::create_library(root, name)); });
  });
  // Keys match the handler's parameters by position, not by name. The first five are all strings,
  // so a changed order in one list alone would compile and put values in the wrong fields.
  table.add("update_library", {"libraryId", "name", "description", "accent", "monogram", "fields"},
            [](Context& context, std::string library_id, std::string name, std::string description, std::string accent,
               std::string monogram, FieldList fields) {
              // The strings and fields are moved out here, so the body below must read them from
              // `changes`; only library_id and monogram are still intact.
              auto changes = changes_of(std::move(name), std::move(description), std::move(accent), std::move(fields));
              return on_archive_root(context, [&](const catalogue::Root& root) {
                return record_reply(catalogue::update_library(root, library_id, changes, monogram));
              });
            });
  table.add("delete_library", {"libraryId"}, [](Context& context, std::string library_id) {
    return on_archive_root(context, [&](const catalogue::Root& root) { return done_reply(catalogue::delete_library(root, library_id)); });
  });
}

void register_collection_commands(CommandTable& table) {
  // A missing or null libraryId arrives as nullopt, while an empty string stays a present value;
  // create_collection receives that difference as it is.
  table.add("create_collection", {"name", "libraryId"},
            [](Context& context, std::string name, std::optional<std::string> library_id) {
              return on_archive_root(context, [&](const catalogue::Root& root) {
                return record_reply(catalogue::create_collection(root, name, library_id));
              });
            });
  // Leaving libraryId out and sending null both give nullopt, so update_collection cannot tell
  // "not mentioned" from "none".
  table.add("update_collection", {"collectionId", "name", "description", "accent", "libraryId", "fields"},
            [](Context& context, std::string collection_id, std::string name, std::string description, std::string accent,
               std::optional<std::string> library_id, FieldList fields) {
              auto changes = changes_of(std::move(name), std::move(description), std::move(accent), std::move(fields));
              return on_archive_root(context, [&](const catalogue::Root& root) {
                return record_reply(catalogue::update_collection(root, collection_id, changes, library_id));
              });
            });
}

void register_archive_commands(CommandTable& table) {
  // Here collectionId is a plain string and therefore required: a missing or null one fails while
  // decoding, before the Archive root is looked up.
  table.add("create_archive", {"name", "collectionId"}, [](Context& context, std::string name, std::string collection_id) {
    return on_archive_root(
        context, [&](const catalogue::Root& root) { return record_reply(catalogue::create_archive(root, name, collection_id)); });
  });
  // Unlike in create_archive, collectionId is optional here, and nullopt is passed on to
  // update_archive.
  table.add("update_archive", {"archiveId", "name", "description", "accent", "collectionId", "fields"},
            [](Context& context, std::string archive_id, std::string name, std::string description, std::string accent,
               std::optional<std::string> collection_id, FieldList fields) {
              auto changes = changes_of(std::move(name), std::move(description), std::move(accent), std::move(fields));
              return on_archive_root(context, [&](const catalogue::Root& root) {
                return record_reply(catalogue::update_archive(root, archive_id, changes, collection_id));
              });
            });
  table.add("delete_archive", {"archiveId"}, [](Context& context, std::string archive_id) {
    return on_archive_root(context, [&](const catalogue::Root& root) { return done_reply(catalogue::delete_archive(root, archive_id)); });
  });
}

void register_asset_commands(CommandTable& table) {
  // Title and description are both required, so a page that changes one has to send the other as
  // well. An empty string decodes normally and reaches the catalogue call.
  table.add("update_archive_asset_meta", {"assetId", "title", "description"},
            [](Context& context, std::string asset_id, std::string title, std::string description) {
              return on_archive_root(context, [&](const catalogue::Root& root) {
                return record_reply(catalogue::update_archive_asset_meta(root, asset_id, title, description));
              });
            });
  table.add("delete_archive_asset", {"assetId"}, [](Context& context, std::string asset_id) {
    return on_archive_root(
        context, [&](const catalogue::Root& root) { return done_reply(catalogue::delete_archive_asset(root, asset_id)); });
  });
  // Takes no arguments, hence no key list. The result goes straight into string_reply with no
  // error branch, unlike the update below, whose result may hold an error.
  table.add("read_archive_tags", [](Context& context) {
    return on_archive_root(context, [](const catalogue::Root& root) { return string_reply(catalogue::read_archive_tags(root)); });
  });
  // One bad element rejects the whole list before any tag is touched: ["a", 5] fails with "invalid
  // type: integer `5`, expected a string". `merge` has no default and must be a JSON boolean.
  table.add("update_archive_tags", {"assetId", "tags", "merge"},
            [](Context& context, std::string asset_id, std::vector<std::string> tags, bool merge) {
              // The return type is written out so that the error and the success branch both
              // convert to Reply, whatever the two helpers return.
              return on_archive_root(context, [&](const catalogue::Root& root) -> Reply {
                auto text = catalogue::update_archive_tags(root, asset_id, tags, merge);
                if (!text) return error_reply(text.error());
                return string_reply(*text);
              });
            });
}

}  // namespace

// The one function here visible to build_command_table. A new group of catalogue commands has to
// be called from this list, or its names never enter the table.
void register_catalogue_commands(CommandTable& table) {
  register_library_commands(table);
  register_collection_commands(table);
  register_archive_commands(table);
  register_asset_commands(table);
}

}  // namespace kv::commands
