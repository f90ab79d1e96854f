// The fake hosted backend (ui/tests/support/fake-backend-server.mjs) as a child process for the window
// tests: its certificate, and its fixed port held until it goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

namespace kvtest {

// The fake hosted backend as a child process: its certificate, and its port held until it goes.
class FakeBackend {
 public:
  // `mode` names one of the script's optional behaviours ("" for none).
  explicit FakeBackend(const std::filesystem::path& folder, const std::string& mode = "")
      : certificate_(folder / "backend.pem") {
    const std::string port = std::to_string(KV_TEST_BACKEND_PORT);
    std::vector<const char*> argv = {KV_NODE, KV_FAKE_BACKEND_SCRIPT, port.c_str(), KV_TEST_API_KEY, certificate_.c_str()};
    if (!mode.empty()) argv.push_back(mode.c_str());
    argv.push_back(nullptr);
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid_, &stdin_, &out, nullptr, &error)) {
      ADD_FAILURE() << "the fake backend did not start: " << (error ? error->message : "");
      g_clear_error(&error);
      return;
    }
    char buffer[16] = {};
    const ssize_t got = read(out, buffer, sizeof buffer - 1);
    close(out);
    ready_ = got > 0 && std::string(buffer).starts_with("ready");
  }
  ~FakeBackend() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      // The window's web processes may still hold connections (or a copy of the pipe) open.
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
  }
  bool ready() const { return ready_; }
  const std::filesystem::path& certificate() const { return certificate_; }

 private:
  std::filesystem::path certificate_;
  GPid pid_ = 0;
  gint stdin_ = -1;
  bool ready_ = false;
};

}  // namespace kvtest
