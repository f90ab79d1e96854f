// Reading a package against the measurement its original was written from: segment by segment
// where the measurement allows, with the outcome of hashing the media whole in every case.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "../../kvxproof/src/writer_test_hooks.h"
#include "kvxproof/package_key.h"
#include "kvxproof/reader.h"
#include "package_test_support.h"

namespace fs = std::filesystem;
namespace kvt = kvtest;
using Kind = kvxproof::ProofError::Kind;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

kvxproof::PackageKey cheap_key() {
  kvxproof::PackageSalt salt{};
  salt.fill(9);
  return *kvxproof::derive_package_key(kvt::kTestUnlockKey, salt, kvt::kCheapIterations);
}

kvxproof::KnownMedia measure(const fs::path& path, std::uint64_t chunk_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto measured = kvxproof::measure_media(fd, chunk_bytes);
  ::close(fd);
  EXPECT_TRUE(measured.has_value());
  return *measured;
}

// A package in `dir` of `media`, written with `key` from its measurement (as sealing writes it);
// `change` may alter segments after the writer checked them. The package's bytes and the measurement.
struct MeasuredPackage {
  std::string package;
  kvxproof::KnownMedia measured;
};

MeasuredPackage write_measured(const kvt::TempDir& dir, const std::string& media, std::uint64_t chunk_bytes,
                               const kvxproof::PackageKey& key, const kvxproof::test_hooks::SegmentChange& change = {}) {
  kvt::write_file(dir / "original.bin", media);
  MeasuredPackage made{{}, measure(dir / "original.bin", chunk_bytes)};
  auto options = kvt::cheap_options(chunk_bytes);
  options.package_key = key;
  options.known_media = made.measured;
  auto written =
      kvxproof::test_hooks::write_proof_package(dir / "original.bin", dir / "fixture.kvxproof", options, {}, change);
  EXPECT_TRUE(written.has_value()) << written.error();
  made.package = kvt::read_file(dir / "fixture.kvxproof");
  return made;
}

// Opens `package` from a file, as sealing opens the original it wrote.
kvxproof::OpenResult open_measured(const std::string& package, const kvxproof::PackageKey& key,
                                   const kvxproof::KnownMedia& measured) {
  kvt::TempDir dir;
  kvt::write_file(dir / "package.kvxproof", package);
  const int fd = ::open((dir / "package.kvxproof").c_str(), O_RDONLY | O_CLOEXEC);
  auto opened = kvxproof::open_measured_package(fd, key, measured);
  ::close(fd);
  return opened;
}

kvxproof::OpenResult open_whole(const std::string& package, const kvxproof::PackageKey& key) {
  return kvxproof::open_proof_package_with_key(kvxproof::memory_source(kvxproof::as_bytes(package)), key);
}

// A change that flips the first byte of segment `target` (numbered from 0) and counts the calls for it.
kvxproof::test_hooks::SegmentChange flip_segment(std::uint64_t target, std::atomic<int>& flips) {
  return [target, &flips](std::uint64_t segment, std::span<std::uint8_t> plaintext) {
    if (segment != target) return;
    plaintext[0] ^= 0x01;
    ++flips;
  };
}

const kvxproof::ProofError kMediaDigestError{Kind::Integrity, "media digest"};

}  // namespace

// Segments of whole 1 MiB chunks, of many small chunks, of chunks that do not divide 1 MiB and of
// one-byte chunks; media ending on a segment boundary, inside one, or smaller than one segment.
TEST(MeasuredReader, OpensAPackageOfItsMeasurementAtEverySegmentLayout) {
  struct Case { std::size_t media_size; std::uint64_t chunk_bytes; };
  const Case cases[] = {
      {3 * kMiB + 17, 1048576}, {2 * kMiB, 1048576}, {100, 1048576}, {3 * kMiB + 17, 4096},
      {3 * kMiB + 17, 1000},    {2 * kMiB + 1, 1048575}, {3 * 4096 + 5, 1}, {0, 1048576},
  };
  const auto key = cheap_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.media_size) + " bytes in chunks of " + std::to_string(c.chunk_bytes));
    kvt::TempDir dir;
    const std::string media = kvt::test_media(c.media_size);
    const auto made = write_measured(dir, media, c.chunk_bytes, key);
    auto opened = open_measured(made.package, key, made.measured);
    ASSERT_TRUE(opened.has_value()) << kvxproof::proof_error_message(opened.error());
    EXPECT_EQ(opened->media_sha256, kvxproof::sha256_hex(media));
    EXPECT_EQ(opened->media_len, media.size());
    EXPECT_EQ(opened->inner_meta["title"], "Title");
  }
}

// A package whose media differs from the measurement by one byte in one segment, sealed authentically
// under a header naming the measured digest: only a fault in the writer could make one, and the
// check after a seal exists to catch it.
TEST(MeasuredReader, RefusesMediaThatDiffersFromTheMeasurementInOneSegment) {
  struct Case { std::size_t media_size; std::uint64_t chunk_bytes; std::uint64_t segment; };
  const Case cases[] = {
      {3 * kMiB + 17, 1048576, 0},  // the first segment
      {3 * kMiB + 17, 1048576, 3},  // the short last one
      {3 * kMiB + 17, 4096, 1},     // a segment of 256 chunks
      {3 * 4096 + 5, 1, 2},         // a segment of 4096 one-byte chunks
  };
  const auto key = cheap_key();
  for (const Case& c : cases) {
    SCOPED_TRACE("segment " + std::to_string(c.segment) + ", chunks of " + std::to_string(c.chunk_bytes));
    kvt::TempDir dir;
    std::atomic<int> flips = 0;
    const auto made = write_measured(dir, kvt::test_media(c.media_size), c.chunk_bytes, key,
                                     flip_segment(c.segment, flips));
    ASSERT_EQ(flips, 1);
    auto opened = open_measured(made.package, key, made.measured);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), kMediaDigestError);
    EXPECT_EQ(kvxproof::proof_error_message(opened.error()),
              "The proof package failed its integrity check: media digest");
    // Hashing the media whole finds the same: the fixture is what it claims to be.
    EXPECT_EQ(open_whole(made.package, key).error(), kMediaDigestError);
  }
}

// Equal segment digests prove the measured whole digest only when both came from one reading: a
// measurement edited afterwards must not let segments vouch for a digest they were not taken with,
// and one that cannot stand for the package's media is held against the media hashed whole.
TEST(MeasuredReader, TrustsSegmentsOnlyWhileTheyAreTiedToTheMeasuredDigest) {
  const std::string media = kvt::test_media(3 * kMiB + 17);
  const auto key = cheap_key();
  kvt::TempDir good_dir;
  const auto good = write_measured(good_dir, media, 1048576, key);
  // `bad` holds media with one byte changed in segment 1 under a header naming the measured digest.
  kvt::TempDir bad_dir;
  std::atomic<int> flips = 0;
  const auto bad = write_measured(bad_dir, media, 1048576, key, flip_segment(1, flips));
  std::string changed_media = media;
  changed_media[kMiB] ^= 0x01;
  kvt::write_file(bad_dir / "changed.bin", changed_media);
  const auto changed = measure(bad_dir / "changed.bin", 1048576);

  struct Case {
    const char* name;
    const MeasuredPackage& package;
    std::function<kvxproof::KnownMedia()> measurement;
    bool opens;
  };
  const Case cases[] = {
      {"the measurement as taken", good, [&] { return good.measured; }, true},
      {"no tie: the media is hashed whole", good, [&] { auto m = good.measured; m.segments_tie.reset(); return m; }, true},
      {"segments cut for other chunks", good, [&] { return measure(good_dir / "original.bin", 4096); }, true},
      {"no segments at all", good, [&] { return kvxproof::KnownMedia{good.measured.sha256_hex, media.size()}; }, true},
      {"a segment list one short", good,
       [&] { auto m = good.measured; m.segment_digests->pop_back(); return m; }, true},
      {"the digest of other media", good, [&] { return changed; }, false},
      {"one byte longer", good, [&] { auto m = good.measured; m.length += 1; return m; }, false},
      {"the changed media's segments under the package's digest", bad,
       [&] { auto m = changed; m.sha256_hex = good.measured.sha256_hex; return m; }, false},
      {"the changed media's segments and digest", bad, [&] { return changed; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_measured(c.package.package, key, c.measurement());
    if (c.opens) {
      ASSERT_TRUE(opened.has_value()) << kvxproof::proof_error_message(opened.error());
      EXPECT_EQ(opened->media_sha256, good.measured.sha256_hex);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), kMediaDigestError);
    }
  }
}

// Whatever is wrong with a package, reading it against its measurement reports what reading it
// with the media hashed whole reports: the first error in chunk order, then the media digest.
TEST(MeasuredReader, ReportsWhatHashingTheMediaWholeReports) {
  const auto key = cheap_key();
  kvt::TempDir dir;
  std::atomic<int> flips = 0;
  const std::string media = kvt::test_media(4 * kMiB + 9);
  const auto good = write_measured(dir, media, 1048576, key);
  kvt::TempDir changed_dir;
  const auto changed = write_measured(changed_dir, media, 1048576, key, flip_segment(0, flips));
  const auto places = kvt::chunk_places(good.package);
  ASSERT_EQ(places.size(), 6u);

  auto flip_ciphertext = [](std::string package, const kvt::ChunkPlace& place) {
    package[place.head + 32 + place.length / 2] ^= 0x20;
    return package;
  };
  kvxproof::PackageSalt other_salt{};
  const auto other_key = *kvxproof::derive_package_key(kvt::kTestUnlockKey, other_salt, kvt::kCheapIterations);
  struct Case {
    const char* name;
    std::string package;
    const kvxproof::PackageKey* key;
    kvxproof::ProofError expected;
  };
  const Case cases[] = {
      {"a chunk's ciphertext", flip_ciphertext(good.package, places[3]), &key, {Kind::Integrity, "chunk 3"}},
      {"a segment changed and a later chunk broken", flip_ciphertext(changed.package, places[4]), &key,
       {Kind::Integrity, "chunk 4"}},
      {"truncated in the last chunk", good.package.substr(0, good.package.size() - 1), &key, {Kind::Format, "truncated"}},
      {"a segment changed and a trailing byte", changed.package + "x", &key, {Kind::Format, "trailing bytes"}},
      {"a key of another salt", good.package, &other_key, {Kind::WrongKey, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto measured = open_measured(c.package, *c.key, good.measured);
    ASSERT_FALSE(measured.has_value());
    EXPECT_EQ(measured.error(), c.expected);
    EXPECT_EQ(open_whole(c.package, *c.key).error(), c.expected);
  }
}
