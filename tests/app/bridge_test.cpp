// The invoke channel's messages: what a page may send and what the shell hands back.
#include <gtest/gtest.h>

#include "app/bridge.h"

namespace {

using kv::commands::JsonText;
using kv::commands::Reply;
using nlohmann::json;

TEST(PageCall, ReadsIdNameAndArguments) {
  const auto call = kv::app::parse_page_call(R"({"id":7,"cmd":"seal_media_file","args":{"path":"/a b.jpg"}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->command, "seal_media_file");
  EXPECT_EQ(call->args, json({{"path", "/a b.jpg"}}));
  // A call without arguments reads as an empty object, not as null.
  EXPECT_EQ(kv::app::parse_page_call(R"({"id":1,"cmd":"x"})")->args, json::object());
}

// The id must be a non-negative whole JSON number, so -1, 1.5 and the text "1" are all refused, as
// are a missing id, a command that is no text and JSON that breaks off.
TEST(PageCall, RefusesWhatIsNotACall) {
  for (const char* text : {"", "[]", "null", R"({"cmd":"x"})", R"({"id":-1,"cmd":"x"})", R"({"id":1.5,"cmd":"x"})",
                           R"({"id":"1","cmd":"x"})", R"({"id":1,"cmd":3})", "{\"id\":1,"}) {
    EXPECT_FALSE(kv::app::parse_page_call(text).has_value()) << text;
  }
}

TEST(ReplyMessage, CarriesTheResultOrTheBareErrorText) {
  // "b" stays ahead of "a": the result text goes into the message as it is. A round trip through
  // nlohmann::json would sort the members.
  EXPECT_EQ(kv::app::reply_message(3, Reply(JsonText{R"({"b":1,"a":2})"})),
            R"({"id":3,"ok":true,"value":{"b":1,"a":2}})");
  const std::string error = "Sentence with \"quotes\", a line\nbreak and \xe2\x80\xa8.";
  const std::string message = kv::app::reply_message(4, Reply(tl::make_unexpected(error)));
  // Compared after parsing, so the test holds whichever valid escapes the message uses.
  EXPECT_EQ(json::parse(message), json({{"id", 4}, {"ok", false}, {"value", error}}));
}

TEST(DeliverScript, QuotesTheMessageAsOneStringLiteral) {
  const std::string script = kv::app::deliver_script("kestrel:reply", R"({"value":"</script>\u2028"})");
  // The raw input holds a backslash followed by u2028, not the character itself, so its backslash
  // is doubled in the literal. The leading test makes the script do nothing on a page without the
  // deliver function.
  EXPECT_EQ(script, R"(window.__kestrelDeliver && window.__kestrelDeliver("kestrel:reply","{\"value\":\"</script>\\u2028\"}");)");
}

// The order filename, done, total, step is not alphabetical, so a payload passing through a
// sorting JSON type would fail here.
TEST(EventMessage, KeepsThePayloadsMemberOrder) {
  nlohmann::ordered_json payload = {{"filename", "a.jpg"}, {"done", 1}, {"total", 2}, {"step", "copy"}};
  EXPECT_EQ(kv::app::event_message("phone-import-progress", payload),
            R"({"event":"phone-import-progress","payload":{"filename":"a.jpg","done":1,"total":2,"step":"copy"}})");
}

TEST(AppPages, OnlyTheAppsOwnOriginCounts) {
  EXPECT_TRUE(kv::app::is_app_page_uri("kestrel://localhost/home"));
  EXPECT_TRUE(kv::app::is_app_page_uri("kestrel://localhost"));
  // The first address shows that a matching prefix is not enough: the host has to end right after
  // "localhost".
  for (const char* uri : {"kestrel://localhost.evil/home", "kestrel://other/home", "http://localhost/home",
                          "http://127.0.0.1:47631/p/00", "file:///home", "about:blank", ""}) {
    EXPECT_FALSE(kv::app::is_app_page_uri(uri)) << uri;
  }
}

}  // namespace

// A key repeated inside the arguments is caught before their parse keeps only its last value.
TEST(Bridge, APageCallRemembersAKeyRepeatedInsideItsArguments) {
  // The repeat sits in an object inside an array, yet it is reported under the top-level argument
  // "fields". The second call has each key once and must report nothing.
  auto call = kv::app::parse_page_call(
      R"({"id":4,"cmd":"update_library","args":{"fields":[{"key":"a","value":"b","key":"c"}]}})");
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->repeated_key);
  EXPECT_EQ(call->repeated_key->argument, "fields");
  EXPECT_EQ(call->repeated_key->key, "key");
  auto plain = kv::app::parse_page_call(R"({"id":5,"cmd":"update_library","args":{"fields":[{"key":"a","value":"b"}]}})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->repeated_key);
}
