// Every sentence the command layer shows the pages, word for word: a changed sentence must fail here.
#include <gtest/gtest.h>

#include <string>

#include "commands/args.h"
#include "commands/duplicate_keys.h"
#include "commands/frame.h"

// The layer's functions and constants sit on the left and the exact text expected by the pages on
// the right, so rewording a sentence means changing both sides on purpose.
TEST(CommandSentences, ReadWordForWord) {
  namespace commands = kv::commands;
  // Both halves are std::string, so even the prefix constant is compared by content and not by
  // pointer.
  const std::pair<std::string, std::string> sentences[] = {
      {commands::command_not_found_text("open_sesame"), "Command open_sesame not found"},
      {commands::kTaskStoppedPrefix, "The task stopped unexpectedly: "},
      {commands::task_panicked_text(7, "boom"), "task 7 panicked with message \"boom\""},
      {commands::task_panicked_text(7, std::nullopt), "task 7 panicked"},
      {commands::task_cancelled_text(7), "task 7 was cancelled"},
      {commands::invalid_args_text("name", "create_library", "invalid type: null, expected a string"),
       "invalid args `name` for command `create_library`: invalid type: null, expected a string"},
      {commands::missing_key_reason("create_library", "name"), "command create_library missing required key name"},
      {commands::repeated_key_text("update_archive", {"fields", "value"}),
       "invalid args `fields` for command `update_archive`: duplicate field `value`"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run lists all the sentences that differ.
  for (const auto& [constant, literal] : sentences) EXPECT_EQ(constant, literal);
}
