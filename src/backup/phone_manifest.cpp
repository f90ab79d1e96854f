/*
 * Turns a JSON file picked in a dialog into the pending phone transfer. The task admits the chosen
 * path, checks it against the read roots, resolves its folder, reads the text under a byte cap and
 * parses it; version, key and file count are judged afterwards, so those failures have sentences
 * of their own. Parsing runs in two stages: a SAX handler builds a DOM and stops at the first
 * refusal, then small converters turn the DOM into typed fields. The shared transfer state is
 * written in the last step, after the checks have passed.
 */
#include "backup/phone_manifest.h"

#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/access_roots.h"
#include "catalogue/store.h"
#include "catalogue/text.h"
#include "platform/files.h"

namespace kv::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Containers that may be open at once: the 256th nested one is accepted, the 257th stops the
// parse.
constexpr std::size_t kMaxManifestDepth = 256;

// Builds the document while refusing what the manifest's reader refuses and nlohmann's own DOM
// builder would let through: a repeated key (the DOM keeps the last) and deep nesting.
class StrictBuilder : public nlohmann::json_sax<json> {
 public:
  json root;

  bool null() override { return place(nullptr); }
  bool boolean(bool value) override { return place(value); }
  bool number_integer(number_integer_t value) override { return place(value); }
  bool number_unsigned(number_unsigned_t value) override { return place(value); }
  bool number_float(number_float_t value, const string_t&) override { return place(value); }
  bool string(string_t& value) override { return place(std::move(value)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  // The set on top belongs to the innermost open object, so {"a":{"a":1}} passes while
  // {"a":1,"a":2} stops at the second "a".
  bool key(string_t& name) override {
    if (!keys_.back().insert(name).second) return false;
    // One slot is enough, since a key's value is placed before another key can arrive, even when
    // that value is itself an object.
    key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Only the innermost open container grows, so the pointers on the stack stay valid.
  json* add(json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }
  bool place(json value) {
    add(std::move(value));
    return true;
  }
  bool open(json container) {
    if (open_.size() >= kMaxManifestDepth) return false;
    open_.push_back(add(std::move(container)));
    // Arrays get a set too, though it stays empty, so that both stacks pop together in close().
    keys_.emplace_back();
    return true;
  }
  bool close() {
    open_.pop_back();
    keys_.pop_back();
    return true;
  }

  // These point into root, so the builder must stay where it is while parsing.
  std::vector<json*> open_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;
};

// Only white space may surround the document; the JSON reader would pass over a byte order mark.
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::optional<json> parse_strict(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) return std::nullopt;
  StrictBuilder builder;
  try {
    // The last argument demands the end of the input after the value. Syntax errors reach
    // parse_error, which returns false instead of throwing, so they end here as well.
    if (!json::sax_parse(text, &builder, json::input_format_t::json, true)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return std::move(builder.root);
}

// The members of an object by name, or of an array by position; nothing when the shape is wrong.
// A missing required member leaves nothing; an optional one is null.
std::optional<std::vector<json>> fields_of(const json& value, const std::vector<const char*>& names, std::size_t required) {
  std::vector<json> fields;
  if (value.is_array()) {
    // By position there are no optional members: a file entry needs all three, as in
    // ["a","b",null].
    if (value.size() != names.size()) return std::nullopt;
    for (const auto& item : value) fields.push_back(item);
    return fields;
  }
  if (!value.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto found = value.find(names[i]);
    if (found == value.end() && i < required) return std::nullopt;
    fields.push_back(found == value.end() ? json() : *found);
  }
  return fields;
}

// The parser stores 7 as unsigned and a number with a minus sign as signed, so of parsed numbers
// the second test lets through just -0. Fractions, 1.0 and integers beyond 64 bits are held as
// floating point and give nothing.
std::optional<std::uint64_t> unsigned_value(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<ManifestFile> manifest_file(const json& value) {
  auto fields = fields_of(value, {"name", "fingerprint", "size"}, 2);
  if (!fields || !(*fields)[0].is_string() || !(*fields)[1].is_string()) return std::nullopt;
  ManifestFile file{(*fields)[0].get<std::string>(), (*fields)[1].get<std::string>(), std::nullopt};
  // An absent or null size stays unset, but one that is present and unusable, such as -1, refuses
  // the entry and with it the manifest.
  if (!(*fields)[2].is_null()) {
    file.size = unsigned_value((*fields)[2]);
    if (!file.size) return std::nullopt;
  }
  return file;
}

tl::expected<Manifest, std::string> not_a_transfer() { return tl::make_unexpected(std::string(kNotPhoneTransfer)); }

}  // namespace

tl::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  const auto document = parse_strict(text);
  if (!document) return not_a_transfer();
  const auto fields = fields_of(*document, {"version", "key", "files"}, 3);
  if (!fields) return not_a_transfer();
  const auto version = unsigned_value((*fields)[0]);
  // Checked before the cast below, where 4294967296 would wrap to 0. Other versions pass here and
  // are judged by the picker.
  if (!version || *version > std::numeric_limits<std::uint32_t>::max()) return not_a_transfer();
  if (!(*fields)[1].is_string() || !(*fields)[2].is_array()) return not_a_transfer();
  Manifest manifest;
  manifest.version = static_cast<std::uint32_t>(*version);
  manifest.key = (*fields)[1].get<std::string>();
  for (const auto& item : (*fields)[2]) {
    auto file = manifest_file(item);
    if (!file) return not_a_transfer();
    manifest.files.push_back(std::move(*file));
  }
  return manifest;
}

std::string too_many_transfer_files(std::size_t count) {
  std::string text = kTransferTooManyFilesFormat;
  // Each replacement takes the first "{}" left, so the count must go in before the limit: 1200
  // files give "lists 1200 files. Import at most 1000 files". The format needs both placeholders,
  // since replace throws when find has no match.
  text.replace(text.find("{}"), 2, std::to_string(count));
  text.replace(text.find("{}"), 2, std::to_string(MAX_PHONE_TRANSFER_FILES));
  return text;
}

tl::expected<std::optional<std::uint64_t>, std::string> pick_phone_transfer_task(const PhoneTransferServices& services) {
  platform::OpenDialog dialog;
  dialog.title = kPickTransferTitle;
  dialog.filters = {platform::FileFilter{kPhoneTransferFilterName, {"json"}}};
  auto chosen = services.dialogs.open(dialog);
  if (!chosen) return tl::make_unexpected(chosen.error());
  if (!*chosen || (*chosen)->empty()) return std::nullopt;
  const fs::path path = (*chosen)->front();

  // Admitted before it is read, so the choice stays admitted even when the manifest is refused.
  catalogue::allow_read(services.allow, path);
  auto root = catalogue::archive_root(services.places);
  if (!root) return tl::make_unexpected(root.error());
  auto roots = catalogue::read_roots(*root);
  if (!roots) return tl::make_unexpected(roots.error());
  auto manifest_path = catalogue::check_read_allowed(services.allow, path, *roots);
  if (!manifest_path) return tl::make_unexpected(manifest_path.error());

  std::error_code error;
  const fs::path folder = manifest_path->has_parent_path() ? fs::canonical(manifest_path->parent_path(), error) : fs::path();
  if (folder.empty() || error) return tl::make_unexpected(std::string(kTransferHasNoFolder));

  // A FIFO or device is refused without waiting; only a file past the cap is no transfer at all.
  auto text = platform::read_regular_file(*manifest_path, kManifestByteLimit, kNotPhoneTransfer, platform::AtLink::follow);
  // A file past the cap comes back with the very sentence passed in, so comparing texts tells it
  // from other read errors, which get the prefix.
  if (!text && text.error() == kNotPhoneTransfer) return tl::make_unexpected(text.error());
  if (!text) return tl::make_unexpected(kTransferUnreadablePrefix + text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return tl::make_unexpected(manifest.error());

  if (manifest->version != 1) return tl::make_unexpected(std::string(kTransferFromNewerApp));
  if (catalogue::trim_white_space(manifest->key).empty()) return tl::make_unexpected(std::string(kTransferHasNoKey));
  if (manifest->files.empty()) return tl::make_unexpected(std::string(kTransferHasNoFiles));
  if (manifest->files.size() > MAX_PHONE_TRANSFER_FILES) return tl::make_unexpected(too_many_transfer_files(manifest->files.size()));

  // Taken first, because the next line moves the manifest away.
  const std::uint64_t count = manifest->files.size();
  put_pending_transfer(services.transfers, PendingTransfer{*manifest_path, folder, std::move(*manifest)});
  return count;
}

}  // namespace kv::backup
