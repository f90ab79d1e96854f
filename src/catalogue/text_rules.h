// The text rules of the catalogue commands: names of libraries, collections and Archives,
// descriptions and titles, accent colours, monograms, metadata fields, and a page's library
// identifier. Lengths count characters (Unicode scalar values), never bytes; white space is every
// character Unicode marks as White_Space.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "catalogue/records.h"

namespace kv::catalogue {

inline constexpr std::size_t kNameLimit = 80;
inline constexpr std::size_t kDescriptionLimit = 280;
inline constexpr std::size_t kFieldCountLimit = 12;
inline constexpr std::size_t kFieldKeyLimit = 40;
inline constexpr std::size_t kFieldValueLimit = 200;
inline constexpr std::size_t kMonogramLimit = 2;

inline constexpr const char* kLibraryNotInArchive = "The library is not in this Archive.";

// The first `n` characters of `text` (an ill-formed UTF-8 sequence counts as one character).
std::string_view first_characters(std::string_view text, std::size_t n);

// The words of `text` (split at white space, empty pieces dropped) joined by single spaces.
std::string join_words(std::string_view text);

// join_words cut to its first 80 characters (so a cut name may end with a space); `naming_error`
// when the text has no words.
tl::expected<std::string, std::string> normalize_name(std::string_view text, std::string_view naming_error);

// The first `n` characters, then trimmed; none when nothing is left.
std::optional<std::string> limit_text(std::string_view text, std::size_t n);

// The trimmed text when it is "#" and six hexadecimal digits (a-f made upper-case), else
// DEFAULT_ACCENT.
std::string normalize_accent(std::string_view text);

// The accent of a collection or an Archive: none when the text is blank, else normalize_accent.
std::optional<std::string> normalize_optional_accent(std::string_view text);

// The first two alphabetic or numeric characters, upper-cased by Unicode's full rules ('ß' gives
// "SS"); none when there are none.
std::optional<std::string> normalize_monogram(std::string_view text);

// At most the first 12 entries: keys joined like names, cut to 40 characters and trimmed; values
// trimmed, cut to 200 characters and trimmed again. Entries with an empty key or value, or a key
// equal (exactly) to an earlier kept one, are dropped; the rest keep their order.
std::vector<MetaField> normalize_fields(const std::vector<MetaField>& fields);

// None for no identifier or a blank one; otherwise the trimmed identifier when it passes the
// identifier rule and names a library, else kLibraryNotInArchive.
tl::expected<std::optional<std::string>, std::string> resolve_library_id(const std::vector<Library>& libraries,
                                                                         const std::optional<std::string>& library_id);

// True when both texts have the same bytes once A-Z are mapped to a-z; other bytes must match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace kv::catalogue
