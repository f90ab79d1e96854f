// Decoding a command's arguments: each argument is one member of the page's JSON object, read under
// its lower-camel-case key into the parameter's type, with the reader's messages the pages expect
// ("invalid type: integer `5`, expected a string").
//
// ArgDecoder<T> is the extension point: a command group that takes a record argument specialises it
// for its type. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kv::commands {

// The page's argument object and its members, as the window parsed them.
using Json = nlohmann::json;

// "invalid args `key` for command `command`: reason"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "command <command> missing required key <key>"
std::string missing_key_reason(std::string_view command, std::string_view key);

// How the reader names a value it did not expect: "null", "boolean `true`", "integer `-1`",
// "floating point `6.5`", "string \"abc\"", "sequence", "map".
std::string unexpected_text(const Json& value);
// "invalid type: <unexpected_text>, expected <expected>"
std::string invalid_type_text(const Json& value, std::string_view expected);
// "invalid value: <unexpected_text>, expected <expected>"
std::string invalid_value_text(const Json& value, std::string_view expected);

// `text` in double quotes with backslash escapes for quotes, backslashes and control characters
// ("\n", "\u{1b}"); bytes that are not UTF-8 become U+FFFD.
std::string debug_quoted(std::string_view text);
// The shortest text that reads back as `value`, always with a point or an exponent ("2.0", "1e21").
std::string float_text(double value);

// Reads one argument value of type T; the error is the reader's message (the reason).
template <typename T, typename Enable = void>
struct ArgDecoder;

template <>
struct ArgDecoder<std::string> {
  static tl::expected<std::string, std::string> decode(const Json& value);
};

template <>
struct ArgDecoder<bool> {
  static tl::expected<bool, std::string> decode(const Json& value);
};

template <>
struct ArgDecoder<double> {
  static tl::expected<double, std::string> decode(const Json& value);
};

// The raw member, for a body that reads its own shape.
template <>
struct ArgDecoder<Json> {
  static tl::expected<Json, std::string> decode(const Json& value) { return value; }
};

namespace detail {
template <typename T> constexpr const char* integer_name() = delete;
template <> constexpr const char* integer_name<std::uint8_t>() { return "u8"; }
template <> constexpr const char* integer_name<std::uint16_t>() { return "u16"; }
template <> constexpr const char* integer_name<std::uint32_t>() { return "u32"; }
template <> constexpr const char* integer_name<std::uint64_t>() { return "u64"; }
template <> constexpr const char* integer_name<std::int8_t>() { return "i8"; }
template <> constexpr const char* integer_name<std::int16_t>() { return "i16"; }
template <> constexpr const char* integer_name<std::int32_t>() { return "i32"; }
template <> constexpr const char* integer_name<std::int64_t>() { return "i64"; }
}  // namespace detail

// Integers: a JSON number without fraction or exponent, within the type's range.
template <typename T>
struct ArgDecoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static tl::expected<T, std::string> decode(const Json& value) {
    constexpr const char* name = detail::integer_name<T>();
    if (value.is_number_unsigned()) {
      auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return tl::make_unexpected(invalid_value_text(value, name));
      return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
      auto number = value.get<std::int64_t>();
      bool fits = number >= 0 ? static_cast<std::uint64_t>(number) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                              : std::is_signed_v<T> && number >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
      if (!fits) return tl::make_unexpected(invalid_value_text(value, name));
      return static_cast<T>(number);
    }
    return tl::make_unexpected(invalid_type_text(value, name));
  }
};

// Lists: a JSON array whose every element decodes; the first failing element gives the message.
template <typename T>
tl::expected<std::vector<T>, std::string> decode_list(const Json& value);

template <typename T>
struct ArgDecoder<std::vector<T>> {
  static tl::expected<std::vector<T>, std::string> decode(const Json& value) { return decode_list<T>(value); }
};

// Bytes: a list of u8, or the binary value parse_call_text makes of one (call_text.h).
template <>
struct ArgDecoder<std::vector<std::uint8_t>> {
  static tl::expected<std::vector<std::uint8_t>, std::string> decode(const Json& value) {
    if (value.is_binary()) return static_cast<const std::vector<std::uint8_t>&>(value.get_binary());
    return decode_list<std::uint8_t>(value);
  }
};

template <typename T>
tl::expected<std::vector<T>, std::string> decode_list(const Json& value) {
  if (!value.is_array()) return tl::make_unexpected(invalid_type_text(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    auto item = ArgDecoder<T>::decode(element);
    if (!item) return tl::make_unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// The argument `key` of `command` from the page's `args`, as the whole failure text on error.
// A required argument fails when the member is missing (or `args` is not an object); an optional
// one (std::optional<T>) is nullopt when the member is missing or null.
template <typename T>
tl::expected<T, std::string> decode_arg(std::string_view command, const Json& args, std::string_view key) {
  const Json* member = nullptr;
  if (args.is_object()) {
    auto found = args.find(key);
    if (found != args.end()) member = &*found;
  }
  if constexpr (is_optional<T>::value) {
    if (member == nullptr || member->is_null()) return T{std::nullopt};
    auto value = ArgDecoder<typename T::value_type>::decode(*member);
    if (!value) return tl::make_unexpected(invalid_args_text(key, command, value.error()));
    return T{std::move(*value)};
  } else {
    if (member == nullptr) {
      return tl::make_unexpected(invalid_args_text(key, command, missing_key_reason(command, key)));
    }
    auto value = ArgDecoder<T>::decode(*member);
    if (!value) return tl::make_unexpected(invalid_args_text(key, command, value.error()));
    return std::move(*value);
  }
}

}  // namespace kv::commands
