// The text rules of names, descriptions, accents, monograms, metadata fields and library identifiers.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/text_rules.h"

namespace kv::catalogue {
namespace {

std::string repeat(const std::string& piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(TextRules, NamesAreJoinedAtUnicodeWhiteSpaceAndCutToEightyCharacters) {
  struct Case {
    std::string given;
    std::string expected;
  };
  const std::string letters79 = repeat("a", 79);
  const std::vector<Case> cases = {
      {"  My   Photos ", "My Photos"},
      {"Trip\t\n\r2024", "Trip 2024"},
      // NO-BREAK SPACE, IDEOGRAPHIC SPACE and LINE SEPARATOR are white space too.
      {"\xC2\xA0" "Beach\xE3\x80\x80" "Day\xE2\x80\xA8", "Beach Day"},
      {repeat("x", 100), repeat("x", 80)},
      // The 80th character is the space between two words: it stays.
      {letters79 + " tail", letters79 + " "},
      // Characters, not bytes: 100 two-byte letters keep 80 of them (160 bytes).
      {repeat("\xC3\xA9", 100), repeat("\xC3\xA9", 80)},
      {repeat("\xF0\x9F\x93\xB7", 81), repeat("\xF0\x9F\x93\xB7", 80)},
  };
  for (const Case& c : cases) {
    auto name = normalize_name(c.given, "Name the library.");
    ASSERT_TRUE(name) << c.given;
    EXPECT_EQ(*name, c.expected) << c.given;
  }
  for (const char* blank : {"", "   ", "\t\n", "\xE2\x80\x83"}) {
    auto name = normalize_name(blank, "Name the Archive.");
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error(), "Name the Archive.");
  }
}

TEST(TextRules, LimitTextCutsFirstThenTrims) {
  EXPECT_EQ(limit_text(repeat("d", 300), 280), repeat("d", 280));
  // The cut leaves a trailing space, which the trim then removes.
  EXPECT_EQ(limit_text(repeat("d", 279) + " more", 280), repeat("d", 279));
  // Leading blanks count toward the limit before they are trimmed.
  EXPECT_EQ(limit_text("   abcdef", 5), "ab");
  EXPECT_EQ(limit_text(" \t\n ", 280), std::nullopt);
  EXPECT_EQ(limit_text("", 80), std::nullopt);
  EXPECT_EQ(limit_text(repeat("\xC3\xBC", 90), 80), repeat("\xC3\xBC", 80));
}

TEST(TextRules, Accents) {
  struct Case {
    const char* given;
    const char* library;                    // normalize_accent
    std::optional<std::string> collection;  // normalize_optional_accent
  };
  const std::vector<Case> cases = {
      {"#a1b2c3", "#A1B2C3", "#A1B2C3"},
      {" #A1B2C3 ", "#A1B2C3", "#A1B2C3"},
      {"\t#00ff00\n", "#00FF00", "#00FF00"},
      {"red", "#00D26A", "#00D26A"},
      {"#12345", "#00D26A", "#00D26A"},
      {"#1234567", "#00D26A", "#00D26A"},
      {"#12345g", "#00D26A", "#00D26A"},
      {"012345a", "#00D26A", "#00D26A"},
      {"#\xC3\xA9" "1234", "#00D26A", "#00D26A"},  // 7 bytes, but not hexadecimal
      {"", "#00D26A", std::nullopt},
      {"   ", "#00D26A", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_accent(c.given), c.library) << '"' << c.given << '"';
    EXPECT_EQ(normalize_optional_accent(c.given), c.collection) << '"' << c.given << '"';
  }
}

TEST(TextRules, Monograms) {
  struct Case {
    const char* given;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"j. smith", "JS"},
      {"42x", "42"},
      {"\xC3\x9F", "SS"},                       // ß upper-cases to two letters
      {"--", std::nullopt},
      {"", std::nullopt},
      {"\xC3\xA9lan", "\xC3\x89L"},             // élan -> ÉL
      {"\xD9\xA3x", "\xD9\xA3X"},               // an Arabic-Indic digit is numeric
      {"\xC2\xBD!z", "\xC2\xBDZ"},              // ½ is numeric (No)
      {"  \xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},  // 東京 has no case
      {"\xF0\x9F\x98\x80 ab", "AB"},            // an emoji is neither
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_monogram(c.given), c.expected) << '"' << c.given << '"';
}

TEST(TextRules, FieldsKeepTheFirstTwelveEntriesNormalisedWithoutRepeats) {
  std::vector<MetaField> given = {
      {"  Camera   model ", " X100 "},
      {"Camera model", "later copy"},  // same key: dropped
      {"camera model", "kept"},         // keys compare exactly
      {"Empty", "   "},                 // no value: dropped, and does not make room for a 13th
      {"   ", "no key"},
      {repeat("k", 45), repeat("v", 210)},
      {repeat("k", 39) + " tail", " " + repeat("v", 199) + " w"},
  };
  for (std::size_t i = given.size(); i < 12; ++i) given.push_back({"Key " + std::to_string(i), "value"});
  given.push_back({"Thirteenth", "ignored"});
  given.push_back({"Fourteenth", "ignored"});
  ASSERT_EQ(given.size(), 14u);

  std::vector<MetaField> expected = {
      {"Camera model", "X100"},
      {"camera model", "kept"},
      {repeat("k", 40), repeat("v", 200)},
      {repeat("k", 39), repeat("v", 199)},
  };
  for (std::size_t i = 7; i < 12; ++i) expected.push_back({"Key " + std::to_string(i), "value"});
  EXPECT_EQ(normalize_fields(given), expected);
  EXPECT_TRUE(normalize_fields({}).empty());
}

TEST(TextRules, LibraryIdentifiers) {
  Library home;
  home.id = "lib-1";
  home.name = "Home";
  const std::vector<Library> libraries = {home};
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> expected;  // the resolved identifier
    bool fails;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"  \t", std::nullopt, false},
      {"lib-1", "lib-1", false},
      {" lib-1 ", "lib-1", false},
      {"lib-2", std::nullopt, true},
      {"LIB-1", std::nullopt, true},
      {"lib 1", std::nullopt, true},
      {"../lib-1", std::nullopt, true},
      {repeat("a", 65), std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_library_id(libraries, c.given);
    if (c.fails) {
      ASSERT_FALSE(resolved) << c.given.value_or("(none)");
      EXPECT_EQ(resolved.error(), "The library is not in this Archive.");
    } else {
      ASSERT_TRUE(resolved) << c.given.value_or("(none)");
      EXPECT_EQ(*resolved, c.expected);
    }
  }
}

TEST(TextRules, NamesCompareIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(equal_ignoring_ascii_case("My Photos", "mY pHOTOS"));
  EXPECT_TRUE(equal_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x84rger", "\xC3\xA4rger"));  // Ärger, ärger
  EXPECT_FALSE(equal_ignoring_ascii_case("Trip", "Trip "));
  EXPECT_FALSE(equal_ignoring_ascii_case("[", "{"));  // '[' is not an upper-case '{'
}

}  // namespace
}  // namespace kv::catalogue
