/*
 * Pins the bytes of the seal records and of the Zip package that holds them, then checks that a
 * package read back gives its exact content or a fixed error text. A record goes through its JSON
 * function to compact text, and write_package_zip() puts three such records into one archive in
 * memory. The layout test walks that archive from front to back with u16() and u32(), moving one
 * offset past what it has checked. Archives the writer does not produce come from deflated_zip()
 * or from changing bytes at known header offsets. The tests share no state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <zip.h>

#include "vault/inner_package.h"

namespace {

using kv::vault::Bytes;
using kv::vault::Json;
namespace vault = kv::vault;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Width, height and duration_seconds stay unset, so the expected text shows them as null instead
// of leaving the keys out. The test of number forms sets them on its own copy.
vault::SealManifest photo_manifest() {
  vault::SealManifest manifest;
  manifest.byte_size = 48213;
  manifest.collection = "Garden";
  manifest.filename = "rose.jpg";
  manifest.id = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
  manifest.media_kind = "image";
  manifest.mime_type = "application/octet-stream";
  manifest.sealed_at = "2024-05-01T09:03:07.045Z";
  manifest.sha256 = std::string(64, 'a');
  return manifest;
}

// Byte order compares character codes, so upper case sorts first: sealStatus comes before sealedAt
// because S is 0x53 and e is 0x65. A sort that ignored case would swap the two and change the
// written text.
TEST(SealRecords, AreWrittenCompactWithEveryKeyInByteOrderAndNullsKept) {
  EXPECT_EQ(std::string(vault::SEAL_NOTE).size(), 98u);
  EXPECT_EQ(vault::to_compact_record_json(vault::manifest_json(photo_manifest())),
            R"({"byteSize":48213,"collection":"Garden","durationSeconds":null,"filename":"rose.jpg","height":null,)"
            R"("id":"6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f","mediaKind":"image","mimeType":"application/octet-stream",)"
            R"("note":"This seal records the file digest. It does not describe the scene and it does not attest hardware.",)"
            R"("sealedAt":"2024-05-01T09:03:07.045Z","sha256":")" + std::string(64, 'a') +
                R"(","version":1,"width":null})");

  // No anchor reference, status or version is set here; the expected text fixes what is written
  // for them: null, "sealed-local" and 1. The receipt below does the same.
  vault::SealCertificate certificate;
  certificate.collection = "Garden";
  certificate.filename = "rose.jpg";
  certificate.id = "id-1";
  certificate.sealed_at = "2024-05-01T09:03:07.045Z";
  certificate.sha256 = "ab";
  certificate.thumbnail_data_url = "data:image/jpeg;base64,/9j/";
  EXPECT_EQ(vault::to_compact_record_json(vault::certificate_json(certificate)),
            R"({"anchorReference":null,"collection":"Garden","filename":"rose.jpg","id":"id-1","note":")" +
                std::string(vault::SEAL_NOTE) +
                R"(","sealStatus":"sealed-local","sealedAt":"2024-05-01T09:03:07.045Z","sha256":"ab",)"
                R"("thumbnailDataUrl":"data:image/jpeg;base64,/9j/","version":1})");

  vault::SealReceipt receipt;
  receipt.id = "id-1";
  receipt.sealed_at = "2024-05-01T09:03:07.045Z";
  receipt.sha256 = "ab";
  EXPECT_EQ(vault::to_compact_record_json(vault::receipt_json(receipt)),
            R"({"algorithm":"sha256","anchorReference":null,"id":"id-1","relay":"anchor-relay",)"
            R"("sealStatus":"sealed-local","sealedAt":"2024-05-01T09:03:07.045Z","sha256":"ab","version":1})");
}

TEST(SealRecords, NumbersAndStringsKeepTheirForm) {
  vault::SealManifest video = photo_manifest();
  video.width = 1920;
  video.height = 1080;
  // A whole double keeps its ".0", so it stays readable as a floating-point number, and 1e16 takes
  // the exponent form. JSON has no way to write NaN or infinity, so both become null.
  const std::pair<double, std::string> durations[] = {
      {12.0, "12.0"}, {0.1, "0.1"}, {1e16, "1e+16"}, {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& [seconds, written] : durations) {
    video.duration_seconds = seconds;
    std::string text = vault::to_compact_record_json(vault::manifest_json(video));
    // The closing comma is part of the search: without it "12.0" would also match the start of
    // 12.04. Width is searched with a brace because it is the last key in byte order.
    EXPECT_NE(text.find("\"durationSeconds\":" + written + ","), std::string::npos) << text;
    EXPECT_NE(text.find("\"height\":1080,"), std::string::npos);
    EXPECT_NE(text.find("\"width\":1920}"), std::string::npos);
  }
  // Quotes, backslashes and control codes below 0x20 are escaped, with short forms for newline and
  // tab. The slash, 0x7f and the UTF-8 letter pass through unchanged. The keys are given out of
  // order to show that B (0x42) sorts before a (0x61).
  Json odd = {{"s", "a\"\\/\x01\x1f\x7f\n\t é"}, {"B", -5}, {"a", Json::array({true, nullptr, 2.5})}};
  EXPECT_EQ(vault::to_compact_record_json(odd), "{\"B\":-5,\"a\":[true,null,2.5],\"s\":\"a\\\"\\\\/\\u0001\\u001f\x7f\\n\\t é\"}");
}

// Zip numbers are little-endian: the bytes 21 00 read as 0x0021. The caller must make sure that
// two bytes exist at `at`, since the index is not checked.
std::uint16_t u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t u32(const Bytes& b, std::size_t at) {
  // The high half is widened to unsigned before the shift. A value such as 0x81A4 would overflow a
  // signed int when moved up by 16 bits.
  return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

TEST(InnerPackage, HasTheExactStoredZipLayout) {
  const Json manifest = vault::manifest_json(photo_manifest());
  const Json certificate = Json::object({{"x", nullptr}});
  const Json receipt = Json::array({1, 2});
  auto zip = vault::write_package_zip(manifest, certificate, receipt);
  ASSERT_TRUE(zip);
  const Bytes& b = *zip;
  const std::pair<std::string, std::string> expected[] = {
      {"manifest.json", vault::to_compact_record_json(manifest)},
      {"certificate.json", R"({"x":null})"},
      {"receipt.json", "[1,2]"},
  };

  // `at` is the start of the record being checked. A local record takes 30 fixed bytes, the name
  // and the content, so certificate.json with its 10 bytes of content moves it by 30 + 16 + 10 =
  // 56.
  std::size_t at = 0;
  std::vector<std::uint32_t> local_offsets;
  std::vector<std::uint32_t> crcs;
  for (const auto& [name, content] : expected) {
    local_offsets.push_back(static_cast<std::uint32_t>(at));
    // A wrong signature ends the test here, because the offsets that follow would then point at
    // unrelated bytes.
    ASSERT_EQ(u32(b, at), 0x04034b50u) << name;
    EXPECT_EQ(u16(b, at + 4), 10) << "version needed 1.0";
    EXPECT_EQ(u16(b, at + 6), 0) << "flags";
    EXPECT_EQ(u16(b, at + 8), 0) << "stored";
    EXPECT_EQ(u16(b, at + 10), 0x0000) << "00:00:00";
    // A DOS date packs the years since 1980, the month and the day into 7, 4 and 5 bits: 0, 1 and
    // 1 give 1 * 32 + 1 = 33, which is 0x0021.
    EXPECT_EQ(u16(b, at + 12), 0x0021) << "1980-01-01";
    // The checksum is kept rather than judged here: the central directory must repeat it, and the
    // reads at the end of the test check it against the content.
    crcs.push_back(u32(b, at + 14));
    EXPECT_EQ(u32(b, at + 18), content.size());
    EXPECT_EQ(u32(b, at + 22), content.size());
    ASSERT_EQ(u16(b, at + 26), name.size());
    EXPECT_EQ(u16(b, at + 28), 0) << "no extra field";
    EXPECT_EQ(std::string(b.begin() + at + 30, b.begin() + at + 30 + name.size()), name);
    at += 30 + name.size();
    EXPECT_EQ(std::string(b.begin() + at, b.begin() + at + content.size()), content);
    at += content.size();
  }
  const std::size_t central = at;
  // The central directory must list the entries in the order they were written, and each one must
  // point back to the local offset noted above.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& name = expected[i].first;
    ASSERT_EQ(u32(b, at), 0x02014b50u);
    EXPECT_EQ(b[at + 4], 10) << "made by version 1.0";
    EXPECT_EQ(b[at + 5], 3) << "made on Unix";
    EXPECT_EQ(u16(b, at + 6), 10);
    EXPECT_EQ(u16(b, at + 8), 0);
    EXPECT_EQ(u16(b, at + 10), 0);
    EXPECT_EQ(u16(b, at + 12), 0x0000);
    EXPECT_EQ(u16(b, at + 14), 0x0021);
    EXPECT_EQ(u32(b, at + 16), crcs[i]);
    EXPECT_EQ(u32(b, at + 20), expected[i].second.size());
    EXPECT_EQ(u32(b, at + 24), expected[i].second.size());
    EXPECT_EQ(u16(b, at + 28), name.size());
    EXPECT_EQ(u16(b, at + 30), 0) << "extra";
    EXPECT_EQ(u16(b, at + 32), 0) << "comment";
    EXPECT_EQ(u16(b, at + 34), 0) << "disk";
    EXPECT_EQ(u16(b, at + 36), 0) << "internal attributes";
    // The upper 16 bits hold the Unix mode: 0x81A4 is octal 100644, a regular file with
    // permissions 0644.
    EXPECT_EQ(u32(b, at + 38), 0x81A40000u) << "regular file 0644";
    EXPECT_EQ(u32(b, at + 42), local_offsets[i]);
    EXPECT_EQ(std::string(b.begin() + at + 46, b.begin() + at + 46 + name.size()), name);
    at += 46 + name.size();
  }
  ASSERT_EQ(u32(b, at), 0x06054b50u);
  EXPECT_EQ(u16(b, at + 4), 0);
  EXPECT_EQ(u16(b, at + 6), 0);
  EXPECT_EQ(u16(b, at + 8), 3);
  EXPECT_EQ(u16(b, at + 10), 3);
  // `at` now stands on the end record, so its distance from `central` is the size of the
  // directory.
  EXPECT_EQ(u32(b, at + 12), at - central);
  EXPECT_EQ(u32(b, at + 16), central);
  EXPECT_EQ(u16(b, at + 20), 0) << "no archive comment";
  EXPECT_EQ(b.size(), at + 22) << "nothing after the end record";

  // The checksums are real CRC-32s: a Zip reader verifies them while reading.
  for (const auto& [name, content] : expected) {
    auto read = vault::read_package_entry(b, name);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(text_of(*read), content);
  }
  // A writer and a reader that shared the same wrong checksum would still agree with each other,
  // so one value is also pinned as a number.
  EXPECT_EQ(crcs[2], 0x088B50BFu) << "CRC-32 of \"[1,2]\"";
}

TEST(InnerPackage, WritingTheSameRecordsGivesTheSameBytes) {
  const Json manifest = vault::manifest_json(photo_manifest());
  EXPECT_EQ(*vault::write_package_zip(manifest, Json(nullptr), Json::object()),
            *vault::write_package_zip(manifest, Json(nullptr), Json::object()));
}

// A Zip made by libzip with its default (deflate) compression, as another tool would make it.
Bytes deflated_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // The archive takes over one reference to the buffer and drops it in zip_close(). This extra
  // reference keeps the finished bytes readable afterwards, until zip_source_free() below.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    // libzip reads the data when the archive is closed and then releases it with free(), as the
    // last argument 1 asks. The copy must therefore come from malloc() and not belong to the
    // caller.
    void* copy = malloc(content.size());
    memcpy(copy, content.data(), content.size());
    zip_source_t* data = zip_source_buffer(archive, copy, content.size(), 1);
    zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  zip_close(archive);
  zip_source_open(buffer);
  // The position at the end of the buffer gives the archive's size; the second seek goes back so
  // that the read starts at the first byte.
  zip_source_seek(buffer, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  Bytes out(static_cast<std::size_t>(size));
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

TEST(InnerPackage, ReadsEntriesThatAnotherToolDeflated) {
  const std::string manifest = R"({"filename":"rose.jpg","sha256":")" + std::string(64, 'b') + R"("})";
  Bytes zip = deflated_zip({{"manifest.json", manifest}, {"certificate.json", "null"}, {"receipt.json", "{}"}});
  // Offset 8 of the first local header holds the compression method, and 8 there means deflate. A
  // stored entry would make the test pass without inflating anything.
  ASSERT_EQ(u16(zip, 8), 8) << "the fixture must really be deflated";
  auto read = vault::read_package_entry(zip, "manifest.json");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(text_of(*read), manifest);
  auto json = vault::read_package_json(zip, "certificate.json");
  ASSERT_TRUE(json) << json.error();
  EXPECT_TRUE(json->is_null());
}

TEST(InnerPackage, ReadingFailuresGiveTheirTexts) {
  const Bytes zip = *vault::write_package_zip(Json::object(), Json::object(), Json::object());

  auto wrong_case = vault::read_package_entry(zip, "Manifest.json");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error(), "This package is missing Manifest.json.");
  EXPECT_EQ(vault::read_package_json(zip, "thumbnail.jpg").error(), "This package is missing thumbnail.jpg.");
  // The name has 13 letters, a zero byte and an x, 15 bytes in all. Cut at the zero byte, it would
  // match the existing manifest.json; the error must carry the full name, 24 + 15 + 1 = 40 bytes.
  EXPECT_EQ(vault::read_package_entry(zip, std::string("manifest.json\0x", 15)).error(),
            std::string("This package is missing manifest.json\0x.", 40));

  Bytes lone_brace = deflated_zip({{"manifest.json", "{"}});
  EXPECT_EQ(vault::read_package_json(lone_brace, "manifest.json").error(),
            "This package has no valid manifest.json.");
  // The brackets are balanced, so only the nesting depth can make this text invalid. Together with
  // the next case it pins that 300 levels are refused and 256 are accepted.
  Bytes too_deep = deflated_zip({{"manifest.json", std::string(300, '[') + std::string(300, ']')}});
  EXPECT_EQ(vault::read_package_json(too_deep, "manifest.json").error(),
            "This package has no valid manifest.json.");
  Bytes deep_enough = deflated_zip({{"manifest.json", std::string(256, '[') + std::string(256, ']')}});
  EXPECT_TRUE(vault::read_package_json(deep_enough, "manifest.json"));

  for (const Bytes& not_zip : {Bytes{}, bytes_of("{\"manifest\":1}"), Bytes(100, 0)}) {
    auto read = vault::read_package_entry(not_zip, "manifest.json");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind("invalid Zip archive: ", 0), 0u) << read.error();
  }

  // A changed content byte of a stored entry: the archive opens, the data fails its CRC.
  Bytes damaged = zip;
  // The content starts after the 30 header bytes and the 13 of the name, at offset 43. Flipping
  // the lowest bit turns "{" into "z" and leaves the sizes as they were.
  damaged[30 + std::string("manifest.json").size()] ^= 0x01;
  EXPECT_EQ(vault::read_package_entry(damaged, "manifest.json").error(), "Invalid checksum");

  // An entry compressed with another method than stored or deflate (here bzip2) cannot be opened.
  Bytes odd_method = zip;
  odd_method[8] = 12;  // local header of manifest.json
  // The end record is 22 bytes long and holds the directory's offset at byte 16, which is 6 bytes
  // before the end of the archive. Both headers are changed so that they still agree on the
  // method.
  std::size_t central = u32(zip, zip.size() - 6);
  odd_method[central + 10] = 12;
  EXPECT_EQ(vault::read_package_entry(odd_method, "manifest.json").error(), "This package is missing manifest.json.");
}

TEST(InnerPackage, AnEntryThatInflatesBeyondTheLimitIsRefused) {
  // One byte over the limit, and all of it spaces, so it deflates to a small archive. The size
  // check below shows that the refusal concerns the inflated entry and not a large input.
  const std::string huge(vault::kMaxPackageEntrySize + 1, ' ');
  Bytes bomb = deflated_zip({{"certificate.json", huge}});
  ASSERT_LT(bomb.size(), 1u << 20);
  EXPECT_EQ(vault::read_package_entry(bomb, "certificate.json").error(), "This package is missing certificate.json.");
}

}  // namespace
