// Text rules shared by the signed records: white-space trimming, ASCII case folding, "0x" prefixes,
// hexadecimal checks and lookups of string members in JSON objects.
// White space is the Unicode White_Space set, so a record's text trims the same wherever it was made.
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kvxproof/canonical_json.h"

namespace kvxproof {

// Whether `code_point` has the Unicode White_Space property.
bool is_white_space(char32_t code_point);
// `text` without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);
// The leading part of `text` up to (not including) its first white space.
std::string_view first_word(std::string_view text);
// `text` with A-Z turned into a-z and every other byte unchanged.
std::string ascii_lower(std::string_view text);
// `text` with every leading "0x" removed ("0x0xab" gives "ab"); "0X" is not a prefix here.
std::string_view strip_leading_0x(std::string_view text);
// Whether `text` is exactly `count` hexadecimal digits (either case).
bool is_hex_digits(std::string_view text, std::size_t count);
// Whether the first 19 bytes of `text` read "YYYY-MM-DDTHH:MM:SS" (ASCII digits, any values).
bool has_civil_time_prefix(std::string_view text);
// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// The string value of `object[key]`; null when `object` is not an object or the member is not a string.
const std::string* string_member(const Json& object, const char* key);
// The string value of `object[key]`, or empty text when there is none.
std::string_view string_member_or_empty(const Json& object, const char* key);
// `object[key]`; null when `object` is not an object or has no such member.
const Json* member(const Json& object, const char* key);

}  // namespace kvxproof
