/*
 * Writes a short text record when the program dies, by one of three routes. An explicit panic and
 * std::terminate go through write_startup_panic, which may allocate; a fatal signal goes through
 * on_fatal_signal, which uses only plain system calls and the paths that install_panic_hook stored
 * in signal_record. The hook therefore has to run before a signal can be recorded. After the
 * record, terminate and signals pass on to the handling that was there before, while panic exits
 * at once.
 */
#include "app/panic.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "platform/files.h"
#include "platform/folders.h"

namespace kv::app {
namespace {

constexpr const char* kUnknownFile = "<unknown>";

std::terminate_handler previous_terminate = nullptr;

// What a signal handler needs, prepared while it is still safe to allocate.
struct SignalRecord {
  std::array<char, 4096> folder{};  // "" when there is no folder
  std::array<char, 4096> file{};
};
SignalRecord signal_record;

// SIGABRT is not among them, so the abort that ends on_terminate does not replace the record just
// written with a signal's.
constexpr std::array<int, 4> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// Same order as kFatalSignals: entry i holds the action that signal i had before the hook.
std::array<struct sigaction, kFatalSignals.size()> previous_actions{};

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    default: return "signal";
  }
}

std::string thread_name() {
  std::array<char, 32> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0 || name[0] == '\0') return "<unnamed>";
  return name.data();
}

// mkdir -p with calls that are safe inside a signal handler (the file floor allocates, so a fatal
// signal cannot use it); `path` is changed and restored.
void make_folders_signal_safe(char* path) {
  // Starts after the first character, so the leading slash is not cut into an empty path. For
  // "/a/b" it makes "/a", then the last call makes "/a/b"; a folder that exists already just makes
  // mkdir fail, which is ignored.
  for (char* cursor = path + 1; *cursor != '\0'; ++cursor) {
    if (*cursor != '/') continue;
    *cursor = '\0';
    mkdir(path, 0700);
    *cursor = '/';
  }
  mkdir(path, 0700);
}

void write_all(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = write(fd, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

void on_fatal_signal(int signal_number) {
  if (signal_record.file[0] != '\0') {
    make_folders_signal_safe(signal_record.folder.data());
    const int fd = open(signal_record.file.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, "panicked at ");
      write_all(fd, kUnknownFile);
      write_all(fd, ":0:0:\nfatal signal ");
      write_all(fd, signal_name(signal_number));
      write_all(fd, "\n");
      close(fd);
    }
  }
  // The old action is put back before the signal is raised again. The signal is blocked while its
  // handler runs, so the raised one arrives on return and meets the old action, by default the end
  // of the process.
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == signal_number) sigaction(signal_number, &previous_actions[i], nullptr);
  }
  raise(signal_number);
}

// The message of the exception in flight, if any: what() of a std::exception, else its type.
std::optional<std::string> current_exception_message() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return std::nullopt;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::nullopt;
  }
}

void on_terminate() {
  write_startup_panic({kUnknownFile, 0, 0}, current_exception_message());
  if (previous_terminate) previous_terminate();
  // A terminate handler must not return, so this stands behind a previous handler that does.
  std::abort();
}

void copy_path(std::array<char, 4096>& into, const std::filesystem::path& path) {
  const std::string text = path.string();
  // The text needs room for its closing null: 4095 bytes fit, 4096 do not. A path too long leaves
  // the array empty, and an empty file name makes on_fatal_signal skip the record.
  if (text.size() >= into.size()) return;
  std::memcpy(into.data(), text.c_str(), text.size() + 1);
}

// A stack overflow raises SIGSEGV with no room left for a handler's frame, so the handlers run on
// this separate stack (SA_ONSTACK). It is set for the calling thread only.
void install_alternate_signal_stack() {
  static std::array<char, 64 * 1024> stack;
  stack_t alternate{};
  alternate.ss_sp = stack.data();
  alternate.ss_size = stack.size();
  sigaltstack(&alternate, nullptr);
}

}  // namespace

std::string panic_record_text(const PanicLocation& location, const std::optional<std::string>& message) {
  std::string text = "panicked at " + location.file + ":" + std::to_string(location.line) + ":" +
                     std::to_string(location.column);
  if (message) return text + ":\n" + *message + "\n";
  return text + "\n";
}

std::optional<std::filesystem::path> panic_record_folder() { return platform::local_app_data_folder(); }

void write_startup_panic(const PanicLocation& location, const std::optional<std::string>& message) {
  try {
    const auto folder = panic_record_folder();
    if (!folder) return;
    // Creates the folder (0700) with its missing parents; the write takes no lock of ours.
    (void)platform::write_file_atomic(*folder / kPanicFileName, panic_record_text(location, message));
  } catch (...) {
    // A record that cannot be written is dropped; the previous handler still runs.
  }
}

void install_panic_hook() {
  if (const auto folder = panic_record_folder()) {
    copy_path(signal_record.folder, *folder);
    copy_path(signal_record.file, *folder / kPanicFileName);
  }
  previous_terminate = std::set_terminate(on_terminate);
  install_alternate_signal_stack();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kFatalSignals[i], &action, &previous_actions[i]);
  }
}

void panic(std::string_view message, std::source_location where) {
  const PanicLocation location{where.file_name(), static_cast<unsigned>(where.line()),
                               static_cast<unsigned>(where.column())};
  const std::string text(message);
  write_startup_panic(location, text);
  std::fprintf(stderr, "\nthread '%s' %s", thread_name().c_str(), panic_record_text(location, text).c_str());
  std::fflush(stderr);
  // Leaves without running destructors or exit handlers, which is why the error stream is flushed
  // by hand just before.
  std::_Exit(kPanicExitStatus);
}

}  // namespace kv::app
