// Reading a command call's text: the bytes of a file to save become bytes, not a tree of numbers,
// and everything else reads (and fails to decode) exactly as a plain JSON parse would make it.
#include "commands/call_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kv::commands::ArgsPlace;
using kv::commands::Json;
using kv::commands::parse_call_text;
using Bytes = std::vector<std::uint8_t>;

tl::expected<Bytes, std::string> bytes_of(const Json& args) {
  return kv::commands::decode_arg<Bytes>("save_cover_sheet", args, "bytes");
}

TEST(CallText, TheBytesArgumentIsReadAsExactBytes) {
  std::string text = R"({"bytes":[)";
  Bytes expected;
  for (int byte = 0; byte < 256; ++byte) {
    text += (byte ? "," : "") + std::to_string(byte);
    expected.push_back(static_cast<std::uint8_t>(byte));
  }
  text += R"(],"defaultName":"a.pdf"})";

  const Json args = parse_call_text(text, ArgsPlace::whole_text);
  ASSERT_TRUE(args["bytes"].is_binary());
  EXPECT_EQ(bytes_of(args), expected);
  EXPECT_EQ(args["defaultName"], "a.pdf");

  const Json message = parse_call_text(R"({"id":7,"cmd":"save_cover_sheet","args":{"bytes":[37,80,68,70]}})",
                                       ArgsPlace::args_member);
  ASSERT_TRUE(message["args"]["bytes"].is_binary());
  EXPECT_EQ(bytes_of(message["args"]), (Bytes{37, 80, 68, 70}));
  EXPECT_EQ(message["id"], 7);
  EXPECT_EQ(bytes_of(parse_call_text(R"({"bytes":[]})", ArgsPlace::whole_text)), Bytes{});
}

// Anything else parses to the tree a plain parse gives, so every decoder answers with its own
// sentence: arrays that are not bytes, "bytes" members elsewhere, texts that are not JSON.
TEST(CallText, EverythingElseReadsAsAPlainParseReadsIt) {
  const std::vector<std::string> args_texts = {
      R"({"bytes":[256]})",       R"({"bytes":[1,-1]})",         R"({"bytes":[1,2.5]})",
      R"({"bytes":[1,"2"]})",     R"({"bytes":[1,[2]]})",        R"({"bytes":[1,{"a":2}]})",
      R"({"bytes":[1,null,3]})",  R"({"bytes":[true]})",         R"({"bytes":"%PDF"})",
      R"({"bytes":{"0":1}})",     R"({"other":[1,2],"x":{"bytes":[1]}})",
      R"([{"bytes":[1]}])",       R"({"bytes":[1,2)",            R"({"bytes":[1,2]} x)",
  };
  for (const std::string& text : args_texts) {
    const Json plain = Json::parse(text, nullptr, false);
    const Json read = parse_call_text(text, ArgsPlace::whole_text);
    if (plain.is_discarded()) {
      EXPECT_TRUE(read.is_discarded()) << text;
      continue;
    }
    EXPECT_EQ(read, plain) << text;
    EXPECT_EQ(bytes_of(read), bytes_of(plain)) << text;
  }
  // In a message only the arguments' member is bytes.
  const std::string text = R"({"bytes":[1],"args":{"x":{"bytes":[2]}},"cmd":"c","id":1})";
  EXPECT_EQ(parse_call_text(text, ArgsPlace::args_member), Json::parse(text));
}

}  // namespace
