// seal_media_file and list_local_archive through the command frame, with argument objects as the
// pages send them, real files in a private app data folder and an in-memory credential store.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/access.h"
#include "catalogue/drives.h"
#include "catalogue/libraries.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "commands/frame_fixture.h"
#include "kvxproof/crypto.h"
#include "media/card.h"
#include "media/media_kind.h"
#include "media/thumbnail.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"
#include "vault/envelope.h"
#include "vault/inner_package.h"
#include "vault/original.h"
#include "vault/welcome_samples.h"

namespace {

namespace fs = std::filesystem;
namespace cat = kv::catalogue;
using kv::commands::Json;
using kvtest::read_file;
using kvtest::write_file;

// A real JPEG of the given size, one flat colour.
std::string jpeg_bytes(std::uint32_t width, std::uint32_t height) {
  // Three bytes per pixel. Widening the width first keeps the product from being computed in 32
  // bits.
  kv::media::RgbImage picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.assign(std::size_t{width} * height * 3, 0x5A);
  auto encoded = kv::media::encode_card_jpeg(picture);
  return std::string(encoded->begin(), encoded->end());
}

// Looks at one level only, and subfolders would show up by name too. A set makes the comparison
// independent of directory order.
std::set<std::string> file_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Growing an empty file with truncate sets its size without writing data, so files just over the
// size limits cost next to no disk space or time.
void make_sparse(const fs::path& path, std::uint64_t size) {
  write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// Points the app data and home folders at temporary ones, so the commands work on a real catalogue
// that belongs to this test alone. Tests write the user's files to outside_, seal them through
// call() and then read the catalogue and package folders straight from disk.
class SealCommands : public kvtest::KeyedFrameTest {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", folders_.appdata.path().c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    // The root is derived from the environment, so both variables must be set first. The assertion
    // stops a test that would otherwise run against another folder.
    root_ = kvtest::current_root();
    ASSERT_EQ(root_.folder, folders_.appdata / "com.kestrel.vault" / "archive");
    auto index = cat::load_index(root_);  // the default catalogue, without the welcome sample
    ASSERT_TRUE(index) << index.error();
    // Copies, which keep their identifiers even after a test changes the catalogue on disk.
    general_ = index->collections.at(0);
    welcome_ = index->archives.at(0);
  }

  // A file the user chose in a dialog (or dropped on the window).
  fs::path chosen(const std::string& name, const std::string& bytes) {
    const fs::path path = outside_ / name;
    write_file(path, bytes);
    // Without this entry the seal command would refuse the path, since outside_ lies beyond the
    // Archive root.
    cat::allow_read(app_.read_allow_list, path);
    return path;
  }

  // Names no archive, in which case the seal goes to the Welcome archive. Tests add archiveId or
  // measures to the returned object.
  Json seal_args(const fs::path& path) {
    return Json{{"path", path.string()}, {"collectionId", general_.id}, {"collectionName", general_.name}};
  }

  // Reads the catalogue from disk anew on each call, so it shows what a command really stored. A
  // failed load marks the test as failed and yields an empty index, which keeps the callers' loops
  // valid.
  cat::ArchiveIndex index() {
    auto loaded = cat::load_index(root_);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : cat::ArchiveIndex{};
  }

  // Changes the catalogue on disk the way another command would.
  template <typename Change>
  void change_catalogue(Change change) { kvtest::change_catalogue(root_, change); }

  // The package folder of `asset_id` as the vault is handed it.
  kv::platform::Beneath package_place(const std::string& asset_id) const {
    return cat::default_package_dir(root_, asset_id);
  }

  // Looks at the folder as well as the catalogue: a refused seal must not leave a half-made
  // package that no record points to. The folder may be missing or empty.
  bool nothing_sealed() {
    std::error_code error;
    return index().assets.empty() && (!fs::exists(root_ / "assets") || fs::is_empty(root_ / "assets", error));
  }

  kvtest::TempDir home_;
  kvtest::TempDir outside_;
  cat::Root root_;
  cat::Collection general_;
  cat::Archive welcome_;
};

TEST_F(SealCommands, AChosenPictureBecomesTheFirstAssetWithItsWholePackage) {
  // An earlier asset, so that "first" means something.
  ASSERT_EQ(call("seal_media_file", seal_args(chosen("older.jpg", jpeg_bytes(64, 48)))).rfind("{", 0), 0u);
  // Bytes after the picture's end marker are kept in the file and hashed, but no decoder shows them.
  const std::string marker = "plain-media-marker-7f3a91c2";
  const std::string media = jpeg_bytes(320, 240) + marker;
  const fs::path file = chosen("harbour.jpg", media);

  const std::string answer = call("seal_media_file", seal_args(file));
  const Json asset = Json::parse(answer, nullptr, false);
  // Parsing is told not to throw, so an "error: ..." answer ends up here as a non-object and is
  // printed with the failure.
  ASSERT_TRUE(asset.is_object()) << answer;

  const cat::ArchiveIndex after = index();
  ASSERT_EQ(after.assets.size(), 2u);
  // The new asset goes to the front of the list, ahead of older.jpg.
  EXPECT_EQ(after.assets[0].id, asset["id"]);
  // The page receives the same text that serializing the stored record gives, byte for byte.
  EXPECT_EQ(answer, cat::serialize_asset(after.assets[0]));
  // The arguments named no archive, so this is the default at work.
  EXPECT_EQ(asset["archiveId"], welcome_.id);
  EXPECT_EQ(asset["collectionId"], general_.id);
  EXPECT_EQ(asset["filename"], "harbour.jpg");
  EXPECT_EQ(asset["byteSize"], media.size());
  EXPECT_EQ(asset["sha256"], kvxproof::sha256_hex(std::string_view(media)));
  EXPECT_EQ(asset["mediaKind"], "image");
  // The picture is recognised as an image, but its type stays the generic one even for a JPEG.
  EXPECT_EQ(asset["mimeType"], "application/octet-stream");
  EXPECT_EQ(asset["sealStatus"], "sealed-local");
  EXPECT_EQ(asset["width"], 320);
  EXPECT_EQ(asset["height"], 240);
  // rfind with position 0 tests for a prefix only; the picture data after it is compared further
  // down.
  EXPECT_EQ(asset["thumbnailDataUrl"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_FALSE(asset.contains("sourcePath"));
  EXPECT_FALSE(asset.contains("origin"));

  const fs::path package = root_ / "assets" / asset["id"].get<std::string>();
  // The exact set, so that a stray temporary file or a plain copy of the original would fail the
  // test.
  EXPECT_EQ(file_names(package), (std::set<std::string>{"original.kvxproof", "original.key", "package.key",
                                                         "package.kvw", "thumbnail.jpg"}));
  struct stat key_info {};
  ASSERT_EQ(::stat((package / "package.key").c_str(), &key_info), 0);
  // Masking with 0777 drops the file type bits and leaves the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(key_info.st_mode & 0777, 0600u);
  EXPECT_EQ(key_info.st_size, 32);
  // Only the user may enter the package folder or read anything in it.
  struct stat folder_info {};
  ASSERT_EQ(::stat(package.c_str(), &folder_info), 0);
  EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(package)) {
    // The marker is plain text at the end of the media, so finding it in any file would mean the
    // original was stored unencrypted. The thumbnail lacks it because it is encoded anew from the
    // pixels.
    EXPECT_EQ(read_file(entry.path()).find(marker), std::string::npos) << entry.path();
    struct stat info {};
    // lstat does not follow links, so a symbolic link in the package would fail the regular file
    // check instead of passing for its target.
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << entry.path();
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
  }

  // The sealed original opens to the file's bytes.
  const fs::path extracted = outside_ / "extracted.jpg";
  // Compared over the whole file, marker included, so the sealed original keeps bytes that no
  // picture decoder would have returned.
  auto opened = kv::vault::extract_original_to(app_.credential_store, root_, asset["id"].get<std::string>(),
                                               {outside_.path(), "extracted.jpg"});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read_file(extracted), media);

  // The envelope holds the seal records of the same asset.
  auto inner = kv::vault::open_package_envelope(package_place(asset["id"]));
  ASSERT_TRUE(inner) << inner.error();
  auto manifest = kv::vault::read_package_json(*inner, "manifest.json");
  auto certificate = kv::vault::read_package_json(*inner, "certificate.json");
  ASSERT_TRUE(manifest && certificate);
  EXPECT_EQ((*manifest)["id"], asset["id"]);
  EXPECT_EQ((*manifest)["sha256"], asset["sha256"]);
  // The manifest carries the collection by name, whereas the catalogue record refers to it by
  // identifier.
  EXPECT_EQ((*manifest)["collection"], general_.name);
  EXPECT_EQ((*manifest)["sealedAt"], asset["sealedAt"]);
  EXPECT_EQ((*certificate)["thumbnailDataUrl"], asset["thumbnailDataUrl"]);
  const std::string thumbnail = read_file(package / "thumbnail.jpg");
  // Ties the three copies together: the catalogue, the certificate and thumbnail.jpg all hold the
  // same picture.
  EXPECT_EQ(asset["thumbnailDataUrl"],
            kv::media::jpeg_data_url(std::vector<std::uint8_t>(thumbnail.begin(), thumbnail.end())));
}

TEST_F(SealCommands, AVideoGetsItsPosterMarkerAndThePageMeasuresWin) {
  // The content is 5000 letters and no real video, so the file name is what makes it one. Nothing
  // can be measured from such bytes, which leaves the page's values as the only source.
  const fs::path clip = chosen("clip.mp4", std::string(5000, 'v'));
  Json args = seal_args(clip);
  args["archiveId"] = "";  // counts as absent
  args["width"] = 1920;
  // A null measure counts as not given: the record leaves the key out, while the manifest writes
  // it as null.
  args["height"] = nullptr;
  args["durationSeconds"] = 12;
  const Json asset = Json::parse(call("seal_media_file", args), nullptr, false);
  ASSERT_TRUE(asset.is_object());
  EXPECT_EQ(asset["mediaKind"], "video");
  EXPECT_EQ(asset["width"], 1920);
  EXPECT_FALSE(asset.contains("height"));
  EXPECT_EQ(asset["durationSeconds"], 12.0);
  EXPECT_TRUE(asset["thumbnailDataUrl"].is_string());  // a 760 by 570 card is no legacy placeholder

  const fs::path package = root_ / "assets" / asset["id"].get<std::string>();
  // The five files a picture gets, plus poster.ok.
  EXPECT_EQ(file_names(package).size(), 6u);
  EXPECT_EQ(read_file(package / "poster.ok"), "1");
  auto inner = kv::vault::open_package_envelope(package_place(asset["id"]));
  ASSERT_TRUE(inner);
  auto entry = kv::vault::read_package_entry(*inner, "manifest.json");
  ASSERT_TRUE(entry);
  // Compared as text because a JSON comparison treats 12 and 12.0 as equal, and the manifest must
  // spell the duration with its decimal part. The brace after 1920 also fixes width as the last
  // key.
  const std::string manifest(entry->begin(), entry->end());
  EXPECT_NE(manifest.find(R"("durationSeconds":12.0,)"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"("height":null,)"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"("width":1920})"), std::string::npos) << manifest;

  // A picture's own size is used where the page measured nothing, and the page's width wins.
  Json picture = seal_args(chosen("wide.jpg", jpeg_bytes(1280, 16)));
  // Each measure is settled on its own: the page's 1920 replaces the picture's 1280, while the
  // height nobody sent comes from the picture as 16.
  picture["width"] = 1920;
  const Json wide = Json::parse(call("seal_media_file", picture), nullptr, false);
  EXPECT_EQ(wide["width"], 1920);
  EXPECT_EQ(wide["height"], 16);
}

TEST_F(SealCommands, MalformedMeasuresAreRefusedBeforeAnythingIsRead) {
  // A fraction, a negative number, a string, and 4294967296, which is one more than 32 unsigned
  // bits can hold.
  for (const Json& width : {Json(1920.5), Json(-1), Json("1920"), Json(4294967296LL)}) {
    Json args = seal_args(chosen("a.jpg", jpeg_bytes(8, 8)));
    args["width"] = width;
    EXPECT_EQ(call("seal_media_file", args).rfind("error: invalid args `width` for command `seal_media_file`: ", 0), 0u)
        << width;
  }
  // "/x" was never chosen, yet the missing key is what gets reported, so the arguments are checked
  // before the path.
  EXPECT_EQ(call("seal_media_file", Json{{"path", "/x"}}),
            "error: invalid args `collectionId` for command `seal_media_file`: command seal_media_file missing "
            "required key collectionId");
  EXPECT_TRUE(nothing_sealed());
}

TEST_F(SealCommands, AFileTheUserNeverChoseIsRefused) {
  const std::string picture = jpeg_bytes(8, 8);
  write_file(outside_ / "secret.jpg", picture);
  // A sibling of the Archive root whose name merely starts with the root's name.
  const fs::path sibling = root_.folder.parent_path() / "archive2" / "a.jpg";
  // "archive2" begins with "archive", so comparing paths as plain text would take this file for
  // one inside the root. Whole path components have to be compared.
  write_file(sibling, picture);
  // A link inside the Archive root that leads to a file nobody chose.
  fs::create_directories(root_ / "inbox");
  // The link's own path lies inside the root; only resolving it shows that the file does not.
  fs::create_symlink(outside_ / "secret.jpg", root_ / "inbox" / "link.jpg");

  // The last path starts inside the root but climbs out: the first ".." leads from inbox to the
  // root, the second to its parent, and so to the sibling file. A missing file gets the same
  // sentence, so the answer does not tell whether a path exists.
  for (const fs::path& path : {outside_ / "secret.jpg", sibling, root_ / "inbox" / "link.jpg",
                               outside_ / "missing.jpg", root_ / "inbox" / ".." / ".." / "archive2" / "a.jpg"}) {
    EXPECT_EQ(call("seal_media_file", seal_args(path)),
              "error: Choose this file again with Open or drag it onto the window.")
        << path;
  }
  EXPECT_TRUE(nothing_sealed());

  // A file under the Archive root itself needs no dialog.
  write_file(root_ / "inbox" / "own.jpg", picture);
  EXPECT_EQ(call("seal_media_file", seal_args(root_ / "inbox" / "own.jpg")).rfind("{\"id\":", 0), 0u);
}

TEST_F(SealCommands, ArchiveIdentifiersThatNameNoArchiveAreRefused) {
  const fs::path file = chosen("a.jpg", jpeg_bytes(8, 8));
  // An identifier with a space, one of 65 characters and one that is merely unknown all get the
  // same answer.
  for (const std::string& id : {std::string("no such"), std::string(65, 'a'), std::string("0000-not-here")}) {
    Json args = seal_args(file);
    args["archiveId"] = id;
    EXPECT_EQ(call("seal_media_file", args), "error: The Archive is not in this library.") << id;
  }
  // With the collection gone and a valid archive named, the refusal can only come from the
  // collection, whose identifier seal_args still sends.
  change_catalogue([](cat::ArchiveIndex& index) { index.collections.clear(); });
  Json args = seal_args(file);
  args["archiveId"] = welcome_.id;
  EXPECT_EQ(call("seal_media_file", args), "error: The collection is not in this library.");
  EXPECT_TRUE(nothing_sealed());
}

TEST_F(SealCommands, FilesOverTheLimitOfTheirKindAreRefused) {
  struct Case {
    const char* name;
    std::uint64_t size;
    const char* sentence;
  };
  // Each size is one byte over its limit, the smallest that must be refused. Video and other files
  // share a limit but not a sentence, so the kind has to be known before the message is picked.
  const Case cases[] = {
      {"long.wav", kv::media::kAudioByteLimit + 1, kv::media::kAudioTooLarge},
      {"long.mp4", kv::media::kOtherByteLimit + 1, kv::media::kVideoTooLarge},
      {"big.pdf", kv::media::kOtherByteLimit + 1, kv::media::kFileTooLarge},
  };
  for (const Case& item : cases) {
    make_sparse(outside_ / item.name, item.size);
    // The files are allowed, so the size is the only reason left to refuse them.
    cat::allow_read(app_.read_allow_list, outside_ / item.name);
    EXPECT_EQ(call("seal_media_file", seal_args(outside_ / item.name)), std::string("error: ") + item.sentence)
        << item.name;
  }
  EXPECT_TRUE(nothing_sealed());
}

TEST_F(SealCommands, AnArchiveOnADisconnectedDriveWritesNothing) {
  const fs::path gone = outside_ / "unplugged";
  // A copy of a valid archive with its own identifier, whose storage path names a folder that does
  // not exist, as when a drive is unplugged.
  cat::Archive offline = welcome_;
  offline.id = "3c0f4a9e-8d7b-4e21-9f6a-5b1c2d3e4f50";
  offline.name = "Trip";
  offline.storage_path = gone.string();
  change_catalogue([&](cat::ArchiveIndex& index) { index.archives.push_back(offline); });

  Json args = seal_args(chosen("a.jpg", jpeg_bytes(8, 8)));
  args["archiveId"] = offline.id;
  EXPECT_EQ(call("seal_media_file", args), "error: This Archive's drive is not connected.");
  EXPECT_TRUE(nothing_sealed());
  // Creating the missing folder would put the package on the wrong disk, at the place where the
  // drive is normally mounted.
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(SealCommands, TwoSealsAtOnceAreBothRecorded) {
  const Json first = seal_args(chosen("one.jpg", jpeg_bytes(40, 30)));
  const Json second = seal_args(chosen("two.jpg", jpeg_bytes(30, 40)));
  // Each thread writes only its own element, and answers[1] is read after the join, so the array
  // needs no lock.
  std::string answers[2];
  std::thread other([&] { answers[1] = call("seal_media_file", second); });
  answers[0] = call("seal_media_file", first);
  other.join();
  // Sealing reads the catalogue, adds a record and writes it back. If two seals overlapped there,
  // the later write would drop the other's record. Which one finishes first is left open, hence a
  // set.
  std::set<std::string> recorded;
  for (const auto& asset : index().assets) recorded.insert(asset.filename);
  EXPECT_EQ(recorded, (std::set<std::string>{"one.jpg", "two.jpg"})) << answers[0] << "\n" << answers[1];
}

// The listing, starting from an app data folder with no catalogue at all.
class ListingCommands : public SealCommands {
 protected:
  void SetUp() override {
    SealCommands::SetUp();
    // The base set-up loaded the catalogue, so its file has to go for the first listing to start
    // from nothing.
    fs::remove(root_ / "index.json");
  }

  // An error answer does not parse, which fails the check and prints the answer.
  Json list() {
    const std::string answer = call("list_local_archive");
    Json parsed = Json::parse(answer, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << answer;
    return parsed;
  }

  static std::vector<Json> samples_of(const Json& listing) {
    std::vector<Json> found;
    for (const Json& asset : listing["assets"]) {
      // Assets sealed from the user's own files have no origin, so the lookup falls back to an
      // empty string.
      if (asset.value("origin", "") == "welcome-sample") found.push_back(asset);
    }
    return found;
  }

  static std::string bytes_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
};

TEST_F(ListingCommands, TheFirstListingSealsOneWelcomeSampleAndLaterOnesAddNone) {
  const Json first = list();
  ASSERT_EQ(first["libraries"].size(), 1u);
  EXPECT_EQ(first["libraries"][0]["name"], "Home");
  EXPECT_EQ(first["collections"][0]["name"], "General");
  ASSERT_EQ(first["archives"].size(), 1u);
  EXPECT_EQ(first["archives"][0]["name"], "Welcome");
  ASSERT_EQ(first["assets"].size(), 1u);
  const Json sample = first["assets"][0];
  EXPECT_EQ(sample["filename"], "welcome-original.jpg");
  EXPECT_EQ(sample["origin"], "welcome-sample");
  EXPECT_EQ(sample["archiveId"], first["archives"][0]["id"]);
  EXPECT_EQ(sample["width"], 2400);
  EXPECT_EQ(sample["height"], 1600);
  // Both pictures are written out byte for byte, but only the original is sealed; the altered one
  // stays an ordinary file.
  EXPECT_EQ(read_file(root_ / "samples" / "welcome-original.jpg"), bytes_of(kv::vault::welcome_original_jpeg()));
  EXPECT_EQ(read_file(root_ / "samples" / "welcome-altered.jpg"), bytes_of(kv::vault::welcome_altered_jpeg()));
  EXPECT_EQ(sample["sha256"], kvxproof::sha256_hex(kv::vault::welcome_original_jpeg()));
  // ordered_json keeps the keys in the order of the text. The default nlohmann type sorts them by
  // name and would hide a change of order.
  const auto in_order = nlohmann::ordered_json::parse(call("list_local_archive"));
  std::string keys;
  for (const auto& [key, value] : in_order.items()) keys += key + " ";
  EXPECT_EQ(keys, "version libraries collections archives assets ");

  // The pictures are not written again, and the listing answers the catalogue as stored.
  write_file(root_ / "samples" / "welcome-altered.jpg", "edited by the user");
  const Json second = list();
  // Equal as a whole, identifiers included, so the sample was neither sealed again nor replaced.
  EXPECT_EQ(second, first);
  EXPECT_EQ(read_file(root_ / "samples" / "welcome-altered.jpg"), "edited by the user");

  // Once the user deletes the sample, the next listing seals it again under a new identifier.
  ASSERT_EQ(call("delete_archive_asset", Json{{"assetId", sample["id"]}}), "null");
  const auto again = samples_of(list());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0]["id"], sample["id"]);
}

TEST_F(ListingCommands, ListingsAtTheSameTimeSealOneSample) {
  constexpr int kListings = 4;
  std::vector<std::string> answers(kListings);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it. The vector already has
  // its full size, so no thread sees its elements move.
  for (int i = 0; i < kListings; ++i) threads.emplace_back([&, i] { answers[i] = call("list_local_archive"); });
  for (auto& thread : threads) thread.join();
  for (const auto& answer : answers) EXPECT_EQ(answer.rfind("{\"version\":2,", 0), 0u) << answer;
  // This is a fifth listing, and it must add nothing either. Without a common lock, several first
  // listings could each find the archive empty and seal a sample of their own.
  EXPECT_EQ(samples_of(list()).size(), 1u);
  EXPECT_EQ(index().assets.size(), 1u);
}

TEST_F(ListingCommands, NoSampleWithoutAnEmptyArchiveNamedExactlyWelcome) {
  // The name is compared with its case, so "welcome" does not match, and not even the sample
  // pictures are written.
  change_catalogue([](cat::ArchiveIndex& index) { index.archives[0].name = "welcome"; });
  EXPECT_TRUE(list()["assets"].empty());
  EXPECT_FALSE(fs::exists(root_ / "samples"));

  // Named right but on a drive that is not connected: the pictures are written, nothing is sealed.
  change_catalogue([&](cat::ArchiveIndex& index) {
    index.archives[0].name = "Welcome";
    index.archives[0].storage_path = (outside_ / "unplugged").string();
  });
  EXPECT_TRUE(list()["assets"].empty());
  EXPECT_TRUE(fs::exists(root_ / "samples" / "welcome-original.jpg"));
  EXPECT_TRUE(fs::exists(root_ / "samples" / "welcome-altered.jpg"));
}

// The preview folders may lie in a folder the user also keeps files in: a listing removes only the
// program's own copies and partial extractions, in folders named like asset identifiers.
TEST_F(ListingCommands, PreviewCachesLoseOnlyTheProgramsOwnFiles) {
  const std::string id = list()["assets"][0]["id"];
  const std::string stranger = "0b7d5c0e-1f4a-4c39-9a57-3c2d8e1f6a01";  // an identifier the catalogue lacks
  // The shape the clean-up looks for: a dot, the file name, 16 lower-case hex digits and
  // ".partial".
  const std::string partial = ".welcome-original.jpg.0123456789abcdef.partial";
  struct Case {
    fs::path name;  // below the Archive root
    bool kept;
  };
  // A plain copy goes only if its folder is a catalogued asset and its name is that asset's file
  // name, so the stranger's copy stays. A partial file is known by its shape alone and goes under
  // either identifier. Upper-case digits break that shape, and "some-asset" is not shaped like an
  // identifier.
  const Case cases[] = {
      {fs::path("preview") / id / "welcome-original.jpg", false},
      {fs::path("preview") / id / partial, false},
      {fs::path(".preview") / id / "welcome-original.jpg", false},
      {fs::path("preview") / stranger / partial, false},
      {fs::path("preview") / id / "notes.txt", true},
      {fs::path("preview") / id / ".welcome-original.jpg.0123456789ABCDEF.partial", true},
      {fs::path("preview") / stranger / "welcome-original.jpg", true},
      {fs::path("preview") / "some-asset" / "a.jpg", true},
      {fs::path("preview") / "holiday.jpg", true},
      {fs::path(".preview") / "b.jpg", true},
  };
  // All files are in place before the single listing, so each row also shows that its neighbours
  // did not affect it.
  for (const Case& c : cases) write_file(root_ / c.name, "plain copy");
  list();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(root_ / c.name), c.kept) << c.name;

  // Folders the clean-up emptied go too; the others stay.
  EXPECT_FALSE(fs::exists(root_ / ".preview" / id));
  // notes.txt and the upper-case partial file are still in there.
  EXPECT_TRUE(fs::exists(root_ / "preview" / id));
}

TEST_F(ListingCommands, PreviewCachesLosePartialFilesEvenWhenTheCatalogueDoesNotParse) {
  const std::string id = "0b7d5c0e-1f4a-4c39-9a57-3c2d8e1f6a01";
  write_file(root_ / "preview" / id / "a.jpg", "plain copy");
  write_file(root_ / ".preview" / id / ".a.jpg.0123456789abcdef.partial", "half a copy");
  write_file(root_ / ".preview" / "b.jpg", "plain copy");
  // An object that is never closed, so the catalogue exists but cannot be read.
  write_file(root_ / "index.json", "{");
  const std::string answer = call("list_local_archive");
  auto reader = cat::load_index(root_);
  ASSERT_FALSE(reader);
  // The expected sentence is taken from the loader itself: the command passes its error on
  // unchanged, and the clean-up does not hide it.
  EXPECT_EQ(answer, "error: " + reader.error());
  // Without the catalogue no copy is known as the program's own.
  EXPECT_EQ(read_file(root_ / "preview" / id / "a.jpg"), "plain copy");
  // The partial file was all this folder held, so the folder goes with it.
  EXPECT_FALSE(fs::exists(root_ / ".preview" / id));
  EXPECT_EQ(read_file(root_ / ".preview" / "b.jpg"), "plain copy");
  // The damaged catalogue is left as it was. Replacing it with a default one would lose the user's
  // records for good.
  EXPECT_EQ(read_file(root_ / "index.json"), "{");
}

TEST_F(ListingCommands, ALegacyPlainCopyIsSealedByTheListing) {
  // The first listing provides a genuine package and record, which the next steps turn into the
  // older form.
  const Json sample = list()["assets"][0];
  const std::string id = sample["id"];
  const fs::path package = root_ / "assets" / id;
  // An older package: its original kept in the clear under media/, no sealed original.
  fs::remove(package / "original.kvxproof");
  // Both the sealed file and its key are removed, so the plain copy is the only original left.
  fs::remove(package / "original.key");
  write_file(package / "media" / "welcome-original.jpg", bytes_of(kv::vault::welcome_original_jpeg()));

  list();
  // The plain copy must be gone after sealing, or the original would still lie on disk in the
  // clear.
  EXPECT_FALSE(fs::exists(package / "media"));
  const fs::path extracted = outside_ / "back.jpg";
  // With media/ gone, the bytes can only come from the newly sealed original, which shows that
  // nothing was lost on the way.
  ASSERT_TRUE(kv::vault::extract_original_to(app_.credential_store, root_, id, {outside_.path(), "back.jpg"}));
  EXPECT_EQ(read_file(extracted), bytes_of(kv::vault::welcome_original_jpeg()));
}

}  // namespace
