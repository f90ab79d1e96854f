// A key derived once serves the writer and a check of what it wrote; the reader takes it only for
// the salt and count it came from, and refuses a hostile round count before deriving anything.
#include <time.h>

#include <functional>

#include <gtest/gtest.h>

#include "kvxproof/package_key.h"
#include "kvxproof/reader.h"
#include "kvxproof/writer.h"
#include "package_test_support.h"

using kvxproof::Json;
using kvxproof::PackageKey;
using kvxproof::ProofError;
using Kind = kvxproof::ProofError::Kind;
namespace kvt = kvtest;

namespace {

// Fixed so that two writes can be compared byte for byte. No byte is zero, which lets the header
// test below spell the same salt as a string literal.
const kvxproof::PackageSalt kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

kvxproof::OpenResult open_with_key(const std::string& package, const PackageKey& key) {
  return kvxproof::open_proof_package_with_key(kvxproof::memory_source(kvxproof::as_bytes(package)), key);
}

// Changes only the count. with_header rewrites the length field and keeps the old chunks, which
// were sealed under the hash of the original header, so the result serves only for refusals, not
// for a successful open.
std::string with_iterations(const std::string& package, std::uint64_t iterations) {
  Json header = Json::parse(kvt::stored_header(package));
  header["kdf"]["iterations"] = iterations;
  return kvt::with_header(package, *kvxproof::to_canonical_json(header));
}

// CPU time of the calling thread, not wall time, so that a busy machine does not push a quick
// refusal over its limit.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

TEST(PackageKey, DerivedOnceWritesTheSameBytesAndChecksWhatItWrote) {
  kvt::TempDir dir;
  const std::string media = kvt::test_media(5000);
  auto key = kvxproof::derive_package_key(kvt::kTestUnlockKey, kSalt, kvt::kCheapIterations);
  ASSERT_TRUE(key.has_value()) << key.error();
  // The same derivation through the bare PBKDF2 function ties the key to salt, count and a 32-byte
  // length, independently of derive_package_key.
  const auto expected_key = *kvxproof::pbkdf2_hmac_sha256(kvt::kTestUnlockKey, kvxproof::ByteView(kSalt),
                                                         kvt::kCheapIterations, 32);
  EXPECT_EQ(kvxproof::Bytes(key->key.begin(), key->key.end()), expected_key);

  auto by_inputs = kvt::cheap_options(1000);
  by_inputs.salt = kSalt;
  auto by_key = kvt::cheap_options(1000);
  // cheap_options fills in the unlock key and the count. Clearing them, with the salt left unset
  // as well, makes the writer take all three from package_key. The byte comparison below holds
  // only because both option sets end up with the same salt.
  by_key.unlock_key.reset();
  by_key.iterations.reset();
  by_key.package_key = *key;
  const std::string expected = kvt::write_package(dir, media, by_inputs);
  EXPECT_EQ(kvt::write_package(dir, media, by_key), expected);

  auto opened = open_with_key(expected, *key);
  ASSERT_TRUE(opened.has_value()) << kvxproof::proof_error_message(opened.error());
  EXPECT_EQ(opened->media_sha256, kvxproof::sha256_hex(media));
  // Both writes went to fixture.kvxproof, so the file now holds the package written from the ready
  // key, and this opens it by path rather than from memory.
  EXPECT_TRUE(kvxproof::open_proof_package_checked_with_key(dir / "fixture.kvxproof", *key).has_value());

  auto generated = kvxproof::generate_package_key(kvt::kCheapIterations);
  ASSERT_TRUE(generated.has_value());
  EXPECT_EQ(generated->unlock_key.size(), 22u);
  // The unlock key and salt alone must lead back to the same key bytes, since a reader given the
  // unlock key has only the salt and count in the header to go with it.
  auto regenerated = kvxproof::derive_package_key(generated->unlock_key, generated->salt, kvt::kCheapIterations);
  EXPECT_EQ(regenerated->key, generated->key);
  EXPECT_NE(generated->salt, kvxproof::generate_package_key(kvt::kCheapIterations)->salt);
}

// Both places that draw a salt (a generated key, and the writer when given none) fill all 16 bytes:
// a salt drawn short would still differ from draw to draw, but only in its first bytes. Over 16
// draws a byte position that never changes is a fault (by chance: one in 256^15).
TEST(PackageKey, EveryByteOfADrawnSaltVaries) {
  constexpr int kDraws = 16;
  const auto each_position_varies = [](const std::vector<kvxproof::Bytes>& salts) {
    // The sizes are checked first so that the indexing below stays in range. A failed ASSERT
    // leaves only this lambda, not the test that called it.
    for (const auto& salt : salts) ASSERT_EQ(salt.size(), kvxproof::format::kSaltSize);
    for (std::size_t position = 0; position < kvxproof::format::kSaltSize; ++position) {
      bool varies = false;
      // The first salt is the reference, so 16 draws give each position 15 chances to differ.
      for (const auto& salt : salts) varies = varies || salt[position] != salts.front()[position];
      EXPECT_TRUE(varies) << "byte " << position << " is the same in every salt";
    }
  };

  std::vector<kvxproof::Bytes> generated;
  for (int i = 0; i < kDraws; ++i) {
    auto key = kvxproof::generate_package_key(kvt::kCheapIterations);
    ASSERT_TRUE(key.has_value()) << key.error();
    generated.emplace_back(key->salt.begin(), key->salt.end());
  }
  each_position_varies(generated);

  kvt::TempDir dir;
  // No salt is set here, so each write below has to draw its own. Every round overwrites the same
  // file, and the salt is read back from the header in the returned bytes.
  auto options = kvt::cheap_options(1000);
  std::vector<kvxproof::Bytes> written;
  for (int i = 0; i < kDraws; ++i) {
    const std::string package = kvt::write_package(dir, "x", options);
    const auto header = Json::parse(kvt::stored_header(package));
    written.push_back(*kvxproof::base64_decode(header["kdf"]["salt_b64"].get<std::string>()));
  }
  each_position_varies(written);
}

// The key bytes below do open the package; only the salt or count recorded with them differs, so a
// reader that skipped the comparison would accept them.
TEST(PackageKey, ReaderRefusesAKeyFromAnotherSaltOrCount) {
  kvt::TempDir dir;
  auto options = kvt::cheap_options(16);
  options.salt = kSalt;
  const std::string package = kvt::write_package(dir, kvt::test_media(100), options);
  const PackageKey key = *kvxproof::derive_package_key(kvt::kTestUnlockKey, kSalt, kvt::kCheapIterations);
  // The baseline: the unedited key opens the unedited package, so each refusal below comes from
  // the one thing its case changes.
  ASSERT_TRUE(open_with_key(package, key).has_value());

  auto edited = [&](const std::function<void(PackageKey&)>& edit) {
    PackageKey changed = key;
    edit(changed);
    return changed;
  };
  // Seventeen bytes whose first sixteen equal kSalt, so a comparison that stopped at the key's
  // salt length would find a match. The literal holds no zero byte, which would end the
  // string_view early.
  Json long_salt_header = Json::parse(kvt::stored_header(package));
  long_salt_header["kdf"]["salt_b64"] = kvxproof::base64_encode(std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08"
                                                                                 "\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"));
  struct Case { const char* name; std::string package; PackageKey key; };
  // The first two cases edit the key and keep the package; the last two edit the header and keep
  // the key. The last header says 3 rounds against the key's 2.
  const Case cases[] = {
      {"salt differs in its last byte", package, edited([](PackageKey& k) { k.salt[15] ^= 1; })},
      {"one round more", package, edited([](PackageKey& k) { k.iterations += 1; })},
      {"header salt one byte longer", kvt::with_header(package, *kvxproof::to_canonical_json(long_salt_header)), key},
      {"header count differs", with_iterations(package, 3), key},
  };
  for (const auto& c : cases) {
    auto opened = open_with_key(c.package, c.key);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(kvxproof::proof_error_message(opened.error()), "The unlock key does not open this proof package.")
        << c.name;
  }
  kvt::write_file(dir / "other.kvxproof", package);
  EXPECT_EQ(kvxproof::open_proof_package_checked_with_key(dir / "other.kvxproof", cases[0].key).error(),
            "The unlock key does not open this proof package.");
}

TEST(PackageKey, WriterRefusesOptionsThatContradictTheKey) {
  const PackageKey key = *kvxproof::derive_package_key(kvt::kTestUnlockKey, kSalt, kvt::kCheapIterations);
  auto salt = kSalt;
  salt[0] = 9;
  // cheap_options already agrees with the key on unlock key and count and sets no salt, so each
  // edit brings in exactly one contradiction.
  const std::function<void(kvxproof::PackageOptions&)> edits[] = {
      [](auto& o) { o.unlock_key = "another key"; },
      [&](auto& o) { o.salt = salt; },
      [](auto& o) { o.iterations = kvt::kCheapIterations + 1; },
  };
  for (const auto& edit : edits) {
    // A fresh directory for each edit, so the check that no output exists cannot be affected by an
    // earlier round.
    kvt::TempDir dir;
    kvt::write_file(dir / "original.bin", "media");
    auto options = kvt::cheap_options(16);
    options.package_key = key;
    edit(options);
    auto written = kvxproof::write_proof_package(dir / "original.bin", dir / "out.kvxproof", options);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "The package key was derived from another unlock key, salt or iteration count.");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.kvxproof"));
  }
}

// A key made up without derivation lets a package claim 10,000,000 rounds without anyone running them.
TEST(PackageKey, TenMillionRoundsIsTheLargestCountAReaderTakes) {
  kvt::TempDir dir;
  PackageKey claimed;
  claimed.unlock_key = "never derived";
  claimed.salt = kSalt;
  claimed.iterations = 10'000'000;
  claimed.key.fill(0x5a);
  auto options = kvt::cheap_options(16);
  options.unlock_key.reset();
  options.iterations.reset();
  options.package_key = claimed;
  const std::string package = kvt::write_package(dir, kvt::test_media(40), options);
  // The limit itself is accepted. The reader takes the made-up key bytes as they are, because the
  // salt and count recorded with them match the header.
  ASSERT_TRUE(open_with_key(package, claimed).has_value());

  // Header and key both say 10,000,001, so comparing them finds no difference. The expected error
  // is therefore the format error about the count, not a wrong key.
  const std::string over = with_iterations(package, 10'000'001);
  PackageKey claimed_over = claimed;
  claimed_over.iterations = 10'000'001;
  EXPECT_EQ(open_with_key(over, claimed_over).error(), (ProofError{Kind::Format, "iterations"}));

  // Deriving 10,000,001 rounds takes seconds of CPU; the refusal must come first.
  for (const std::uint64_t count : {std::uint64_t{10'000'001}, std::uint64_t{4'294'967'295}}) {
    // The second count is the largest 32-bit value. Here the reader gets an unlock key instead of
    // a ready key, so it would have to derive one if it did not refuse first.
    const double before = thread_cpu_seconds();
    auto opened = kvxproof::open_proof_package(kvxproof::memory_source(kvxproof::as_bytes(with_iterations(package, count))),
                                               "never derived");
    EXPECT_LT(thread_cpu_seconds() - before, 0.25) << count;
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(kvxproof::proof_error_message(opened.error()), "This is not a readable proof package: iterations");
  }

  // Nor does the writer make a package no reader would open.
  EXPECT_EQ(kvxproof::derive_package_key("k", kSalt, 10'000'001).error(),
            "The key derivation asks for more rounds than a proof package allows.");
  // The count reaches the writer by two routes: first as an option beside an unlock key.
  auto too_many = kvt::cheap_options(16);
  too_many.iterations = 10'000'001;
  kvt::write_file(dir / "original.bin", "media");
  EXPECT_EQ(kvxproof::write_proof_package(dir / "original.bin", dir / "many.kvxproof", too_many).error(),
            "The key derivation asks for more rounds than a proof package allows.");
  claimed_over.unlock_key = "never derived";
  // Then inside a ready key, with the unlock key and count options still cleared. Nothing needs
  // deriving on this route, so the limit cannot be left to the derivation alone.
  options.package_key = claimed_over;
  EXPECT_EQ(kvxproof::write_proof_package(dir / "original.bin", dir / "many.kvxproof", options).error(),
            "The key derivation asks for more rounds than a proof package allows.");
}
