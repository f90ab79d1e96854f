/*
 * Runs the choosing functions against scripted answers instead of a real file dialog, then checks
 * the value returned, the request that was recorded and the set of paths admitted for reading. A
 * test queues its answers in `open_answers`, and successive calls use them up in order, so pushes
 * and calls have to stay in step. The final test involves no dialog: it asks for descriptions of
 * paths directly, and a list of root folders together with the allow list decides which are
 * granted.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "media/choose.h"
#include "media/thumbnail.h"
#include "media_fixtures.h"
#include "support/temp_dir.h"

using namespace mediatest;
using kv::catalogue::ReadAllowList;
using kv::platform::ScriptedDialogs;
namespace fs = std::filesystem;

namespace {

// An answer has three outcomes: an error, an empty optional for a cancelled dialog, or a list of
// paths. This builds the third with a single path, naming the optional so that the list lands in
// the right layer.
kv::platform::PathsAnswer chose(const fs::path& path) { return std::optional<std::vector<fs::path>>({path}); }

}  // namespace

TEST(ChooseMedia, SelectAsksForOneMediaFileAdmitsItAndDescribesIt) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "shots/Photo.JPG", as_string(encode_jpeg(solid_image(30, 20, {1, 2, 3}))));
  ScriptedDialogs script;
  // The detour through `..` makes the answered path differ from its canonical form, so the checks
  // below can tell the returned path, kept as answered, from the admitted one, which is resolved.
  const fs::path as_answered = tmp / "shots/../shots/Photo.JPG";
  script.open_answers.push_back(chose(as_answered));
  ReadAllowList allow;

  auto info = kv::media::select_media_task(script.dialogs(), allow);
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->filename, "Photo.JPG");
  EXPECT_EQ((*info)->media_kind, "image");
  EXPECT_EQ((*info)->width, 30u);
  EXPECT_EQ((*info)->local_path, as_answered.string()) << "the path as the dialog gave it";
  EXPECT_EQ(allow.paths, std::set<fs::path>{fs::canonical(tmp / "shots/Photo.JPG")});

  ASSERT_EQ(script.opened.size(), 1u);
  const auto& request = script.opened[0];
  EXPECT_EQ(request.title, "Choose media");
  EXPECT_FALSE(request.folder);
  EXPECT_FALSE(request.multiple);
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "Media");
  EXPECT_EQ(request.filters[0].extensions,
            (std::vector<std::string>{"mp4", "mov", "m4v", "webm", "mkv", "mp3", "wav", "m4a", "aac", "flac", "png",
                                      "jpg", "jpeg", "gif", "webp", "pdf", "doc", "docx", "rtf", "txt", "odt"}));
}

TEST(ChooseMedia, AChosenLinkToAPictureIsMeasuredThroughTheLink) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "shots/Photo.JPG", as_string(encode_jpeg(solid_image(30, 20, {1, 2, 3}))));
  // Link and target have different names, so the checks show that the name comes from the link
  // while 30 by 20 comes from the picture behind it.
  fs::create_symlink(tmp / "shots/Photo.JPG", tmp / "Shortcut.jpg");
  ScriptedDialogs script;
  script.open_answers.push_back(chose(tmp / "Shortcut.jpg"));
  ReadAllowList allow;
  auto info = kv::media::select_media_task(script.dialogs(), allow);
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ((*info)->filename, "Shortcut.jpg");
  EXPECT_EQ((*info)->width, 30u);
  EXPECT_EQ((*info)->height, 20u);
  EXPECT_EQ((*info)->local_path, (tmp / "Shortcut.jpg").string());

  // A thumbnail reads its file as outside input and still refuses the link.
  EXPECT_EQ(kv::media::make_thumbnail(tmp / "Shortcut.jpg", "image", "Shortcut.jpg"),
            kv::media::placeholder_card("image", "Shortcut.jpg"));
}

TEST(ChooseMedia, CancelErrorsAndUnreadableChoicesPassThrough) {
  kvtest::TempDir tmp;
  ScriptedDialogs script;
  script.open_answers.push_back(std::optional<std::vector<fs::path>>());  // cancelled
  script.open_answers.push_back(tl::make_unexpected(std::string("The file chooser could not start")));
  script.open_answers.push_back(chose(tmp.path()));  // a folder chosen in file mode
  ReadAllowList allow;
  auto dialogs = script.dialogs();

  auto cancelled = kv::media::choose_suspect_task(dialogs, allow);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_TRUE(allow.paths.empty());

  auto failed = kv::media::choose_suspect_task(dialogs, allow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The file chooser could not start");

  auto folder = kv::media::choose_suspect_task(dialogs, allow);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Choose a file.");

  auto unanswered = kv::media::choose_suspect_task(dialogs, allow);  // the script has run dry
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), "receiving on a closed channel");
  for (const auto& request : script.opened) EXPECT_EQ(request.title, "Choose a file to compare");
}

TEST(ChooseMedia, ChoicesThatAreNoLocalPathAreDroppedAsIfCancelled) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "clip.mp4", mp4_box("moov", mvhd_v0(2, 5)));
  ScriptedDialogs script;
  // As filesystem paths all four are relative, since none starts with a slash.
  for (const char* address : {"https://x/y", "file://host/y", "file:///etc/hosts", "photo.jpg"}) {
    script.open_answers.push_back(chose(address));
  }
  // A list that is present but empty is distinct from the empty optional of a cancelled dialog,
  // yet gives the same result. It is the fifth answer, which the loop bound of 5 counts along with
  // the four addresses.
  script.open_answers.push_back(std::optional<std::vector<fs::path>>(std::vector<fs::path>{}));
  ReadAllowList allow;
  // `dialogs` keeps drawing on `script`, so the answer queued after the loop still reaches
  // `pick_path` through it.
  auto dialogs = script.dialogs();
  for (int answer = 0; answer < 5; ++answer) {
    auto chosen = kv::media::select_media_task(dialogs, allow);
    ASSERT_TRUE(chosen) << answer << ": " << chosen.error();
    EXPECT_FALSE(chosen->has_value()) << answer;
  }
  EXPECT_TRUE(allow.paths.empty());

  // Among several choices the first local one counts, in folder mode as well.
  script.open_answers.push_back(std::optional<std::vector<fs::path>>({"https://x/y", tmp / "clip.mp4"}));
  auto picked = kv::media::pick_path(dialogs, allow, true, "Choose an Archive folder");
  ASSERT_TRUE(picked && picked->has_value());
  // A regular file is accepted although a folder was asked for: `pick_path` does not check the
  // kind of its pick.
  EXPECT_EQ(**picked, tmp / "clip.mp4");
  EXPECT_EQ(allow.paths, std::set<fs::path>{fs::canonical(tmp / "clip.mp4")});
}

TEST(ChooseMedia, PickPathInFolderModeHasOnlyItsTitle) {
  kvtest::TempDir tmp;
  ScriptedDialogs script;
  script.open_answers.push_back(chose(tmp / "."));
  ReadAllowList allow;
  auto picked = kv::media::pick_path(script.dialogs(), allow, true, "Choose an Archive folder");
  ASSERT_TRUE(picked && picked->has_value());
  // Paths compare by their elements, not by what they point to, so this tells `tmp/.` from `tmp`:
  // the answer is returned unresolved while the allow list gets the canonical folder.
  EXPECT_EQ(**picked, tmp / ".");
  EXPECT_TRUE(allow.paths.contains(fs::canonical(tmp.path())));
  EXPECT_EQ(script.opened[0].title, "Choose an Archive folder");
  EXPECT_TRUE(script.opened[0].folder);
  EXPECT_TRUE(script.opened[0].filters.empty());
}

TEST(InspectMedia, DescribesOnlyAdmittedPathsByTheirCanonicalForm) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "root/clip.mp4", mp4_box("moov", mvhd_v0(2, 5)));
  kvtest::write_file(tmp / "elsewhere/song.wav", "RIFF");
  fs::create_directory(tmp / "root/folder.jpg");
  // The folder and the pipe carry media extensions and lie inside the root, so neither name nor
  // place can explain their refusal below.
  ASSERT_EQ(::mkfifo((tmp / "root/pipe.mp4").c_str(), 0600), 0);
  ReadAllowList allow;
  const std::vector<fs::path> roots = {tmp / "root"};

  auto clip = kv::media::inspect_media_task(allow, tmp / "root/./clip.mp4", roots);
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->local_path, fs::canonical(tmp / "root/clip.mp4").string());
  EXPECT_EQ(clip->duration_seconds, 2.5);

  auto outside = kv::media::inspect_media_task(allow, tmp / "elsewhere/song.wav", roots);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Choose this file again with Open or drag it onto the window.");
  // The file holds nothing but the four bytes `RIFF`, so the success after this call comes from
  // admission and not from valid content.
  kv::catalogue::allow_read(allow, tmp / "elsewhere/song.wav");
  EXPECT_TRUE(kv::media::inspect_media_task(allow, tmp / "elsewhere/song.wav", roots));

  for (const char* name : {"root/folder.jpg", "root/pipe.mp4"}) {
    auto refused = kv::media::inspect_media_task(allow, tmp / name, roots);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "Choose a file.") << name;
  }
}
