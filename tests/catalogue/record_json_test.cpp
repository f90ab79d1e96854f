// The JSON forms of the catalogue records: golden bytes of both writers, the reader's rules and
// its messages with their positions.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "catalogue/record_json.h"
#include "catalogue/strict_json.h"
#include "catalogue/text.h"

namespace kv::catalogue {
namespace {

// The base record set for the tests below: one record of each kind, with some optional fields set
// and others left alone so that defaults, omitted keys and nulls show up too. The golden texts
// spell out each value here, so a change to this function must be made in kPretty and in the
// compact text as well.
ArchiveIndex small_catalogue() {
  ArchiveIndex index;
  Library home;
  home.id = "lib-1";
  home.name = "Home";
  home.fields = {{"owner", "Ann"}};
  home.created_at = "2024-05-01T09:03:07.045Z";
  home.sort_order = -1;
  index.libraries.push_back(home);

  Collection general;
  general.id = "col-1";
  general.name = "General";
  general.created_at = "2024-05-01T09:03:07.046Z";
  general.library_id = "lib-1";
  index.collections.push_back(general);

  Archive welcome;
  welcome.id = "arc-1";
  welcome.name = "Welcome";
  welcome.collection_id = "col-1";
  welcome.created_at = "2024-05-01T09:03:07.047Z";
  welcome.storage_path = "/media/ann/USB";
  // Set against the default of true, so the golden text shows the stored value being written. The
  // drive's online flag is left at its default and is written as true all the same.
  welcome.storage_writable = false;
  index.archives.push_back(welcome);

  Asset photo;
  photo.id = "ast-1";
  photo.collection_id = "col-1";
  photo.archive_id = "arc-1";
  // A quote, a line feed and a two-byte UTF-8 letter in one name: the writers must escape the
  // first two and pass the letter through as it is.
  photo.filename = "a \"b\"\n\xC3\xA9.jpg";
  // The largest unsigned 64-bit value. A writer or reader that went through a double would turn it
  // into 18446744073709551616, so this pins exact integer handling.
  photo.byte_size = 18446744073709551615ull;
  photo.media_kind = "image";
  photo.mime_type = "application/octet-stream";
  photo.sha256 = std::string(64, 'a');
  photo.sealed_at = "2024-05-01T09:03:07.048Z";
  photo.seal_status = "sealed-local";
  photo.width = 4000;
  photo.duration_seconds = 3.0;
  photo.last_scan = LastScan{"2024-05-02T00:00:00.000Z", "match"};
  index.assets.push_back(photo);
  return index;
}

// The indented form byte for byte: two spaces a level, fixed key order and no line feed after the
// last brace. In this raw string the backslashes are JSON's own escapes. Absent fields come in two
// kinds: anchorReference and thumbnailDataUrl are written as null, while others, such as height,
// title and an empty fields list, leave no key at all.
constexpr const char* kPretty = R"({
  "version": 2,
  "libraries": [
    {
      "id": "lib-1",
      "name": "Home",
      "accent": "#00D26A",
      "fields": [
        {
          "key": "owner",
          "value": "Ann"
        }
      ],
      "createdAt": "2024-05-01T09:03:07.045Z",
      "sortOrder": -1
    }
  ],
  "collections": [
    {
      "id": "col-1",
      "name": "General",
      "createdAt": "2024-05-01T09:03:07.046Z",
      "libraryId": "lib-1"
    }
  ],
  "archives": [
    {
      "id": "arc-1",
      "name": "Welcome",
      "collectionId": "col-1",
      "createdAt": "2024-05-01T09:03:07.047Z",
      "sortOrder": 0,
      "storagePath": "/media/ann/USB",
      "driveOnline": true,
      "storageWritable": false
    }
  ],
  "assets": [
    {
      "id": "ast-1",
      "collectionId": "col-1",
      "archiveId": "arc-1",
      "filename": "a \"b\"\né.jpg",
      "byteSize": 18446744073709551615,
      "mediaKind": "image",
      "mimeType": "application/octet-stream",
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "sealedAt": "2024-05-01T09:03:07.048Z",
      "sealStatus": "sealed-local",
      "anchorReference": null,
      "width": 4000,
      "durationSeconds": 3.0,
      "thumbnailDataUrl": null,
      "lastScan": {
        "checkedAt": "2024-05-02T00:00:00.000Z",
        "status": "match"
      }
    }
  ]
})";

TEST(RecordJson, PrettyAndCompactFormsAreByteExact) {
  ArchiveIndex index = small_catalogue();
  EXPECT_EQ(serialize_index(index), kPretty);

  // The same values in the same key order as kPretty, without spaces or line breaks. The text is
  // joined from parts only so that the 64 letters of the hash need not be typed out.
  std::string compact = to_compact_json(index);
  EXPECT_EQ(compact,
            R"({"version":2,"libraries":[{"id":"lib-1","name":"Home","accent":"#00D26A","fields":[{"key":"owner",)"
            R"("value":"Ann"}],"createdAt":"2024-05-01T09:03:07.045Z","sortOrder":-1}],"collections":[{"id":"col-1",)"
            R"("name":"General","createdAt":"2024-05-01T09:03:07.046Z","libraryId":"lib-1"}],"archives":[{"id":"arc-1",)"
            R"("name":"Welcome","collectionId":"col-1","createdAt":"2024-05-01T09:03:07.047Z","sortOrder":0,)"
            R"("storagePath":"/media/ann/USB","driveOnline":true,"storageWritable":false}],"assets":[{"id":"ast-1",)"
            R"("collectionId":"col-1","archiveId":"arc-1","filename":"a \"b\"\né.jpg","byteSize":18446744073709551615,)"
            R"("mediaKind":"image","mimeType":"application/octet-stream","sha256":")" +
                std::string(64, 'a') +
                R"(","sealedAt":"2024-05-01T09:03:07.048Z","sealStatus":"sealed-local","anchorReference":null,)"
                R"("width":4000,"durationSeconds":3.0,"thumbnailDataUrl":null,"lastScan":{"checkedAt":)"
                R"("2024-05-02T00:00:00.000Z","status":"match"}}]})");
  // A list is written as its records inside brackets, with the record text identical to that of a
  // single record. This holds on its own, without a surrounding catalogue.
  EXPECT_EQ(to_compact_json(index.assets), "[" + to_compact_json(index.assets[0]) + "]");
  EXPECT_EQ(to_compact_json(std::vector<MetaField>{}), "[]");
}

// The indented writer must not open a new line for a list without entries. A default catalogue
// also shows that version 2 is the starting value and that empty top-level lists keep their keys,
// unlike the empty fields list of a record.
TEST(RecordJson, EmptyListsStayOnTheKeyLine) {
  ArchiveIndex empty;
  EXPECT_EQ(serialize_index(empty),
            "{\n  \"version\": 2,\n  \"libraries\": [],\n  \"collections\": [],\n  \"archives\": [],\n  \"assets\": []\n}");
}

TEST(RecordJson, WrittenCatalogueReadsBackUnchanged) {
  ArchiveIndex index = small_catalogue();
  // The base asset leaves this and the thumbnail null, so filling them here covers the reading of
  // real values in the two keys that are otherwise written as null.
  index.assets[0].anchor_reference = "0x" + std::string(64, 'b');
  index.assets[0].thumbnail_data_url = "data:image/jpeg;base64,AA==";
  index.assets[0].origin = "backup-restore";
  index.assets[0].phone_anchor_claim = "0x1";
  index.collections[0].accent = "#112233";
  // Two identical entries with blank keys: the fields are a list and not a map, so a reader or
  // writer that merged equal keys or dropped blank ones would fail the comparison.
  index.collections[0].fields = {{"", "blank key"}, {"", "blank key"}};
  for (const auto& text : {serialize_index(index), to_compact_json(index)}) {
    auto read = parse_index(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, index);
  }
}

// JSON has no form for NaN or infinity. The writer keeps the key and gives it null, and since the
// field is optional the null reads back as no duration. The file stays readable, but the value
// does not survive the round trip.
TEST(RecordJson, NonFiniteDurationIsWrittenNullAndReadsBackAbsent) {
  Asset asset = small_catalogue().assets[0];
  for (double value : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    asset.duration_seconds = value;
    std::string json = to_compact_json(asset);
    // The comma in the searched text matters: it shows that the key is followed by another one, so
    // the null stands in the duration's normal place before thumbnailDataUrl.
    EXPECT_NE(json.find("\"durationSeconds\":null,"), std::string::npos);
    ArchiveIndex index;
    index.assets = {asset};
    auto read = parse_index(to_compact_json(index));
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->assets[0].duration_seconds.has_value());
  }
}

// The cases pin both edges of the plain form: 0.00001 is still written out while 0.0000099 becomes
// 9.9e-6, and 9999999999999998.0 is still written out while 1e16 becomes 1e+16. Whole numbers in
// the plain form keep a ".0", so they stay floating point in the file; a mantissa before an
// exponent gets none.
TEST(RecordJson, DurationFormsAreShortestAndSwitchToExponentsAtTheEdges) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{{0.0, "0.0"},
                                                    {3.0, "3.0"},
                                                    {12.5, "12.5"},
                                                    {-12.5, "-12.5"},
                                                    {0.00125, "0.00125"},
                                                    {0.00001, "0.00001"},
                                                    {0.0000099, "9.9e-6"},
                                                    {2.5e-7, "2.5e-7"},
                                                    {0.1 + 0.2, "0.30000000000000004"},
                                                    {1e15, "1000000000000000.0"},
                                                    {9999999999999998.0, "9999999999999998.0"},
                                                    {1e16, "1e+16"},
                                                    {1.5e300, "1.5e+300"},
                                                    {5e-324, "5e-324"}}) {
    EXPECT_EQ(format_duration(c.value), c.text) << c.text;
    ArchiveIndex index;
    Asset asset = small_catalogue().assets[0];
    asset.duration_seconds = c.value;
    index.assets = {asset};
    auto read = parse_index(serialize_index(index));
    ASSERT_TRUE(read) << read.error();
    // Compared for exact equality, with no tolerance: the shortest text must still lead back to
    // the same double. 0.1 + 0.2 needs its 17 digits for this, and 5e-324 is the smallest positive
    // double.
    EXPECT_EQ(read->assets[0].duration_seconds, c.value) << c.text;
  }
}

TEST(RecordJson, TextEscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(json_string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9"), "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
  // Bytes that are not UTF-8 would make the catalogue unreadable; they become U+FFFD.
  EXPECT_EQ(json_string("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\"");
  // A cut-off sequence is one replacement, wherever it falls in a run of plain text.
  EXPECT_EQ(json_string("ab\xE2\x82" "cd"), "\"ab\xEF\xBF\xBD" "cd\"");
  // Three bytes of a four-byte sequence at the very end of the text: the writer must not read past
  // the end for the fourth byte, and gives one replacement for the three, not one for each.
  EXPECT_EQ(json_string("\xF0\x9F\x98"), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(json_string("\x01" "plain\xF0\x9F\x98\x80\n"), "\"\\u0001plain\xF0\x9F\x98\x80\\n\"");
}

// Plain text is copied eight bytes at a time: a byte that needs an escape (or starts a UTF-8
// sequence) must be found at every place inside and across those words, and read back the same.
TEST(RecordJson, SpecialBytesAreFoundAtEveryPlaceInLongText) {
  for (const std::string special : {"\"", "\\", "\n", "\x1f", "\x7f", "\xC3\xA9", "\xFF"}) {
    // With 20 filler bytes around it, the special text starts at offsets 0 to 20 and so visits
    // each place in the first two eight-byte words and part of a third. At offset 7 the two bytes
    // of the accented letter lie in different words.
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
      // The run ends at the index of the first byte that cannot simply be copied. 0x7F needs no
      // escape, so for it the run goes on to the end of the text.
      EXPECT_EQ(kv::catalogue::plain_json_run_end(text, 0), special == "\x7f" ? text.size() : at) << at;
      ArchiveIndex index = small_catalogue();
      index.assets[0].title = text;
      auto read = parse_index(to_compact_json(index));
      ASSERT_TRUE(read) << read.error();
      // The bad byte 0xFF was replaced by the writer, so what comes back is U+FFFD in its place
      // with the filler on both sides intact. The other texts return unchanged.
      EXPECT_EQ(read->assets[0].title, special == "\xFF" ? std::string(at, 'a') + "\xEF\xBF\xBD" + std::string(20 - at, 'b') : text)
          << at;
    }
  }
}

// An asset that reads without its optional keys and without archiveId. Its text ends with the
// closing brace, which lets a test add keys by inserting just before the last character.
const std::string kMinimalAsset =
    R"({"id":"x","collectionId":"c","filename":"f","byteSize":1,"mediaKind":"image","mimeType":"m",)"
    R"("sha256":"s","sealedAt":"t","sealStatus":"sealed-local"})";

TEST(RecordJson, MissingKeysTakeTheirDefaults) {
  auto read = parse_index(R"({"version":1,"collections":[{"id":"c","name":"C","createdAt":"t"}],)"
                          R"("libraries":[{"id":"l","name":"L","createdAt":"t"}],)"
                          R"("archives":[{"id":"a","name":"A","collectionId":"c","createdAt":"t"}],"assets":[)" +
                          kMinimalAsset + "]}");
  ASSERT_TRUE(read) << read.error();
  // Parsing keeps the version found in the text; it does not raise 1 to the current 2.
  EXPECT_EQ(read->version, 1);
  // The default depends on the record kind: a library without an accent gets this colour, while a
  // collection without one stays without, as checked below.
  EXPECT_EQ(read->libraries[0].accent, "#00D26A");
  EXPECT_EQ(read->libraries[0].sort_order, 0);
  EXPECT_FALSE(read->collections[0].accent.has_value());
  EXPECT_FALSE(read->collections[0].library_id.has_value());
  EXPECT_TRUE(read->archives[0].drive_online);
  EXPECT_TRUE(read->archives[0].storage_writable);
  EXPECT_EQ(read->archives[0].sort_order, 0);
  EXPECT_EQ(read->assets[0].archive_id, "");
  // An empty archiveId is still written; so are the two null-when-absent keys.
  std::string written = to_compact_json(read->assets[0]);
  EXPECT_NE(written.find(R"("archiveId":"",)"), std::string::npos);
  // The closing brace is part of the searched text, and the two keys stand side by side. So this
  // also proves that the absent width, duration and later optional keys are left out, not written
  // as null.
  EXPECT_NE(written.find(R"("anchorReference":null,"thumbnailDataUrl":null})"), std::string::npos);

  // Libraries and archives may be missing altogether and read as empty lists. Collections and
  // assets may not: message_cases has a "missing field" error for each of them.
  auto bare = parse_index(R"({"version":2,"collections":[],"assets":[]})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->libraries.empty());
  EXPECT_TRUE(bare->archives.empty());
}

TEST(RecordJson, NullReadsAsAbsentOnlyForOptionalFields) {
  std::string asset = kMinimalAsset;
  // Inserted before the closing brace of the minimal asset. The duration is given as the integer
  // 12, which a floating point field accepts; it is written back as 12.0.
  asset.insert(asset.size() - 1, R"(,"width":null,"lastScan":null,"title":null,"durationSeconds":12)");
  auto read = parse_index(R"({"version":2,"collections":[],"assets":[)" + asset + "]}");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->assets[0].width.has_value());
  EXPECT_FALSE(read->assets[0].last_scan.has_value());
  EXPECT_FALSE(read->assets[0].title.has_value());
  EXPECT_EQ(read->assets[0].duration_seconds, 12.0);
  EXPECT_NE(to_compact_json(read->assets[0]).find(R"("durationSeconds":12.0)"), std::string::npos);

  // A library's accent may be missing but may not be null: the default stands in for an absent key
  // only. Column 60 is the last letter of the null, since the text before it is 56 characters
  // long.
  auto null_accent = parse_index(R"({"version":2,"libraries":[{"id":"l","name":"L","accent":null,"createdAt":"t"}],)"
                                 R"("collections":[],"assets":[]})");
  ASSERT_FALSE(null_accent);
  EXPECT_EQ(null_accent.error(), "invalid type: null, expected a string at line 1 column 60");
}

TEST(RecordJson, UnknownKeysAreSkippedEvenWhenRepeated) {
  // The two "color" values have different types and one is nested, so skipping has to walk over
  // whole values. A repeated key is an error only for known keys, as with the doubled version in
  // message_cases.
  auto read = parse_index(R"({"version":2,"libraries":[{"id":"l","color":[1,{"a":[]}],"color":"x","name":"L",)"
                          R"("createdAt":"t"}],"collections":[],"assets":[],"extra":{"deep":[[[]]]}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->libraries[0].name, "L");
  // Unknown keys are not carried along: reading a catalogue and writing it again drops them.
  EXPECT_EQ(serialize_index(*read).find("color"), std::string::npos);
}

// Each class of reader message, with the place where it was met.
struct MessageCase {
  std::string input;
  std::string error;
};

// Texts that do not read, each with the reader's message.
std::vector<MessageCase> message_cases() {
  // 40 characters long, so a record placed after it starts at column 41. For an id of true, six
  // more characters lead up to the value, which fills columns 47 to 50, and the message names
  // column 50.
  const std::string head = R"({"version":2,"collections":[],"assets":[)";
  // The reader stops at the first fault it meets. A wrong type inside a record is therefore
  // reported before the keys that record lacks, which are noticed only at its closing brace. A
  // wrong number or literal is placed at its last character, a wrong list or object at its opening
  // bracket, and a text that breaks off at its last character, or at column 0 when it is empty.
  return {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `version` at line 1 column 2"},
      {"{\n  \"version\": 2,\n  \"assets\": []\n}", "missing field `collections` at line 4 column 1"},
      {R"({"version":2,"collections":[]})", "missing field `assets` at line 1 column 30"},
      {R"({"version":2,"version":2})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":300})", "invalid value: integer `300`, expected u8 at line 1 column 14"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {R"({"version":2.0})", "invalid type: floating point `2.0`, expected u8 at line 1 column 14"},
      {R"({"version":"2"})", "invalid type: string \"2\", expected u8 at line 1 column 14"},
      {R"({"version":[2]})", "invalid type: sequence, expected u8 at line 1 column 12"},
      {R"({"version":2,"collections":{}})", "invalid type: map, expected a sequence at line 1 column 28"},
      {R"({"version":2,"collections":null})", "invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"version":2,"collections":[7]})", "invalid type: integer `7`, expected struct Collection at line 1 column 29"},
      {"[]", "invalid length 0, expected struct ArchiveIndex with 5 elements at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct ArchiveIndex at line 1 column 4"},
      {head + R"({"id":"x","byteSize":12.0}]})", "invalid type: floating point `12.0`, expected u64 at line 1 column 65"},
      {head + R"({"id":"x","width":4294967296}]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 68"},
      {head + R"({"id":true}]})", "invalid type: boolean `true`, expected a string at line 1 column 50"},
      {R"({"version":2,"archives":[{"driveOnline":1}]})", "invalid type: integer `1`, expected a boolean at line 1 column 41"},
      {R"({"version":2,"libraries":[{"sortOrder":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 49"},
      {R"({"version":2,"libraries":[{"sortOrder":1e3}]})", "invalid type: floating point `1000.0`, expected i32 at line 1 column 42"},
      {head + "]} {}", "trailing characters at line 1 column 44"},
      {"{\"version\":2", "EOF while parsing an object at line 1 column 12"},
      {"{\"version\":2,\"libraries\":[", "EOF while parsing a list at line 1 column 26"},
      {"{\"version", "EOF while parsing a string at line 1 column 9"},
      {"{\"version\":", "EOF while parsing a value at line 1 column 11"},
      {"{\"version\" 2}", "expected `:` at line 1 column 12"},
      {"{\"version\":2 \"x\":1}", "expected `,` or `}` at line 1 column 14"},
      {"{\"version\":2,\"x\":[1 2]}", "expected `,` or `]` at line 1 column 21"},
      {"{\"version\":2,\"x\":[1,", "EOF while parsing a value at line 1 column 20"},
      {"{\"version\":tru}", "expected ident at line 1 column 15"},
      {"{\"version\":+1}", "expected value at line 1 column 12"},
      {"{version:2}", "expected `\"` at line 1 column 2"},
      {"{2:2}", "key must be a string at line 1 column 2"},
      {"{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"{\"x\":\"\\u12G4\"}", "invalid escape at line 1 column 11"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":-a}", "invalid number at line 1 column 7"},
      {"{\"x\":1.e5}", "invalid number at line 1 column 8"},
      {"{\"x\":1e400}", "number out of range at line 1 column 10"},
      {"{\"x\":\"\\uDC00\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"x\":\"\\uD800x\"}", "unexpected end of hex escape at line 1 column 13"},
      {"{\"x\":\"\\uD800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 18"},
      {"{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"x\":[1,]}", "trailing comma at line 1 column 9"},
      {"{\"x\":1,}", "trailing comma at line 1 column 8"},
      {"\n\n   {\"x\":\"\xFF\"}", "invalid unicode code point at line 3 column 10"},
      {"{\"x\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 7"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
}

TEST(RecordJson, ReaderMessagesCarryLineAndColumn) {
  for (const MessageCase& c : message_cases()) {
    auto read = parse_index_reader(c.input);
    ASSERT_FALSE(read) << c.input;
    // The whole message is compared, so wording, backquotes and place all count.
    EXPECT_EQ(read.error(), c.error) << c.input;
  }
}

// A document handed to the reader in pieces of `size` bytes.
class Pieces final : public strict_json::Source {
 public:
  // Keeps a view and not a copy, so the text must outlive this object. The size must be above
  // zero: with zero, append_next would hand out empty pieces without ever reaching the end.
  Pieces(std::string_view text, std::size_t size) : text_(text), size_(size) {}
  // Adds to the end of the buffer and leaves what is already there. The last piece may be shorter,
  // as substr stops at the end of the text: 10 bytes in pieces of 8 give 8 and then 2. False means
  // the text is used up and nothing was added; an empty text gives false at once.
  bool append_next(std::string& buffer) override {
    if (at_ == text_.size()) return false;
    const std::string_view piece = text_.substr(at_, size_);
    buffer.append(piece);
    at_ += piece.size();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The catalogue read from `text` cut into pieces of `size` bytes, or the message placed in `text`.
tl::expected<ArchiveIndex, std::string> parse_in_pieces(std::string_view text, std::size_t size) {
  Pieces pieces(text, size);
  ArchiveIndex index;
  // The message is built from the failure and the entire text, not the pieces, so its line and
  // column count from the start of the document wherever the cuts fell.
  if (auto failure = strict_json::read_whole(strict_json::Reader(pieces), index)) {
    return tl::make_unexpected(strict_json::with_position(text, *failure));
  }
  return index;
}

// index.json is read from its file in pieces: wherever a cut falls (inside a string, an escape, a
// UTF-8 sequence, a number, a literal, between a key and its colon), the reading is that of the
// whole text, message and place included.
TEST(RecordJson, TextInPiecesReadsAsTheWholeText) {
  ArchiveIndex odd = small_catalogue();
  odd.assets[0].title = "\u00e9 \"q\" \\ \x01 \xC3\xA9\xF0\x9F\x98\x80 \xE2\x82\xAC/";
  // Far longer than the largest piece used below, so this one string spans many cuts.
  odd.assets[0].thumbnail_data_url = "data:image/jpeg;base64," + std::string(300, 'A');
  odd.assets[0].duration_seconds = 2.5e-7;
  odd.libraries[0].sort_order = -2147483647;
  // The first two texts come from the writers. The third holds forms the writers do not produce
  // from these records: a surrogate pair in escapes, an escaped slash, a negative zero and bare
  // literals under an unknown key, so skipping is cut into pieces as well.
  std::vector<std::string> readable = {serialize_index(odd), to_compact_json(odd),
                                       R"({"version":2,"collections":[{"id":"c","name":"\u00e9\ud83d\ude00\/\u0000é😀",)"
                                       R"("createdAt":"t"}],"assets":[],"x":[1.5e300,-0,true,false,null,{"y":[]}]})"};
  // Size 1 puts a cut between each pair of neighbouring bytes. The larger sizes leave some tokens
  // whole and split others, so both ways through the reader are taken.
  for (const std::size_t size : {1, 2, 3, 5, 8, 13}) {
    for (const std::string& text : readable) {
      auto read = parse_in_pieces(text, size);
      ASSERT_TRUE(read) << size << ": " << read.error();
      // Compared with the reading of the uncut text and not with the catalogue built above, so the
      // hand-written third text can go through the same check.
      EXPECT_EQ(*read, *parse_index(text)) << size;
    }
    for (const MessageCase& c : message_cases()) {
      auto read = parse_in_pieces(c.input, size);
      ASSERT_FALSE(read) << size << ": " << c.input;
      EXPECT_EQ(read.error(), c.error) << size << ": " << c.input;
    }
  }
}

TEST(RecordJson, NestingStopsAt128Levels) {
  // The outer object is the first level, which is why one bracket fewer than the depth is added.
  // They sit under an unknown key, so the limit holds for skipped values too.
  auto nested = [](int depth) {
    return R"({"version":2,"collections":[],"assets":[],"x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_index(nested(128)));
  auto deep = parse_index(nested(129));
  ASSERT_FALSE(deep);
  // The text before the brackets is 46 characters long, so the 128th bracket, which opens level
  // 129, stands at column 174.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 174");
  // Far deeper input fails the same way instead of exhausting the stack.
  auto very_deep = parse_index(nested(200000));
  ASSERT_FALSE(very_deep);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the message and leaves the position open.
  EXPECT_EQ(very_deep.error().rfind("recursion limit exceeded", 0), 0u);
}

TEST(RecordJson, ValidUtf8AndEscapesReadIntoTheSameText) {
  auto read = parse_index(R"({"version":2,"collections":[{"id":"c","name":"\u00e9\ud83d\ude00\/\u0000é😀","createdAt":"t"}],)"
                          R"("assets":[]})");
  ASSERT_TRUE(read) << read.error();
  // The length is given because the name contains a zero byte, at which a plain C string would
  // end. The 14 bytes are 2 + 4 for the escaped letter and emoji, 1 for the slash, 1 for the zero,
  // and 2 + 4 for the same two characters given directly.
  EXPECT_EQ(read->collections[0].name, std::string("\xC3\xA9\xF0\x9F\x98\x80/\0\xC3\xA9\xF0\x9F\x98\x80", 14));
}

TEST(RecordJson, RecordsMayAlsoBeArraysOfTheirValues) {
  // Values are taken by position, in the order in which the keys are written: version, libraries,
  // collections, archives, assets. The collection gives just its id, name and creation time, and
  // the values missing at its end take their defaults.
  auto read = parse_index(R"([2,[],[["c","C","t"]],[],[]])");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->collections[0].name, "C");
  // Without the third value, the creation time, the record cannot be completed. The message names
  // the full count of 7 although 3 are enough, and points at the bracket that closes the short
  // record.
  auto short_record = parse_index(R"([2,[],[["c","C"]],[],[]])");
  ASSERT_FALSE(short_record);
  EXPECT_EQ(short_record.error(), "invalid length 2, expected struct Collection with 7 elements at line 1 column 16");
}

TEST(RecordJson, FieldsArgument) {
  struct Case {
    std::string json;
    std::string error;  // empty: decodes
    std::size_t count = 0;
  };
  // A good list may hold unknown keys, blank keys and repeated entries, and each entry counts. The
  // messages carry no line or column here, unlike those for a catalogue.
  const std::vector<Case> cases = {
      {"[]", "", 0},
      {R"([{"key":"a","value":"1","other":3},{"key":" ","value":""},{"key":"a","value":"1"}])", "", 3},
      {R"([["a","1"]])", "", 1},
      {"null", "invalid type: null, expected a sequence"},
      {R"({"key":"a","value":"1"})", "invalid type: map, expected a sequence"},
      {R"([{"key":"a"}])", "missing field `value`"},
      {R"([{"key":"a","key":"b","value":"1"}])", "duplicate field `key`"},
      {R"([{"key":"a","value":1}])", "invalid type: integer `1`, expected a string"},
      {R"(["a"])", "invalid type: string \"a\", expected struct MetaField"},
      {R"([null])", "invalid type: null, expected struct MetaField"},
  };
  for (const Case& c : cases) {
    // The fatal checks return from the function they stand in. Inside this lambda they end a
    // single check, so the remaining cases still run.
    auto check = [&](const tl::expected<std::vector<MetaField>, std::string>& decoded) {
      if (c.error.empty()) {
        ASSERT_TRUE(decoded) << c.json << ": " << decoded.error();
        EXPECT_EQ(decoded->size(), c.count) << c.json;
      } else {
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error(), c.error) << c.json;
      }
    };
    // The cast picks the overload that reads JSON text; the call further down passes an already
    // parsed value.
    check(decode_fields_argument(std::string_view(c.json)));
    // A parsed value has lost its repeated keys already; every other case decodes alike.
    if (c.error.find("duplicate") == std::string::npos) check(decode_fields_argument(kvxproof::Json::parse(c.json)));
  }
  auto kept = decode_fields_argument(std::string_view(R"([{"key":"b","value":"2"},{"key":"a","value":"1"}])"));
  ASSERT_TRUE(kept);
  // The entries come back in the order given, b before a, and are not sorted by key. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*kept, (std::vector<MetaField>{{"b", "2"}, {"a", "1"}}));
}

}  // namespace
}  // namespace kv::catalogue
