/*
 * Checks the wording of system error texts, from a plain number and from an error_code, and the
 * shape and freshness of generated identifiers.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/os_error.h"
#include "platform/uuid.h"

TEST(OsError, NamesTheSystemSentenceAndCode) {
  EXPECT_EQ(kv::platform::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(kv::platform::os_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
}

TEST(Uuid, IsVersion4HyphenatedLowerCaseAndFresh) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = kv::platform::new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 200 entries mean no identifier came up twice.
  EXPECT_EQ(seen.size(), 200u);
}
