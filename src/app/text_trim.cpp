/*
 * Trims by narrowing a view, so nothing is copied and the result points into the caller's text.
 * Both ends are decoded one code point at a time and dropped while they are white space. Bytes
 * that do not decode end the trimming and stay.
 */
#include "app/text_trim.h"

#include <cstdint>
#include <optional>

namespace kv::app {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// The code point encoded at `text[at]`; nullopt for a byte that does not start a valid sequence.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return Decoded{lead, 1};
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // Length 0 is a continuation byte in lead position; the size check keeps the loop below inside
  // the text.
  if (length == 0 || at + length > text.size()) return std::nullopt;
  // Keeps the lead's payload bits: for C2 A0, C2 & 1F is 02, and (02 << 6) | 20 gives A0.
  char32_t code_point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  return Decoded{code_point, length};
}

// The start of the last code point of `text` (which is not empty).
std::size_t last_code_point_start(std::string_view text) {
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80 && text.size() - at < 4) --at;
  return at;
}

}  // namespace

std::string_view trim_start_space(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_at(text, 0);
    if (!decoded || !is_white_space(decoded->code_point)) break;
    text.remove_prefix(decoded->length);
  }
  return text;
}

std::string_view trim_space(std::string_view text) {
  text = trim_start_space(text);
  while (!text.empty()) {
    const std::size_t start = last_code_point_start(text);
    const auto decoded = decode_at(text, start);
    // The sequence must reach the end: a space followed by a stray 80 decodes with length 1 of 2,
    // so both bytes stay.
    if (!decoded || start + decoded->length != text.size() || !is_white_space(decoded->code_point)) break;
    text.remove_suffix(decoded->length);
  }
  return text;
}

}  // namespace kv::app
