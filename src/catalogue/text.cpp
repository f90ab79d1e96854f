/*
 * Decodes, repairs, trims and writes UTF-8, and scans JSON text for bytes that need no escape. The
 * reading functions share decode_at, which checks one sequence and reports how many bytes to step
 * over, so validation, repair, trimming and next_code_point agree on where a sequence ends. That
 * length is at least 1, so their loops advance even through damaged bytes. Trimming returns a view
 * into the caller's bytes, which must outlive it.
 */
#include "catalogue/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>

namespace kv::catalogue {
namespace {

struct Decoded {
  std::int32_t code_point;  // -1 when the sequence is ill-formed
  std::size_t length;       // bytes taken; for an ill-formed sequence its longest valid prefix, at least 1
};

// One code point at `at`, following the well-formed byte table of UTF-8.
Decoded decode_at(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::int32_t value = 0;
  // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII; they
  // reach the one-byte failure below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {-1, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // The i bytes accepted so far form one ill-formed unit. Text ending in E2 82 fails here with
    // length 2, so repair writes one U+FFFD for both bytes. ED A0 80 fails the range check at i =
    // 1, then A0 and 80 each fail alone, giving three.
    if (at + i >= bytes.size()) return {-1, i};
    unsigned char next = byte(at + i);
    unsigned char min = i == 1 ? low : 0x80;
    unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return {-1, i};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

}  // namespace

// The caller cannot tell a replaced sequence from a U+FFFD that really stands in the text; use
// is_valid_utf8 where that matters.
char32_t next_code_point(std::string_view bytes, std::size_t& at) {
  auto decoded = decode_at(bytes, at);
  at += decoded.length;
  return decoded.code_point < 0 ? U'\uFFFD' : static_cast<char32_t>(decoded.code_point);
}

// Each trailing byte carries six bits: U+20AC becomes E2 82 AC. A surrogate is not refused, and
// its three bytes would fail is_valid_utf8.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    auto decoded = decode_at(bytes, at);
    if (decoded.code_point < 0) return false;
    at += decoded.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t at = 0; at < bytes.size();) {
    auto decoded = decode_at(bytes, at);
    if (decoded.code_point < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decode_at(text, begin);
    if (decoded.code_point < 0 || !u_isUWhiteSpace(decoded.code_point)) break;
    begin += decoded.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto decoded = decode_at(text, start);
    // The length must reach `end` exactly. For a space followed by a stray 0x80, the step back
    // lands on the space, which decodes to one byte, so the stray byte stays and trimming stops.
    if (decoded.code_point < 0 || start + decoded.length != end || !u_isUWhiteSpace(decoded.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Different paths can give the same text once bytes are replaced, so the result is for showing,
// not for opening the file.
std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t plain_json_run_end(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // Nonzero when some byte of `word` is zero (exact about whether, not about which).
  auto has_zero = [](std::uint64_t word) { return (word - kOnes) & ~word & kHighs; };
  auto has_below_space = [](std::uint64_t word) { return (word - kOnes * 0x20) & ~word & kHighs; };
  for (; from + 8 <= text.size(); from += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + from, 8);
    // The word tests only tell that a stopping byte is present, so byte order does not matter and
    // the loop below finds the place. With a quote at index 10 of 20 bytes, the first word passes,
    // the second breaks at 8, and the byte loop returns 10.
    if ((word & kHighs) | has_below_space(word) | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) break;
  }
  for (; from < text.size(); ++from) {
    const auto c = static_cast<unsigned char>(text[from]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return from;
}

}  // namespace kv::catalogue
