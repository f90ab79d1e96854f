/*
 * Seals media into an encrypted package, opens it again, and checks what happens when a part is
 * damaged, missing or swapped. The fixture gives each test its own temporary folders and an
 * in-memory credential store, and sealing writes original.kvxproof and original.key into the
 * asset's package folder. The wrap key that protects original.key lives in the credential store,
 * so a later open needs both the files and the same store. Tests then alter one of these, call the
 * vault again, and compare the error sentence and the files left on disk, since a failed call must
 * not leave half a result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/layout.h"
#include "catalogue/records.h"
#include "kvxproof/crypto.h"
#include "kvxproof/reader.h"
#include "support/catalogue_fixtures.h"
#include "support/media_bytes.h"
#include "support/temp_dir.h"
#include "vault/aes_gcm.h"
#include "vault/credentials.h"
#include "vault/folder_checks.h"
#include "vault/original.h"

namespace {

namespace fs = std::filesystem;
namespace vault = kv::vault;
using kv::catalogue::Asset;
using kv::platform::Beneath;
using kv::platform::InMemoryCredentialStore;
using kvtest::media_bytes;
using kvtest::names_in;
using kvtest::mode_of;

// The entry in the credential store that holds the wrap key. Tests look it up by this exact string
// and erase it to simulate a lost wrap key.
constexpr const char* kWrapTarget = "archive-original-key-v1.com.kestrel.vault";
constexpr const char* kAssetId = "3f0c2a9e-1b7d-4c5e-9a8b-0123456789ab";

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Offset 0 is the last byte, and the offset must be smaller than the file size or the index wraps
// round. XOR with 1 undoes itself, so a second call with the same offset restores the file; the
// extraction test relies on that.
void flip_byte(const fs::path& path, std::size_t offset_from_end) {
  std::string bytes = kvtest::read_file(path);
  bytes[bytes.size() - 1 - offset_from_end] ^= 0x01;
  kvtest::write_file(path, bytes);
}

class Original : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the runtime folder is a fresh one each time.
  // The final 1 replaces a value already in the environment, which keeps the tests out of the real
  // session's folder.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }

  const kv::catalogue::Root& root() const { return root_in_; }
  Beneath package_place() const { return kv::catalogue::default_package_dir(root_in_, kAssetId); }
  fs::path package_folder() const { return package_place().full(); }
  // `name` in the output folder, as extraction is handed its destination.
  Beneath out(const fs::path& name) const { return {out_.path(), name}; }
  fs::path package_file() const { return package_folder() / "original.kvxproof"; }
  fs::path key_file() const { return package_folder() / "original.key"; }

  // An asset record for `media` as sealing would make it.
  Asset asset_for(const std::string& media) const {
    // Size and digest are both taken from `media`, so a record made from other bytes than the
    // sealed ones is how a test gets a catalogue entry that disagrees with its package.
    Asset asset;
    asset.id = kAssetId;
    asset.filename = "photo.jpg";
    asset.byte_size = media.size();
    asset.mime_type = "application/octet-stream";
    asset.sha256 = kvxproof::sha256_hex(media);
    return asset;
  }

  // Seals `media` into the asset's package folder and gives the unlock key.
  std::string seal(const std::string& media) {
    const fs::path source = sources_ / "photo.jpg";
    kvtest::write_file(source, media);
    auto key = vault::seal_original(memory_.store(), package_place(), kAssetId, source, "application/octet-stream",
                                    "photo.jpg", kvxproof::sha256_hex(media));
    // An ASSERT macro returns void and cannot be used in a function that returns a string. A
    // failed seal is therefore recorded here and the caller goes on with an empty key.
    EXPECT_TRUE(key) << key.error();
    return key ? *key : "";
  }

  // Declaration order counts: root_in_ is initialised from root_.path(), so root_ has to be
  // declared before it. The temporary folders are destroyed after root_in_ and memory_, as members
  // go in reverse order.
  kvtest::TempDir runtime_;
  kvtest::TempDir root_;
  kvtest::TempDir sources_;
  kvtest::TempDir out_;
  kv::catalogue::Root root_in_ = kvtest::root_at(root_.path());
  InMemoryCredentialStore memory_;
};

TEST_F(Original, ASealedOriginalOpensToTheSameMedia) {
  // Three full chunks of 1 MiB and a last one of 17 bytes, so the round trip covers both whole
  // chunks and a short tail.
  const std::string media = media_bytes(3 * 1024 * 1024 + 17);
  const fs::path source = sources_ / "photo.jpg";
  kvtest::write_file(source, media);
  // The expected digest may come in upper case.
  auto key = vault::seal_original(memory_.store(), package_place(), kAssetId, source, "image/jpeg", "photo.jpg",
                                  upper(kvxproof::sha256_hex(media)));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 22u);

  const std::string key_bytes = kvtest::read_file(key_file());
  // 54 bytes are 4 of magic, 12 of nonce, 22 of encrypted unlock key and 16 of GCM tag. The
  // tampering test below cuts and changes the file at these same borders.
  EXPECT_EQ(key_bytes.size(), 54u);
  EXPECT_EQ(key_bytes.substr(0, 4), "KVK1");
  EXPECT_EQ(key_bytes.find(*key), std::string::npos) << "the unlock key must not be stored in the clear";
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_TRUE(memory_.entries.count(kWrapTarget));

  auto opened_key = vault::open_original_key_for_asset(memory_.store(), root(), kAssetId);
  ASSERT_TRUE(opened_key) << opened_key.error();
  EXPECT_EQ(*opened_key, *key);

  const fs::path destination = out_ / "copy.jpg";
  auto extracted = vault::extract_original_to(memory_.store(), root(), kAssetId, out("copy.jpg"));
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ(extracted->media_sha256, kvxproof::sha256_hex(media));
  EXPECT_EQ(extracted->media_len, media.size());
  EXPECT_EQ(kvtest::read_file(destination), media);
  // Listing the whole folder, and not just looking for copy.jpg, also shows that extraction left
  // no temporary file beside it.
  EXPECT_EQ(names_in(out_.path()), std::vector<std::string>{"copy.jpg"});

  // Passing the digest in upper case shows that this check, like sealing, compares digests without
  // regard to case.
  EXPECT_TRUE(vault::verify_moved_original(memory_.store(), package_place(), upper(extracted->media_sha256)));
}

TEST_F(Original, SealingOtherMediaThanTheSealLeavesNothing) {
  const fs::path source = sources_ / "photo.jpg";
  kvtest::write_file(source, media_bytes(5000));
  // Both media are 5000 bytes long and differ in content only, so a comparison of sizes would not
  // notice the swap; the digest has to.
  auto key = vault::seal_original(memory_.store(), package_place(), kAssetId, source, "image/jpeg", "photo.jpg",
                                  kvxproof::sha256_hex(media_bytes(5000, 2)));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "The original no longer matches its seal.");
  EXPECT_FALSE(fs::exists(package_file()));
  EXPECT_FALSE(fs::exists(key_file()));
}

// A seal from a measurement, and one that learns the digest from the writer's own reading, check the
// written original segment by segment: damage after the write is still found and reported as hashing
// the media whole would report it, and takes both files away.
TEST_F(Original, ASealFromAMeasurementChecksItsWrittenOriginal) {
  const std::string media = media_bytes(4 * 1024 * 1024 + 17);
  const fs::path source = sources_ / "photo.jpg";
  kvtest::write_file(source, media);
  using Hook = std::function<void()>;
  // Both ways of sealing are reduced to one signature that gives the unlock key or an error, so
  // the same damage cases run against each of them. The hook passed to `run` is called once the
  // package is written but before it is checked.
  struct Seal {
    const char* name;
    std::function<tl::expected<std::string, std::string>(const Hook&)> run;  // gives the unlock key
  };
  const Seal seals[] = {
      {"from the caller's measurement",
       [&](const Hook& written) -> tl::expected<std::string, std::string> {
         // The file is read once here, and the measurement goes into the seal together with its
         // digest. The digest is put in upper case to show that this path accepts it too.
         auto measured = vault::measure_original(source);
         if (!measured) return tl::make_unexpected(measured.error());
         return vault::seal_original(memory_.store(), package_place(), kAssetId, source, "image/jpeg", "photo.jpg",
                                     upper(measured->sha256_hex), *measured, written);
       }},
      {"from the writer's reading",
       [&](const Hook& written) -> tl::expected<std::string, std::string> {
         // No digest is passed in on this path, so the one it returns is compared with a hash made
         // independently from the media in memory.
         auto sealed = vault::seal_new_original(memory_.store(), package_place(), kAssetId, source, "image/jpeg",
                                                "photo.jpg", written);
         if (!sealed) return tl::make_unexpected(sealed.error());
         EXPECT_EQ(sealed->digest.sha256, kvxproof::sha256_hex(media));
         EXPECT_EQ(sealed->digest.byte_count, media.size());
         return sealed->unlock_key;
       }},
  };
  // Chunks are 1 MiB: the package ends with chunk 5's 17 bytes and its 32-byte head before them.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* sentence;  // none: the seal succeeds
  };
  // For the chunk 4 case, the last 17 + 32 = 49 bytes belong to chunk 5, so offset 1049 from the
  // end falls 1000 bytes before chunk 4's last byte. Cutting one byte instead leaves chunk 5
  // short, which is reported as truncation and not as a failed integrity check.
  const Case cases[] = {
      {"intact", [](const fs::path&) {}, nullptr},
      {"a byte of chunk 4", [](const fs::path& p) { flip_byte(p, 17 + 32 + 1000); },
       "The proof package failed its integrity check: chunk 4"},
      {"the last byte cut", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); },
       "This is not a readable proof package: truncated"},
  };
  for (const Seal& seal : seals) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(seal.name) + ", " + c.name);
      // The damage runs inside the seal, between writing and checking. Damaging the file after
      // `run` returned would test opening, not the seal's own check.
      auto key = seal.run([&] { c.damage(package_file()); });
      if (c.sentence == nullptr) {
        ASSERT_TRUE(key) << key.error();
        auto extracted = vault::extract_original_to(memory_.store(), root(), kAssetId, out("copy.jpg"));
        ASSERT_TRUE(extracted) << extracted.error();
        EXPECT_EQ(kvtest::read_file(out_ / "copy.jpg"), media);
        continue;
      }
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), c.sentence);
      // The intact case ran before in the same package folder and left both files there, so their
      // absence now shows that a failed seal removes what stands in the folder.
      EXPECT_FALSE(fs::exists(package_file()));
      EXPECT_FALSE(fs::exists(key_file()));
    }
  }
}

TEST_F(Original, IdentifiersThatNameNoPackageAreRefused) {
  const std::string sentence = "The package is not in this Archive.";
  const fs::path source = sources_ / "photo.jpg";
  kvtest::write_file(source, "x");
  Asset asset = asset_for("x");
  // An empty name, a climb to the parent, a path separator, and 65 plain letters. The last has no
  // dots or slashes, so it shows that refusing those characters is not the whole rule.
  for (const std::string& id : std::vector<std::string>{"", "../escape", "a/b", std::string(65, 'a')}) {
    SCOPED_TRACE(id);
    asset.id = id;
    // The destination folder is a harmless fixed one, so the refusal can come only from the
    // identifier.
    auto sealed = vault::seal_original(memory_.store(), root().beneath("assets") / "x", id, source, "m", "f",
                                       kvxproof::sha256_hex("x"));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), sentence);
    EXPECT_EQ(vault::open_original_key_for_asset(memory_.store(), root(), id).error(), sentence);
    EXPECT_EQ(vault::seal_original_key_for_asset(memory_.store(), root(), id, "k").error(), sentence);
    EXPECT_EQ(vault::migrate_plain_original(memory_.store(), root(), asset).error(), sentence);
    EXPECT_EQ(vault::verified_original_copy(memory_.store(), root(), asset).error(), sentence);
    EXPECT_EQ(vault::extract_original_to(memory_.store(), root(), id, out("x")).error(),
              "The original is not in this Archive.");
  }
  // Joined to a folder directly under the root, such as assets or preview, "../escape" would land
  // here. The missing preview folder shows that the identifier is refused before any folder is
  // made for the copy.
  EXPECT_FALSE(fs::exists(root() / "escape"));
  EXPECT_FALSE(fs::exists(root() / "preview"));
  EXPECT_TRUE(names_in(out_.path()).empty());
}

TEST_F(Original, ATamperedKeyFileIsRefusedWithItsSentence) {
  seal("media");
  const std::string good = kvtest::read_file(key_file());
  // The nonce is bytes 4 to 15 of the key file. The span is a view into `good`, which must stay
  // alive and unchanged while it is used.
  const auto nonce = kvxproof::as_bytes(good).subspan(4, 12);
  auto wrap = vault::original_wrap_key(memory_.store());
  ASSERT_TRUE(wrap);
  const std::string not_utf8 = [&] {
    // Sealed with the real wrap key and the nonce that stands in the header, so decryption and the
    // tag check succeed. What remains to refuse is the content: two bytes that are not valid
    // UTF-8.
    auto sealed = vault::aes_gcm_seal(*wrap, nonce, kvxproof::as_bytes(std::string_view("\xff\xfe")));
    return good.substr(0, 16) + std::string(sealed->begin(), sealed->end());
  }();

  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string sentence;
  };
  const std::string not_opened = "The original key could not be opened.";
  // In a good file the ciphertext is bytes 16 to 37 and the tag bytes 38 to 53, so byte 20 hits
  // the ciphertext and the last byte hits the tag. The 31-byte case has 15 bytes after the header,
  // one fewer than a tag needs, which a careless length subtraction would turn into a huge size.
  const Case cases[] = {
      {"missing", std::nullopt, "The original is not in this Archive."},
      {"empty", "", not_opened},
      {"magic and nonce only", good.substr(0, 16), not_opened},
      {"other magic", "KVK2" + good.substr(4), not_opened},
      {"a changed ciphertext byte", good.substr(0, 20) + char(good[20] ^ 1) + good.substr(21), not_opened},
      {"a changed tag byte", good.substr(0, good.size() - 1) + char(good.back() ^ 1), not_opened},
      {"tag cut short", good.substr(0, good.size() - 1), not_opened},
      {"no tag at all", good.substr(0, 16 + 15), not_opened},
      {"a key that is not text", not_utf8, not_opened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file from the previous case must go first, or the "missing" case would find it. An empty
    // string still writes an empty file; nullopt writes none.
    fs::remove(key_file());
    if (c.content) kvtest::write_file(key_file(), *c.content);
    auto opened = vault::open_original_key(memory_.store(), package_place());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.sentence);
    // Extraction opens the key first and passes its sentence on unchanged, so a bad key file
    // yields no output file.
    EXPECT_EQ(vault::extract_original_to(memory_.store(), root(), kAssetId, out("x.jpg")).error(), c.sentence);
    EXPECT_FALSE(fs::exists(out_ / "x.jpg"));
  }
}

TEST_F(Original, OpeningAKeyWithoutAWrapKeyMakesOneAndFails) {
  const std::string key = seal("media");
  // The key file stays as it was, but the new wrap key made by the next open cannot decrypt it, so
  // the open fails even though a wrap key now exists.
  memory_.entries.erase(kWrapTarget);
  auto opened = vault::open_original_key(memory_.store(), package_place());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The original key could not be opened.");
  ASSERT_TRUE(memory_.entries.count(kWrapTarget)) << "a new wrap key is made on first use";

  // Later seals use the new wrap key.
  ASSERT_TRUE(vault::seal_original_key(memory_.store(), package_place(), key));
  auto reopened = vault::open_original_key(memory_.store(), package_place());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(*reopened, key);
}

TEST_F(Original, AMovedOriginalIsCheckedChunkByChunkAndAgainstItsSeal) {
  const std::string media = media_bytes(2 * 1024 * 1024 + 5);
  seal(media);
  EXPECT_TRUE(vault::verify_moved_original(memory_.store(), package_place(), kvxproof::sha256_hex(media)));

  // The package is intact here and opens, so this failure comes from comparing the digest of its
  // media with the one given. A damaged package gets a different sentence below.
  auto other = vault::verify_moved_original(memory_.store(), package_place(), kvxproof::sha256_hex("other"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "The moved original no longer matches its seal.");

  // The media ends in a 5-byte chunk with a 32-byte head, 37 bytes in all, so offset 100 lies in
  // the data of the full chunk before it.
  flip_byte(package_file(), 100);
  auto broken = vault::verify_moved_original(memory_.store(), package_place(), kvxproof::sha256_hex(media));
  ASSERT_FALSE(broken);
  // rfind with position 0 is a starts-with test. The rest of the sentence depends on where the
  // damage is, so it is left out of the comparison.
  EXPECT_EQ(broken.error().rfind("The moved original failed its integrity check: ", 0), 0u) << broken.error();

  kvtest::TempDir empty;
  EXPECT_TRUE(vault::verify_moved_original(memory_.store(), Beneath{empty.path(), {}}, kvxproof::sha256_hex(media)))
      << "a folder without a sealed original has nothing to check";
}

TEST_F(Original, LegacyPlainCopiesAreMigratedOrDropped) {
  const std::string media = media_bytes(70000);
  const fs::path plain = package_folder() / "media" / "photo.jpg";
  enum class Sealed { none, working, broken };
  struct Case {
    const char* name;
    Sealed sealed;
    std::optional<std::string> plain_copy;  // nullopt: none
    tl::expected<bool, std::string> result;
    bool plain_left;
  };
  // A result of true means the plain copy was sealed, false that there was nothing to seal. A
  // working seal wins over a plain copy, which is dropped with result false. With a broken seal
  // the plain copy is the last source: it is sealed if its digest matches the record, and
  // otherwise kept and reported as an error.
  const Case cases[] = {
      {"nothing at all", Sealed::none, std::nullopt, false, false},
      {"sealed, no plain copy", Sealed::working, std::nullopt, false, false},
      {"sealed with a stale plain copy", Sealed::working, media, false, false},
      {"only a matching plain copy", Sealed::none, media, true, false},
      {"broken seal, matching plain copy", Sealed::broken, media, true, false},
      {"broken seal, changed plain copy", Sealed::broken, media_bytes(70000, 9),
       tl::make_unexpected(std::string("The original no longer matches its seal.")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a package folder, so a seal or plain copy from the one before
    // cannot decide its outcome.
    fs::remove_all(package_folder());
    if (c.sealed != Sealed::none) seal(media);
    if (c.sealed == Sealed::broken) flip_byte(package_file(), 100);
    const std::string sealed_before = kvtest::read_file(package_file());
    const std::string key_before = kvtest::read_file(key_file());
    if (c.plain_copy) kvtest::write_file(plain, *c.plain_copy);

    auto migrated = [&] {
      // The lock is held for the migration call alone and is released when the lambda returns,
      // before the extraction below.
      std::scoped_lock lock(vault::SEAL_LOCK);
      return vault::migrate_plain_original(memory_.store(), root(), asset_for(media));
    }();
    // This has to be fatal: the lines below read either the value or the error of both results,
    // which is valid only if they agree on success.
    ASSERT_EQ(migrated.has_value(), c.result.has_value()) << (migrated ? "" : migrated.error());
    if (migrated) {
      EXPECT_EQ(*migrated, *c.result);
    } else {
      EXPECT_EQ(migrated.error(), c.result.error());
    }
    EXPECT_EQ(fs::exists(plain), c.plain_left);

    if (migrated && *migrated) {
      EXPECT_FALSE(fs::exists(package_folder() / "media")) << "the emptied media folder goes too";
      auto extracted = vault::extract_original_to(memory_.store(), root(), kAssetId, out("m.jpg"));
      ASSERT_TRUE(extracted) << extracted.error();
      EXPECT_EQ(kvtest::read_file(out_ / "m.jpg"), media);
    } else {
      // Compared byte for byte with the state before the call, so a rewrite that gave an equally
      // valid package would fail too. For the broken seal it shows that a refused migration does
      // not touch the old files.
      EXPECT_EQ(kvtest::read_file(package_file()), sealed_before) << "the sealed original is left as it was";
      EXPECT_EQ(kvtest::read_file(key_file()), key_before);
    }
  }
}

TEST_F(Original, AnAssetNameCannotLeadAMigrationOutOfItsFolder) {
  const std::string media = "outside";
  // The bytes match the asset's digest, and media/../secret.txt leads to this file. Nothing but
  // the check of the name keeps it from being sealed and removed, and the answer is "nothing to
  // migrate", not an error.
  kvtest::write_file(package_folder() / "secret.txt", media);
  Asset asset = asset_for(media);
  asset.filename = "../secret.txt";
  auto migrated = vault::migrate_plain_original(memory_.store(), root(), asset);
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_FALSE(*migrated);
  EXPECT_TRUE(fs::exists(package_folder() / "secret.txt"));
}

// A legacy copy reached through a link is someone else's file: there is nothing to migrate, so it
// is neither sealed into the package nor removed.
TEST_F(Original, AMigrationFollowsNoLinkInThePackageFolder) {
  const std::string media = media_bytes(5000);
  kvtest::TempDir outside;
  kvtest::write_file(outside / "photo.jpg", media);
  struct Case {
    const char* name;
    fs::path link;    // made in the package folder
    fs::path target;  // where it points
  };
  // Both links lead to the same outside file, once through the folder and once directly. Its
  // content matches the record, so a migration that followed either link would succeed.
  const Case cases[] = {
      {"the media folder", "media", outside.path()},
      {"the plain copy", "media/photo.jpg", outside / "photo.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and does not follow it, so the outside file survives the
    // first case and is there for the second.
    fs::remove_all(package_folder());
    fs::create_directories((package_folder() / c.link).parent_path());
    fs::create_symlink(c.target, package_folder() / c.link);
    auto migrated = [&] {
      std::scoped_lock lock(vault::SEAL_LOCK);
      return vault::migrate_plain_original(memory_.store(), package_place(), asset_for(media));
    }();
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(fs::exists(package_file()));
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_TRUE(fs::is_symlink(package_folder() / c.link));
    EXPECT_EQ(kvtest::read_file(outside / "photo.jpg"), media);
  }
}

TEST_F(Original, ExtractionWritesExactlyTheMediaAndNothingOnFailure) {
  const std::string media = media_bytes(1024 * 1024 + 3);
  const std::string key = seal(media);
  const fs::path folder = out_ / "sub" / "dir";
  const fs::path destination = folder / "photo.jpg";
  kvtest::write_file(destination, "old content");
  // A neighbour whose name a temporary file for photo.jpg might well take. It must come through
  // failure and success unchanged.
  kvtest::write_file(folder / "photo.partial", "someone else's file");

  // Extraction takes over the open file, so each attempt opens the package anew.
  auto open_package = [&] { return std::move(*kv::platform::open_regular_file(package_file())); };
  const Beneath destination_place = out("sub/dir/photo.jpg");

  auto wrong_key = vault::extract_media_to(open_package(), "not the key", destination_place);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), "The unlock key does not open this proof package.");

  flip_byte(package_file(), 40);
  auto tampered = vault::extract_media_to(open_package(), key, destination_place);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().rfind("The proof package failed its integrity check: ", 0), 0u) << tampered.error();
  // The second flip at the same offset restores the package for the successful extractions that
  // follow.
  flip_byte(package_file(), 40);

  // Checked after both failures: the old destination is still whole, so the new content must not
  // be written into it before the package has proved good.
  EXPECT_EQ(kvtest::read_file(destination), "old content");
  EXPECT_EQ(kvtest::read_file(folder / "photo.partial"), "someone else's file");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"photo.jpg", "photo.partial"})) << "no temporary file left";

  auto done = vault::extract_media_to(open_package(), key, destination_place);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(kvtest::read_file(destination), media);
  EXPECT_EQ(kvtest::read_file(folder / "photo.partial"), "someone else's file");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"photo.jpg", "photo.partial"}));
  // The destination existed before; its mode is that of the new file which was renamed over it.
  EXPECT_EQ(mode_of(destination), 0600u);

  // A destination without an extension, in a folder that does not exist yet.
  auto report = vault::extract_media_to(open_package(), key, out("new/report"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(names_in(out_ / "new"), std::vector<std::string>{"report"});
  EXPECT_EQ(kvtest::read_file(out_ / "new" / "report"), media);

  // A destination that is a folder: the rename fails and the temporary file goes.
  fs::create_directories(out_ / "taken" / "x.jpg" / "inside");
  auto blocked = vault::extract_media_to(open_package(), key, out("taken/x.jpg"));
  ASSERT_FALSE(blocked);
  // Looks for a system error number without fixing which one, as the exact error is not what this
  // case is about.
  EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();
  EXPECT_EQ(names_in(out_ / "taken"), std::vector<std::string>{"x.jpg"});
}

TEST_F(Original, ThePreviewCopyIsPrivateVerifiedAndReused) {
  const std::string media = media_bytes(300000);
  seal(media);
  const Asset asset = asset_for(media);
  auto copy = vault::verified_original_copy(memory_.store(), root(), asset);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->path, root() / "preview" / kAssetId / "photo.jpg");
  EXPECT_EQ(kvtest::read_file(copy->path), media);
  EXPECT_EQ(mode_of(root() / "preview"), 0700u);
  EXPECT_EQ(mode_of(root() / "preview" / kAssetId), 0700u);
  EXPECT_EQ(mode_of(copy->path), 0600u);

  // Same size, other bytes: deleted and extracted again.
  std::string changed = media;
  // The size is unchanged, so a reuse check that compared sizes would serve the altered copy; the
  // content has to be hashed.
  changed[1000] ^= 0x20;
  kvtest::write_file(copy->path, changed);
  auto remade = vault::verified_original_copy(memory_.store(), root(), asset);
  ASSERT_TRUE(remade) << remade.error();
  EXPECT_EQ(kvtest::read_file(remade->path), media);

  // A matching copy is used without decrypting anything.
  fs::rename(package_file(), package_folder() / "moved-away");
  // With the package renamed away, an extraction would fail, so success here means the existing
  // copy was used.
  auto reused = vault::verified_original_copy(memory_.store(), root(), asset);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(kvtest::read_file(reused->path), media);
}

// A preview folder is marked as the program's (and so goes whole once unused, whatever its asset
// became) only when nothing of the user's can be in it.
TEST_F(Original, APreviewFolderIsMarkedOnlyWhenItHoldsNothingButTheCopyAndItsPage) {
  const std::string media = media_bytes(5000);
  seal(media);
  const Asset asset = asset_for(media);
  const fs::path folder = root() / "preview" / kAssetId;
  const fs::path mark = folder / kv::catalogue::kPreviewFolderMark;
  struct Case {
    const char* already_there;
    bool marked;
  };
  // An empty name means the preview folder does not exist yet. photo.html is the page that goes
  // with photo.jpg and does not prevent the mark, while notes.txt could be the user's and does.
  // The copy is made in all three cases; only the mark differs.
  for (const Case& c : {Case{"", true}, Case{"photo.html", true}, Case{"notes.txt", false}}) {
    SCOPED_TRACE(c.already_there);
    // Clears the mark left by the previous case, which would otherwise still be there for the
    // notes.txt case.
    fs::remove_all(folder);
    if (*c.already_there != '\0') kvtest::write_file(folder / c.already_there, "left before");
    auto copy = vault::verified_original_copy(memory_.store(), root(), asset);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(fs::exists(mark), c.marked);
  }
}

TEST_F(Original, APreviewOfAnOriginalThatNoLongerMatchesIsRemoved) {
  seal(media_bytes(4096));
  // The sizes are equal and the package opens without error, so the mismatch shows up only when
  // the extracted copy is compared with the record's digest.
  Asset asset = asset_for(media_bytes(4096, 3));  // the catalogue's digest names other media
  auto copy = vault::verified_original_copy(memory_.store(), root(), asset);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "The original no longer matches its seal.");
  // The rejected copy is gone but the folder and its mark stay, so the folder can still be
  // recognised as the program's.
  EXPECT_EQ(names_in(root() / "preview" / kAssetId), std::vector<std::string>{kv::catalogue::kPreviewFolderMark});

  fs::remove(package_file());
  auto missing = vault::verified_original_copy(memory_.store(), root(), asset);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The original is not in this Archive.");
}

TEST_F(Original, Sha256FileStreamsAnyRegularFileAndRefusesTheRest) {
  kvtest::TempDir folder;
  // Covers an empty file, a single byte, exactly 1 MiB (1048576 bytes) and one byte more, where a
  // loop that reads in blocks could lose or repeat the tail.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1048576}, std::size_t{1048577}}) {
    SCOPED_TRACE(size);
    const std::string bytes = media_bytes(size);
    kvtest::write_file(folder / "f", bytes);
    auto digest = vault::sha256_file(folder / "f");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(digest->sha256, kvxproof::sha256_hex(bytes));
    EXPECT_EQ(digest->byte_count, size);
  }
  EXPECT_EQ(vault::sha256_file(folder / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(vault::sha256_file(folder.path()).error(), "Is a directory (os error 21)");
  // Opening a FIFO for reading normally blocks until something opens it for writing. Nothing does
  // here, so a plain blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  auto fifo = vault::sha256_file(folder / "fifo");  // must answer at once, not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find("(os error "), std::string::npos);
}

}  // namespace
