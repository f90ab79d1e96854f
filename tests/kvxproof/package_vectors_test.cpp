// Packages written with a fixed unlock key and salt must keep their exact bytes: the digests below
// were taken from the single-threaded writer, so any change to how the writer schedules its work
// (or derives its key) that alters one byte fails here. Both ways the writer works are held to them:
// sealing while it hashes (tags moved onto the header afterwards) and sealing after a measurement.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "kvxproof/writer.h"
#include "package_test_support.h"

namespace kvt = kvtest;

namespace {

struct Vector {
  const char* name;
  std::optional<std::uint64_t> plain_chunk_bytes;
  std::size_t media_size;
  std::uint32_t iterations;
  const char* package_sha256;
};

kvxproof::PackageOptions fixed_options(const Vector& vector) {
  auto options = kvxproof::new_package_options("video/mp4", "Fixed", "A fixed package", "fixed.mp4");
  options.plain_chunk_bytes = vector.plain_chunk_bytes;
  options.unlock_key = "fixed-unlock-key";
  options.iterations = vector.iterations;
  options.salt = std::array<std::uint8_t, 16>{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                              0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
  return options;
}

}  // namespace

TEST(ProofPackageVectors, FixedKeyAndSaltGiveTheRecordedBytes) {
  const Vector vectors[] = {
      {"empty media", 1048576, 0, 2,
       "72503a559ebe4bbbd164b82fab849cb60ce093126bc42cf0d9352172681ec52c"},
      {"P 1", 1, 7, 2,
       "0fcd4dec9f1890752dcbf7b6407207da30c00c84e4a209f85cfc232a07cb4794"},
      {"P 5", 5, 13, 2,
       "ada3f8e3c72714ad8a98d00cb1316e4ea92ee789b620e892aea4bab3833638bb"},
      {"P 4096, last chunk short", 4096, 100000, 2,
       "183595912cf1d451cc68d5c470af8823653e279ae664096f8af27c3a95511f48"},
      {"P 65536, media a whole number of chunks", 65536, 1048576, 2,
       "d07bebe27641122c534795c016f552cfce967db04dcc857e31aac61287a4c255"},
      {"P unset, default iterations", std::nullopt, 3 * 1048576 + 17, 210000,
       "2a1b091f47140136b0f2fd6e39de5939808f47699ad3664583c7a741b2da69f2"},
  };
  for (const auto& vector : vectors) {
    kvt::TempDir dir;
    const std::string package = kvt::write_package(dir, kvt::test_media(vector.media_size), fixed_options(vector));
    EXPECT_EQ(kvxproof::sha256_hex(package), vector.package_sha256) << vector.name;

    auto measured_options = fixed_options(vector);
    const int fd = ::open((dir / "original.bin").c_str(), O_RDONLY | O_CLOEXEC);
    auto measured = kvxproof::measure_media(fd, vector.plain_chunk_bytes.value_or(1048576));
    ::close(fd);
    ASSERT_TRUE(measured.has_value()) << vector.name;
    measured_options.known_media = *measured;
    const std::string measured_package = kvt::write_package(dir, kvt::test_media(vector.media_size), measured_options);
    EXPECT_EQ(kvxproof::sha256_hex(measured_package), vector.package_sha256) << vector.name << ", measured first";
  }
}

// Past 262,144 chunks the stand-in tags would take too much memory: such a package is written
// after a reading of its own, and must open like any other.
TEST(ProofPackageVectors, APackageOfVeryManyChunksIsWrittenAfterAReadingOfItsOwn) {
  kvt::TempDir dir;
  const std::string media = kvt::test_media((std::size_t{1} << 18) + 5);
  auto options = fixed_options(Vector{"", 1, media.size(), 2, ""});
  const std::string package = kvt::write_package(dir, media, options);
  auto opened = kvxproof::open_proof_package(kvxproof::memory_source(kvxproof::as_bytes(package)), "fixed-unlock-key", {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->media_sha256, kvxproof::sha256_hex(media));
  EXPECT_EQ(opened->header["chunking"]["chunks"], (std::uint64_t{1} << 18) + 6);
}
