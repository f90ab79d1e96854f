// catalogue_edit_bench [assets] [rounds] [folder]: one click on a page that changes the catalogue of
// `assets` photos (default 10,000) — creating a library, a caption (title and description), tags —
// and the listing the page asks for right after it, both sent to one running program (kv_command
// --batch, which has listed the catalogue once at its start, as the pages do), timed from sending the
// edit to receiving the whole listing. Compared with python3's json.load of the same index.json.
//
// Every round runs both sides of a ratio back to back, alternating which goes first; each printed
// ratio is the median of the per-round ratios. Target: edit + listing <= 2x json.load, for each kind
// of edit. Exits 1 when a target is missed.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "photo_catalogue.h"

namespace fs = std::filesystem;

namespace {

using kvbench::give_up;
using kvbench::median;
using kvbench::time_pair;

constexpr double kTarget = 2.0;

// kv_command --batch on its own app data folder, spoken to through pipes.
class BatchTool {
 public:
  explicit BatchTool(const fs::path& base) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) give_up("pipe", "");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string credentials = (base / "credentials").string();
    std::FILE* empty = std::fopen(credentials.c_str(), "w");
    if (empty == nullptr) give_up("credentials", credentials);
    std::fclose(empty);
    std::vector<std::string> environment = {"APPDATA=" + (base / "appdata").string(), "HOME=" + base.string(),
                                            "XDG_RUNTIME_DIR=" + base.string(), "KV_TEST_CREDENTIALS=" + credentials,
                                            "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string tool = KV_COMMAND_TOOL, batch = "--batch";
    char* argv[] = {tool.data(), batch.data(), nullptr};
    if (::posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv, envp.data()) != 0) give_up("kv_command", "spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  BatchTool(const BatchTool&) = delete;
  BatchTool& operator=(const BatchTool&) = delete;
  ~BatchTool() {
    std::fclose(in_);
    std::fclose(out_);
    std::free(line_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends one command line and waits for its whole answer; gives up on an error answer.
  void call(const std::string& request) {
    std::fputs((request + "\n").c_str(), in_);
    std::fflush(in_);
    const ssize_t length = ::getline(&line_, &capacity_, out_);
    if (length < 0) give_up("kv_command", "no answer to " + request);
    if (std::string_view(line_, static_cast<std::size_t>(length)).starts_with("{\"error\"")) {
      give_up("kv_command", std::string(line_, static_cast<std::size_t>(std::min<ssize_t>(length, 300))));
    }
  }

 private:
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  char* line_ = nullptr;
  std::size_t capacity_ = 0;
};

struct EditKind {
  const char* label;
  std::string (*request)(int round);
};

const EditKind kEdits[] = {
    {"create_library", [](int round) {
       return "{\"name\":\"create_library\",\"args\":{\"name\":\"Trips " + std::to_string(round) + "\"}}";
     }},
    {"caption", [](int round) {
       return "{\"name\":\"update_archive_asset_meta\",\"args\":{\"assetId\":\"" + kvbench::asset_id(round) +
              "\",\"title\":\"Harbour " + std::to_string(round) + "\",\"description\":\"At dawn\"}}";
     }},
    {"tags", [](int round) {
       return "{\"name\":\"update_archive_tags\",\"args\":{\"assetId\":\"" + kvbench::asset_id(round) +
              "\",\"tags\":[\"sea\",\"boat\"],\"merge\":true}}";
     }},
};

constexpr const char* kListing = "{\"name\":\"list_local_archive\"}";

}  // namespace

int main(int argc, char** argv) {
  const int assets = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10'000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const kvbench::BenchFolder folder(parent, "kveditbench");
  ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);

  const std::string thumbnail = kvbench::photo_thumbnail();
  kvbench::Catalogue catalogue(folder.path, assets, thumbnail);
  const auto index_bytes = fs::file_size(catalogue.index_file());
  BatchTool tool(folder.path);
  tool.call(kListing);  // the pages list the catalogue when they open
  kvbench::python_json_load(catalogue.index_file());

  bool met = true;
  std::printf("catalogue              %d assets, index.json %.1f MB\n", assets, static_cast<double>(index_bytes) / 1e6);
  for (const EditKind& edit : kEdits) {
    std::vector<double> clicks, loads, ratios;
    for (int round = 0; round < rounds; ++round) {
      double click = 0, loaded = 0;
      time_pair(
          round,
          [&] {
            tool.call(edit.request(round));
            tool.call(kListing);
          },
          [&] { kvbench::python_json_load(catalogue.index_file()); }, click, loaded);
      clicks.push_back(click);
      loads.push_back(loaded);
      ratios.push_back(click / loaded);
    }
    const double ratio = median(ratios);
    met = met && ratio <= kTarget;
    std::printf("%-15s + listing %.3f s, json.load %.3f s: %.2fx median of %d rounds (target <= %.1fx)\n", edit.label,
                median(clicks), median(loads), ratio, rounds, kTarget);
  }
  std::printf("%s\n", met ? "targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}
