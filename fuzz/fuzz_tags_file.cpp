// Feeds arbitrary bytes, as tags.json in an Archive root, to the reading and updating of an asset's
// tags. Whatever the file held, an update must leave a well-formed tags object behind.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalogue/store.h"
#include "catalogue/tags.h"
#include "scratch_folder.h"

namespace {

using Json = nlohmann::json;

constexpr const char* kAsset = "asset-1";
const std::vector<std::string> kNewTags = {"  beach ", "sea", "sea", "", "a-tag-far-longer-than-forty-characters-which-is-cut"};

Json parsed_object(const std::string& text, const char* what) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) kvfuzz::invariant_broken(std::string(what) + " is no JSON object");
  return value;
}

// The asset's member after an update: texts only, within the limit, and each new tag present unless
// the list is full. Stored tags are kept as they were when merging, repeats included.
void expect_tidy_member(const Json& tags) {
  auto member = tags.find(kAsset);
  if (member == tags.end() || !member->is_array()) kvfuzz::invariant_broken("the updated asset has no tag list");
  if (member->size() > kv::catalogue::kTagsPerAsset) kvfuzz::invariant_broken("more tags kept than allowed");
  for (const Json& tag : *member) {
    if (!tag.is_string()) kvfuzz::invariant_broken("a kept tag is no text");
  }
  if (member->size() == kv::catalogue::kTagsPerAsset) return;
  for (const char* added : {"beach", "sea"}) {
    if (std::find(member->begin(), member->end(), Json(added)) == member->end()) {
      kvfuzz::invariant_broken(std::string("the new tag ") + added + " is missing");
    }
  }
}

// A damaged file is kept aside under a new name before it is replaced; the scratch folder holds only
// the current input's files.
void remove_kept_aside(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(kv::catalogue::kDamagedTagsPrefix)) {
      std::filesystem::remove(entry.path());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kvfuzz::ScratchFolder scratch;
  const kv::catalogue::Root root{scratch.path(), scratch.path(), std::nullopt};
  const auto stored = scratch.write(kv::catalogue::kTagsFileName, data, size);
  (void)kv::catalogue::read_archive_tags(root);

  // Odd-sized inputs merge with what is stored, even-sized ones replace it.
  const bool merge = size % 2 == 1;
  auto updated = kv::catalogue::update_archive_tags(root, kAsset, kNewTags, merge);
  remove_kept_aside(scratch.path());
  if (!updated) kvfuzz::invariant_broken("a readable tags.json was not updated: " + updated.error());
  const Json tags = parsed_object(*updated, "the answer");
  expect_tidy_member(tags);
  if (!merge && tags[kAsset] != Json{"beach", "sea", "a-tag-far-longer-than-forty-characters-w"}) {
    kvfuzz::invariant_broken("the replaced tags are not the new ones, trimmed and cut");
  }
  if (kv::catalogue::read_archive_tags(root) != *updated) kvfuzz::invariant_broken("the file differs from the answer");

  {
    auto lock = kv::catalogue::CatalogueLock::take(root);
    if (!lock) kvfuzz::invariant_broken("the catalogue lock was refused: " + lock.error());
    kv::catalogue::remove_asset_tags(root, kAsset);
  }
  if (parsed_object(kv::catalogue::read_archive_tags(root), "tags.json after a removal").contains(kAsset)) {
    kvfuzz::invariant_broken("the removed asset still has tags");
  }
  return 0;
}
