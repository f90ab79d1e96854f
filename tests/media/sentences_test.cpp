/*
 * Checks the exact wording of the errors the media module returns, by provoking each one through a
 * public call. A table pairs a small function with the sentence it must produce, and one loop runs
 * them all. The functions share a temporary folder, a list of readable files to which nothing is
 * added, and a dialog object left in its default state, so these must be set up first and outlive
 * the loop.
 */
#include <gtest/gtest.h>

#include <functional>

#include "media/card.h"
#include "media/choose.h"
#include "media/input_file.h"
#include "media/media_info.h"
#include "media/media_kind.h"
#include "media/thumbnail.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Turns a success into the text "(no error)", so a call that unexpectedly succeeds fails the
// comparison with a readable message, and error() is never called on a value.
template <typename T>
std::string error_of(const tl::expected<T, std::string>& result) {
  return result ? std::string("(no error)") : result.error();
}

}  // namespace

// Every sentence the module gives the user, each reached the way a caller reaches it.
TEST(MediaSentences, ReadWordForWord) {
  kvtest::TempDir tmp;
  // A directory with a picture's extension gets past a check of the name alone and has to be
  // refused for what it is.
  fs::create_directory(tmp / "folder.jpg");
  kvtest::write_file(tmp / "outside.mp4", "x");
  // The link's target exists and is readable, so the refusal can come only from the link itself.
  fs::create_symlink(tmp / "outside.mp4", tmp / "link.mp4");
  kv::catalogue::ReadAllowList allow;
  const kv::platform::Dialogs no_dialog;

  // The sizes are one byte over their limits: 2147483649 is 2^31 + 1 and 1073741825 is 2^30 + 1.
  // The 10 by 10 picture holds 3 bytes where RGB needs 300. outside.mp4 exists but was never put
  // on the list, so it is refused for want of permission and not as missing.
  const std::pair<std::function<std::string()>, const char*> cases[] = {
      {[&] { return error_of(kv::media::read_media_info(tmp / "folder.jpg")); }, "Choose a file."},
      {[&] { return error_of(kv::media::read_media_info(tmp / "missing.jpg")); }, "No such file or directory (os error 2)"},
      {[&] { return error_of(kv::media::open_input_file(tmp / "link.mp4", kv::platform::AtLink::refuse)); },
       "Too many levels of symbolic links (os error 40)"},
      {[] { return error_of(kv::media::check_media_size("video", 2147483649ULL)); },
       "This video is over 2 GB. The lab seals video up to 2 GB."},
      {[] { return error_of(kv::media::check_media_size("audio", 1073741825ULL)); },
       "This audio is over 1 GB. The lab seals audio up to 1 GB."},
      {[] { return error_of(kv::media::check_media_size("pdf", 2147483649ULL)); },
       "This file is over 2 GB. Split it into parts that still belong to one collection."},
      {[] { return error_of(kv::media::encode_card_jpeg(kv::media::RgbImage{0, 10, {}})); },
       "JPEG pictures are 1 to 65535 pixels on each side."},
      {[] { return error_of(kv::media::encode_card_jpeg(kv::media::RgbImage{10, 10, std::vector<std::uint8_t>(3)})); },
       "The picture has fewer pixels than its size says."},
      {[] { return error_of(kv::media::fit_on_card(kv::media::RgbImage{}, kv::media::kCardBackground)); },
       "The picture could not be resized."},
      {[&] { return error_of(kv::media::pick_path(no_dialog, allow, false, "Choose media")); },
       "receiving on a closed channel"},
      {[&] { return error_of(kv::media::inspect_media_task(allow, tmp / "outside.mp4", {})); },
       "Choose this file again with Open or drag it onto the window."},
  };
  for (const auto& [reach, sentence] : cases) EXPECT_EQ(reach(), sentence);
}
