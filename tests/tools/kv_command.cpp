// kv_command: runs one command through the command frame, as a page would call it, against the
// application data folders of its environment (APPDATA, LOCALAPPDATA, HOME). Built for integration
// and crash tests; not part of the product.
//
//   kv_command <name> ['<json args>']      (args default to {})
//
// Exit 0: the JSON result on standard output. Exit 1: the error text on standard output.
// Exit 2: a usage error on standard error. Dialogs answer from KV_DIALOG_SCRIPT (see
// dialog_script.h), or are cancelled. Each event and each dialog shown is one line on standard
// error: "event <name> <payload>" or "dialog <kind> <title>".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "commands/frame.h"
#include "tools/dialog_script.h"

namespace {

std::mutex stderr_mutex;

void note(const std::string& line) {
  std::lock_guard lock(stderr_mutex);
  std::cerr << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: kv_command <name> ['<json args>']\n";
    return 2;
  }
  const std::string name = argv[1];
  const auto args = nlohmann::json::parse(argc == 3 ? argv[2] : "{}", nullptr, false);
  if (args.is_discarded()) {
    std::cerr << "kv_command: the arguments are not JSON\n";
    return 2;
  }

  kvtool::DialogScript script;
  script.on_shown = [](const std::string& kind, const std::string& title) { note("dialog " + kind + " " + title); };
  if (const char* text = std::getenv("KV_DIALOG_SCRIPT"); text != nullptr && *text != '\0') {
    if (auto loaded = kvtool::load_dialog_script(script, text); !loaded) {
      std::cerr << "kv_command: KV_DIALOG_SCRIPT: " << loaded.error() << "\n";
      return 2;
    }
  }

  kv::commands::App app;
  app.dialogs = kvtool::script_dialogs(script);
  app.events.emit = [](const std::string& event, const kv::platform::EventPayload& payload) {
    note("event " + event + " " + payload.dump());
  };

  kv::commands::Reply reply;
  {
    kv::commands::CommandFrame frame(app, kv::commands::build_command_table());
    reply = frame.call(name, args);
  }
  std::cout << (reply ? reply->text : reply.error()) << std::endl;
  return reply ? 0 : 1;
}
