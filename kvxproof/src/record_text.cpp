/*
 * Scans text as UTF-8 one sequence at a time and looks up members of JSON objects. Trimming, word
 * splitting and validation all step through decode_one, but they treat a malformed byte
 * differently: the first two pass over it as one byte of content, while validation fails on it.
 * Returned views and pointers refer to the caller's text or JSON value, so they must not outlive
 * it.
 */
#include "record_text.h"

#include <optional>

namespace kvxproof {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// One UTF-8 sequence at the start of `text`; nothing when it is malformed, overlong or a surrogate.
std::optional<Decoded> decode_one(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) return Decoded{lead, 1};
  // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
  // The mask keeps the lead's payload bits.
  if (lead >= 0xC2 && lead <= 0xDF) { length = 2; value = lead & 0x1F; }
  else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; value = lead & 0x0F; }
  else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; value = lead & 0x07; }
  else return std::nullopt;
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte appends six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. E0 80 80
  // decodes to 0, below 0x800, and is refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, length};
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // Walk forward once, remembering where the text after the last non-space character ends, so that
  // malformed bytes count as content and are never trimmed.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    auto decoded = decode_one(text.substr(position));
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_white_space(decoded->code_point)) {
      // A begin equal to the text's size means no content has been found yet; position is below
      // the size inside the loop, so the two cannot be confused.
      if (begin == text.size()) begin = position;
      end = position + length;
    }
    position += length;
  }
  // Empty or all-white text leaves end at 0, which gives an empty view.
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string_view first_word(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size()) {
    auto decoded = decode_one(text.substr(position));
    // Leading white space is not skipped, so " ab" gives an empty word.
    if (decoded && is_white_space(decoded->code_point)) break;
    position += decoded ? decoded->length : 1;
  }
  return text.substr(0, position);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view strip_leading_0x(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  return text;
}

bool is_hex_digits(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

bool has_civil_time_prefix(std::string_view text) {
  // Here 'd' accepts a digit and every other character must match itself. Ranges are not checked,
  // so "9999-99-99T99:99:99" passes, and so does text after the 19 bytes.
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kPattern.size()) return false;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    const bool want_digit = kPattern[i] == 'd';
    if (want_digit ? !(text[i] >= '0' && text[i] <= '9') : text[i] != kPattern[i]) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    auto decoded = decode_one(text);
    if (!decoded) return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* string_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  // The type test must come before get_ref, which requires the stored value to be a string.
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string_view string_member_or_empty(const Json& object, const char* key) {
  const std::string* value = string_member(object, key);
  // A member holding an empty string and a missing member look alike here; string_member tells
  // them apart.
  return value != nullptr ? std::string_view(*value) : std::string_view();
}

}  // namespace kvxproof
