/*
 * Pins the exact text that to_canonical_json gives for parsed JSON, and its refusal of floats at
 * any depth. Accepted text is parsed and written again, which must change nothing.
 * canonical_json_items is held to the same form element by element, and one bad element fails the
 * whole call.
 */
#include <gtest/gtest.h>

#include "kvxproof/canonical_json.h"

using kvxproof::Json;
using kvxproof::to_canonical_json;

TEST(CanonicalJson, WritesTheCanonicalForm) {
  struct Case { const char* input; const char* expected; };
  // Null object members vanish, but null array elements stay, since dropping one would shift those
  // after it. Keys sort by byte value: "B" (0x42) precedes "a" (0x61), and "a" precedes "aa".
  const Case cases[] = {
      {R"(null)", "null"},
      {R"({"x":null})", "{}"},
      {R"({"b":1,"a":"x","c":null,"d":[true,null]})", R"({"a":"x","b":1,"d":[true,null]})"},
      {R"({"b":0,"aa":0,"a":0,"B":0})", R"({"B":0,"a":0,"aa":0,"b":0})"},
      {R"([2,-5,18446744073709551615,-9223372036854775808])", "[2,-5,18446744073709551615,-9223372036854775808]"},
      {"[\"\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\\u007f\xc3\xa9\"]", "[\"\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\x7f\xc3\xa9\"]"},
      {R"([])", "[]"},
      {R"({ "z" : { "y" : [ 1 , { } ] } })", R"({"z":{"y":[1,{}]}})"},
  };
  for (const auto& c : cases) {
    auto text = to_canonical_json(Json::parse(c.input));
    ASSERT_TRUE(text.has_value()) << c.input;
    EXPECT_EQ(*text, c.expected) << c.input;
    EXPECT_EQ(*to_canonical_json(Json::parse(*text)), *text) << "re-parse of " << c.input;
  }
}

TEST(CanonicalJson, RefusesFloatsAtAnyDepth) {
  // 2.0 and 1e3 are whole in value, but the parser types them as floats from their spelling.
  for (const char* input : {"2.0", "1e3", R"({"a":[1,{"b":0.5}]})", R"([null,{"x":-0.0}])"}) {
    auto text = to_canonical_json(Json::parse(input));
    ASSERT_FALSE(text.has_value()) << input;
    EXPECT_EQ(text.error(), "Canonical JSON only accepts integers.");
  }
}

TEST(CanonicalJson, ItemsStopAtTheFirstError) {
  auto items = kvxproof::canonical_json_items(Json::parse(R"([{"b":1,"a":2},"s"])"));
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(*items, (std::vector<std::string>{R"({"a":2,"b":1})", R"("s")"}));
  EXPECT_FALSE(kvxproof::canonical_json_items(Json::parse("[1,2.5]")).has_value());
}
