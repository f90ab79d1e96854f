// Reading the phone transfer manifest: the one shape it may have, in object or array form, and the
// one sentence for everything else.
#include <string>

#include <gtest/gtest.h>

#include "backup/phone_manifest.h"

namespace {

namespace backup = kv::backup;

// One complete file entry in object form, the default content of the list that manifest() builds.
constexpr const char* kEntry = R"({"name":"a.kvxproof","fingerprint":"ab","size":12})";

// The arguments are pasted in as raw JSON text, not quoted or escaped. That is how a test gets a
// wrong type: "1" gives a number, while "\"1\"" gives a string. `extra` lands after the files list
// and has to bring its own leading comma.
std::string manifest(const std::string& version, const std::string& files = std::string("[") + kEntry + "]",
                     const std::string& extra = "") {
  return R"({"version":)" + version + R"(,"key":" k ","files":)" + files + extra + "}";
}

TEST(PhoneManifest, ReadsTheObjectAndTheArrayForm) {
  // White space around the document is allowed. The array form is positional: version, key, files,
  // and within a file name, fingerprint, size. In the object form the order of the keys is free
  // and unknown keys are passed over, even one with an empty name or a nested value.
  const std::string forms[] = {
      "\n " + manifest("1") + " \n",
      R"([1," k ",[["a.kvxproof","ab",12]]])",
      R"({"files":[{"size":12,"fingerprint":"ab","name":"a.kvxproof","note":{"x":[1,2]}}],"key":" k ","version":1,"":0,"extra":null})",
  };
  for (const auto& text : forms) {
    auto read = backup::parse_manifest(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->version, 1u);
    EXPECT_EQ(read->key, " k ");  // kept as stored; the import trims it
    ASSERT_EQ(read->files.size(), 1u);
    EXPECT_EQ(read->files[0].name, "a.kvxproof");
    EXPECT_EQ(read->files[0].fingerprint, "ab");
    EXPECT_EQ(read->files[0].size, std::optional<std::uint64_t>(12));
  }
  // A size that is left out and a size of null both read as no size, so neither can be mistaken
  // for 0.
  auto sizeless = backup::parse_manifest(manifest("1", R"([{"name":"a","fingerprint":"b"},{"name":"c","fingerprint":"d","size":null}])"));
  ASSERT_TRUE(sizeless);
  EXPECT_FALSE(sizeless->files[0].size);
  EXPECT_FALSE(sizeless->files[1].size);
  // Versions other than 1 and empty lists are read; the choice refuses them with their own sentences.
  EXPECT_EQ(backup::parse_manifest(manifest("0"))->version, 0u);
  // The largest value of an unsigned 32-bit number; one more, 4294967296, is in the refused list
  // below.
  EXPECT_EQ(backup::parse_manifest(manifest("4294967295"))->version, 4294967295u);
  EXPECT_TRUE(backup::parse_manifest(manifest("1", "[]"))->files.empty());
}

TEST(PhoneManifest, EverythingElseIsOneSentence) {
  // Most of these differ from a readable manifest in one point. 1.0 is refused although it equals
  // 1, and a repeated key is refused even when it is an unknown one. An entry in array form needs
  // its third element, whereas the object form may omit size. The rest include text after the
  // document, 300 nested arrays, a byte that is not valid UTF-8 and a byte order mark.
  const std::string refused[] = {
      manifest("-1"),
      manifest("1.5"),
      manifest("1.0"),
      manifest("4294967296"),
      manifest("\"1\""),
      R"({" version":1,"key":"k","files":[]})",
      R"({"version":1,"files":[]})",
      R"({"version":1,"key":"k"})",
      R"({"version":1,"key":7,"files":[]})",
      R"({"version":1,"key":"k","files":{}})",
      manifest("1", R"([{"name":"a.kvxproof"}])"),
      manifest("1", R"([{"name":"a.kvxproof","fingerprint":"ab","size":-1}])"),
      manifest("1", R"([{"name":"a.kvxproof","fingerprint":"ab","size":1.5}])"),
      manifest("1", R"([{"name":"a.kvxproof","fingerprint":"ab","name":"b.kvxproof"}])"),
      manifest("1", "[]", R"(,"version":1)"),
      manifest("1", "[]", R"(,"extra":1,"extra":2)"),
      manifest("1") + " x",
      manifest("1") + manifest("1"),
      R"([1,"k"])",
      R"([1,"k",[],null])",
      manifest("1", R"([["a.kvxproof","ab"]])"),
      manifest("1", "[]", R"(,"deep":)" + std::string(300, '[') + std::string(300, ']')),
      manifest("1", "[\"a.kvxproof\"]"),
      "{\"version\":1,\"key\":\"\xff\",\"files\":[]}",
      "",
      "null",
      "\xEF\xBB\xBF" + manifest("1"),
      " \xEF\xBB\xBF" + manifest("1"),
  };
  for (const auto& text : refused) {
    auto read = backup::parse_manifest(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "This is not a Kestrelshot phone transfer.") << text;
  }
}

}  // namespace
