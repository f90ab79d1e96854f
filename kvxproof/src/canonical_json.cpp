/*
 * Turns a Json value into one fixed byte string, suitable for hashing: no white space, ordered
 * keys, integers only and no null members. append_canonical walks the value recursively and
 * appends to a single string, using append_json_string for keys and text. A false from any level
 * passes straight up, and to_canonical_json then discards the partial text and returns an error.
 */
#include "kvxproof/canonical_json.h"

#include <algorithm>
#include <cstdio>

namespace kvxproof {

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[7];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

namespace {

bool append_canonical(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    // Unsigned values have their own case so that those above the int64 maximum keep their value.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return true;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return true;
    // Even 1.0 is refused, so no digest depends on how a float is printed.
    case Json::value_t::number_float: return false;
    case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return true;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!append_canonical(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      // std::map<std::string> already orders keys by their bytes (char_traits compares as unsigned).
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        // Skipped before the comma is written, so {"a":null,"b":1} gives {"b":1}. Nulls inside
        // arrays are kept, since dropping them would shift the other elements.
        if (member.is_null()) continue;
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        if (!append_canonical(out, member)) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
  }
  return false;
}

}  // namespace

tl::expected<std::string, std::string> to_canonical_json(const Json& value) {
  std::string out;
  if (!append_canonical(out, value)) return tl::make_unexpected(std::string(kCanonicalIntegersOnly));
  return out;
}

tl::expected<std::vector<std::string>, std::string> canonical_json_items(const Json& elements) {
  std::vector<std::string> items;
  for (const auto& element : elements) {
    auto text = to_canonical_json(element);
    // One element without a canonical form fails the whole list, so a returned list has one text
    // per element, in order.
    if (!text) return tl::make_unexpected(text.error());
    items.push_back(std::move(*text));
  }
  return items;
}

}  // namespace kvxproof
