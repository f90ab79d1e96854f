// The local player in the real window (run on a private X display by with-display.sh): a page of the
// app's own scheme plays sealed-media previews from 127.0.0.1, a different origin than its own, loads
// their metadata, seeks into the middle and plays on from there. The videos are made by ffmpeg in
// the test: a WebM (VP8) and an ordinary H.264 .mp4, which needs the libav decoders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/config.h"
#include "app/embedded_site.h"
#include "app/shell.h"
#include "commands/app.h"
#include "commands/command_table.h"
#include "commands/frame.h"
#include "media/playback.h"
#include "page_driver.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using kvtest::run_in_page;
using kvtest::spin_until;

int listen_on_loopback(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// A pass-through between the web view and the player that notes each request's Range header and the
// status the player answered, so the test sees what went over the wire. It lives until the process
// ends (its threads are detached), like the player itself.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::uint16_t player_port) : player_port_(player_port) {
    listener_ = listen_on_loopback(port_);
    if (listener_ >= 0) std::thread([this] { accept_loop(); }).detach();
  }
  std::uint16_t port() const { return port_; }

  // "<range or 'whole'> -> <status line>" for each request so far.
  std::vector<std::string> exchanges() {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) std::thread([this, client] { relay(client); }).detach();
    }
  }

  void relay(int client) {
    std::string head;
    char buffer[65536];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return (void)::close(client);
      head.append(buffer, static_cast<std::size_t>(got));
    }
    std::smatch range;
    const std::string asked =
        std::regex_search(head, range, std::regex("\r\nrange: *([^\r]*)", std::regex::icase)) ? range[1].str() : "whole";
    const int player = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(player_port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(player, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(player, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      std::string answer_start;  // up to the end of the status line
      for (;;) {
        const ssize_t got = ::recv(player, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        if (answer_start.find("\r\n") == std::string::npos) {
          answer_start.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(got, 128)));
          if (const auto end = answer_start.find("\r\n"); end != std::string::npos) {
            std::lock_guard lock(mutex_);
            exchanges_.push_back(asked + " -> " + answer_start.substr(0, end));
          }
        }
        if (::send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
      }
    }
    ::close(player);
    ::close(client);
  }

  std::uint16_t player_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::mutex mutex_;
  std::vector<std::string> exchanges_;
};

constexpr double kClipSeconds = 20;

// Makes a 20-second clip from the lavfi `source` at 320 by 240 and 25 frames a second, passed through
// `filters` (empty, or starting with ','), with a key frame every second; false when ffmpeg failed.
bool make_clip(const std::filesystem::path& out, const std::string& source, const std::string& filters,
               const std::string& codec_options) {
  const std::string command = fmt::format(
      "ffmpeg -nostdin -loglevel error -y -threads 2 -f lavfi -i \"{}=s=320x240:r=25:d={}{}\" {} -threads 2 -g 25 '{}'",
      source, kClipSeconds, filters, codec_options, out.string());
  gint status = 0;
  return g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr) && status == 0;
}

// The start of each ranged 206 answer in `exchanges` ("bytes=<start>-..." -> "HTTP/1.1 206 ...").
std::vector<std::uint64_t> partial_answer_starts(const std::vector<std::string>& exchanges) {
  std::vector<std::uint64_t> starts;
  const std::regex partial("^bytes=(\\d+)-\\d* -> HTTP/1\\.1 206 Partial Content$");
  for (const std::string& exchange : exchanges) {
    std::smatch match;
    if (std::regex_match(exchange, match, partial)) starts.push_back(std::stoull(match[1].str()));
  }
  return starts;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class PlaybackWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through with-display.sh)";
    setenv("LOCALAPPDATA", (temp_.path() / "local").c_str(), 1);
    setenv("APPDATA", (temp_.path() / "roaming").c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // Opens the window on the home page with a policy that admits the media of this test's player:
  // the program's own player runs on its fixed port, a test's on a free one.
  void open(std::uint16_t player_port) {
    kv::platform::Settings settings;
    settings.backend_host = "backend.invalid";
    settings.maker_web_host = "maker.invalid";
    context_ = kv::app::build_context(settings, kv::app::embedded_site());
    for (auto& directive : context_->policy.directives) {
      if (directive.name == "media-src") directive.sources.push_back(fmt::format("http://127.0.0.1:{}", player_port));
    }
    frame_.emplace(app_, kv::commands::CommandTable{}, kv::commands::FrameOptions{});
    shell_.emplace(*context_, app_, *frame_);
    app_.events = shell_->events();
    ASSERT_TRUE(shell_->open_main_window(nullptr, "/").has_value());
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view()); }, 15s));
  }

  WebKitWebView* view() { return shell_->web_view(); }

  // Waits until `condition` (a script expression) is true in the page; false at the time limit.
  bool page_reaches(const std::string& condition, std::chrono::milliseconds limit = 20s) {
    return spin_until([&] { return run_in_page(view(), "return !!(" + condition + ");") == "true"; }, limit);
  }

  // Plays `url` in a <video> of the page: metadata, a seek into the middle, and playing on from there.
  void plays_and_seeks(const std::string& url) {
    ASSERT_EQ(run_in_page(view(), R"(
      const video = document.createElement('video');
      video.muted = true;
      video.preload = 'metadata';
      window.__seen = [];
      for (const name of ['loadedmetadata', 'seeked', 'playing', 'error']) {
        video.addEventListener(name, () => window.__seen.push(name));
      }
      video.src = )" + kv::commands::Json(url).dump() + R"(;
      // In view above the page: the web view suspends a video it cannot see.
      video.style.cssText = 'position: fixed; top: 0; left: 0; width: 320px; height: 180px; z-index: 2147483647';
      document.body.appendChild(video);
      window.__video = video;
      return location.protocol;)"),
              "\"kestrel:\"");
    const std::string failure = "(window.__video.error ? 'error ' + window.__video.error.code + ' ' + window.__video.error.message : '')";
    ASSERT_TRUE(page_reaches("window.__seen.includes('loadedmetadata')"))
        << run_in_page(view(), "return [window.__seen, " + failure + "];");
    const double duration = std::stod(run_in_page(view(), "return window.__video.duration;"));
    EXPECT_NEAR(duration, kClipSeconds, 0.5);

    run_in_page(view(), "window.__video.currentTime = window.__video.duration / 2; return true;");
    ASSERT_TRUE(page_reaches("window.__seen.includes('seeked')")) << run_in_page(view(), "return [window.__seen, " + failure + "];");
    const double landed = std::stod(run_in_page(view(), "return window.__video.currentTime;"));
    EXPECT_NEAR(landed, duration / 2, 0.6);

    run_in_page(view(), "window.__video.play().catch((e) => window.__seen.push('refused ' + e.name)); return true;");
    EXPECT_TRUE(page_reaches(fmt::format("window.__video.currentTime > {}", landed + 0.5)))
        << run_in_page(view(), "return [window.__seen, window.__video.currentTime, " + failure + "];");
  }

  kvtest::TempDir temp_;
  kv::commands::App app_;
  std::optional<kv::app::Context> context_;
  std::optional<kv::commands::CommandFrame> frame_;
  std::optional<kv::app::Shell> shell_;
};

TEST_F(PlaybackWindow, AWebmFromThePlayerPlaysAndSeeksInAPageOfTheAppsScheme) {
  // VP8 noise at 16 Mbit/s: some 30 MB, so the middle is not in what the first request brought. The
  // page loads it through a relay that notes each request, so the seek is seen to ask the player for
  // a range from the middle and to get a 206 for it.
  const auto clip = temp_.path() / "clip.webm";
  ASSERT_TRUE(make_clip(clip, "nullsrc", ",geq=lum='random(1)*255':cb=128:cr=128",
                        "-c:v libvpx -b:v 16M -minrate 16M -maxrate 16M -deadline realtime -cpu-used 8"));
  const auto url = kv::media::register_playback(clip, 0);
  ASSERT_TRUE(url.has_value()) << url.error();
  RecordingRelay relay(*kv::media::playback_port_in_use());
  open(relay.port());
  const std::string path = url->substr(url->find("/p/"));
  plays_and_seeks(fmt::format("http://127.0.0.1:{}{}", relay.port(), path));

  const auto exchanges = relay.exchanges();
  const auto size = std::filesystem::file_size(clip);
  const auto starts = partial_answer_starts(exchanges);
  EXPECT_TRUE(std::any_of(starts.begin(), starts.end(),
                          [&](std::uint64_t start) { return start > size * 35 / 100 && start < size * 65 / 100; }))
      << "no range from the middle was asked and answered:\n" << joined(exchanges);
}

TEST_F(PlaybackWindow, AnOrdinaryMp4FromThePlayerPlaysAndSeeks) {
  const auto clip = temp_.path() / "clip.mp4";
  ASSERT_TRUE(make_clip(clip, "testsrc", "", "-c:v libx264 -pix_fmt yuv420p -preset ultrafast -movflags +faststart"));
  const auto url = kv::media::register_playback(clip, 0);
  ASSERT_TRUE(url.has_value()) << url.error();
  open(*kv::media::playback_port_in_use());
  plays_and_seeks(*url);
}

}  // namespace
