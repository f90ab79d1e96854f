// The entry points of the strict reader for the catalogue records (the reader itself is in
// strict_json.h, driven by the tables of record_visit.h).
#include <string>

#include "catalogue/record_json.h"
#include "catalogue/strict_json.h"

namespace kv::catalogue {

tl::expected<ArchiveIndex, std::string> parse_index_reader(std::string_view bytes) {
  return strict_json::parse_placed<ArchiveIndex>(bytes);
}

tl::expected<ArchiveIndex, std::string> parse_index(std::string_view text) { return parse_index_reader(text); }

tl::expected<std::vector<MetaField>, std::string> decode_fields_argument(std::string_view json_text) {
  std::vector<MetaField> fields;
  if (auto failure = strict_json::read_whole(strict_json::Reader(json_text), fields)) return tl::make_unexpected(failure->message);
  return fields;
}

tl::expected<std::vector<MetaField>, std::string> decode_fields_argument(const kvxproof::Json& value) {
  std::string text = value.dump(-1, ' ', false, kvxproof::Json::error_handler_t::replace);
  return decode_fields_argument(std::string_view(text));
}

}  // namespace kv::catalogue
