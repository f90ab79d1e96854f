/*
 * Writes proof packages from small, empty and multi-megabyte originals and checks the stored
 * bytes, the reported result and what is left in the directory afterwards. Most tests follow one
 * path: put original.bin in a temporary directory, write a package beside it, then either open
 * that package with its key or compare the error text. Tests of a changing original go through the
 * test hooks, which run a callback between the two readings of the original, so an edit lands at a
 * known moment. The last tests replace the first reading with a digest supplied up front, alone or
 * with segment digests. State is shared through the directory alone, and looped cases that check
 * for leftovers start with a fresh one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "../../kvxproof/src/writer_test_hooks.h"
#include "kvxproof/writer.h"
#include "package_test_support.h"

using kvxproof::Json;
namespace kvt = kvtest;
namespace fs = std::filesystem;

namespace {

// Names in `dir` other than the test's own inputs.
std::set<std::string> leftovers(const kvt::TempDir& dir) {
  // Directory entries count as well as files, so a folder made by a test appears here. The two
  // skipped names are the usual input and output; a package written under another name, such as
  // out.kvxproof, is reported and must be expected by the caller.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "original.bin" && name != "fixture.kvxproof") names.insert(name);
  }
  return names;
}

// Opens a package from memory and hands back the library's result unchanged, so callers can test
// refusals as well as successes. Media bytes are appended to media_out, which should therefore
// start empty; without it a default-constructed sink is passed on.
kvxproof::OpenResult open_file(const fs::path& path, std::string_view key, std::string* media_out = nullptr) {
  const std::string package = kvt::read_file(path);
  kvxproof::ByteSink sink;
  if (media_out != nullptr) {
    sink = [media_out](kvxproof::ByteView bytes) -> tl::expected<void, std::string> {
      media_out->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    };
  }
  return kvxproof::open_proof_package(kvxproof::memory_source(kvxproof::as_bytes(package)), key, sink);
}

}  // namespace

TEST(ProofWriter, OptionsStartUnsetAndInnerMetaHoldsTheTexts) {
  const auto options = kvxproof::new_package_options("image/png", "T", "", "d.png");
  EXPECT_EQ(options.mime, "image/png");
  // The optionals are tested for presence, not value: an iteration count explicitly set to 0 would
  // count as set here, and a later test relies on that difference to get an error.
  EXPECT_FALSE(options.plain_chunk_bytes || options.unlock_key || options.iterations || options.proof ||
               options.attest || options.salt);
  // The empty description still appears as a key, and the keys come out in alphabetical order. The
  // mime type is absent, since it belongs to the package header, and no attest key appears while
  // that option is unset.
  EXPECT_EQ(*kvxproof::to_canonical_json(kvxproof::build_inner_meta(options)),
            R"({"description":"","download_name":"d.png","title":"T"})");
}

TEST(ProofWriter, DefaultPackageHasTheFixedHeaderAndReadsBack) {
  kvt::TempDir dir;
  // 3 MiB plus 17 bytes is 3145745 bytes. With chunks of 1048576 that makes three full chunks and
  // one of 17 bytes; chunk zero with the inner texts brings the header's count to 5.
  const std::string media = kvt::test_media(3 * 1024 * 1024 + 17);
  kvt::write_file(dir / "original.bin", media);
  auto options = kvxproof::new_package_options("video/mp4", "Holiday", "By the sea", "holiday.mp4");
  // The spaces at both ends are part of the key. They let the end of the test show that the writer
  // and the reader use the text without trimming it.
  options.unlock_key = "  given key, used as is  ";
  // A fixed salt makes the header predictable, so it can be compared as literal text below; these
  // sixteen bytes encode to the salt_b64 value there.
  options.salt = std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  options.proof = Json{{"owner", "0xabc"}, {"n", 1u}};
  options.attest = Json{{"v", 1u}};

  auto written = kvxproof::write_proof_package(dir / "original.bin", dir / "out.kvxproof", options);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->unlock_key, "  given key, used as is  ");
  EXPECT_EQ(written->media_sha256, kvxproof::sha256_hex(media));
  EXPECT_EQ(written->media_len, media.size());
  EXPECT_TRUE(written->opens_in_browser);
  const std::string package = kvt::read_file(dir / "out.kvxproof");
  EXPECT_EQ(written->package_len, package.size());
  // The length is passed explicitly because the literal holds a zero byte, at which a plain C
  // string would end. The two bytes after the eight letters are 0 and 2.
  EXPECT_EQ(package.substr(0, 10), std::string("KVXPROOF\0\2", 10));
  // The header is compared byte for byte, so key order and the lack of spaces matter: n comes
  // before owner although the record was built the other way round. The attest record is missing
  // here on purpose of the format: it is stored with the encrypted inner texts and reappears in
  // inner_meta after opening.
  EXPECT_EQ(kvt::stored_header(package),
            R"({"chunking":{"aad":"kvxproof-v2-aad","chunks":5,"nonce":"counter-v1","plain_chunk_bytes":1048576},)"
            R"("cipher":"aes-256-gcm","kdf":{"alg":"pbkdf2-hmac-sha256","iterations":210000,)"
            R"("salt_b64":"AQIDBAUGBwgJCgsMDQ4PEA=="},"media":{"len":3145745,"mime":"video/mp4","sha256":")" +
                written->media_sha256 + R"("},"proof":{"n":1,"owner":"0xabc"},"v":2})");
  EXPECT_TRUE(leftovers(dir).count("out.kvxproof"));
  // With the line above, this proves that the finished package is the sole new entry, so the
  // temporary file is gone.
  EXPECT_EQ(leftovers(dir).size(), 1u);

  std::string media_out;
  auto opened = open_file(dir / "out.kvxproof", "  given key, used as is  ", &media_out);
  ASSERT_TRUE(opened.has_value()) << kvxproof::proof_error_message(opened.error());
  EXPECT_EQ(media_out, media);
  EXPECT_EQ(opened->media_sha256, written->media_sha256);
  EXPECT_EQ(opened->inner_meta,
            (Json{{"attest", {{"v", 1u}}}, {"description", "By the sea"}, {"download_name", "holiday.mp4"},
                  {"title", "Holiday"}}));
  // The same key without its outer spaces must be refused, which would fail if either side trimmed
  // it.
  EXPECT_FALSE(open_file(dir / "out.kvxproof", "given key, used as is").has_value());
}

TEST(ProofWriter, EmptyOriginalIsChunkZeroAlone) {
  kvt::TempDir dir;
  const std::string package = kvt::write_package(dir, "", kvt::cheap_options(1048576));
  const auto chunks = kvt::chunk_places(package);
  // An empty original produces no empty media chunk: the inner texts in chunk zero are all that is
  // sealed.
  ASSERT_EQ(chunks.size(), 1u);
  const std::string inner = R"({"description":"Description","download_name":"clip.mp4","title":"Title"})";
  EXPECT_EQ(chunks[0].length, inner.size());
  // The size adds up from 14 fixed bytes, the header, the 32-byte head of chunk zero and its
  // ciphertext. The ciphertext is as long as the plain text, because the tag is kept in the head.
  EXPECT_EQ(package.size(), 14 + kvt::stored_header(package).size() + 32 + inner.size());
  auto opened = open_file(fs::path(dir.path()) / "fixture.kvxproof", kvt::kTestUnlockKey);
  ASSERT_TRUE(opened.has_value());
  // This is the SHA-256 of zero bytes, so the digest is well defined even when there is no media
  // to read.
  EXPECT_EQ(opened->media_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(opened->media_len, 0u);
}

TEST(ProofWriter, OpensInBrowserBelow25MiB) {
  kvt::TempDir dir;
  // 26214400 is 25 * 1024 * 1024, so the two sizes sit just below the limit and exactly on it.
  for (const std::uint64_t size : {std::uint64_t{26214399}, std::uint64_t{26214400}}) {
    kvt::write_file(dir / "original.bin", std::string(size, 'b'));
    auto options = kvt::cheap_options(1048576);
    auto written = kvxproof::write_proof_package(dir / "original.bin", dir / "big.kvxproof", options);
    ASSERT_TRUE(written.has_value());
    // The limit applies to the original, not the package. At 26214399 bytes the header and chunk
    // heads already push the package past 25 MiB, yet the flag must still be true; one byte more
    // makes it false.
    EXPECT_EQ(written->opens_in_browser, size == 26214399) << size;
    EXPECT_EQ(written->package_len, fs::file_size(dir / "big.kvxproof"));
  }
}

TEST(ProofWriter, GeneratedKeysAndSaltsMakeEveryChunkDiffer) {
  kvt::TempDir dir;
  const std::string media = kvt::test_media(40);
  kvt::write_file(dir / "original.bin", media);
  // The key and salt stay unset, so each write has to generate its own. Both writes share the same
  // original and options, which leaves those generated values as the source of any difference.
  auto options = kvxproof::new_package_options("audio/wav", "", "", "");
  options.plain_chunk_bytes = 8;
  options.iterations = kvt::kCheapIterations;
  auto first = kvxproof::write_proof_package(dir / "original.bin", dir / "a.kvxproof", options);
  auto second = kvxproof::write_proof_package(dir / "original.bin", dir / "b.kvxproof", options);
  ASSERT_TRUE(first && second);
  for (const auto* written : {&*first, &*second}) {
    // 22 characters is the length of 16 bytes in base64 without padding, and the alphabet is the
    // URL-safe one, with - and _ in place of + and /.
    EXPECT_EQ(written->unlock_key.size(), 22u);
    EXPECT_EQ(written->unlock_key.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << written->unlock_key;
  }
  EXPECT_NE(first->unlock_key, second->unlock_key);

  const std::string a = kvt::read_file(dir / "a.kvxproof");
  const std::string b = kvt::read_file(dir / "b.kvxproof");
  const auto salt_of = [](const std::string& package) {
    return *kvxproof::base64_decode(Json::parse(kvt::stored_header(package))["kdf"]["salt_b64"].get<std::string>());
  };
  EXPECT_EQ(salt_of(a).size(), 16u);
  EXPECT_EQ(salt_of(b).size(), 16u);
  // Nonces are counters that start over in each package, so two packages use the same ones.
  // AES-GCM must not repeat a nonce under one key, hence a fresh key and salt for each write.
  EXPECT_NE(salt_of(a), salt_of(b));
  const auto a_chunks = kvt::chunk_places(a);
  const auto b_chunks = kvt::chunk_places(b);
  // 40 bytes in chunks of 8 give five media chunks, and chunk zero makes six.
  ASSERT_EQ(a_chunks.size(), 6u);
  ASSERT_EQ(b_chunks.size(), 6u);
  for (std::size_t i = 0; i < a_chunks.size(); ++i) {
    // Same length and nonce; tag and ciphertext differ.
    EXPECT_EQ(a.substr(a_chunks[i].head, 16), b.substr(b_chunks[i].head, 16)) << i;
    // Skips the 16 bytes of length and nonce just compared and takes the rest of the chunk: the
    // 16-byte tag and the ciphertext. For an 8-byte chunk the count is 32 + 8 - 16 = 24.
    EXPECT_NE(a.substr(a_chunks[i].head + 16, 32 + a_chunks[i].length - 16),
              b.substr(b_chunks[i].head + 16, 32 + b_chunks[i].length - 16))
        << i;
  }
  EXPECT_TRUE(open_file(dir / "a.kvxproof", first->unlock_key).has_value());
  EXPECT_TRUE(open_file(dir / "b.kvxproof", second->unlock_key).has_value());
}

TEST(ProofWriter, InnerMetaLimitIs65536Bytes) {
  kvt::TempDir dir;
  // {"description":"","download_name":"","title":"<n>"} is 48 bytes plus the title.
  for (const std::size_t total : {std::size_t{65536}, std::size_t{65537}}) {
    auto options = kvt::cheap_options(4);
    // The letter t needs no JSON escape, so each one adds exactly one byte: 65488 of them reach
    // the limit of 65536 and 65489 pass it.
    options.title = std::string(total - 48, 't');
    options.description = "";
    options.download_name = "";
    kvt::write_file(dir / "original.bin", "media");
    auto written = kvxproof::write_proof_package(dir / "original.bin", dir / "meta.kvxproof", options);
    if (total == 65536) {
      ASSERT_TRUE(written.has_value()) << written.error();
      auto opened = open_file(dir / "meta.kvxproof", kvt::kTestUnlockKey);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->inner_meta["title"].get<std::string>().size(), total - 48);
    } else {
      // One byte over is refused as a whole; the title is not shortened to fit.
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), "The title and description are too long.");
    }
  }
}

TEST(ProofWriter, FailuresLeaveNoTemporaryAndNoChangedTarget) {
  // Starts from options that would succeed and applies one edit, so a case fails for the reason it
  // names. The edit gets a reference to the local copy, which is then returned.
  auto options_with = [](const std::function<void(kvxproof::PackageOptions&)>& edit) {
    auto options = kvt::cheap_options(4);
    edit(options);
    return options;
  };
  // The blob alone is 8 MiB long, so the key, quotes and other header fields around it are certain
  // to take the header over that size.
  Json huge_proof = {{"blob", std::string(8 * 1024 * 1024, 'p')}};
  struct Case { const char* name; kvxproof::PackageOptions options; const char* original; const char* output; std::string error; };
  // Each case must reach its own check. The float in the details is paired with a valid proof, as
  // otherwise the missing-proof error would come first. 1048577 is one above the largest chunk
  // size used elsewhere in these tests, and 0 iterations is a set value, not a request for the
  // default. Errors 2 and 21 are the Linux numbers for a missing path and for a directory used as
  // a file.
  const Case cases[] = {
      {"chunk size 0", options_with([](auto& o) { o.plain_chunk_bytes = 0; }), "original.bin", "fixture.kvxproof",
       "Unsupported plain chunk size."},
      {"chunk size 1048577", options_with([](auto& o) { o.plain_chunk_bytes = 1048577; }), "original.bin",
       "fixture.kvxproof", "Unsupported plain chunk size."},
      {"attest without proof", options_with([](auto& o) { o.attest = Json{{"a", 1u}}; }), "original.bin",
       "fixture.kvxproof", "Signed details need a signed proof record."},
      {"float in the proof", options_with([](auto& o) { o.proof = Json{{"lat", 1.5}}; }), "original.bin",
       "fixture.kvxproof", "Canonical JSON only accepts integers."},
      {"float in the details", options_with([](auto& o) { o.proof = Json{{"p", 1u}}; o.attest = Json{{"lat", 1.5}}; }),
       "original.bin", "fixture.kvxproof", "Canonical JSON only accepts integers."},
      {"header over 8 MiB", options_with([&](auto& o) { o.proof = huge_proof; }), "original.bin", "fixture.kvxproof",
       "The signed proof record is too large for a proof package."},
      {"iterations 0", options_with([](auto& o) { o.iterations = 0u; }), "original.bin", "fixture.kvxproof",
       "The key could not be derived."},
      {"original missing", kvt::cheap_options(4), "no-such-original.bin", "fixture.kvxproof",
       "No such file or directory (os error 2)"},
      {"original is a folder", kvt::cheap_options(4), "folder", "fixture.kvxproof", "Is a directory (os error 21)"},
      {"output folder missing", kvt::cheap_options(4), "original.bin", "missing/out.kvxproof",
       "No such file or directory (os error 2)"},
      {"output is a folder", kvt::cheap_options(4), "original.bin", "folder", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    kvt::TempDir dir;
    kvt::write_file(dir / "original.bin", "some media bytes");
    kvt::write_file(dir / "fixture.kvxproof", "previous package");
    // Present in every case, though just two of them use it as the original or the output, so the
    // list of leftovers expected below is the same for all.
    fs::create_directory(dir / "folder");
    auto written = kvxproof::write_proof_package(dir / c.original, dir / c.output, c.options);
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error(), c.error) << c.name;
    // Checked also where the output was another path: a failed write must leave a neighbouring
    // package alone as well as its own target.
    EXPECT_EQ(kvt::read_file(dir / "fixture.kvxproof"), "previous package") << c.name;
    EXPECT_EQ(leftovers(dir), std::set<std::string>{"folder"}) << c.name;
    // When the output is the folder itself, a temporary file could have been put inside it, where
    // the listing of the parent directory would not show it.
    EXPECT_TRUE(fs::is_empty(dir / "folder")) << c.name;
  }
}

TEST(ProofWriter, ReplacesAnExistingPackageOnSuccess) {
  kvt::TempDir dir;
  kvt::write_file(dir / "fixture.kvxproof", "previous package");
  const std::string package = kvt::write_package(dir, "new media", kvt::cheap_options(4));
  EXPECT_EQ(package.substr(0, 8), "KVXPROOF");
  EXPECT_TRUE(leftovers(dir).empty());
  // The word struct is required here, because stat is also the name of the function called on the
  // next line.
  struct stat info {};
  ASSERT_EQ(::stat((dir / "fixture.kvxproof").c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions. The package replacing the old one
  // must be readable and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The temporary file shows under its name before the original is read the second time; a change
// made then, as soon as it shows, must be noticed.
TEST(ProofWriter, NoticesAnOriginalThatChangesBetweenTheReadings) {
  const std::string media = kvt::test_media(100);
  // The prefix is a dot, the output name as far as it fits, and another dot. The change receives
  // the original's path and runs between the two readings.
  struct Case { const char* name; std::string output; std::string temporary_prefix; std::function<void(const fs::path&)> change; };
  // A name of all 255 bytes a file name may have gives the temporary name room by losing whole
  // characters (three bytes each) from its end.
  std::string cjk;
  // 80 characters of three bytes are 240; with the 6 bytes of abcdef and the 9 of .kvxproof the
  // name is exactly 255 bytes long.
  for (int i = 0; i < 80; ++i) cjk += "\xE5\x86\x99";
  // A temporary name adds two dots, 16 digits and .partial, 26 bytes in all, so at most 229 bytes
  // of the output name fit. abcdef and 74 characters take 228, and a 75th would not fit whole. The
  // name starting with byte 0xff is not valid UTF-8, and proof.kvxproof stands in for it in the
  // temporary name.
  const Case cases[] = {
      {"longest name", "abcdef" + cjk + ".kvxproof", ".abcdef" + cjk.substr(0, 74 * 3) + ".",
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << "x"; }},
      {"grows", "fixture.kvxproof", ".fixture.kvxproof.",
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << "x"; }},
      {"shrinks", "fixture.kvxproof", ".fixture.kvxproof.", [](const fs::path& p) { fs::resize_file(p, 99); }},
      {"one byte differs", "\xff.kvxproof", ".proof.kvxproof.", [&](const fs::path& p) {
         // Opening for both input and output keeps the existing content. Flipping the lowest bit
         // of byte 50 leaves the length at 100, so this change can be noticed from the content
         // alone.
         std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(50);
         file.put(static_cast<char>(media[50] ^ 1));
       }},
  };
  for (const auto& c : cases) {
    kvt::TempDir dir;
    kvt::write_file(dir / "original.bin", media);
    kvt::write_file(dir / c.output, "previous package");
    std::string temporary_name;
    auto written = kvxproof::test_hooks::write_proof_package(
        dir / "original.bin", dir / c.output, kvt::cheap_options(16), [&] {
          // The name is recorded before the original is changed. The refused write removes its
          // temporary file, so afterwards there would be nothing left to inspect.
          for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".partial")) temporary_name = name;
          }
          c.change(dir / "original.bin");
        });
    ASSERT_FALSE(temporary_name.empty()) << c.name;
    // 16 is the number of random-looking hex digits checked below and 8 the length of .partial.
    // For the longest name this gives 230 + 24 = 254 bytes, within the limit of 255.
    EXPECT_EQ(temporary_name.size(), c.temporary_prefix.size() + 16 + 8) << temporary_name;
    EXPECT_TRUE(temporary_name.starts_with(c.temporary_prefix)) << temporary_name;
    EXPECT_EQ(temporary_name.substr(c.temporary_prefix.size(), 16).find_first_not_of("0123456789abcdef"),
              std::string::npos) << temporary_name;
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error(), "The original changed while the proof package was written.") << c.name;
    EXPECT_EQ(kvt::read_file(dir / c.output), "previous package") << c.name;
    // The two entries are the original and the old package. They are counted directly because
    // leftovers() would report an output with a name other than fixture.kvxproof.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << c.name;
  }
}

// Changes one byte in place and keeps the file length, so the offset must lie inside the file. XOR
// with 0x20 gives a different value for any byte, and a second call at the same offset restores
// the first.
void change_byte_at(const fs::path& path, std::uint64_t at) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(at));
  const char old = static_cast<char>(file.get());
  // Reading moved the position one byte on, so it has to be set back before writing. A seek is
  // also required by the stream when it switches from reading to writing.
  file.seekp(static_cast<std::streamoff>(at));
  file.put(static_cast<char>(old ^ 0x20));
}

// The second reading is checked piece by piece against the first, on several threads; whatever
// changed in between, wherever it sits relative to chunk and segment borders, must fail the write,
// and rewriting the very same bytes must not.
TEST(ProofWriter, ChangeAfterTheFirstReadingIsFoundAnywhereInALargeFile) {
  // The extra 123 bytes leave a short piece after the five whole MiB, so the last-byte and length
  // changes fall in a segment that is not full.
  const std::uint64_t size = 5 * 1024 * 1024 + 123;
  const std::string media = kvt::test_media(size);
  struct Change { const char* name; std::function<void(const fs::path&)> apply; bool refused; };
  // The first entry is the control: the file is written again with equal content and must be
  // accepted, so the decision has to rest on the bytes and not on the file having been touched.
  // The others cover both ends, the middle and three changes of length.
  const Change changes[] = {
      {"same bytes rewritten", [&](const fs::path& p) { kvt::write_file(p, media); }, false},
      {"first byte", [](const fs::path& p) { change_byte_at(p, 0); }, true},
      {"one byte in the middle", [&](const fs::path& p) { change_byte_at(p, size / 2 + 7); }, true},
      {"last byte", [&](const fs::path& p) { change_byte_at(p, size - 1); }, true},
      {"one byte shorter", [&](const fs::path& p) { fs::resize_file(p, size - 1); }, true},
      {"one byte longer", [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << 'x'; }, true},
      {"a whole MiB cut from the end", [&](const fs::path& p) { fs::resize_file(p, size - 1024 * 1024); }, true},
  };
  // Whole 1 MiB segments, segments of many small chunks, and chunks that do not divide 1 MiB.
  const std::uint64_t chunk_sizes[] = {1048576, 4096, 1000, 1048575};
  // Each change is tried with each chunk size, 28 writes in all. At 4096 a MiB holds exactly 256
  // chunks, while 1000 and 1048575 put chunk borders at places that drift away from the MiB
  // borders.
  for (const std::uint64_t chunk_bytes : chunk_sizes) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(change.name) + ", chunks of " + std::to_string(chunk_bytes));
      kvt::TempDir dir;
      kvt::write_file(dir / "original.bin", media);
      kvt::write_file(dir / "fixture.kvxproof", "previous package");
      int calls = 0;
      auto written = kvxproof::test_hooks::write_proof_package(dir / "original.bin", dir / "fixture.kvxproof",
                                                               kvt::cheap_options(chunk_bytes), [&] {
                                                                 ++calls;
                                                                 change.apply(dir / "original.bin");
                                                               });
      // Without this count the control case could pass even if the callback had never run.
      EXPECT_EQ(calls, 1);
      if (!change.refused) {
        ASSERT_TRUE(written.has_value()) << written.error();
        std::string opened_media;
        const auto opened = open_file(dir / "fixture.kvxproof", written->unlock_key, &opened_media);
        ASSERT_TRUE(opened.has_value());
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of over 5 MB
        // each.
        EXPECT_TRUE(opened_media == media);
        continue;
      }
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), "The original changed while the proof package was written.");
      EXPECT_EQ(kvt::read_file(dir / "fixture.kvxproof"), "previous package");
      EXPECT_TRUE(leftovers(dir).empty());
    }
  }
}

// While the original is read and sealed the first time the package file has no name, so a write
// killed then leaves nothing beside its target; it is named before the second reading.
TEST(ProofWriter, NothingShowsBesideTheTargetDuringTheFirstReading) {
  kvt::TempDir dir;
  kvt::write_file(dir / "original.bin", kvt::test_media(3 * 1024 * 1024));
  // Collects names across all calls of the sealing callback, so a file that showed for just part
  // of the first reading would still be caught.
  std::set<std::string> seen_while_sealing;
  std::mutex seen_mutex;
  std::set<std::string> seen_between_readings;
  auto written = kvxproof::test_hooks::write_proof_package(
      dir / "original.bin", dir / "fixture.kvxproof", kvt::cheap_options(1048576),
      [&] { seen_between_readings = leftovers(dir); },
      [&](std::uint64_t, std::span<std::uint8_t>) {
        // The directory is listed before the lock is taken, so callbacks on different threads wait
        // for one another just to merge their names into the shared set.
        const auto names = leftovers(dir);
        std::lock_guard lock(seen_mutex);
        seen_while_sealing.insert(names.begin(), names.end());
      });
  ASSERT_TRUE(written.has_value()) << written.error();
  // The message after << is evaluated only when the check fails, so begin() is not dereferenced
  // while the set is empty.
  EXPECT_TRUE(seen_while_sealing.empty()) << *seen_while_sealing.begin();
  // The single entry is the temporary file, which has a name by now. Seeing it here also shows
  // that the listing would have noticed one during sealing.
  ASSERT_EQ(seen_between_readings.size(), 1u);
  EXPECT_TRUE(seen_between_readings.begin()->ends_with(".partial"));
  EXPECT_TRUE(leftovers(dir).empty());
}

// With chunks of one byte a segment is 4096 chunks; a change in any one of them is found.
TEST(ProofWriter, ChangeInsideASegmentOfTinyChunksIsFound) {
  const std::string media = kvt::test_media(3 * 4096 + 5);
  // The offsets are the last byte of the first 4096-byte segment, the first byte of the second,
  // and 12292, the last byte of the 5-byte tail. An error of one in the segment borders would miss
  // one of them.
  for (const std::uint64_t at : {std::uint64_t{4095}, std::uint64_t{4096}, std::uint64_t{3 * 4096 + 4}}) {
    SCOPED_TRACE(at);
    kvt::TempDir dir;
    kvt::write_file(dir / "original.bin", media);
    auto written = kvxproof::test_hooks::write_proof_package(dir / "original.bin", dir / "fixture.kvxproof",
                                                             kvt::cheap_options(1),
                                                             [&] { change_byte_at(dir / "original.bin", at); });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "The original changed while the proof package was written.");
    EXPECT_TRUE(leftovers(dir).empty());
  }
}

TEST(ProofWriter, WriteChunkWritesHeadThenCiphertext) {
  const kvxproof::Bytes key(32, 7);
  const kvxproof::Sha256Digest header_digest = kvxproof::sha256(std::string_view("{}"));
  // Both ciphers get the same key, count argument and header digest and differ in mode alone, so
  // what one seals the other can open.
  auto sealer = kvxproof::ChunkCipher::create(kvxproof::ChunkCipher::Mode::Seal, kvxproof::ByteView(key), 3, header_digest);
  auto opener = kvxproof::ChunkCipher::create(kvxproof::ChunkCipher::Mode::Open, kvxproof::ByteView(key), 3, header_digest);
  ASSERT_TRUE(sealer && opener);
  std::string out;
  const kvxproof::ByteSink sink = [&out](kvxproof::ByteView bytes) -> tl::expected<void, std::string> {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
  std::string plain = "media bytes";
  // The cipher works on a mutable view of the string's own bytes, so the string has to outlive the
  // span and must not be resized while it is in use.
  auto plain_span = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size());
  auto written = kvxproof::write_chunk(*sealer, 2, kvxproof::format::kKindMedia, 4, plain_span, sink);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 32u + 11u);
  ASSERT_EQ(out.size(), 43u);
  // The head starts with the length in four big-endian bytes, 0x0b for 11, followed by a 12-byte
  // nonce ending in the chunk index 2. The explicit size of 16 is needed because of the zero
  // bytes.
  EXPECT_EQ(out.substr(0, 16), std::string("\0\0\0\x0b\0\0\0\0\0\0\0\0\0\0\0\x02", 16));
  kvxproof::ChunkTag tag;
  // The tag fills bytes 16 to 31 of the head, and the ciphertext starts at 32.
  std::memcpy(tag.data(), out.data() + 16, 16);
  std::string cipher_text = out.substr(32);
  auto cipher_span = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(cipher_text.data()), cipher_text.size());
  // Opening decrypts in place, so the attempt that must fail gets its own copy and the valid one
  // starts from untouched ciphertext.
  std::string copy = cipher_text;
  auto copy_span = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(copy.data()), copy.size());
  // The offset is not stored in the 43 bytes written, yet a wrong one is refused: it is part of
  // what the tag authenticates, so a chunk cannot be opened as if it belonged elsewhere in the
  // media.
  EXPECT_FALSE(opener->open(2, kvxproof::format::kKindMedia, 5, copy_span, tag));  // another offset
  ASSERT_TRUE(opener->open(2, kvxproof::format::kKindMedia, 4, cipher_span, tag));
  EXPECT_EQ(cipher_text, "media bytes");

  const kvxproof::ByteSink failing = [](kvxproof::ByteView) -> tl::expected<void, std::string> {
    return tl::make_unexpected(std::string("No space left on device (os error 28)"));
  };
  // The sink's error text must come through unchanged, as a caller shows it. This call and the
  // next check errors alone, so it does not matter what the first call left in the span.
  EXPECT_EQ(kvxproof::write_chunk(*sealer, 1, kvxproof::format::kKindMedia, 0, plain_span, failing).error(),
            "No space left on device (os error 28)");
  // A cipher created for opening cannot seal; the call has to report that rather than write a
  // chunk.
  EXPECT_EQ(kvxproof::write_chunk(*opener, 1, kvxproof::format::kKindMedia, 0, plain_span, sink).error(),
            "Encryption failed.");
}

// The caller's digest and length stand for the first reading; the second must find exactly them,
// also when the difference shows only in the last chunk or at the very end.
TEST(ProofWriter, KnownDigestIsHeldAgainstTheSecondReading) {
  const std::string media = kvt::test_media(3 * 1024 * 1024 + 17);
  const std::string digest = kvxproof::sha256_hex(media);
  std::string last_byte_changed = media;
  // Changes just the last byte, which lies in the final chunk of 17 bytes, so the digest differs
  // while the length stays right.
  last_byte_changed.back() ^= 1;
  struct Case { const char* name; kvxproof::KnownMedia known; };
  // Two cases have the right digest with a length off by one, so the length is checked separately
  // from the content. The upper-case digest has the same value but other text: the comparison is
  // exact, and callers must supply lower-case hex.
  const Case cases[] = {
      {"digest of other bytes", {kvxproof::sha256_hex(last_byte_changed), media.size()}},
      {"one byte shorter", {digest, media.size() - 1}},
      {"one byte longer", {digest, media.size() + 1}},
      {"upper-case digest", {[&] {
         std::string upper = digest;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(), media.size()}},
  };
  for (const auto& c : cases) {
    kvt::TempDir dir;
    kvt::write_file(dir / "original.bin", media);
    kvt::write_file(dir / "fixture.kvxproof", "previous package");
    auto options = kvt::cheap_options(1048576);
    // The supplied values take the place of the first reading, so no hook is needed: the original
    // stays as it is and the claim about it is wrong.
    options.known_media = c.known;
    auto written = kvxproof::write_proof_package(dir / "original.bin", dir / "fixture.kvxproof", options);
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error(), "The original changed while the proof package was written.") << c.name;
    EXPECT_EQ(kvt::read_file(dir / "fixture.kvxproof"), "previous package") << c.name;
    EXPECT_TRUE(leftovers(dir).empty()) << c.name;
  }

  kvt::TempDir dir;
  const std::string read_twice = kvt::write_package(dir, media, kvt::cheap_options(4096));
  auto options = kvt::cheap_options(4096);
  options.known_media = kvxproof::KnownMedia{digest, media.size()};
  auto same_salt = Json::parse(kvt::stored_header(read_twice))["kdf"]["salt_b64"].get<std::string>();
  const auto salt = *kvxproof::base64_decode(same_salt);
  // The salt is an unset optional, so it needs a value before bytes can be copied into it.
  options.salt.emplace();
  std::copy(salt.begin(), salt.end(), options.salt->begin());
  // With key, salt and options equal, the package is reproducible byte for byte. Skipping the
  // first reading must therefore not alter the output.
  EXPECT_EQ(kvt::write_package(dir, media, options), read_twice);
}

// A file open for reading while a test measures it.
struct OpenedForReading {
  explicit OpenedForReading(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  // The object owns its descriptor, so it has to stay in scope while the descriptor is in use and
  // must not be copied, or two destructors would close the same number.
  ~OpenedForReading() { ::close(fd); }
  int get() const { return fd; }
  int fd;
};

// A measurement taken ahead of the write (as sealing takes it) stands for the first reading with its
// segment digests: the write checks segments on its workers, refuses a change made after the
// measurement, and writes the same bytes as a write that read the file twice.
TEST(ProofWriter, AMeasuredFileIsCheckedSegmentBySegment) {
  const std::string media = kvt::test_media(3 * 1024 * 1024 + 17);
  // The offsets fall in the first segment, inside the third, and on the last byte of the short
  // tail, so the finding does not depend on which segment changed.
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{2 * 1024 * 1024 + 5}, media.size() - 1}) {
    SCOPED_TRACE(at);
    kvt::TempDir dir;
    kvt::write_file(dir / "original.bin", media);
    kvt::write_file(dir / "fixture.kvxproof", "previous package");
    OpenedForReading file(dir / "original.bin");
    auto options = kvt::cheap_options(1048576);
    auto measured = kvxproof::measure_media(file.get());
    ASSERT_TRUE(measured) << measured.error();
    // The segment digests must be present; without them the write would have just the digest of
    // the whole file to compare.
    ASSERT_TRUE(measured->segment_digests);
    options.known_media = *measured;
    // The order is the point here: the file is measured first and changed afterwards, so the
    // measurement describes bytes that are no longer there.
    change_byte_at(dir / "original.bin", at);
    auto written = kvxproof::write_proof_package(dir / "original.bin", dir / "fixture.kvxproof", options);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "The original changed while the proof package was written.");
    EXPECT_EQ(kvt::read_file(dir / "fixture.kvxproof"), "previous package");
  }

  kvt::TempDir dir;
  const std::string read_twice = kvt::write_package(dir, media, kvt::cheap_options(4096));
  auto options = kvt::cheap_options(4096);
  const auto salt = *kvxproof::base64_decode(
      Json::parse(kvt::stored_header(read_twice))["kdf"]["salt_b64"].get<std::string>());
  options.salt.emplace();
  std::copy(salt.begin(), salt.end(), options.salt->begin());
  // The original is the one write_package left in the directory, so the measurement covers the
  // same media as the first package.
  OpenedForReading file(dir / "original.bin");
  // The second argument equals the plain chunk size in the options, here 4096 instead of the
  // 1048576 used in the loop above.
  auto measured = kvxproof::measure_media(file.get(), 4096);
  ASSERT_TRUE(measured) << measured.error();
  options.known_media = *measured;
  EXPECT_EQ(kvt::write_package(dir, media, options), read_twice);
}
