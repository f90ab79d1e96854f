// seed_app_corpus <target-name> <dir>: writes a few valid inputs for the fuzz targets of the
// application's readers, made by the application's own writers where it has them. Exits 3 for a
// target it has no seeds for, so the caller can ask the proof package seeder instead.
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/record_json.h"
#include "catalogue/store.h"
#include "kvxproof/crypto.h"
#include "media_fixtures.h"
#include "seed_files.h"
#include "vault/inner_package.h"

namespace fs = std::filesystem;

namespace {

// Picks a seed maker by target name, runs it once and writes each returned string to its own
// numbered file in the given folder. Makers hold whole inputs in memory; only the plain package
// maker goes through disk, because libzip is given paths here, and it relies on main having
// created the scratch folder first. The exit status tells the caller what happened: 0 for seeds
// written, 1 for a failed step, 2 for wrong usage and 3 for a name without a maker.
constexpr int kUnknownTarget = 3;

using Seeds = std::vector<std::string>;

// Marked noreturn because callers go straight on to use the value they have just checked, such as
// the package bytes after a failed write.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "seed_app_corpus: %s\n", what.c_str());
  std::exit(1);
}

using kvfuzz::read_all;
using kvfuzz::write_all;

// ---- index.json -----------------------------------------------------------------------------

Seeds index_seeds() {
  using namespace kv::catalogue;
  // The [0] accesses below need the default catalogue to hold at least one library, collection and
  // archive.
  ArchiveIndex full = default_catalogue();
  full.libraries[0].fields = {{"camera", "X100"}, {"", ""}};
  full.libraries[0].monogram = "H";
  // The newline, the quotes and the non-ASCII letter make the writer escape or encode text, so the
  // seed covers more than plain ASCII.
  full.collections[0].description = "line one\nline \"two\" \u00e9";
  Archive away = full.archives[0];
  away.id = "archive-away";
  away.storage_location_id = "0b7c6f1e-1111-4222-8333-444455556666";
  away.storage_path = "/media/alice/USB/KestrelVault";
  away.originals_folder = "/home/alice/Pictures";
  // The largest signed 32-bit value; the byte size below is likewise the largest unsigned 64-bit
  // one, 2^64 - 1, which a reader going through a double or a signed type would not keep.
  away.sort_order = 2147483647;
  full.archives.push_back(away);
  Asset picture;
  picture.id = "asset-1";
  picture.collection_id = full.collections[0].id;
  picture.archive_id = full.archives[0].id;
  picture.filename = "beach.jpg";
  picture.byte_size = 18446744073709551615ull;
  picture.media_kind = "image";
  picture.mime_type = "application/octet-stream";
  picture.sha256 = std::string(64, 'a');
  picture.sealed_at = "2024-05-01T09:03:07.045Z";
  picture.seal_status = "sealed-local";
  picture.width = 4000;
  picture.height = 3000;
  picture.last_scan = LastScan{"2024-05-02T10:00:00.000Z", "match"};
  // Copied after every shared member is set, so the film differs from the picture only in what is
  // assigned below. Its width and height are cleared, which gives the seeds an asset without
  // dimensions.
  Asset film = picture;
  film.id = "asset-2";
  film.archive_id = away.id;
  film.media_kind = "video";
  film.width.reset();
  film.height.reset();
  film.duration_seconds = 2.5e-7;
  film.anchor_reference = "0xabc";
  film.origin = "phone";
  film.phone_anchor_claim = "claimed";
  full.assets = {picture, film};

  // An older catalogue: version 1, an asset filed before Archives existed, a collection without a
  // library and fields written in their array form; the repairs have work to do on it.
  const std::string older = R"({"version":1,"libraries":[],"collections":[{"id":"c1","name":"Old","createdAt":"2020-01-01T00:00:00.000Z","fields":[["k","v"]]}],"archives":[],"assets":[{"id":"a1","collectionId":"c1","archiveId":"","filename":"x.wav","byteSize":10,"mediaKind":"audio","mimeType":"application/octet-stream","sha256":"00","sealedAt":"2020-01-01T00:00:00.000Z","sealStatus":"sealed-local","durationSeconds":3.0}]})";
  // The full catalogue appears in both of the application's text forms, so mutations start from
  // each layout.
  return {serialize_index(default_catalogue()), serialize_index(full), to_compact_json(full), older};
}

// ---- locations.json and tags.json -----------------------------------------------------------

Seeds locations_seeds() {
  return {
      R"({"version":1,"scanIntervalHours":6,"locations":[{"id":"0b7c6f1e-1111-4222-8333-444455556666","label":"USB","path":"/media/alice/USB/Archives","volumeName":"/media/alice/USB","addedAt":"2024-05-01T09:03:07.045Z"},{"id":"1b7c6f1e-1111-4222-8333-444455556666","label":"Disk","path":"/srv/archives","addedAt":"2024-05-01T09:03:07.045Z"}]})",
      "{\n  \"locations\": [],\n  \"unknown\": {\"nested\": [1, -2, 3.5e3, true, null]}\n}",
      "{}",
  };
}

// fuzz_tags_file merges odd-sized inputs and replaces even-sized ones: the first two texts, 55 and
// 53 bytes long, take the merging path and "{}" the replacing one. The second holds a text where
// the list of the updated asset belongs.
Seeds tags_seeds() {
  return {
      R"({"asset-1":["beach","sea"],"asset-2":["\u00e9t\u00e9"]})",
      R"({"asset-1":"not a list","other":[1,{"x":null},["y"]]})",
      "{}",
  };
}

// ---- plain packages ---------------------------------------------------------------------------

constexpr const char* kOriginalMedia = "the original media";  // what fuzz_plain_package checks against

std::string bytes_text(const kvxproof::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds one package whose manifest, certificate and receipt agree on id, sealing time and digest.
// The digest is taken as given and not compared with the media, which lets a caller make a package
// that does not match. An anchor also changes the certificate's seal status; without one the
// status keeps its default.
std::string stored_package(const std::string& sha256, std::optional<std::string> anchor) {
  kv::vault::SealManifest manifest;
  manifest.byte_size = std::string(kOriginalMedia).size();
  manifest.collection = "General";
  manifest.duration_seconds = 1.5;
  manifest.filename = "original.jpg";
  manifest.width = 16;
  manifest.height = 12;
  manifest.id = "asset-1";
  manifest.media_kind = "image";
  manifest.mime_type = "application/octet-stream";
  manifest.sealed_at = "2024-05-01T09:03:07.045Z";
  manifest.sha256 = sha256;
  kv::vault::SealCertificate certificate;
  certificate.collection = manifest.collection;
  certificate.filename = manifest.filename;
  certificate.id = manifest.id;
  certificate.sealed_at = manifest.sealed_at;
  certificate.sha256 = sha256;
  certificate.anchor_reference = anchor;
  if (anchor) certificate.seal_status = "anchored";
  certificate.thumbnail_data_url = "data:image/jpeg;base64,/9j/";
  kv::vault::SealReceipt receipt;
  receipt.id = manifest.id;
  receipt.sealed_at = manifest.sealed_at;
  receipt.sha256 = sha256;
  auto zip = kv::vault::write_package_zip(kv::vault::manifest_json(manifest), kv::vault::certificate_json(certificate),
                                          kv::vault::receipt_json(receipt));
  if (!zip) fail(zip.error());
  return bytes_text(*zip);
}

// The same entries as `stored` rewritten by libzip with deflate, as another tool would send them.
std::string deflated_copy(const std::string& stored, const fs::path& scratch) {
  const fs::path in_path = scratch / "stored.zip";
  const fs::path out_path = scratch / "deflated.zip";
  write_all(in_path, stored);
  int error = 0;
  zip_t* in = zip_open(in_path.c_str(), ZIP_RDONLY, &error);
  zip_t* out = zip_open(out_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (in == nullptr || out == nullptr) fail("libzip cannot open the scratch archives");
  for (zip_int64_t i = 0; i < zip_get_num_entries(in, 0); ++i) {
    // Start 0 and length -1 take the whole entry. With no flags the source yields uncompressed
    // data, which the output archive then deflates at level 9.
    zip_source_t* source = zip_source_zip(out, in, static_cast<zip_uint64_t>(i), 0, 0, -1);
    // A null source becomes -1, so both failures end in the same check. On success the output
    // archive owns the source, so it is not freed here.
    const zip_int64_t added = source ? zip_file_add(out, zip_get_name(in, static_cast<zip_uint64_t>(i), 0), source, 0) : -1;
    if (added < 0 || zip_set_file_compression(out, static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE, 9) != 0) {
      fail("libzip cannot copy an entry");
    }
  }
  // libzip reads the sources and writes the file only in this call, so the input archive must stay
  // open until it returns and the result can be read only afterwards.
  if (zip_close(out) != 0) fail("libzip cannot write the deflated archive");
  zip_discard(in);
  return read_all(out_path);
}

// Three cases: a digest that matches the media, an anchored package whose digest of 64 "f" does
// not, and the matching package again with deflated entries.
Seeds plain_package_seeds(const fs::path& scratch) {
  const std::string matching = kvxproof::sha256_hex(std::string_view(kOriginalMedia));
  const std::string stored = stored_package(matching, std::nullopt);
  return {stored, stored_package(std::string(64, 'f'), "0x1234"), deflated_copy(stored, scratch)};
}

// ---- media files ------------------------------------------------------------------------------

Seeds media_seeds() {
  using namespace mediatest;
  // The factors keep each channel within a byte: x reaches 15 * 16 = 240 and y reaches 11 * 20 =
  // 220.
  auto gradient = make_image(16, 12, [](std::uint32_t x, std::uint32_t y) {
    return RgbColour{static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 20), 0x80};
  });
  const Bytes jpeg = encode_jpeg(gradient);
  const Bytes png = encode_png(gradient, [](std::uint32_t x, std::uint32_t) { return static_cast<std::uint8_t>(x * 16); });
  const std::vector<RgbColour> palette = {{0, 0, 0}, {255, 255, 255}, {0, 210, 106}, {6, 10, 18}};
  std::vector<std::uint8_t> indices(8 * 6);
  // The remainder keeps each of the 48 indices within the four palette colours.
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % palette.size());
  const std::string wav = riff_wave_header() + wav_fmt_chunk(88200) + wav_chunk("LIST", "INFOxxxx") +
                          wav_chunk("data", std::string(64, '\0'));
  // The explicit length 12 keeps the embedded zero bytes; without it the text would end after the
  // first "isom". Placing "trak" before the movie header makes a reader step over a sibling box to
  // find it.
  const std::string mp4 = mp4_box("ftyp", std::string("isom\0\0\0\1isom", 12)) +
                          mp4_box("moov", mp4_box("trak", "") + mvhd_v0(1000, 2500)) + mp4_box("mdat", "xxxx");
  const std::string mp4_v1 = mp4_box("ftyp", "mp42") + mp4_large_box("moov", mvhd_v1(90000, 900000));
  return {as_string(jpeg), as_string(with_exif_orientation(jpeg, 6)), as_string(png),
          as_string(png_with_exif_orientation(png, 8)), as_string(encode_gif(8, 6, palette, indices)),
          as_string(encode_gif(8, 6, palette, indices, true, 2)), wav, mp4, mp4_v1};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: seed_app_corpus <target-name> <dir>\n");
    return 2;
  }
  const std::string target = argv[1];
  const fs::path dir = argv[2];
  const fs::path scratch = dir / ".seed-scratch";
  const std::map<std::string, std::function<Seeds()>> makers = {
      {"fuzz_parse_index", index_seeds},
      {"fuzz_locations_file", locations_seeds},
      {"fuzz_tags_file", tags_seeds},
      {"fuzz_plain_package", [&] { return plain_package_seeds(scratch); }},
      {"fuzz_media_headers", media_seeds},
  };
  auto maker = makers.find(target);
  // Looked up before anything is created, so an unknown target leaves the folder untouched for the
  // next seeder.
  if (maker == makers.end()) return kUnknownTarget;
  std::error_code error;
  // Creates the target folder too, as the parent of the scratch one. The error is not examined
  // here: if the folder is missing, the first write into it ends the program.
  fs::create_directories(scratch, error);
  int count = 0;
  for (const std::string& seed : maker->second()) write_all(dir / ("seed-" + std::to_string(count++)), seed);
  // Removed so that only seed files remain in the corpus folder.
  fs::remove_all(scratch, error);
  return 0;
}
