// The media choosing and inspection commands, run through the command frame with scripted dialogs.
#include <gtest/gtest.h>

#include "catalogue/access.h"
#include "catalogue/locations.h"
#include "catalogue/store.h"
#include "commands/frame.h"
#include "media/card.h"
#include "platform/folders.h"
#include "support/catalogue_fixtures.h"
#include "support/machine_test.h"
#include "support/temp_dir.h"

namespace kv::commands {

// Declared by hand and outside the unnamed namespace below: inside it, this would name a separate
// function local to this file, and the link would fail.
void register_media_commands(CommandTable& table);

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;
using kvtest::write_file;

// Holds only what register_media_commands adds, so the fixture's frame answers the media commands
// and no others.
CommandTable media_table() {
  CommandTable table;
  register_media_commands(table);
  return table;
}

// A real 40 by 30 JPEG picture.
std::string jpeg_bytes() {
  // Three bytes a pixel, 40 * 30 * 3 = 3600 in all, every one the same grey. The sizes 40 and 30
  // come back as width and height in the answer expected of inspect_media.
  media::RgbImage picture{40, 30, std::vector<std::uint8_t>(40 * 30 * 3, 0x80)};
  auto jpeg = media::encode_card_jpeg(picture);
  // A failed encoding gives an empty string instead of a failure here, so it can only show up in
  // the test that uses the bytes.
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

// The path as a quoted and escaped JSON string, ready to be joined into a larger JSON text.
std::string json_text(const fs::path& path) { return nlohmann::json(path.string()).dump(); }

// One machine: app data and home inside a temporary folder, an App with scripted dialogs, and the
// frame that runs the media commands against it.
class MediaCommandsTest : public kvtest::MachineTest {
 protected:
  fs::path app_data = dir / "appdata" / platform::kAppIdentifier;
  // Declared before app and frame, so it is destroyed after them. Tests add answers to it after
  // SetUp has handed its dialogs to app, and read back from it which dialogs were opened.
  platform::ScriptedDialogs script;
  App app;
  std::unique_ptr<CommandFrame> frame;

  void SetUp() override {
    fs::create_directories(home);
    app.dialogs = script.dialogs();
    frame = std::make_unique<CommandFrame>(app, media_table());
  }

  fs::path root() { return kvtest::current_root().folder; }

  // A small text file at `path`, created with its folders.
  fs::path file_at(const fs::path& path) {
    // These are 10 bytes, the byteSize that the select_media and choose_suspect test expects;
    // change the two together.
    write_file(path, "some words");
    return path;
  }

  Reply inspect(const fs::path& path) { return frame->call("inspect_media", Json{{"path", path.string()}}); }

  // The canonical path inspect_media described, or its error text.
  std::string inspected(const fs::path& path) {
    // A refusal and a description both end up as one string, so a test can compare either outcome
    // with a single EXPECT_EQ. Tests that need the whole answer call inspect instead.
    Reply reply = inspect(path);
    if (!reply) return reply.error();
    return Json::parse(reply->text).at("localPath").get<std::string>();
  }

  // Writes a locations file that lists this one folder, so a test that needs several locations
  // cannot get them by calling this repeatedly.
  void register_location(const fs::path& folder) {
    write_file(app_data / catalogue::kLocationsFileName,
               R"({"locations": [{"id": "l", "label": "l", "path": )" + json_text(folder) + R"(, "addedAt": "t"}]})");
  }

  void set_originals_folders(const std::vector<std::string>& folders) {
    kvtest::change_catalogue(kvtest::current_root(), [&](catalogue::ArchiveIndex& index) {
      // The copy has to be taken before the clear, which destroys the element front() refers to.
      // The catalogue must therefore hold at least one archive already.
      catalogue::Archive model = index.archives.front();
      index.archives.clear();
      for (const auto& folder : folders) {
        catalogue::Archive archive = model;
        // The size is read before the push, so the ids run archive-0, archive-1 and so on without
        // duplicates.
        archive.id = "archive-" + std::to_string(index.archives.size());
        archive.originals_folder = folder;
        index.archives.push_back(archive);
      }
    });
  }
};

TEST_F(MediaCommandsTest, FilesUnderReadRootsAreAdmittedWithoutADialogAndLookalikeSiblingsAreNot) {
  fs::path location = dir / "store";
  fs::path originals = dir / "originals";
  register_location(location);
  set_originals_folders({originals.string()});

  for (const fs::path& admitted : {file_at(root() / "sub" / "in-root.txt"), file_at(location / "deep" / "a" / "b.txt"),
                                   file_at(originals / "2024" / "c.txt")}) {
    EXPECT_EQ(inspected(admitted), fs::canonical(admitted).string()) << admitted;
  }
  // The same file by another spelling is the same file.
  EXPECT_EQ(inspected(originals / "2024" / ".." / "2024" / "c.txt"), fs::canonical(originals / "2024" / "c.txt").string());

  // The first three names begin with the full text of a read root (originals2 with originals), so
  // a plain text prefix check would wrongly admit them. The last lies under a read root but is
  // never created, and gets the same refusal.
  for (const fs::path& refused : {file_at(dir / "originals2" / "c.txt"), file_at(dir / "store-old" / "d.txt"),
                                  file_at(root().string() + "-copy/e.txt"), dir / "originals" / "missing.txt"}) {
    EXPECT_EQ(inspected(refused), catalogue::kChooseFileAgain) << refused;
  }
  EXPECT_TRUE(script.opened.empty()) << "no dialog is shown to admit a file";
}

TEST_F(MediaCommandsTest, ACorruptLocationsFileStillAdmitsFilesUnderTheArchiveRoot) {
  fs::path location = dir / "store";
  fs::path in_location = file_at(location / "a.txt");
  // The JSON is cut off in the middle of the list, so it cannot parse and names no location.
  write_file(app_data / catalogue::kLocationsFileName, "{\"locations\": [");
  fs::path in_root = file_at(root() / "b.txt");

  EXPECT_EQ(inspected(in_root), fs::canonical(in_root).string());
  EXPECT_EQ(inspected(in_location), catalogue::kChooseFileAgain);
  // The same folder still counts when the catalogue names it as an originals folder.
  set_originals_folders({location.string()});
  // The frame is the one that refused this file just before, so the changed catalogue has to take
  // effect on the next call.
  EXPECT_EQ(inspected(in_location), fs::canonical(in_location).string());
}

TEST_F(MediaCommandsTest, ACatalogueNamingTheDiskOrTheHomeFolderAsOriginalsAdmitsNothingBeyond) {
  // The disk and the home folder each appear in two spellings, so comparing the text with "/" or
  // the home path alone would miss one. The temporary folder is in the list because it contains
  // the others used here.
  set_originals_folders({"/", home.string(), dir.path().string(), "//", home.string() + "/."});
  for (const fs::path& refused : {file_at(home / "notes.txt"), file_at(home / "Pictures" / "p.txt"),
                                  file_at(dir / "elsewhere" / "x.txt"), fs::path("/etc/hostname")}) {
    EXPECT_EQ(inspected(refused), catalogue::kChooseFileAgain) << refused;
  }
  // The Archive root itself stays readable.
  fs::path in_root = file_at(root() / "b.txt");
  // The root also lies below some of the folders just refused; refusing those must not take it
  // along.
  EXPECT_EQ(inspected(in_root), fs::canonical(in_root).string());
}

TEST_F(MediaCommandsTest, SelectMediaManyAnswersTheChosenPathsInTheDialogsOrderAndAdmitsThem) {
  // The order z, a, m is not alphabetical, so an answer that sorted the paths would fail the
  // comparison below.
  std::vector<fs::path> chosen{file_at(dir / "picked" / "z.txt"), file_at(dir / "picked" / "a.txt"),
                               file_at(dir / "other" / "m.txt")};
  // Each dialog takes the next answer: an empty optional is a cancelled dialog, the second is the
  // choice of three files.
  script.open_answers.push_back(std::optional<std::vector<fs::path>>());
  script.open_answers.push_back(std::optional<std::vector<fs::path>>(chosen));

  Reply cancelled = frame->call("select_media_many", Json::object());
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->text, "[]");

  // Checked between the two dialogs: the files lie outside the read roots, so only the coming
  // choice can admit them, and the cancelled dialog admitted nothing.
  for (const auto& path : chosen) EXPECT_EQ(inspected(path), catalogue::kChooseFileAgain) << "not chosen yet";
  Reply three = frame->call("select_media_many", Json::object());
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->text, "[" + json_text(chosen[0]) + "," + json_text(chosen[1]) + "," + json_text(chosen[2]) + "]");
  for (const auto& path : chosen) EXPECT_EQ(inspected(path), fs::canonical(path).string());

  // Both scripted answers are used up by now, so this third dialog reports a closed channel, which
  // is an error and not the empty list of a cancel.
  Reply closed = frame->call("select_media_many", Json::object());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), platform::kDialogChannelClosed);
  ASSERT_FALSE(script.opened.empty());
  EXPECT_EQ(script.opened[0].title, "Choose files to seal");
  EXPECT_TRUE(script.opened[0].multiple);
  EXPECT_TRUE(script.opened[0].filters.empty());
}

TEST_F(MediaCommandsTest, InspectMediaOfAChosenJpegAnswersItsMediaInfoInKeyOrder) {
  fs::path photo = dir / "chosen" / "photo.jpg";
  write_file(photo, jpeg_bytes());
  // It sits beside the chosen photo, so its refusal below shows that a choice admits the file and
  // not its folder.
  fs::path never_chosen = file_at(dir / "chosen" / "other.txt");
  script.open_answers.push_back(std::optional<std::vector<fs::path>>(std::vector<fs::path>{photo}));
  ASSERT_TRUE(frame->call("select_media_many", Json::object()));

  Reply info = inspect(dir / "chosen" / "." / "photo.jpg");
  ASSERT_TRUE(info) << info.error();
  // Comparing the whole text fixes the order of the keys and rules out extra ones.
  EXPECT_EQ(info->text, R"({"filename":"photo.jpg","byteSize":)" + std::to_string(fs::file_size(photo)) +
                            R"(,"mediaKind":"image","mimeType":"application/octet-stream","width":40,"height":30,)" +
                            R"("localPath":)" + json_text(fs::canonical(photo)) + "}");

  Reply refused = inspect(never_chosen);
  ASSERT_FALSE(refused);
  // The sentence is spelled out here, while the other refusals in these tests compare with the
  // constant, so a change of wording fails at this line.
  EXPECT_EQ(refused.error(), "Choose this file again with Open or drag it onto the window.");

  // A chosen file that is gone since is refused with the same sentence.
  fs::remove(photo);
  EXPECT_EQ(inspected(photo), catalogue::kChooseFileAgain);

  Reply no_path = frame->call("inspect_media", Json::object());
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error(), "invalid args `path` for command `inspect_media`: command inspect_media missing required key path");
}

TEST_F(MediaCommandsTest, SelectMediaAndChooseSuspectDescribeTheChosenFileOrAnswerNull) {
  struct Case {
    const char* command;
    const char* title;
  };
  for (const Case& c : {Case{"select_media", "Choose media"}, Case{"choose_suspect", "Choose a file to compare"}}) {
    SCOPED_TRACE(c.command);
    fs::path skipped = file_at(dir / c.command / "skipped.txt");
    fs::path picked = file_at(dir / c.command / "sub" / "picked.txt");
    fs::path as_given = dir / c.command / "sub" / ".." / "sub" / "picked.txt";
    // The script is shared by both rounds; without this the count of two and the index 0 below
    // would include the first command's dialogs.
    script.opened.clear();
    script.open_answers.push_back(std::optional<std::vector<fs::path>>());
    script.open_answers.push_back(std::optional<std::vector<fs::path>>(std::vector<fs::path>{as_given}));

    Reply cancelled = frame->call(c.command, Json::object());
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->text, "null");
    EXPECT_EQ(inspected(skipped), catalogue::kChooseFileAgain);

    Reply described = frame->call(c.command, Json::object());
    ASSERT_TRUE(described) << described.error();
    // A document's answer has no width or height keys, unlike the picture's. The path keeps its
    // ".." here, whereas inspect_media answers the canonical one.
    EXPECT_EQ(described->text, R"({"filename":"picked.txt","byteSize":10,"mediaKind":"document",)"
                               R"("mimeType":"application/octet-stream","localPath":)" +
                                   json_text(as_given) + "}")
        << "the dialog's own spelling of the path";
    EXPECT_EQ(inspected(picked), fs::canonical(picked).string()) << "the chosen file was admitted";

    ASSERT_EQ(script.opened.size(), 2u);
    EXPECT_EQ(script.opened[0].title, c.title);
    EXPECT_FALSE(script.opened[0].multiple);
    ASSERT_EQ(script.opened[0].filters.size(), 1u);
    EXPECT_EQ(script.opened[0].filters[0].name, "Media");
  }
}

}  // namespace
}  // namespace kv::commands
