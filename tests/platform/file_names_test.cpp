#include "platform/file_names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using kv::platform::AtomicFile;
using kv::platform::derived_file_name;
using kv::platform::kMaxFileNameBytes;
using kv::platform::name_within_limit;

constexpr const char* kCjk = "\xE5\x86\x99";          // 写, three bytes
constexpr const char* kEmoji = "\xF0\x9F\x93\xB7";    // 📷, four bytes
// What a partial file adds after the name; with the leading "." that is 26 bytes.
constexpr const char* kPartialTail = ".0123456789abcdef.partial";

std::string repeat(const std::string& piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// A name of exactly `bytes` bytes: 'a's and ".jpg".
std::string ascii_name(std::size_t bytes) { return std::string(bytes - 4, 'a') + ".jpg"; }

TEST(FileNames, DerivedNamesFitAndKeepTheExtension) {
  struct Case {
    std::string name;
    std::string expected;  // of derived_file_name(".", name, kPartialTail)
  };
  const std::string tail = kPartialTail;
  const Case cases[] = {
      {"a", ".a" + tail},
      {"a.jpg", ".a.jpg" + tail},
      // 229 bytes and the 26 a partial file adds are exactly 255: nothing is cut.
      {ascii_name(229), "." + ascii_name(229) + tail},
      // One byte more: the part before the extension gives up that byte.
      {ascii_name(230), "." + ascii_name(229) + tail},
      {ascii_name(255), "." + ascii_name(229) + tail},
      // 76 characters of three bytes: the cut falls inside a character, so the whole character goes.
      {"a" + repeat(kCjk, 76) + ".jpg", ".a" + repeat(kCjk, 74) + ".jpg" + tail},
      {"ab" + repeat(kEmoji, 60) + ".heic", ".ab" + repeat(kEmoji, 55) + ".heic" + tail},
      // An extension with no room beside it is cut with the rest; a leading dot is no extension.
      {"a." + std::string(253, 'e'), ".a." + std::string(227, 'e') + tail},
      {"." + std::string(254, 'b'), ".." + std::string(228, 'b') + tail},
      // Bytes that are not UTF-8 are cut where the room ends.
      {std::string(240, '\xFF') + ".jpg", "." + std::string(225, '\xFF') + ".jpg" + tail},
  };
  kvtest::TempDir temp;
  for (const Case& c : cases) {
    const std::string derived = derived_file_name(".", c.name, tail);
    EXPECT_EQ(derived, c.expected) << c.name;
    EXPECT_LE(derived.size(), kMaxFileNameBytes) << c.name;
    // The file system takes every derived name.
    kvtest::write_file(temp / derived, "x");
  }
  EXPECT_EQ(derived_file_name("", ascii_name(255)), ascii_name(255));
  EXPECT_EQ(name_within_limit("", repeat(kCjk, 85), "-cover-sheet.pdf"), repeat(kCjk, 79) + "-cover-sheet.pdf");
  EXPECT_EQ(name_within_limit("", "trip", "-cover-sheet.pdf"), "trip-cover-sheet.pdf");
}

// Partial and temporary files beside a target whose name already uses all 255 bytes.
TEST(FileNames, AtomicFilesBesideTheLongestNamesCommit) {
  kvtest::TempDir temp;
  const std::string longest = "a" + repeat(kCjk, 83) + ".jpeg";
  ASSERT_EQ(longest.size(), kMaxFileNameBytes);
  for (auto style : {AtomicFile::Style::tmp, AtomicFile::Style::partial}) {
    auto file = AtomicFile::create(temp / longest, style);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(kv::platform::write_all(file->fd(), kv::platform::as_bytes("bytes")));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(kvtest::read_file(temp / longest), "bytes");
  }
}

}  // namespace
