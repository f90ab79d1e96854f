/*
 * Builds the failure sentences for command arguments and reads the string, boolean and double
 * ones. Each decoder tests the JSON type before calling get, so a mismatch comes back as text
 * instead of a thrown exception. That text names the offending value through unexpected_text, and
 * decode_arg in the header then wraps it with the key and command by invalid_args_text. Nothing
 * here keeps state between calls.
 */
#include "commands/args.h"

#include <cmath>

#include <fmt/format.h>

#include "catalogue/record_json.h"
#include "catalogue/text.h"

namespace kv::commands {
namespace {

// Covers the C0 range, DEL and the C1 range, so U+009F is escaped while U+00A0 is printed as it
// is.
bool is_control(char32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // The loop has no step of its own: next_code_point moves `at` past what it read.
  for (std::size_t at = 0; at < text.size();) {
    const char32_t point = catalogue::next_code_point(text, at);
    switch (point) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_control(point)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(point));
        } else {
          catalogue::append_utf8(out, point);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return catalogue::shortest_float_text(value);
}

std::string unexpected_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // Unsigned and signed are read apart because 18446744073709551615 read as int64_t would print
    // as -1.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected);
}

std::string invalid_value_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected_text(value), expected);
}

tl::expected<std::string, std::string> ArgDecoder<std::string>::decode(const Json& value) {
  if (!value.is_string()) return tl::make_unexpected(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

tl::expected<bool, std::string> ArgDecoder<bool>::decode(const Json& value) {
  // Nothing is coerced: 0, 1 and "true" all fail here.
  if (!value.is_boolean()) return tl::make_unexpected(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

tl::expected<double, std::string> ArgDecoder<double>::decode(const Json& value) {
  // Integers pass too, so 5 reads as 5.0; beyond 2^53 they may be rounded.
  if (!value.is_number()) return tl::make_unexpected(invalid_type_text(value, "f64"));
  return value.get<double>();
}

}  // namespace kv::commands
