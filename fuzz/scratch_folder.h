// What the fuzz targets of the application's readers share: a private folder for the files an input
// is written to (the readers take paths), and the loud end of a broken invariant.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvfuzz {

// A report libFuzzer keeps as a crash, with the input that caused it.
[[noreturn]] inline void invariant_broken(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

// A mode-0700 folder made once per fuzzing process and removed with it; each input overwrites the
// files it writes there.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvfuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) invariant_broken("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Replaces `name` in the folder with exactly `size` bytes of `data`; the path written.
  std::filesystem::path write(const std::string& name, const std::uint8_t* data, std::size_t size) const {
    const std::filesystem::path file = path_ / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) invariant_broken("cannot write the scratch file " + file.string());
    std::size_t done = 0;
    while (done < size) {
      const ssize_t count = ::write(fd, data + done, size - done);
      if (count <= 0) invariant_broken("short write to the scratch file " + file.string());
      done += static_cast<std::size_t>(count);
    }
    ::close(fd);
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kvfuzz
