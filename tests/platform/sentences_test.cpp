// Every sentence the platform layer shows the user, word for word: a changed sentence must fail here.
#include <gtest/gtest.h>

#include <string>

#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "platform/os_error.h"

TEST(PlatformSentences, ReadWordForWord) {
  namespace platform = kv::platform;
  const std::pair<std::string, std::string> sentences[] = {
      {platform::kDialogChannelClosed, "receiving on a closed channel"},
      {platform::kNoAppDataFolder,
       "The app data folder could not be found: none of APPDATA, XDG_DATA_HOME and HOME is set."},
      {platform::kOpenPathNotAbsolute, "The path is not absolute."},
      {platform::os_error_text(2), "No such file or directory (os error 2)"},
      {platform::os_error_text(40), "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& [constant, literal] : sentences) EXPECT_EQ(constant, literal);
}
