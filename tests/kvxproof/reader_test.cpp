/*
 * Opens proof packages from memory and from disk, and checks the media that comes out or the exact
 * error that stops the reader. The usual path is to write one small package, damage a copy with
 * the byte and header helpers, and compare the outcome with a table. Edited headers are stored
 * canonically again so that they reach the checks on their values, while raw byte changes exercise
 * the framing and the sealed chunks. Sinks that append to a string show how much media was
 * released before an error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "kvxproof/reader.h"
#include "package_test_support.h"

using kvxproof::Json;
using kvxproof::ProofError;
using Kind = kvxproof::ProofError::Kind;
namespace kvt = kvtest;

namespace {

constexpr std::uint64_t kSmallChunk = 5;
// 13 bytes in chunks of 5: media chunks 1 and 2 of 5 bytes, chunk 3 of 3 bytes.
const std::string kMedia = kvt::test_media(13);

// The sink keeps a reference to the string, so the string must outlive the open call. It appends
// and never clears, which is why each open below is given a fresh string: leftovers from an
// earlier call would look like released media.
kvxproof::ByteSink collect_into(std::string& out) {
  return [&out](kvxproof::ByteView bytes) -> tl::expected<void, std::string> {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
}

// With the default empty sink the package is still opened and checked to its end, but the media is
// delivered nowhere. Tests that care how much was released before an error must pass a sink of
// their own.
kvxproof::OpenResult open_bytes(const std::string& package, std::string_view key = kvt::kTestUnlockKey,
                                const kvxproof::ByteSink& sink = {}) {
  return kvxproof::open_proof_package(kvxproof::memory_source(kvxproof::as_bytes(package)), key, sink);
}

ProofError format_error(std::string detail) { return {Kind::Format, std::move(detail)}; }

// Replaces the first match and leaves later ones alone. A missing pattern is reported as a failure
// here and the text comes back unchanged, so a case whose edit no longer applies is named by its
// pattern instead of just appearing to open.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The package with its header parsed, changed by `edit` and stored canonically again.
std::string with_edited_header(const std::string& package, const std::function<void(Json&)>& edit) {
  // The chunks stay as they were sealed for the old header, so an edit that passes the header
  // checks still fails later, at chunk 0. The edit must leave a value that has a canonical form,
  // because the result is dereferenced without a check; floating-point numbers therefore have to
  // be put in as text instead.
  Json header = Json::parse(kvt::stored_header(package));
  edit(header);
  return kvt::with_header(package, *kvxproof::to_canonical_json(header));
}

// Takes the bytes by value, so the caller's package stays intact and can be reused for the next
// case. The position must lie inside the string.
std::string set_byte(std::string bytes, std::size_t at, unsigned char value) {
  bytes[at] = static_cast<char>(value);
  return bytes;
}

// The highest byte goes first: for 8388609, which is 0x00800001, the shifts of 24, 16, 8 and 0
// store 00 80 00 01. Four bytes must exist from the given position on.
std::string set_big_endian32(std::string bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * (3 - i)));
  return bytes;
}

// Depth counts the outermost array as 1, so a depth of 3 gives "[[[]]]". The tests use it to land
// exactly on, or one past, the nesting limit of 256.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// The chunk count is the number of media chunks plus one, because chunk 0 holds the inner meta.
// With chunks of 5 bytes, 5 bytes of media give 1 + 1 = 2 chunks, 6 bytes give 2 + 1 = 3, and
// empty media still gives 1.
TEST(ProofReader, RoundTripsAtChunkBoundariesInEveryForm) {
  struct Case { std::uint64_t p; std::size_t media_size; std::uint64_t chunks; };
  const Case cases[] = {
      {kSmallChunk, 0, 1}, {kSmallChunk, 5, 2}, {kSmallChunk, 6, 3}, {kSmallChunk, 13, 4}, {1, 3, 4},
      {1048576, 0, 1}, {1048576, 1048576, 2}, {1048576, 1048577, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("P=" + std::to_string(c.p) + " size=" + std::to_string(c.media_size));
    kvt::TempDir dir;
    const std::string media = kvt::test_media(c.media_size);
    const std::string package = kvt::write_package(dir, media, kvt::cheap_options(c.p));
    const Json expected_meta = {{"description", "Description"}, {"download_name", "clip.mp4"}, {"title", "Title"}};

    std::string media_out;
    // This in-memory result is the reference for the descriptor forms below, which must agree with
    // it on the header and the digest.
    auto opened = open_bytes(package, kvt::kTestUnlockKey, collect_into(media_out));
    ASSERT_TRUE(opened.has_value()) << kvxproof::proof_error_message(opened.error());
    EXPECT_EQ(media_out, media);
    EXPECT_EQ(opened->media_sha256, kvxproof::sha256_hex(media));
    EXPECT_EQ(opened->media_len, c.media_size);
    EXPECT_EQ(opened->inner_meta, expected_meta);
    EXPECT_EQ(opened->header["chunking"]["chunks"], c.chunks);
    EXPECT_EQ(kvt::chunk_places(package).size(), c.chunks);

    // The package written above is also on disk under this name, so the same bytes can be read
    // through a descriptor and by path.
    const auto path = dir / "fixture.kvxproof";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string file_media_out;
    auto read = kvxproof::read_package(fd, kvt::kTestUnlockKey, collect_into(file_media_out));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(file_media_out, media);
    EXPECT_EQ(read->header, opened->header);
    // Reading moves the descriptor's offset, and the previous call left it past the package.
    // Without going back to the start before each further use, the next form would find no header.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto verified = kvxproof::verify_package(fd, kvt::kTestUnlockKey);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->media_sha256, opened->media_sha256);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    // Runs the same package through a buffer of 1 MiB on top of the descriptor. The cases of
    // 1048576 and 1048577 bytes make packages larger than that buffer, so it has to be refilled
    // within one package.
    auto buffered = kvxproof::open_proof_package(
        kvxproof::buffered_source(kvxproof::fd_source(fd), 1024 * 1024), kvt::kTestUnlockKey);
    ASSERT_TRUE(buffered.has_value());
    EXPECT_EQ(buffered->inner_meta, expected_meta);
    ::close(fd);
    // This form takes a path and opens the file itself, so it does not depend on the descriptor
    // closed just above.
    EXPECT_TRUE(kvxproof::open_proof_package_checked(path, kvt::kTestUnlockKey).has_value());
  }
}

// Each case breaks one thing and must give the error for that thing. Because checks run in
// sequence, a case has to satisfy the ones before its target; that is why some edits change two or
// three header values together.
TEST(ProofReader, RefusesTamperedPackagesWithTheRightError) {
  kvt::TempDir dir;
  const std::string package = kvt::write_package(dir, kMedia, kvt::cheap_options(kSmallChunk));
  // A chunk begins with its 4-byte length, has its tag at offset 16 and its sealed data at offset
  // 32. A full media chunk here therefore takes 32 + 5 = 37 bytes, the length used when chunks 1
  // and 2 are swapped.
  const auto chunks = kvt::chunk_places(package);
  ASSERT_EQ(chunks.size(), 4u);
  const std::string header = kvt::stored_header(package);
  // The header text starts after 14 bytes: 8 of magic, 2 of version at offset 8 and 4 of header
  // length at offset 10.
  const std::size_t header_end = 14 + header.size();
  // Canonical JSON sorts the keys and "v" comes last in this header, so this text is its end,
  // closing brace included. The cases that duplicate, move or retype that member all rely on this.
  const std::string ending = R"("v":2})";

  struct Case { const char* name; std::string bytes; ProofError expected; };
  // Limits are tried at their edge: a header length of 8388608 is allowed and fails as truncated,
  // while 8388609 is refused for its size. Nesting of 256 parses and fails later for not being the
  // expected object, while 257 is already not accepted as JSON. A changed header that remains well
  // formed shows up as a wrong key, since chunk 0 is the first thing that depends on both.
  const Case cases[] = {
      {"empty file", "", format_error("missing KVXPROOF header")},
      {"ten bytes", package.substr(0, 10), format_error("missing KVXPROOF header")},
      {"other magic", set_byte(package, 7, 'G'), format_error("missing KVXPROOF header")},
      {"version 3", set_byte(package, 9, 3), format_error("unsupported version")},
      {"version 0x0102", set_byte(package, 8, 1), format_error("unsupported version")},
      {"header length 8388609", set_big_endian32(package, 10, 8388609), format_error("header too large")},
      {"header length 8388608 past the end", set_big_endian32(package, 10, 8388608), format_error("header truncated")},
      {"header cut short", package.substr(0, header_end - 1), format_error("header truncated")},
      {"header not JSON", kvt::with_header(package, "{\"v\":2"), format_error("meta is not JSON")},
      {"header nested 257 deep", kvt::with_header(package, nested_arrays(257)), format_error("meta is not JSON")},
      {"header nested 100000 deep", kvt::with_header(package, nested_arrays(100000)), format_error("meta is not JSON")},
      {"header nested 256 deep", kvt::with_header(package, nested_arrays(256)), format_error("meta is not canonical v2")},
      {"header with a space", kvt::with_header(package, replace_once(header, ",", ", ")),
       format_error("meta is not canonical v2")},
      {"header keys reordered", kvt::with_header(package, "{\"v\":2," + replace_once(header, "," + ending, "}").substr(1)),
       format_error("meta is not canonical v2")},
      {"header with duplicate key", kvt::with_header(package, replace_once(header, ending, R"("v":2,"v":2})")),
       format_error("meta is not canonical v2")},
      {"header v 3", kvt::with_header(package, replace_once(header, ending, R"("v":3})")),
       format_error("meta is not canonical v2")},
      {"header v 2.0", kvt::with_header(package, replace_once(header, ending, R"("v":2.0})")),
       format_error("Canonical JSON only accepts integers.")},
      {"header an array", kvt::with_header(package, "[2]"), format_error("meta is not canonical v2")},
      {"nonce mode", with_edited_header(package, [](Json& h) { h["chunking"]["nonce"] = "counter-v2"; }),
       format_error("unsupported chunk mode")},
      {"aad mode", with_edited_header(package, [](Json& h) { h["chunking"]["aad"] = "kvxproof-v3-aad"; }),
       format_error("unsupported chunk mode")},
      {"no chunking", with_edited_header(package, [](Json& h) { h.erase("chunking"); }),
       format_error("unsupported chunk mode")},
      {"chunk size missing", with_edited_header(package, [](Json& h) { h["chunking"].erase("plain_chunk_bytes"); }),
       format_error("chunk size")},
      {"chunk size negative", with_edited_header(package, [](Json& h) { h["chunking"]["plain_chunk_bytes"] = -5; }),
       format_error("chunk size")},
      {"media length text", with_edited_header(package, [](Json& h) { h["media"]["len"] = "13"; }),
       format_error("media length")},
      {"chunk count missing", with_edited_header(package, [](Json& h) { h["chunking"].erase("chunks"); }),
       format_error("chunk count")},
      {"chunk size 0", with_edited_header(package, [](Json& h) { h["chunking"]["plain_chunk_bytes"] = 0u; }),
       format_error("chunk geometry")},
      {"chunk size 1048577", with_edited_header(package, [](Json& h) {
         // The size is one above the limit of 1048576. The 13 bytes of media would then fit in one
         // chunk, so the count is set to 1 + 1 = 2 to keep the rest consistent and leave the size
         // as the one reason to refuse.
         h["chunking"]["plain_chunk_bytes"] = 1048577u;
         h["chunking"]["chunks"] = 2u;
       }),
       format_error("chunk geometry")},
      {"one chunk too many", with_edited_header(package, [](Json& h) { h["chunking"]["chunks"] = 5u; }),
       format_error("chunk geometry")},
      {"count past 64 bits", with_edited_header(package, [](Json& h) {
         // With chunks of one byte, a media length of 2^64 - 1 needs 2^64 chunks including chunk
         // 0, which wraps to 0 in 64 bits. The header claims exactly that 0, so a reader that let
         // the sum wrap would find the count correct.
         h["chunking"]["plain_chunk_bytes"] = 1u;
         h["media"]["len"] = UINT64_MAX;
         h["chunking"]["chunks"] = 0u;
       }),
       format_error("chunk geometry")},
      {"salt missing", with_edited_header(package, [](Json& h) { h["kdf"].erase("salt_b64"); }), format_error("salt")},
      {"salt unpadded", with_edited_header(package, [](Json& h) { h["kdf"]["salt_b64"] = "AAAAAAAAAAAAAAAAAAAAAA"; }),
       format_error("salt")},
      {"salt url alphabet", with_edited_header(package, [](Json& h) { h["kdf"]["salt_b64"] = "-_-_"; }),
       format_error("salt")},
      {"iterations missing", with_edited_header(package, [](Json& h) { h["kdf"].erase("iterations"); }),
       format_error("iterations")},
      {"iterations 0", with_edited_header(package, [](Json& h) { h["kdf"]["iterations"] = 0u; }),
       format_error("iterations")},
      {"iterations 2^32", with_edited_header(package, [](Json& h) { h["kdf"]["iterations"] = 4294967296u; }),
       format_error("iterations")},
      {"iterations negative", with_edited_header(package, [](Json& h) { h["kdf"]["iterations"] = -1; }),
       format_error("iterations")},
      // A header that still passes every check changes the key or the associated data of chunk 0.
      {"header gains a key", with_edited_header(package, [](Json& h) { h["zz"] = 1u; }), {Kind::WrongKey, ""}},
      {"salt replaced", with_edited_header(package, [](Json& h) { h["kdf"]["salt_b64"] = ""; }), {Kind::WrongKey, ""}},
      {"digest replaced", with_edited_header(package, [](Json& h) { h["media"]["sha256"] = std::string(64, '0'); }),
       {Kind::WrongKey, ""}},
      {"chunk 0 changed", set_byte(package, chunks[0].head + 32, package[chunks[0].head + 32] ^ 1), {Kind::WrongKey, ""}},
      {"chunk 0 length 65537", set_big_endian32(package, chunks[0].head, 65537), format_error("inner meta too large")},
      {"media chunk length", set_big_endian32(package, chunks[1].head, 4), format_error("chunk length")},
      {"last chunk cut short", package.substr(0, package.size() - 1), format_error("truncated")},
      {"cut inside a head", package.substr(0, chunks[2].head + 10), format_error("truncated")},
      {"last chunk dropped", package.substr(0, chunks[3].head), format_error("truncated")},
      {"one byte appended", package + '\0', format_error("trailing bytes")},
      {"chunks 1 and 2 swapped",
       package.substr(0, chunks[1].head) + package.substr(chunks[2].head, 37) + package.substr(chunks[1].head, 37) +
           package.substr(chunks[3].head),
       format_error("nonce does not match the counter")},
      {"chunk 1 repeated", package.substr(0, chunks[2].head) + package.substr(chunks[1].head),
       format_error("nonce does not match the counter")},
      {"chunk 2 tag changed", set_byte(package, chunks[2].head + 16, package[chunks[2].head + 16] ^ 0x80),
       {Kind::Integrity, "chunk 2"}},
  };
  for (const auto& c : cases) {
    auto opened = open_bytes(c.bytes);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.expected) << c.name << ": " << kvxproof::proof_error_message(opened.error());
  }
  // The untouched package must still open. Otherwise the refusals above could come from a bad
  // fixture and not from the edits.
  EXPECT_TRUE(open_bytes(package).has_value());
}

TEST(ProofReader, MediaOutGetsOnlyAuthenticatedChunks) {
  kvt::TempDir dir;
  const std::string package = kvt::write_package(dir, kMedia, kvt::cheap_options(kSmallChunk));
  const auto chunks = kvt::chunk_places(package);

  std::string wrong_key_out;
  // The key differs from the right one by a trailing space, so this also shows that keys are used
  // as given and not trimmed.
  auto wrong_key = open_bytes(package, "test-unlock-key ", collect_into(wrong_key_out));
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().kind, Kind::WrongKey);
  EXPECT_EQ(wrong_key_out, "");

  std::string flipped_out;
  // Flips one bit in the second sealed byte of chunk 2, leaving its length and nonce alone, so the
  // fault appears when the chunk is authenticated.
  auto flipped = open_bytes(set_byte(package, chunks[2].head + 33, package[chunks[2].head + 33] ^ 4),
                            kvt::kTestUnlockKey, collect_into(flipped_out));
  ASSERT_FALSE(flipped.has_value());
  EXPECT_EQ(kvxproof::proof_error_message(flipped.error()),
            "The proof package failed its integrity check: chunk 2");
  // Chunk 1 was already released, and that is 5 bytes. Nothing of chunk 2 may follow, not even the
  // bytes before the changed one.
  EXPECT_EQ(flipped_out, kMedia.substr(0, kSmallChunk));

  std::string trailing_out;
  auto trailing = open_bytes(package + "x", kvt::kTestUnlockKey, collect_into(trailing_out));
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing_out, kMedia);  // every chunk authenticated before the trailing byte showed
}

// Chunks are read, opened and hashed on different threads in batches of up to 1 MiB or 4096 chunks;
// an error deep in the media must still be the first one in chunk order, with exactly the chunks
// before it written out.
TEST(ProofReader, ErrorsInLaterBatchesKeepChunkOrder) {
  kvt::TempDir dir;
  struct Geometry { std::uint64_t p; std::size_t media_size; std::uint64_t bad_chunk; };
  // The bad chunks lie beyond the first batches: chunk 3 comes after 2 MiB of media, and chunks
  // 9000 and 8193 come after two runs of 4096. Each geometry also leaves at least one chunk after
  // the bad one, which the case with two faults needs.
  const Geometry geometries[] = {{1048576, 3 * 1048576 + 17, 3}, {100, 1000000, 9000}, {1, 9000, 8193}};
  for (const auto& g : geometries) {
    SCOPED_TRACE("P=" + std::to_string(g.p));
    const std::string media = kvt::test_media(g.media_size);
    const std::string package = kvt::write_package(dir, media, kvt::cheap_options(g.p));
    const auto chunks = kvt::chunk_places(package);
    const auto& bad = chunks[g.bad_chunk];
    // Media chunks count from 1, so chunk n begins at (n - 1) times the chunk size. For chunk 9000
    // with 100 bytes each, 899900 bytes must have been written before the error.
    const std::string written_before = media.substr(0, (g.bad_chunk - 1) * g.p);

    std::string flipped_out;
    auto flipped = open_bytes(set_byte(package, bad.head + 32, package[bad.head + 32] ^ 1), kvt::kTestUnlockKey,
                              collect_into(flipped_out));
    ASSERT_FALSE(flipped.has_value());
    EXPECT_EQ(flipped.error(), (ProofError{Kind::Integrity, "chunk " + std::to_string(g.bad_chunk)}));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of media, as
    // EXPECT_EQ would.
    EXPECT_TRUE(flipped_out == written_before);

    // A later chunk also broken, and the package cut short after it: the first fault still wins.
    const auto& later = chunks[g.bad_chunk + 1];
    std::string two_faults = set_byte(package, bad.head + 32, package[bad.head + 32] ^ 1);
    two_faults = set_byte(two_faults, later.head + 32, two_faults[later.head + 32] ^ 1).substr(0, package.size() - 1);
    EXPECT_EQ(open_bytes(two_faults).error(), (ProofError{Kind::Integrity, "chunk " + std::to_string(g.bad_chunk)}));

    std::string cut_out;
    // Ten bytes into the head the length is complete but the rest of the head is missing. The
    // reader must report the cut and still deliver the chunks before it.
    auto cut = open_bytes(package.substr(0, bad.head + 10), kvt::kTestUnlockKey, collect_into(cut_out));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), format_error("truncated"));
    EXPECT_TRUE(cut_out == written_before);

    std::string full_out;
    auto whole = open_bytes(package, kvt::kTestUnlockKey, collect_into(full_out));
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(full_out == media);
  }
}

// These packages are sealed directly from the given header, inner meta and media, so the chunks
// authenticate even when the contents are odd. That gets past the key and tag checks and reaches
// the ones behind them.
TEST(ProofReader, ChecksWhatOnlyAnotherWriterCouldProduce) {
  const Json header = kvt::header_for(kMedia, kSmallChunk);
  const std::string meta = R"({"title":"x"})";
  auto upper_header = header;
  std::string upper_digest = kvxproof::sha256_hex(kMedia);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. The digest's digits stay the same, so only its letter case differs from the
  // real one.
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_header["media"]["sha256"] = upper_digest;
  auto other_digest = header;
  // Every chunk is sealed for this header and authenticates, so the mismatch can be found only by
  // comparing the digest of the whole media.
  other_digest["media"]["sha256"] = kvxproof::sha256_hex(std::string_view("other"));
  auto deep_header = header;
  deep_header["zz"] = Json::parse(nested_arrays(255));  // the header object makes it 256 deep
  auto too_deep_header = header;
  too_deep_header["zz"] = Json::parse(nested_arrays(256));

  // The header is held by reference, so the table may refer only to the named headers above, which
  // outlive it. An expected value of nullopt means that the package must open. The two quotes
  // count towards the inner meta, so 65534 letters give exactly 65536 bytes, the largest size
  // accepted.
  struct Case { const char* name; const Json& header; std::string meta; std::optional<ProofError> expected; };
  const Case cases[] = {
      {"plain", header, meta, std::nullopt},
      {"inner meta any JSON value", header, "[1,\"a\"]", std::nullopt},
      {"inner meta of 65536 bytes", header, "\"" + std::string(65534, 'm') + "\"", std::nullopt},
      {"inner meta of 65537 bytes", header, "\"" + std::string(65535, 'm') + "\"", format_error("inner meta too large")},
      {"inner meta not JSON", header, "{title", format_error("inner meta")},
      {"inner meta empty", header, "", format_error("inner meta")},
      {"inner meta nested 257 deep", header, nested_arrays(257), format_error("inner meta")},
      {"upper-case digest", upper_header, meta, ProofError{Kind::Integrity, "media digest"}},
      {"digest of other media", other_digest, meta, ProofError{Kind::Integrity, "media digest"}},
      {"unknown key nested 256 deep", deep_header, meta, std::nullopt},
      {"unknown key nested 257 deep", too_deep_header, meta, format_error("meta is not JSON")},
  };
  for (const auto& c : cases) {
    const std::string text = *kvxproof::to_canonical_json(c.header);
    auto opened = open_bytes(kvt::seal_package(text, c.header, c.meta, kMedia));
    if (!c.expected) {
      ASSERT_TRUE(opened.has_value()) << c.name << ": " << kvxproof::proof_error_message(opened.error());
      EXPECT_EQ(opened->header, c.header) << c.name;
      EXPECT_EQ(opened->inner_meta, Json::parse(c.meta)) << c.name;
    } else {
      ASSERT_FALSE(opened.has_value()) << c.name;
      EXPECT_EQ(opened.error(), *c.expected) << c.name;
    }
  }
}

TEST(ProofReader, ReportsSourceAndSinkFailuresAsTheSystemText) {
  kvt::TempDir dir;
  const std::string package = kvt::write_package(dir, kMedia, kvt::cheap_options(kSmallChunk));
  const std::string failure = "Input/output error (os error 5)";
  // The source fails before the first byte, after the 14-byte prefix, at the 3 data bytes of the
  // last chunk, and at the check for trailing bytes. The last case shows that an error there is
  // not mistaken for the end of the file.
  for (std::size_t fail_after : {std::size_t{0}, std::size_t{14}, package.size() - 3, package.size()}) {
    // Copies of the source share this counter through the pointer, so the position carries on
    // whichever copy is called.
    auto position = std::make_shared<std::size_t>(0);
    kvxproof::ByteSource failing = [&, position](std::span<std::uint8_t> out) -> tl::expected<std::size_t, std::string> {
      if (*position >= fail_after) return tl::make_unexpected(failure);
      // Hands out at most 7 bytes a call, so even the 14-byte prefix takes two reads. A reader
      // that took a short read for the end of the input would report truncation instead of the
      // failure.
      const std::size_t count = std::min({out.size(), fail_after - *position, std::size_t{7}});
      std::memcpy(out.data(), package.data() + *position, count);
      *position += count;
      return count;
    };
    auto opened = kvxproof::open_proof_package(failing, kvt::kTestUnlockKey);
    ASSERT_FALSE(opened.has_value()) << fail_after;
    EXPECT_EQ(opened.error(), (ProofError{Kind::Io, failure})) << fail_after;
    EXPECT_EQ(kvxproof::proof_error_message(opened.error()), failure);
  }
  const kvxproof::ByteSink full_disk = [](kvxproof::ByteView) -> tl::expected<void, std::string> {
    return tl::make_unexpected(std::string("No space left on device (os error 28)"));
  };
  // The key is right and the package whole, so the first attempt to write media is what fails, and
  // the sink's text must come back as it is.
  auto opened = open_bytes(package, kvt::kTestUnlockKey, full_disk);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), (ProofError{Kind::Io, "No space left on device (os error 28)"}));
}

TEST(ProofReader, ErrorSentences) {
  const std::pair<ProofError, const char*> cases[] = {
      {{Kind::Format, "trailing bytes"}, "This is not a readable proof package: trailing bytes"},
      {{Kind::WrongKey, ""}, "The unlock key does not open this proof package."},
      {{Kind::Integrity, "chunk 7"}, "The proof package failed its integrity check: chunk 7"},
      {{Kind::Io, "Permission denied (os error 13)"}, "Permission denied (os error 13)"},
  };
  // A wrong key has a fixed sentence without detail, and an I/O error is its own text with no
  // prefix; the other two kinds put their detail after the sentence.
  for (const auto& [error, sentence] : cases) EXPECT_EQ(kvxproof::proof_error_message(error), sentence);
}

TEST(ProofReader, CheckedFormOpensOnlyRegularFiles) {
  kvt::TempDir dir;
  const std::string package = kvt::write_package(dir, kMedia, kvt::cheap_options(kSmallChunk));
  kvt::write_file(dir / "cut.kvxproof", package.substr(0, package.size() - 1));
  // The link leads to a good package, so a refusal can come only from its being a link.
  std::filesystem::create_symlink(dir / "fixture.kvxproof", dir / "link.kvxproof");
  // The pipe has no writer, and a plain blocking open for reading would wait for one without end.
  // If the open ever loses its non-blocking behaviour, this test hangs instead of failing.
  ASSERT_EQ(::mkfifo((dir / "pipe.kvxproof").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.kvxproof");

  // The error numbers are those of Linux; the one for too many symbolic links differs on other
  // systems.
  const std::pair<const char*, std::string> cases[] = {
      {"cut.kvxproof", "This is not a readable proof package: truncated"},
      {"missing.kvxproof", "No such file or directory (os error 2)"},
      {"link.kvxproof", "Too many levels of symbolic links (os error 40)"},
      {"pipe.kvxproof", "Invalid argument (os error 22)"},
      {"folder.kvxproof", "Is a directory (os error 21)"},
  };
  for (const auto& [name, sentence] : cases) {
    auto checked = kvxproof::open_proof_package_checked(dir / name, kvt::kTestUnlockKey);
    ASSERT_FALSE(checked.has_value()) << name;
    EXPECT_EQ(checked.error(), sentence) << name;
  }
  EXPECT_EQ(kvxproof::open_proof_package_checked(dir / "fixture.kvxproof", "wrong").error(),
            "The unlock key does not open this proof package.");
}

// Reading the header needs no key and checks far less than opening: another version, a header that
// is not canonical or not an object, and a package without chunks are all accepted. The result is
// a claim and proves nothing about the media.
TEST(ProofHeader, ReadsWhatAPackageClaims) {
  kvt::TempDir dir;
  const std::string package = kvt::write_package(dir, kMedia, kvt::cheap_options(kSmallChunk));
  const std::string header = kvt::stored_header(package);

  struct Case { const char* name; std::string bytes; tl::expected<Json, std::string> expected; };
  const Case cases[] = {
      {"package", package, Json::parse(header)},
      {"version 3", set_byte(package, 9, 3), Json::parse(header)},
      {"not canonical, not an object", kvt::with_header(package, " [1, 2.5] "), Json::parse("[1,2.5]")},
      {"header alone", package.substr(0, 14 + header.size()), Json::parse(header)},
      {"ten bytes", package.substr(0, 10), tl::make_unexpected(std::string("This is not a readable proof package."))},
      {"other magic", set_byte(package, 0, 'k'), tl::make_unexpected(std::string("This is not a readable proof package."))},
      {"length 8388609", set_big_endian32(package, 10, 8388609),
       tl::make_unexpected(std::string("Proof package header is too large."))},
      {"length past the end", set_big_endian32(package, 10, 8388608),
       tl::make_unexpected(std::string("Proof package header is truncated."))},
      {"not JSON", kvt::with_header(package, "{"), tl::make_unexpected(std::string("Proof package header is not JSON."))},
      {"nested 257 deep", kvt::with_header(package, nested_arrays(257)),
       tl::make_unexpected(std::string("Proof package header is not JSON."))},
  };
  for (const auto& c : cases) {
    kvt::write_file(dir / "case.kvxproof", c.bytes);
    // Compares the whole expected value, so a case fails both when the text of an error differs
    // and when an error comes where a header was due.
    EXPECT_EQ(kvxproof::read_proof_header(dir / "case.kvxproof"), c.expected) << c.name;
  }
  EXPECT_EQ(kvxproof::read_proof_header(dir / "missing").error(), "No such file or directory (os error 2)");
}
