// What a file chooser's answer becomes: only paths on this machine, and the sign a confirmation shows.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/gtk_dialogs.h"

namespace {

TEST(ChosenFiles, AFileUriNamesALocalPathOnlyWithoutAForeignHost) {
  const struct {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/u/a%20b.jpg", "/home/u/a b.jpg"},
      {"file://localhost/home/u/a.jpg", "/home/u/a.jpg"},
      {"file://LOCALHOST/home/u/a.jpg", "/home/u/a.jpg"},
      // The path would name this machine's own /etc/passwd, not the file on the other machine.
      {"file://evil.example/etc/passwd", std::nullopt},
      {"file://127.0.0.1/etc/passwd", std::nullopt},
      {"file://localhost.evil.example/etc/passwd", std::nullopt},
      {"file:relative/a.jpg", std::nullopt},
      {"https://evil.example/a.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = kv::app::local_path_of_file_uri(c.uri);
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path) << c.uri;
  }
  EXPECT_EQ(kv::app::local_path_of_file_uri(nullptr), std::nullopt);
}

TEST(ChosenFiles, ALocalFileGivesItsPath) {
  GFile* file = g_file_new_for_path("/home/u/photo one.jpg");
  EXPECT_EQ(kv::app::chosen_local_path(file), std::filesystem::path("/home/u/photo one.jpg"));
  g_object_unref(file);
}

TEST(ConfirmDialogs, AWarningShowsTheWarningSignAndEverythingElseAQuestion) {
  EXPECT_EQ(kv::app::confirm_message_type(kv::platform::MessageKind::warning), GTK_MESSAGE_WARNING);
  EXPECT_EQ(kv::app::confirm_message_type(kv::platform::MessageKind::info), GTK_MESSAGE_QUESTION);
}

}  // namespace
