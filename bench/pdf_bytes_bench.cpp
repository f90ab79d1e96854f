// pdf_bytes_bench [PDF MiB] [rounds] [folder]: a page saving a PDF of 20 MiB (by default) with
// save_certificate_pdf, its bytes sent as a JSON array of numbers: the call's text read as the window
// reads a page's message, then the command run through the frame, saving the file where the dialog
// says. Each round runs in a child process of its own, which makes the call's text and then reads it;
// its peak memory is compared with the text's size.
//
// Target: peak <= 3x the call's text, the median of the rounds. Exits 1 when it is missed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/call_text.h"
#include "commands/frame.h"
#include "platform/credential_store.h"

namespace fs = std::filesystem;

namespace {

constexpr double kTarget = 3.0;

// The message a page sends: {"id", "cmd", "args": {"bytes": [...], "defaultName"}}, the bytes
// spread over 0 to 255 as compressed PDF streams are.
std::string call_text(std::uint64_t pdf_bytes) {
  std::string text = R"({"id":1,"cmd":"save_certificate_pdf","args":{"defaultName":"c.pdf","bytes":[37,80,68,70,45)";
  text.reserve(pdf_bytes * 4 + 200);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t i = 5; i < pdf_bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    text += ',';
    text += std::to_string(state & 0xFF);
  }
  text += "]}}";
  return text;
}

// In a child: makes the text, reads it and runs the command; exit 0 when the PDF was saved whole.
[[noreturn]] void save_in_child(const fs::path& folder, std::uint64_t pdf_bytes) {
  const std::string text = call_text(pdf_bytes);
  std::FILE* size_out = std::fopen((folder / "text-bytes").c_str(), "w");
  std::fprintf(size_out, "%zu\n", text.size());
  std::fclose(size_out);

  kv::platform::InMemoryCredentialStore memory;
  kv::commands::App app;
  app.credential_store = memory.store();
  app.place_overrides.app_data = folder / "appdata";
  app.place_overrides.home = folder;
  const fs::path saved = folder / "certificate.pdf";
  app.dialogs.save = [&](const kv::platform::SaveDialog&) -> kv::platform::PathAnswer { return std::optional(saved); };
  kv::commands::CommandFrame frame(app, kv::commands::build_command_table());
  const kv::commands::Json message = kv::commands::parse_call_text(text, kv::commands::ArgsPlace::args_member);
  auto answer = frame.call(message["cmd"].get<std::string>(), message["args"]);
  std::error_code error;
  std::_Exit(answer && fs::file_size(saved, error) == pdf_bytes ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::max(1ull, std::strtoull(argv[1], nullptr, 10)) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const kvbench::BenchFolder folder(parent, "kvpdfbench");
  ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);

  std::vector<double> ratios, peaks;
  double text_mb = 0;
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    if (child < 0) kvbench::give_up("fork", "");
    if (child == 0) save_in_child(folder.path, mib << 20);
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      kvbench::give_up("save_certificate_pdf", "the PDF was not saved");
    }
    std::FILE* size_in = std::fopen((folder.path / "text-bytes").c_str(), "r");
    unsigned long long text_bytes = 0;
    if (size_in == nullptr || std::fscanf(size_in, "%llu", &text_bytes) != 1) kvbench::give_up("text size", "");
    std::fclose(size_in);
    const double peak = static_cast<double>(usage.ru_maxrss) * 1024;
    text_mb = static_cast<double>(text_bytes) / 1e6;
    peaks.push_back(peak / 1e6);
    ratios.push_back(peak / static_cast<double>(text_bytes));
  }
  const double ratio = kvbench::median(ratios);
  std::printf("save_certificate_pdf of %llu MiB: call text %.1f MB, peak %.1f MB (median of %d)\n",
              static_cast<unsigned long long>(mib), text_mb, kvbench::median(peaks), rounds);
  std::printf("peak / call text       %.2fx (target <= %.1fx) %s\n", ratio, kTarget, ratio <= kTarget ? "ok" : "MISSED");
  return ratio <= kTarget ? 0 : 1;
}
