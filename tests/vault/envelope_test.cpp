/*
 * Fixes the format of a sealed package and the file rules around it. AES-256-GCM is checked
 * against known answers first, then the envelope built on it, then package.key and package.kvw
 * inside a package folder. Opening a folder reads the key, then the envelope, then decrypts, and
 * that order decides which error is seen when several things are wrong. The refusals are compared
 * by exact text, since the vault's functions return their errors as sentences.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "kvxproof/crypto.h"
#include "folder_checks.h"
#include "support/temp_dir.h"
#include "vault/aes_gcm.h"
#include "vault/envelope.h"

namespace {

using kv::vault::Bytes;
using kv::vault::ByteView;
namespace vault = kv::vault;

// Meant for literals that are known to be valid: the decoded result is dereferenced without a
// check.
Bytes hex(std::string_view text) { return *kvxproof::hex_decode(text); }
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes key_of(std::uint8_t fill) { return Bytes(32, fill); }

// A package folder handed to the vault: `name` below the temporary folder (the folder itself when empty).
kv::platform::Beneath place(const kvtest::TempDir& folder, const std::filesystem::path& name = {}) {
  return {folder.path(), name};
}

TEST(AesGcm, MatchesPublishedVectorsWithTheTagAfterTheCiphertext) {
  // AES-256-GCM, zero key and nonce, no associated data (the GCM reference test cases 13 and 14).
  const Bytes zero_key(32, 0);
  const Bytes zero_nonce(12, 0);
  auto empty = vault::aes_gcm_seal(zero_key, zero_nonce, Bytes{});
  ASSERT_TRUE(empty);
  // With an empty message the output is just the 16-byte tag.
  EXPECT_EQ(*empty, hex("530f8afbc74536b9a963b4f1c4cb738b"));
  auto block = vault::aes_gcm_seal(zero_key, zero_nonce, Bytes(16, 0));
  ASSERT_TRUE(block);
  // 32 bytes: the first 16 are the ciphertext of the block, the last 16 its tag.
  EXPECT_EQ(*block, hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
  auto opened = vault::aes_gcm_open(zero_key, zero_nonce, *block);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes(16, 0));
}

TEST(AesGcm, OpensNothingThatDoesNotAuthenticate) {
  const Bytes key = key_of(7);
  const Bytes nonce(12, 3);
  const Bytes message = bytes_of("the unlock key of a sealed original");
  const Bytes sealed = *vault::aes_gcm_seal(key, nonce, message);
  // GCM adds no padding: 35 message bytes become 35 ciphertext bytes and a 16-byte tag, 51 in all.
  ASSERT_EQ(sealed.size(), message.size() + 16);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes changed = sealed;
    // One flipped bit in each byte in turn. The loop runs through the ciphertext and on into the
    // tag, so neither part can change unnoticed.
    changed[i] ^= 0x01;
    EXPECT_FALSE(vault::aes_gcm_open(key, nonce, changed)) << "byte " << i;
  }
  EXPECT_FALSE(vault::aes_gcm_open(key_of(8), nonce, sealed));
  EXPECT_FALSE(vault::aes_gcm_open(key, Bytes(12, 4), sealed));
  EXPECT_FALSE(vault::aes_gcm_open(key, nonce, Bytes(sealed.begin(), sealed.end() - 1)));
  // The ciphertext length is the input length less 16, so a 15-byte input must be refused before
  // that subtraction can wrap around.
  EXPECT_FALSE(vault::aes_gcm_open(key, nonce, Bytes(15, 0))) << "shorter than a tag";
  // Keys of 31 or 33 bytes are refused, not padded or cut. GCM itself allows other nonce lengths,
  // but here a 16-byte nonce is refused too.
  EXPECT_FALSE(vault::aes_gcm_open(Bytes(31, 7), nonce, sealed));
  EXPECT_FALSE(vault::aes_gcm_seal(Bytes(33, 7), nonce, message));
  EXPECT_FALSE(vault::aes_gcm_seal(key, Bytes(16, 3), message));
}

TEST(PackageEnvelope, IsMagicNonceCiphertextAndTag) {
  const Bytes key = key_of(0x5c);
  const Bytes inner = bytes_of("PK inner package bytes");
  auto first = vault::seal_package_envelope(key, inner);
  auto second = vault::seal_package_envelope(key, inner);
  ASSERT_TRUE(first && second);
  // The overhead is 4 bytes of magic, 12 of nonce and 16 of tag. The 22 inner bytes give an
  // envelope of 54.
  ASSERT_EQ(first->size(), inner.size() + 32);
  EXPECT_EQ(std::string(first->begin(), first->begin() + 4), "KVW1");
  const Bytes nonce(first->begin() + 4, first->begin() + 16);
  const Bytes rest(first->begin() + 16, first->end());
  // GCM gives the same output for the same key, nonce and message, so sealing again with the nonce
  // from the envelope must reproduce the rest exactly. Associated data would have changed the tag.
  EXPECT_EQ(*vault::aes_gcm_seal(key, nonce, inner), rest) << "ciphertext and tag follow the nonce, no AAD";
  // Two messages under the same key and nonce would break both the secrecy and the authentication
  // of GCM.
  EXPECT_NE(Bytes(second->begin() + 4, second->begin() + 16), nonce) << "each seal draws a fresh nonce";
  EXPECT_EQ(*vault::open_envelope_bytes(key, *first), inner);
  EXPECT_EQ(*vault::open_envelope_bytes(key, *second), inner);
}

TEST(PackageEnvelope, AnyDamageOrWrongKeyGivesOneSentence) {
  const Bytes key = key_of(0x21);
  const Bytes envelope = *vault::seal_package_envelope(key, bytes_of("{\"a\":1}"));
  const std::string sentence = "The package envelope could not be opened.";
  for (std::size_t i = 0; i < envelope.size(); ++i) {
    Bytes changed = envelope;
    // The 7-byte message makes a 39-byte envelope, so the loop damages magic, nonce, ciphertext
    // and tag in turn. The sentence stays the same and does not tell which part was wrong.
    changed[i] ^= 0x80;
    auto opened = vault::open_envelope_bytes(key, changed);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error(), sentence);
  }
  Bytes short_one = bytes_of("KVW1");
  // 31 is one byte below the smallest envelope, which is 32 bytes with an empty message. The magic
  // is correct here, so only the length can be at fault.
  short_one.resize(31, 0);
  const std::vector<std::pair<std::string, Bytes>> damaged = {
      {"31 bytes behind the magic", short_one},
      {"cut by one byte", Bytes(envelope.begin(), envelope.end() - 1)},
      {"a byte appended", [&] { Bytes b = envelope; b.push_back(0); return b; }()},
      {"magic alone", bytes_of("KVW1")},
      {"empty", Bytes{}},
  };
  for (const auto& [name, bytes] : damaged) {
    auto opened = vault::open_envelope_bytes(key, bytes);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), sentence) << name;
  }
  // The first key has the right length but is not the one used for sealing. It can seal a new
  // envelope, so the sealing check below applies only to the other three.
  for (const Bytes& wrong_key : {key_of(0x22), Bytes(31, 0x21), Bytes(33, 0x21), Bytes{}}) {
    auto opened = vault::open_envelope_bytes(wrong_key, envelope);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), sentence);
    auto sealed = vault::seal_package_envelope(wrong_key, bytes_of("x"));
    if (wrong_key.size() != 32) {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error(), "The package could not be sealed.");
    }
  }
}

mode_t mode_of(const std::filesystem::path& path) {
  // The struct starts zeroed, so a path that cannot be examined gives mode 0. lstat reports on a
  // link itself, not on its target.
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(PackageKey, IsWrittenNewAndPrivateAndNeverReplaced) {
  kvtest::TempDir folder;
  const auto key_file = folder / "package.key";
  const Bytes key = *vault::new_package_key();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(key, *vault::new_package_key());

  // With the umask cleared, 0600 can only come from the mode the writer asks for. The old value is
  // put back before the first assertion, which could leave the test early.
  mode_t previous = ::umask(0);
  auto written = vault::write_package_key(place(folder), key);
  ::umask(previous);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(*vault::read_package_key(place(folder)), key);

  // A second key would make the envelope sealed under the first unopenable: the existing key stays,
  // whatever its mode, and nothing is left beside it.
  for (mode_t mode : {0600u, 0644u, 0400u}) {
    ::chmod(key_file.c_str(), mode);
    auto again = vault::write_package_key(place(folder), key_of(1));
    ASSERT_FALSE(again) << std::oct << mode;
    // Error 17 is EEXIST: the file is created exclusively, so there is no moment between a check
    // and a write in which another key could be lost.
    EXPECT_EQ(again.error(), "File exists (os error 17)");
    EXPECT_EQ(mode_of(key_file), mode);
    EXPECT_EQ(*vault::read_package_key(place(folder)), key);
  }
  // A writer that worked through a temporary file would show up here if it left that file behind
  // after a refusal.
  EXPECT_EQ(kvtest::names_in(folder.path()), std::vector<std::string>{"package.key"});
}

TEST(PackageKey, RefusesALinkAndReportsTheSystemsText) {
  kvtest::TempDir folder;
  const auto elsewhere = folder / "elsewhere";
  kvtest::write_file(elsewhere, "untouched");
  std::filesystem::create_symlink(elsewhere, folder / "package.key");
  // Exclusive creation also fails when the name is a symbolic link, so the write never reaches the
  // file behind it.
  auto through_link = vault::write_package_key(place(folder), key_of(3));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), "File exists (os error 17)");
  EXPECT_EQ(kvtest::read_file(elsewhere), "untouched");
  EXPECT_EQ(vault::read_package_key(place(folder)).error(), "The package key is not in this Archive.");

  // A package folder that is a link below the Archive leads nowhere: nothing is written or read
  // where it points.
  std::filesystem::create_directory(folder / "real");
  // The key behind the link has a valid length of 32 bytes. If the link were followed, the read
  // below would succeed, so its failure shows that it was not.
  kvtest::write_file(folder / "real" / "package.key", std::string(32, 'k'));
  std::filesystem::create_directory_symlink(folder / "real", folder / "linked");
  auto into_link = vault::write_package_key(place(folder, "linked"), key_of(4));
  ASSERT_FALSE(into_link);
  EXPECT_EQ(into_link.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(vault::read_package_key(place(folder, "linked")).error(), "The package key is not in this Archive.");
  EXPECT_EQ(kvtest::names_in(folder / "real"), std::vector<std::string>{"package.key"});

  auto no_folder = vault::write_package_key(place(folder, "missing"), key_of(3));
  ASSERT_FALSE(no_folder);
  // The writer does not create a missing package folder; it passes on the system's error.
  EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
}

TEST(PackageFolder, OpensItsEnvelopeWithItsKey) {
  kvtest::TempDir folder;
  const Bytes key = *vault::new_package_key();
  const Bytes inner = bytes_of("inner package");
  ASSERT_TRUE(vault::write_package_key(place(folder), key));
  const Bytes envelope = *vault::seal_package_envelope(key, inner);
  ASSERT_TRUE(vault::write_package_envelope(place(folder), envelope));
  EXPECT_EQ(mode_of(folder / "package.kvw"), 0600u);
  auto opened = vault::open_package_envelope(place(folder));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, inner);

  // An envelope reached through a link is not this folder's: it is never read.
  kvtest::TempDir other;
  // The envelope moves unchanged and its key stays in place, so the link is the only possible
  // cause of the failure. For the envelope the system's text is reported, while a linked key
  // counts as missing.
  std::filesystem::rename(folder / "package.kvw", other / "package.kvw");
  std::filesystem::create_symlink(other / "package.kvw", folder / "package.kvw");
  EXPECT_EQ(vault::open_package_envelope(place(folder)).error(), "Too many levels of symbolic links (os error 40)");
}

TEST(PackageFolder, ReportsWhatIsMissingOrWrong) {
  struct Case {
    const char* name;
    std::optional<Bytes> key;       // package.key content; none = no file
    std::optional<Bytes> envelope;  // package.kvw content; none = no file
    std::string sentence;
  };
  const Bytes key = key_of(9);
  const Bytes good = *vault::seal_package_envelope(key, bytes_of("inner"));
  // The first row shows that the key is looked for before the envelope. Once both files can be
  // read, a bad key length, a wrong key and bad magic all give the same sentence.
  const Case cases[] = {
      {"neither file", std::nullopt, std::nullopt, "The package key is not in this Archive."},
      {"only the envelope", std::nullopt, good, "The package key is not in this Archive."},
      {"only the key", key, std::nullopt, "No such file or directory (os error 2)"},
      {"key of 31 bytes", Bytes(31, 9), good, "The package envelope could not be opened."},
      {"key of 33 bytes", Bytes(33, 9), good, "The package envelope could not be opened."},
      {"another package's key", key_of(10), good, "The package envelope could not be opened."},
      {"fourth magic byte changed", key, [&] { Bytes b = good; b[3] = '2'; return b; }(),
       "The package envelope could not be opened."},
  };
  for (const auto& c : cases) {
    kvtest::TempDir folder;
    // Files are written directly, past the vault's own writers, so that contents of any length can
    // be set up.
    if (c.key) kvtest::write_file(folder / "package.key", std::string(c.key->begin(), c.key->end()));
    if (c.envelope) kvtest::write_file(folder / "package.kvw", std::string(c.envelope->begin(), c.envelope->end()));
    auto opened = vault::open_package_envelope(place(folder));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.sentence) << c.name;
  }
}

// Opening a FIFO for reading normally waits until somebody opens it for writing. Without a writer,
// a plain open would hang here and no error would be returned.
TEST(PackageFolder, AFifoInPlaceOfAFileFailsAtOnce) {
  kvtest::TempDir folder;
  ASSERT_EQ(::mkfifo((folder / "package.key").c_str(), 0600), 0);
  EXPECT_EQ(vault::read_package_key(place(folder)).error(), "The package key is not in this Archive.");
  // The FIFO has to go first, because the key writer refuses a name that is already taken.
  ASSERT_TRUE(std::filesystem::remove(folder / "package.key"));
  ASSERT_TRUE(vault::write_package_key(place(folder), key_of(1)));
  ASSERT_EQ(::mkfifo((folder / "package.kvw").c_str(), 0600), 0);
  EXPECT_EQ(vault::open_package_envelope(place(folder)).error(), "Invalid argument (os error 22)");
}

}  // namespace
