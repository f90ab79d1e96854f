/*
 * Checks the command tool from outside, by exit code and output of a real process, and the
 * scripted dialogs from inside, by calling them directly. The first test gives the child its own
 * app data folders through environment overrides. The second plays one script from start to end,
 * so the order of its dialog calls must match the order of the script's entries.
 */
#include <gtest/gtest.h>

#include "commands/command_tool.h"
#include "tools/dialog_script.h"

TEST(CommandTool, AnswersAnUnknownCommandWithTheFrameTextAndRefusesBadUsage) {
  kvtest::TempDir home;
  const kvtest::EnvironmentOverrides env = {{"APPDATA", (home / "roaming").string()},
                                            {"LOCALAPPDATA", (home / "local").string()}};
  kvtest::ToolRun unknown = kvtest::run_command_tool("no_such_command", "{}", env);
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "Command no_such_command not found\n");

  // A command that fails exits with 1 and prints its error, as above; arguments that do not parse
  // exit with 2 and leave standard output empty.
  kvtest::ToolRun not_json = kvtest::run_command_tool("list_local_archive", "{oops", env);
  EXPECT_EQ(not_json.exit_code, 2);
  EXPECT_TRUE(not_json.out.empty());

  // The script is valid JSON but an object instead of a list, which counts as bad usage too.
  kvtest::ToolRun bad_script =
      kvtest::run_command_tool("list_local_archive", "{}", {{"KV_DIALOG_SCRIPT", R"({"not":"a list"})"}});
  EXPECT_EQ(bad_script.exit_code, 2);
}

TEST(CommandTool, DialogScriptAnswersInOrderThenCancels) {
  kvtool::DialogScript script;
  ASSERT_TRUE(kvtool::load_dialog_script(
                  script, R"(["/m/a.jpg", ["/m/b.jpg", "/m/c.jpg"], null, true, false, "/out.pdf", {"error": "no display"}, 7])")
                  .has_value());
  std::vector<std::string> shown;
  script.on_shown = [&](const std::string& kind, const std::string& title) { shown.push_back(kind + ":" + title); };
  kv::platform::Dialogs dialogs = kvtool::script_dialogs(script);
  const auto open = [&](const std::string& title) {
    kv::platform::OpenDialog request;
    request.title = title;
    return dialogs.open(request);
  };
  const auto save = [&](const std::string& title) {
    kv::platform::SaveDialog request;
    request.title = title;
    return dialogs.save(request);
  };
  const auto confirm = [&](const std::string& title) {
    kv::platform::MessageDialog request;
    request.title = title;
    return dialogs.confirm(request);
  };

  using Paths = std::vector<std::filesystem::path>;
  // Each result has two layers: the outer one holds a value or an error, the inner one a choice or
  // nothing. A null entry is thus a successful call with no choice, while an "error" entry fails
  // the call.
  EXPECT_EQ(open("Choose").value(), Paths{"/m/a.jpg"});
  EXPECT_EQ(open("Choose files to seal").value(), (Paths{"/m/b.jpg", "/m/c.jpg"}));
  EXPECT_EQ(open("Choose").value(), std::nullopt);
  EXPECT_EQ(confirm("Replace?").value(), true);
  EXPECT_EQ(confirm("Replace?").value(), false);
  EXPECT_EQ(save("Save").value(), std::filesystem::path("/out.pdf"));
  EXPECT_EQ(save("Save").error(), "no display");
  // The entry 7 is no answer a confirm dialog can give, so the error quotes it after the fixed
  // text.
  EXPECT_EQ(confirm("Sure?").error(), std::string(kvtool::kScriptDoesNotFit) + "7");
  // The script has run out: every further dialog is cancelled.
  EXPECT_EQ(open("Choose").value(), std::nullopt);
  EXPECT_EQ(save("Save").value(), std::nullopt);
  EXPECT_EQ(confirm("Sure?").value(), false);
  // Eight scripted dialogs and three after the end make 11, so cancelled and failed ones are
  // reported as shown too.
  EXPECT_EQ(shown.size(), 11u);
  EXPECT_EQ(shown.front(), "open:Choose");
}
