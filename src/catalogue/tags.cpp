#include "catalogue/tags.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "catalogue/store.h"
#include "catalogue/text.h"
#include "catalogue/text_rules.h"
#include "kvxproof/bounded_json.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A tags.json nested deeper than this is not one we wrote; writing it back would recurse that deep.
constexpr int kMaxNesting = 256;

platform::Beneath tags_file(const Root& root) { return root.beneath(kTagsFileName); }

// The JSON object a tags.json text holds; none when it is not UTF-8, not JSON, too deep or not an
// object. The depth is checked before parsing: a file nested millions deep would take gigabytes.
std::optional<Json> parse_tags_object(std::string_view text) {
  if (!is_valid_utf8(text) || kvxproof::json_nesting_exceeds(text, kMaxNesting)) return std::nullopt;
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Moves a damaged tags.json aside under a name no file has yet, so that the update that replaces it
// erases nobody's tags for good.
tl::expected<void, std::string> keep_damaged_aside(const Root& root) {
  const std::string stamp = std::string(kDamagedTagsPrefix) + now_timestamp();
  for (int attempt = 1;; ++attempt) {
    const std::string name = attempt == 1 ? stamp : stamp + "-" + std::to_string(attempt);
    auto moved = platform::rename_beneath(tags_file(root), root.beneath(name), false);
    if (moved || moved.error() != platform::os_error_text(EEXIST) || attempt == 100) return moved;
  }
}

// The object to start an update from: empty for a missing file or a damaged one (kept aside first),
// the system's text for one that exists but cannot be read (so its tags are never replaced by the
// new ones alone).
tl::expected<Json, std::string> load_tags_for_update(const Root& root) {
  // tags.json lies right in the root, so refusing a link at its own name refuses every link.
  auto bytes = platform::read_regular_file_errno(root / kTagsFileName);
  if (!bytes && bytes.error() == ENOENT) return Json::object();
  if (!bytes) return tl::make_unexpected(platform::os_error_text(bytes.error()));
  if (auto object = parse_tags_object(*bytes)) return std::move(*object);
  if (auto kept = keep_damaged_aside(root); !kept) return tl::make_unexpected(kept.error());
  return Json::object();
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

std::string read_archive_tags(const Root& root) {
  auto lock = CatalogueLock::take(root);
  if (!lock) return "{}";
  auto text = platform::read_regular_file(tags_file(root));
  return text && is_valid_utf8(*text) ? std::move(*text) : std::string("{}");
}

tl::expected<std::string, std::string> update_archive_tags(const Root& root, std::string_view asset_id,
                                                           const std::vector<std::string>& tags, bool merge) {
  if (!is_valid_id(asset_id)) return tl::make_unexpected(std::string(kPackageNotInArchive));
  auto lock = CatalogueLock::take(root);
  if (!lock) return tl::make_unexpected(std::move(lock.error()));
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
  if (auto written = platform::write_file_atomic(tags_file(root), text); !written) {
    return tl::make_unexpected(std::move(written.error()));
  }
  return text;
}

void remove_asset_tags(const Root& root, std::string_view asset_id) {
  auto text = platform::read_regular_file(tags_file(root));
  if (!text) return;
  auto object = parse_tags_object(*text);
  if (!object || !object->contains(asset_id)) return;
  object->erase(std::string(asset_id));
  (void)platform::write_file_atomic(tags_file(root), compact_text(*object));
}

}  // namespace kv::catalogue
