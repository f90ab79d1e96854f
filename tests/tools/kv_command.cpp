// kv_command: runs commands through the command frame, as a page would call them, against the
// application data folders of its environment (APPDATA, LOCALAPPDATA, HOME). Built for integration
// and crash tests; not part of the product.
//
//   kv_command <name> ['<json args>']      one command (args default to {})
//   kv_command --batch                     one command per line of standard input
//
// One command: exit 0 with the JSON result on standard output, exit 1 with the error text on
// standard output. Batch: one process and one application state for every line; each input line is
// {"name": ..., "args": {...}} ("args" may be left out) and gets one answer line, {"ok": <result>} or
// {"error": "<text>"}, in input order; the exit status is 0 at the end of the input. Exit 2: a usage
// error on standard error. Dialogs answer from KV_DIALOG_SCRIPT (see dialog_script.h), or are
// cancelled. Each event and each dialog shown is one line on standard error: "event <name> <payload>"
// or "dialog <kind> <title>". KV_PLAYBACK_PORT, when set, is the local player's port (0: a free one),
// so that tests running at once do not contend for the program's own. KV_FFMPEG and KV_PDFTOPPM, when
// set, name the poster decoders to run. KV_TEST_BACKEND_HOST, KV_TEST_BACKEND_DOMAIN and
// KV_TEST_BACKEND_API_KEY replace the build's backend settings; KV_TEST_CA_FILE and KV_TEST_CONNECT_TO
// point the HTTPS client at a local fake backend. KV_TEST_UPDATE_FEED_URL, when set, is the update
// feed's address (reached through the same CA and connect-to). Files open with the desktop's default
// programs, as the user's XDG folders register them.
//
// Test-only variables: KV_TEST_CREDENTIALS names a file whose lines ("<target name>\t<user
// name>\t<secret in hex>") fill an in-memory credential store used instead of the Secret Service;
// KV_TEST_KILL_AT_EVENT=N makes the process kill itself (SIGKILL) right after printing its N-th event.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/call_text.h"
#include "commands/duplicate_keys.h"
#include "commands/frame.h"
#include "media/shell_thumbnail.h"
#include "platform/opener.h"
#include "tools/dialog_script.h"

namespace {

using Json = nlohmann::json;

std::mutex stderr_mutex;

void note(const std::string& line) {
  std::lock_guard lock(stderr_mutex);
  std::cerr << line << std::endl;
}

// Writes the answer line of `reply`; a result goes out as it is, not copied into a line first (a
// listing can be hundreds of megabytes).
void write_answer_line(const kv::commands::Reply& reply) {
  if (reply) {
    std::cout << "{\"ok\":" << reply->text << "}" << std::endl;
  } else {
    std::cout << Json{{"error", reply.error()}}.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  }
}

kv::commands::Reply run_line(kv::commands::CommandFrame& frame, const std::string& line) {
  const Json request = kv::commands::parse_call_text(line, kv::commands::ArgsPlace::args_member);
  if (request.is_discarded() || !request.is_object() || !request.contains("name") || !request["name"].is_string()) {
    return tl::make_unexpected(std::string("kv_command: a line must be {\"name\": ..., \"args\": {...}}"));
  }
  const std::string name = request["name"].get<std::string>();
  if (auto repeated = kv::commands::find_repeated_argument_key(line, "args"); repeated && frame.offers(name)) {
    return tl::make_unexpected(kv::commands::repeated_key_text(name, *repeated));
  }
  const Json args = request.contains("args") ? request["args"] : Json::object();
  return frame.call(name, args);
}

int run_batch(kv::commands::CommandFrame& frame) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    write_answer_line(run_line(frame, line));
  }
  return 0;
}

// The test-only settings and client options: a fake hosted backend on 127.0.0.1 under a reserved
// test domain, its CA, and where its name is reached (libcurl's connect-to, comma-separated).
void apply_test_backend(kv::commands::App& app) {
  auto set_from = [](const char* name, std::string& target) {
    if (const char* value = std::getenv(name); value != nullptr) target = value;
  };
  set_from("KV_TEST_BACKEND_HOST", app.settings.backend_host);
  set_from("KV_TEST_BACKEND_DOMAIN", app.settings.backend_domain);
  set_from("KV_TEST_BACKEND_API_KEY", app.settings.public_api_key);
  set_from("KV_TEST_UPDATE_FEED_URL", app.settings.update_feed_url);
  kv::platform::HttpsClientOptions options;
  set_from("KV_TEST_CA_FILE", options.ca_file);
  std::string connect_to;
  set_from("KV_TEST_CONNECT_TO", connect_to);
  for (std::size_t start = 0; start < connect_to.size();) {
    const std::size_t comma = std::min(connect_to.find(',', start), connect_to.size());
    if (comma > start) options.connect_to.push_back(connect_to.substr(start, comma - start));
    start = comma + 1;
  }
  if (!options.ca_file.empty() || !options.connect_to.empty()) {
    app.https_client = kv::platform::curl_https_client(std::move(options));
  }
}

// The store a crash test seeded, read from KV_TEST_CREDENTIALS; false when the file cannot be read.
bool load_test_credentials(const char* file, kv::platform::InMemoryCredentialStore& memory) {
  std::ifstream lines(file);
  if (!lines) return false;
  std::string line;
  while (std::getline(lines, line)) {
    const auto first = line.find('\t');
    const auto second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    kv::platform::SecretBytes secret;
    for (std::size_t at = second + 1; at + 1 < line.size(); at += 2) {
      secret.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(at, 2), nullptr, 16)));
    }
    memory.entries[line.substr(0, first)] = {line.substr(first + 1, second - first - 1), secret};
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool batch = argc == 2 && std::string(argv[1]) == "--batch";
  if (argc < 2 || argc > 3 || (!batch && std::string(argv[1]).starts_with("--"))) {
    std::cerr << "usage: kv_command <name> ['<json args>'] | kv_command --batch\n";
    return 2;
  }
  const Json args = batch ? Json::object() : kv::commands::parse_call_text(argc == 3 ? argv[2] : "{}", kv::commands::ArgsPlace::whole_text);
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
  static kv::platform::InMemoryCredentialStore test_credentials;
  if (const char* file = std::getenv("KV_TEST_CREDENTIALS"); file != nullptr && *file != '\0') {
    if (!load_test_credentials(file, test_credentials)) {
      std::cerr << "kv_command: KV_TEST_CREDENTIALS: cannot read " << file << "\n";
      return 2;
    }
    app.credential_store = test_credentials.store();
  }
  const char* kill_at = std::getenv("KV_TEST_KILL_AT_EVENT");
  const long kill_at_event = kill_at != nullptr ? std::atol(kill_at) : 0;
  app.events.emit = [kill_at_event](const std::string& event, const kv::platform::EventPayload& payload) {
    static std::atomic<long> sent{0};
    note("event " + event + " " + payload.dump());
    if (++sent == kill_at_event) ::kill(::getpid(), SIGKILL);
  };
  app.opener = kv::platform::desktop_opener();
  apply_test_backend(app);

  // The decoders of posters, so that a test can put programs in their place that hang, crash or flood.
  bool programs_replaced = false;
  if (const char* program = std::getenv("KV_FFMPEG"); program != nullptr && *program != '\0') {
    app.settings.ffmpeg_program = program;
    programs_replaced = true;
  }
  if (const char* program = std::getenv("KV_PDFTOPPM"); program != nullptr && *program != '\0') {
    app.settings.pdftoppm_program = program;
    programs_replaced = true;
  }
  if (programs_replaced) app.posters = kv::media::shell_poster_source(app.process_launcher, kv::media::poster_programs(app.settings));

  if (const char* port = std::getenv("KV_PLAYBACK_PORT"); port != nullptr && *port != '\0') {
    const std::string_view text(port);
    std::uint16_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size()) {
      std::cerr << "kv_command: KV_PLAYBACK_PORT must be a port number\n";
      return 2;
    }
    app.settings.playback_port = value;
  }

  kv::commands::CommandFrame frame(app, kv::commands::build_command_table());
  if (batch) return run_batch(frame);
  kv::commands::Reply reply;
  auto repeated = argc == 3 ? kv::commands::find_repeated_argument_key(argv[2]) : std::nullopt;
  if (repeated && frame.offers(argv[1])) {
    reply = tl::make_unexpected(kv::commands::repeated_key_text(argv[1], *repeated));
  } else {
    reply = frame.call(argv[1], args);
  }
  std::cout << (reply ? reply->text : reply.error()) << std::endl;
  return reply ? 0 : 1;
}
