/*
 * Turns text typed for names, accents, monograms, metadata fields and library identifiers into the
 * form the catalogue keeps, or into none, a default or an error. Counting, word joining and
 * monogram picking walk the text through for_each_character, which hands over each code point with
 * its original bytes, so ill-formed bytes can be counted and copied unchanged. The order of
 * cutting and trimming differs between the rules and decides what survives.
 */
#include "catalogue/text_rules.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "catalogue/store.h"
#include "catalogue/text.h"

namespace kv::catalogue {
namespace {

struct Character {
  UChar32 code_point;  // negative for an ill-formed sequence
  std::string_view bytes;
};

// Calls `visit(Character)` for each character of `text` until it returns false.
template <typename Visit>
void for_each_character(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = at;
    UChar32 code_point = 0;
    U8_NEXT(bytes, at, text.size(), code_point);
    if (!visit(Character{code_point, text.substr(start, at - start)})) return;
  }
}

// Ill-formed sequences arrive as negative values and count as neither white space nor letters, so
// joining keeps them inside words while monograms skip them.
bool is_white_space(UChar32 code_point) { return code_point >= 0 && u_isUWhiteSpace(code_point); }

bool is_alphabetic_or_numeric(UChar32 code_point) {
  if (code_point < 0) return false;
  if (u_isUAlphabetic(code_point)) return true;
  switch (u_charType(code_point)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

}  // namespace

// A combining mark counts separately, so a cut can part it from its letter, but never splits a
// well-formed sequence. The result views `text`; n = 0 gives an empty view.
std::string_view first_characters(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  std::size_t end = 0;
  for_each_character(text, [&](const Character& character) {
    if (count == n) return false;
    ++count;
    end = static_cast<std::size_t>(character.bytes.data() - text.data()) + character.bytes.size();
    return true;
  });
  return text.substr(0, end);
}

std::string join_words(std::string_view text) {
  std::string joined;
  bool in_word = false;
  for_each_character(text, [&](const Character& character) {
    if (is_white_space(character.code_point)) {
      in_word = false;
      return true;
    }
    // The space is written only when a later word begins, so white space at either end leaves
    // nothing: "  a  b " gives "a b".
    if (!in_word && !joined.empty()) joined += ' ';
    in_word = true;
    joined.append(character.bytes);
    return true;
  });
  return joined;
}

tl::expected<std::string, std::string> normalize_name(std::string_view text, std::string_view naming_error) {
  std::string joined = join_words(text);
  if (joined.empty()) return tl::make_unexpected(std::string(naming_error));
  // The joined text starts with a character that is not white space, so the cut name cannot be
  // blank.
  return std::string(first_characters(joined, kNameLimit));
}

std::optional<std::string> limit_text(std::string_view text, std::size_t n) {
  // Cutting comes first, so leading white space uses up the limit: with n = 3, "  abc" is cut to "
  // a" and gives "a".
  std::string result = trimmed(first_characters(text, n));
  if (result.empty()) return std::nullopt;
  return result;
}

std::string normalize_accent(std::string_view text) {
  std::string accent = trimmed(text);
  // The size test comes first and keeps accent[0] in range. Short forms fail it: "#abc" gives
  // DEFAULT_ACCENT, while "#12ab9f" gives "#12AB9F".
  bool is_colour = accent.size() == 7 && accent[0] == '#' &&
                   std::all_of(accent.begin() + 1, accent.end(), [](char c) { return is_hex_digit(c); });
  if (!is_colour) return DEFAULT_ACCENT;
  std::transform(accent.begin(), accent.end(), accent.begin(), ascii_upper);
  return accent;
}

// Only blank text gives none; text that is present but malformed still becomes DEFAULT_ACCENT.
std::optional<std::string> normalize_optional_accent(std::string_view text) {
  if (trim_white_space(text).empty()) return std::nullopt;
  return normalize_accent(text);
}

std::optional<std::string> normalize_monogram(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  for_each_character(text, [&](const Character& character) {
    if (!is_alphabetic_or_numeric(character.code_point)) return true;
    kept.append(character.bytes);
    // Skipped characters do not count, so "-x 7y" keeps "x7". The limit applies before
    // upper-casing, which can lengthen the result: "ßa" gives "SSA".
    return ++count < kMonogramLimit;
  });
  if (kept.empty()) return std::nullopt;
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(kept);
  // The root locale keeps the result independent of the system's language; under Turkish rules "i"
  // would gain a dotted capital.
  unicode.toUpper(icu::Locale::getRoot());
  std::string upper;
  unicode.toUTF8String(upper);
  return upper;
}

std::vector<MetaField> normalize_fields(const std::vector<MetaField>& fields) {
  std::vector<MetaField> kept;
  // The limit is on input positions, not on kept fields: a thirteenth entry is ignored even when
  // earlier ones are dropped.
  std::size_t considered = std::min(fields.size(), kFieldCountLimit);
  for (std::size_t i = 0; i < considered; ++i) {
    MetaField field;
    field.key = trimmed(first_characters(join_words(fields[i].key), kFieldKeyLimit));
    // The first trim stops leading white space from using up the limit; the second removes white
    // space that the cut leaves at the end.
    field.value = trimmed(first_characters(trim_white_space(fields[i].value), kFieldValueLimit));
    if (field.key.empty() || field.value.empty()) continue;
    // Keys are compared after normalizing, so " Size " repeats "Size" but "size" does not. Entries
    // with an empty value were dropped above and do not block a later one with the same key.
    bool repeated = std::any_of(kept.begin(), kept.end(), [&](const MetaField& earlier) { return earlier.key == field.key; });
    if (!repeated) kept.push_back(std::move(field));
  }
  return kept;
}

tl::expected<std::optional<std::string>, std::string> resolve_library_id(const std::vector<Library>& libraries,
                                                                         const std::optional<std::string>& library_id) {
  // An empty optional here is a success meaning no library, distinct from the error for an
  // identifier that names none.
  if (!library_id) return std::optional<std::string>();
  std::string id = trimmed(*library_id);
  if (id.empty()) return std::optional<std::string>();
  bool known = is_valid_id(id) && std::any_of(libraries.begin(), libraries.end(),
                                              [&](const Library& library) { return library.id == id; });
  if (!known) return tl::make_unexpected(std::string(kLibraryNotInArchive));
  return std::optional<std::string>(std::move(id));
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps std::equal from reading past the end of `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace kv::catalogue
