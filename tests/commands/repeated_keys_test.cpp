/*
 * Checks the search for keys repeated within one JSON object, which reports the top-level argument
 * together with the repeated key, and the error sentence built from that pair. The search runs
 * either over a bare argument object or over one named member of a whole message.
 */
#include <gtest/gtest.h>

#include "commands/duplicate_keys.h"

namespace {

using kv::commands::find_repeated_argument_key;

// Flattens a result to "argument:key", or "none", so that a table row can hold it.
std::string found_text(const std::optional<kv::commands::RepeatedKey>& found) {
  return found ? found->argument + ":" + found->key : "none";
}

}  // namespace

TEST(RepeatedKeys, AKeyRepeatedInsideAnArgumentIsFoundWithItsArgument) {
  struct Case {
    const char* text;
    const char* found;
  };
  // However deep the repeat lies, the outermost name is reported: "c" twice under a.b gives "a:c".
  // Text that breaks off gives "none".
  const Case cases[] = {
      {R"({"name":"a","fields":[{"key":"k","value":"v"}]})", "none"},
      {R"({"name":"a","fields":[{"key":"k","value":"v","key":"j"}]})", "fields:key"},
      {R"({"fields":[{"key":"k","value":"v"},{"value":"1","value":"2","key":"x"}]})", "fields:value"},
      {R"({"name":"a","name":"b"})", "name:name"},
      {R"({"a":{"b":{"c":1,"c":2}}})", "a:c"},
      // The same key in two different objects is no repeat.
      {R"({"fields":[{"key":"k","value":"v"},{"key":"k","value":"v"}]})", "none"},
      {R"({"fields":[{"key":"k", oops)", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(found_text(find_repeated_argument_key(c.text)), c.found);
  }
}

TEST(RepeatedKeys, OnlyTheArgumentsOfAMessageCount) {
  // The doubled "id" lies outside "args" and is ignored.
  EXPECT_EQ(found_text(find_repeated_argument_key(R"({"id":1,"id":2,"args":{"x":1}})", "args")), "none");
  EXPECT_EQ(found_text(find_repeated_argument_key(
                R"({"cmd":"update_library","args":{"fields":[{"key":"a","key":"b","value":"c"}]}})", "args")),
            "fields:key");
  EXPECT_EQ(kv::commands::repeated_key_text("update_library", {"fields", "key"}),
            "invalid args `fields` for command `update_library`: duplicate field `key`");
}
