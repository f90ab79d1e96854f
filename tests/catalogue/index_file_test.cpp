// index.json read and written in pieces: the same bytes as the whole-text writer, the same catalogue
// and messages as the whole-text reader wherever the pieces are cut, a write that fails part-way
// leaves the old file whole, and a change anywhere in a file of many pieces is seen.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/catalogue_change.h"
#include "catalogue/index_file.h"
#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "mount_namespace.h"
#include "support/catalogue_fixtures.h"
#include "support/temp_dir.h"

namespace kv::catalogue {
namespace {

namespace fs = std::filesystem;
using kvtest::read_file;
using kvtest::root_at;
using kvtest::TempDir;
using kvtest::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Text a catalogue may hold that its writer escapes or passes through as UTF-8.
const std::string kOddText = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \\u0041";

// Every record kind with every field set, odd text in the free-text fields, and `assets` assets
// whose thumbnails of uneven lengths make index.json several pieces long, cut at no fixed place.
// Needs no repair, so a load gives back exactly what was written.
ArchiveIndex full_catalogue(int assets) {
  ArchiveIndex index;
  Library home;
  home.id = "lib-home";
  home.name = "Home";
  home.description = kOddText;
  home.monogram = "\xC3\x89";
  home.fields = {{"owner", kOddText}, {"", ""}};
  home.created_at = "2024-05-01T09:03:07.045Z";
  home.sort_order = -2147483647;
  index.libraries.push_back(home);

  Collection general;
  general.id = "col-1";
  general.name = kOddText;
  general.created_at = "2024-05-01T09:03:07.046Z";
  general.library_id = "lib-home";
  general.description = "d";
  general.accent = "#112233";
  general.fields = {{kOddText, "v"}};
  index.collections.push_back(general);

  Archive archive;
  archive.id = "arc-1";
  archive.name = "Welcome \xE2\x82\xAC";
  archive.collection_id = "col-1";
  archive.description = kOddText;
  archive.accent = "#445566";
  archive.fields = {{"k", "v"}};
  archive.created_at = "2024-05-01T09:03:07.047Z";
  archive.sort_order = 3;
  archive.originals_folder = "/home/ann/Pictures \xC3\xA9";
  index.archives.push_back(archive);

  for (int i = 0; i < assets; ++i) {
    Asset asset = kvtest::asset_record("ast-" + std::to_string(i), "col-1", "arc-1");
    asset.filename = "photo " + std::to_string(i) + " " + kOddText + ".jpg";
    asset.byte_size = 18446744073709551615ull - static_cast<std::uint64_t>(i);
    asset.anchor_reference = "0x" + std::string(64, 'b');
    asset.width = 4000u + static_cast<std::uint32_t>(i);
    asset.height = 4294967295u;
    asset.duration_seconds = i % 2 == 0 ? 2.5e-7 : 1234.5;
    std::string thumbnail = "data:image/jpeg;base64,";
    for (std::size_t at = 0; thumbnail.size() < 90'001 + static_cast<std::size_t>(i) * 7'919; ++at) {
      thumbnail += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(at * 31 + i) % 64];
    }
    asset.thumbnail_data_url = std::move(thumbnail);
    asset.local_path = "/home/ann/" + kOddText;
    asset.origin = "backup-restore";
    asset.source = "scanner";
    asset.title = kOddText;
    asset.description = std::string(i, '\n') + kOddText;
    asset.source_path = "/media/ann/CARD/DCIM/" + std::to_string(i);
    asset.source_volume = "CARD";
    asset.last_scan = LastScan{"2024-05-02T00:00:00.000Z", "match"};
    asset.phone_anchor_claim = "0x1";
    index.assets.push_back(std::move(asset));
  }
  return index;
}

ArchiveIndex read_back(const fs::path& file) {
  auto read = read_index_file(file, nullptr);
  EXPECT_TRUE(read);
  if (!read) return {};
  EXPECT_TRUE(read->index) << read->index.error();
  return read->index ? *read->index : ArchiveIndex{};
}

// Writes `index`, checks the file holds exactly serialize_index's text, reads it back and writes
// that again: the same catalogue and the same bytes.
void expect_round_trip(const Root& root, const ArchiveIndex& index, const std::string& label) {
  const std::string text = serialize_index(index);
  ASSERT_TRUE(write_index(root, index)) << label;
  EXPECT_EQ(read_file(root / "index.json"), text) << label;
  const ArchiveIndex read = read_back(root / "index.json");
  EXPECT_EQ(read, index) << label;
  ASSERT_TRUE(write_index(root, read)) << label;
  EXPECT_EQ(read_file(root / "index.json"), text) << label;
  EXPECT_EQ(names_in(root.folder), std::vector<std::string>{"index.json"}) << label;
}

TEST(IndexFile, ACatalogueOfManyPiecesGoesThroughItsFileByteForByte) {
  TempDir dir;
  const Root root = root_at(dir / "root");
  const ArchiveIndex many = full_catalogue(40);
  ASSERT_GT(serialize_index(many).size(), 4 * kIndexPieceBytes);
  expect_round_trip(root, many, "40 assets");

  // Each kind of token placed across the end of the first piece, one to three bytes before it: the
  // first thumbnail's length moves everything after it.
  const std::vector<std::string> tokens = {"\",\n      \"localPath\"", "\\\"b\\\\s", "\xC3\xA9", "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80", "\\u0001", "18446744073709551614", "2.5e-7",
                                           "\"lastScan\": {"};
  for (const std::string& token : tokens) {
    for (const std::size_t before_end : {1u, 2u, 3u}) {
      ArchiveIndex index = full_catalogue(3);
      const std::string& thumbnail = *index.assets[0].thumbnail_data_url;
      const std::string text = serialize_index(index);
      const std::size_t after_thumbnail = text.find(thumbnail) + thumbnail.size();
      const std::size_t at = text.find(token, after_thumbnail);
      ASSERT_NE(at, std::string::npos) << token;
      const std::size_t wanted = kIndexPieceBytes - before_end;
      ASSERT_LT(at, wanted) << token;
      index.assets[0].thumbnail_data_url->append(wanted - at, 'Q');
      ASSERT_EQ(serialize_index(index).find(token, after_thumbnail), wanted) << token;
      expect_round_trip(root, index, token + " at " + std::to_string(before_end));
    }
  }
}

// A fault anywhere in the file, far past its first piece, reads as the whole-text reader reads it:
// the same message at the same line and column, and the file is left as it is.
TEST(IndexFile, AFaultPastTheFirstPieceIsReportedWhereItIs) {
  TempDir dir;
  const std::string text = serialize_index(full_catalogue(40));
  const std::size_t late_thumbnail = text.find("data:image/jpeg;base64,", 3 * 1024 * 1024);
  const std::size_t last_width = text.rfind("\"width\": ");
  ASSERT_NE(late_thumbnail, std::string::npos);
  ASSERT_GT(last_width, 3 * 1024 * 1024u);

  struct Case {
    const char* what;
    std::string content;
  };
  std::string not_utf8 = text;
  not_utf8[late_thumbnail + 100] = '\xFF';
  std::string wrong_type = text;
  wrong_type.replace(last_width, 9, "\"width\": \"4000\" ");
  std::string control = text;
  control[late_thumbnail + 5000] = '\t';
  const std::vector<Case> cases = {
      {"not UTF-8", not_utf8},
      {"cut short", text.substr(0, text.size() - 1000)},
      {"a string where a number belongs", wrong_type},
      {"a tab inside a string", control},
      {"something after the end", text + "\n{}"},
  };
  for (const Case& c : cases) {
    write_file(dir / "index.json", c.content);
    auto read = read_index_file(dir / "index.json", nullptr);
    ASSERT_TRUE(read) << c.what;
    ASSERT_FALSE(read->index) << c.what;
    const auto whole = parse_index_reader(c.content);
    ASSERT_FALSE(whole) << c.what;
    EXPECT_EQ(read->index.error(), c.what == cases[0].what ? std::string(kNotUtf8) : whole.error()) << c.what;
    auto loaded = load_or_create_index(root_at(dir.path()));
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error(), read->index.error()) << c.what;
    EXPECT_EQ(read_file(dir / "index.json"), c.content) << c.what;
  }
}

// A catalogue read from a freshly written index.json is kept with a hash of the file's bytes, since
// its times cannot tell it from a rewrite within the same tick: a same-size change in the file's last
// piece must be seen as well as one in its first.
TEST(IndexFile, AChangeInAnyPieceOfAFreshFileIsSeen) {
  TempDir dir;
  const Root root = root_at(dir / "root");
  ASSERT_TRUE(write_index(root, full_catalogue(40)));
  for (const bool last : {false, true}) {
    LoadedIndex loaded;
    ASSERT_TRUE(load_index(root, loaded));
    keep_index(root, std::move(loaded));
    std::string text = read_file(root / "index.json");
    const std::size_t at = last ? text.rfind("\"scanner\"") : text.find("\"scanner\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 9, "\"scannex\"");
    write_file(root / "index.json", text);  // in place, same size
    auto again = load_index(root);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((last ? again->assets.back() : again->assets.front()).source, "scannex") << last;
  }
}

// A volume with room for the old index.json but not the new one: the write fails with the
// system's text after writing some pieces, index.json keeps its old bytes, no temporary file stays,
// and the next load gives the old catalogue, not the one that could not be saved.
TEST(IndexFile, AWriteThatRunsOutOfRoomLeavesTheOldFileWhole) {
  TempDir dir;
  const fs::path volume = dir / "volume";
  auto result = kvtest::run_in_mount_namespace([&]() -> std::string {
    if (auto failed = kvtest::mount_tmpfs(volume, "size=2m"); !failed.empty()) return failed;
    const Root root = root_at(volume);
    const ArchiveIndex old = full_catalogue(3);
    auto kept = change_catalogue<bool>(root, [&](ArchiveIndex& index) -> ChangeResult<bool> {
      index = old;
      return Change<bool>{true, true};
    });
    if (!kept) return "the old catalogue could not be written: " + kept.error();
    const std::string old_text = read_file(volume / "index.json");

    auto written = write_index(root, full_catalogue(30));
    if (written) return "a catalogue larger than the volume was written";
    if (written.error() != "No space left on device (os error 28)") return "error: " + written.error();
    if (read_file(volume / "index.json") != old_text) return "the old index.json changed";
    if (names_in(volume) != std::vector<std::string>{"index.json"}) return "a temporary file was left";
    auto loaded = load_index(root);
    if (!loaded) return "the old catalogue no longer loads: " + loaded.error();
    if (*loaded != old) return "the load gave another catalogue than the old one";
    return "";
  });
  if (result.unsupported) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

}  // namespace
}  // namespace kv::catalogue
