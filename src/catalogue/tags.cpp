#include "catalogue/tags.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "catalogue/atomic_write.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "catalogue/text_rules.h"
#include "platform/os_error.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A tags.json nested deeper than this is not one we wrote; writing it back would recurse that deep.
constexpr int kMaxNesting = 256;

fs::path tags_path(const fs::path& root) { return root / kTagsFileName; }

// The JSON object a tags.json text holds; none when it is not UTF-8, not JSON, too deep or not an
// object.
std::optional<Json> parse_tags_object(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  bool too_deep = false;
  Json value = Json::parse(
      text, [&](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxNesting) too_deep = true;
        return true;
      },
      false);
  if (too_deep || value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The object to start an update from: empty for a missing or malformed file, the system's text for
// one that exists but cannot be read (so its tags are never replaced by the new ones alone).
tl::expected<Json, std::string> load_tags_for_update(const fs::path& root) {
  auto bytes = read_file_bytes(tags_path(root));
  if (!bytes && bytes.error() == ENOENT) return Json::object();
  if (!bytes) return tl::make_unexpected(platform::os_error_text(bytes.error()));
  auto object = parse_tags_object(*bytes);
  return object ? std::move(*object) : Json::object();
}

// The stored texts of an asset's array, in order, when merging; other elements are dropped.
std::vector<std::string> stored_tags(const Json& object, std::string_view asset_id) {
  std::vector<std::string> kept;
  auto member = object.find(asset_id);
  if (member == object.end() || !member->is_array()) return kept;
  for (const Json& element : *member) {
    if (element.is_string()) kept.push_back(element.get<std::string>());
  }
  return kept;
}

void add_tags(std::vector<std::string>& list, const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    std::string cut(first_characters(trim_white_space(tag), kTagLimit));
    if (cut.empty() || std::find(list.begin(), list.end(), cut) != list.end()) continue;
    list.push_back(std::move(cut));
  }
  if (list.size() > kTagsPerAsset) list.resize(kTagsPerAsset);
}

// The compact text of a tags object; its keys are already in byte order (nlohmann keeps them in a
// std::map) and its strings escaped as the catalogue escapes them.
std::string compact_text(const Json& object) { return object.dump(); }

}  // namespace

std::string read_archive_tags(const fs::path& root) {
  std::lock_guard lock(CATALOGUE_LOCK);
  auto text = read_text_file(tags_path(root));
  return text ? std::move(*text) : std::string("{}");
}

tl::expected<std::string, std::string> update_archive_tags(const fs::path& root, std::string_view asset_id,
                                                           const std::vector<std::string>& tags, bool merge) {
  if (!is_valid_id(asset_id)) return tl::make_unexpected(std::string(kPackageNotInArchive));
  std::lock_guard lock(CATALOGUE_LOCK);
  auto object = load_tags_for_update(root);
  if (!object) return tl::make_unexpected(std::move(object.error()));

  std::vector<std::string> list = merge ? stored_tags(*object, asset_id) : std::vector<std::string>();
  add_tags(list, tags);
  if (list.empty()) {
    object->erase(std::string(asset_id));
  } else {
    (*object)[std::string(asset_id)] = list;
  }
  std::string text = compact_text(*object);
  if (auto written = write_file_atomic(tags_path(root), text); !written) {
    return tl::make_unexpected(std::move(written.error()));
  }
  return text;
}

void remove_asset_tags(const fs::path& root, std::string_view asset_id) {
  auto text = read_text_file(tags_path(root));
  if (!text) return;
  auto object = parse_tags_object(*text);
  if (!object || !object->contains(asset_id)) return;
  object->erase(std::string(asset_id));
  (void)write_file_atomic(tags_path(root), compact_text(*object));
}

}  // namespace kv::catalogue
