// Replacing one file whole in a folder that must already exist: the bytes go to a new temporary file
// beside the target, are flushed, and the temporary file is renamed over the target, so that a failed
// or killed write leaves no torn file and never destroys the one that was there. A missing folder is
// an error, never created: a package folder that was moved away meanwhile must not come back as an
// empty husk holding only a thumbnail.
//
// Safe to call from any thread; two writers of one target leave one of their contents whole.
#pragma once

#include <tl/expected.hpp>

#include "platform/files.h"

namespace kv::archive {

// The mode the new file gets.
enum class ReplacedMode {
  private_file,  // 0600, as every file of the program's own folders
  as_replaced,   // a file the user chose: the mode of the file it replaces, else 0666 less the umask
};

// Writes `bytes` to `target` as described above; the system's text on failure. The target's folder
// (below its base no link is followed) must exist.
tl::expected<void, std::string> replace_file(const platform::Beneath& target, platform::Bytes bytes,
                                             ReplacedMode mode = ReplacedMode::private_file);

}  // namespace kv::archive
