// compare_bench [bytes] [rounds] [folder]: compares a sealed original of `bytes` (default 1 GiB) with a
// suspect that differs in its last byte, through the command frame (compare_with_original, the
// preview copy made beforehand), against `sha256sum` of both files followed by `cmp` of the two.
// Both read from the page cache: every file is read once before the first round.
//
// Every round runs both sides back to back, alternating which goes first; the printed ratio is the
// median of the per-round ratios. Target: compare <= 1.3x sha256sum + cmp. Exits 1 when it is missed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalogue/access.h"
#include "catalogue/store.h"
#include "commands/frame.h"
#include "platform/credential_store.h"
#include "platform/files.h"
#include "vault/original.h"
#include "vault/seal.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using kvbench::Clock;
using kvbench::seconds_since;
using kvbench::give_up;
using kvbench::median;
using kvbench::time_pair;

constexpr double kBaselineTarget = 1.3;

// Runs `program` with `arguments`, its output discarded; its exit status.
int run_program(const char* program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv = {const_cast<char*>(program)};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  if (::posix_spawnp(&child, program, &actions, nullptr, argv.data(), environ) != 0) give_up(program, "spawn");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A catalogue with one sealed asset, its preview copy, and a suspect that differs in the last byte.
struct Comparison {
  Comparison(const fs::path& folder, std::uint64_t bytes) : app_data(folder / "appdata"), suspect(folder / "suspect.mov") {
    kv::platform::Places places({app_data, std::nullopt, std::nullopt});
    auto root = kv::catalogue::archive_root(places);
    if (!root) give_up("root", root.error());
    auto index = kv::catalogue::load_or_create_index(*root);
    if (!index) give_up("catalogue", index.error());

    kvbench::write_media(suspect, bytes);
    const kv::vault::SealServices services{memory.store(), {}, {}};
    auto sealed = kv::vault::seal_into_archive(services, *root, suspect, index->archives.front().id, {}, std::nullopt);
    if (!sealed) give_up("seal", sealed.error());
    asset_id = sealed->id;
    auto preview = kv::vault::verified_original_copy(memory.store(), *root, *sealed);
    if (!preview) give_up("preview copy", preview.error());
    copy = preview->path;

    const int fd = ::open(suspect.c_str(), O_RDWR | O_CLOEXEC);
    unsigned char last = 0;
    if (fd < 0 || ::pread(fd, &last, 1, static_cast<off_t>(bytes - 1)) != 1) give_up("suspect", "read");
    last ^= 0xff;
    if (::pwrite(fd, &last, 1, static_cast<off_t>(bytes - 1)) != 1) give_up("suspect", "write");
    ::close(fd);

    app.credential_store = memory.store();
    app.place_overrides = {app_data, std::nullopt, std::nullopt};
    app.settings.playback_port = 0;
    kv::catalogue::allow_read(app.read_allow_list, suspect);
    expected_diff = std::to_string(bytes - 1);
  }

  void compare() {
    auto answer = frame.call("compare_with_original", {{"assetId", asset_id}, {"suspectPath", suspect.string()}});
    if (!answer) give_up("compare_with_original", answer.error());
    if (answer->text.find("\"firstDiff\":" + expected_diff + ",") == std::string::npos) {
      give_up("compare_with_original", "unexpected answer " + answer->text.substr(0, 300));
    }
  }

  void baseline() const {
    if (run_program("sha256sum", {copy.string(), suspect.string()}) != 0) give_up("sha256sum", "exit status");
    if (run_program("cmp", {"-s", copy.string(), suspect.string()}) != 1) give_up("cmp", "exit status");
  }

  fs::path app_data;
  fs::path suspect;
  fs::path copy;
  std::string asset_id;
  std::string expected_diff;
  kv::platform::InMemoryCredentialStore memory;
  kv::commands::App app;
  kv::commands::CommandFrame frame{app, kv::commands::build_command_table()};
};

}  // namespace

int main(int argc, char** argv) {
  const kvbench::BenchArgs args = kvbench::parse_bench_args(argc, argv);
  if (args.media_bytes == 0) give_up("arguments", "the media needs at least one byte");
  const kvbench::BenchFolder folder(args.parent, "kvcomparebench");
  Comparison comparison(folder.path, args.media_bytes);
  comparison.baseline();  // warm-up: the page cache holds both files
  comparison.compare();

  std::vector<double> ratios, compare_times, baseline_times;
  for (int round = 0; round < args.rounds; ++round) {
    double compared = 0, baseline = 0;
    time_pair(round, [&] { comparison.compare(); }, [&] { comparison.baseline(); }, compared, baseline);
    ratios.push_back(compared / baseline);
    compare_times.push_back(compared);
    baseline_times.push_back(baseline);
  }

  const double ratio = median(ratios);
  std::printf("files                    two of %.2f GiB, differing in the last byte\n",
              static_cast<double>(args.media_bytes) / static_cast<double>(std::uint64_t{1} << 30));
  std::printf("compare_with_original    %.3f s median of %zu\n", median(compare_times), compare_times.size());
  std::printf("sha256sum + cmp          %.3f s median of %zu\n", median(baseline_times), baseline_times.size());
  std::printf("compare / baseline       %.2fx median of per-round ratios (target <= %.1fx)\n", ratio, kBaselineTarget);
  const bool met = ratio <= kBaselineTarget;
  std::printf("%s\n", met ? "targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}
