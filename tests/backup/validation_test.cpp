// Checking a backup folder against its receipt: the folder, every listed path and file, size limits
// and digests, with folders built by hand (links, FIFOs, sparse files) to break one thing at a time.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_entry.h"
#include "backup/backup_folder.h"
#include "kvxproof/crypto.h"

namespace {

namespace fs = std::filesystem;
using kv::backup::validate_archive_backup;
using kvtest::HandMadeBackup;

// Folds the result into one string so a test can compare success and failure alike: "valid" stands
// for success, anything else is the error sentence itself.
std::string validation_error(const fs::path& folder) {
  auto result = validate_archive_backup(folder);
  return result ? "valid" : result.error();
}

// Drive letters, UNC prefixes and backslashes count here even though these tests run on a POSIX
// system, where a backslash is an ordinary file name character.
TEST(ListedPath, SafetyFollowsTheWindowsParserOnBothSeparators) {
  struct Case {
    std::string listed;
    std::vector<std::string> components;  // empty: unsafe
  };
  // Position matters in several rows. A leading "./" is refused, while a "." further in is
  // dropped, so "a/./b" gives a, b. "C:" is refused at the start but kept as a plain component in
  // "a/C:x". The NUL row passes its length of 3 explicitly, because building the string from the
  // bare literal would stop after "a".
  const Case cases[] = {
      {"../x", {}},
      {"/x", {}},
      {"C:x", {}},
      {"c:\\x", {}},
      {"\\\\server\\share\\x", {}},
      {"./x", {}},
      {".", {}},
      {"", {}},
      {"a/../b", {}},
      {"a\\..\\b", {}},
      {std::string("a\0b", 3), {}},
      {"a/./b", {"a", "b"}},
      {"a//b", {"a", "b"}},
      {"assets\\a1\\original.kvxproof", {"assets", "a1", "original.kvxproof"}},
      {"index.json", {"index.json"}},
      {"a/C:x", {"a", "C:x"}},
  };
  for (const auto& c : cases) {
    auto components = kv::backup::safe_path_components(c.listed);
    // An empty list in the table means refusal, so "." and "" must yield no value at all; a
    // successful result holding zero components would fail here.
    if (c.components.empty()) {
      EXPECT_FALSE(components) << c.listed;
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the result. A failure leaves
      // the whole test, so later rows do not run.
      ASSERT_TRUE(components) << c.listed;
      EXPECT_EQ(*components, c.components) << c.listed;
    }
  }
}

TEST(ListedPath, LimitsDependOnTheSlashSeparatedForm) {
  // A sealed original may hold 2 GiB of media plus its package's own bytes; index.json holds the
  // thumbnails of a catalogue of about 20,000 photos.
  constexpr std::uint64_t kMiB64 = 67108864, kGiB1 = 1073741824, kGiB2 = 2147483648, kSealedGiB2 = 2156003406;
  // The larger limits need the exact slash-separated shape. The same original spelled with
  // backslashes drops to 64 MiB, as does one with "x/" in front or a song one folder deeper than
  // media. Within media, the .mp3 gets 1 GiB and the video and photo get 2 GiB. The sealed limit
  // lies 8,519,758 bytes above 2 GiB.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"assets/a1/original.kvxproof", kSealedGiB2},
      {"assets/a1/media/song.mp3", kGiB1},
      {"assets/a1/media/clip.MP4", kGiB2},
      {"assets/a1/media/photo.jpg", kGiB2},
      {"assets\\a1\\original.kvxproof", kMiB64},
      {"assets/a1/package.kvw", kMiB64},
      {"assets/a1/original.unlock", kMiB64},
      {"index.json", kGiB1},
      {"receipt.json", kMiB64},
      {"assets/a1/index.json", kMiB64},
      {"x/assets/a1/original.kvxproof", kMiB64},
      {"assets/a1/media/sub/song.mp3", kMiB64},
  };
  for (const auto& [listed, limit] : cases) EXPECT_EQ(kv::backup::backup_entry_limit(listed), limit) << listed;
}

// Listings are merged by their text, not by the file they reach. index.json is listed twice with
// the same spelling and comes back once, while "assets/a1/./package.kvw" and
// "assets/a1/package.kvw" name one file and both come back as written.
TEST(Validation, AGoodFolderGivesEachListedPathOnce) {
  HandMadeBackup backup;
  // add() both writes the file and lists it with its digest; the empty file reaches the expected
  // result through this call alone.
  backup.add("index.json", "{}").add("assets/a1/package.kvw", "zip").add("assets/a1/empty", "");
  backup.list("index.json", kvxproof::sha256_hex(std::string("{}")));
  backup.list("assets/a1/./package.kvw", kvxproof::sha256_hex(std::string("zip")));
  backup.seal();
  auto listed = validate_archive_backup(backup.path());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (kv::backup::ListedPaths{"assets/a1/./package.kvw", "assets/a1/empty", "assets/a1/package.kvw",
                                              "index.json"}));
}

TEST(Validation, UpperCaseDigestsPassAndOtherDigestsFail) {
  HandMadeBackup upper;
  std::string digest = kvxproof::sha256_hex(std::string("{}"));
  // The cast to unsigned char is required because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // list() with a separate write_file stands in for add(), which would also put the lower-case
  // digest in the receipt and blur what is being checked.
  upper.list("index.json", digest);
  kvtest::write_file(upper.path() / "index.json", "{}");
  upper.seal();
  EXPECT_EQ(validation_error(upper.path()), "valid");

  HandMadeBackup wrong;
  // Well-formed as a digest, 64 hex digits, but not the one for "{}". The "zz" case below is not
  // hex at all and must end in the same sentence.
  wrong.list("index.json", std::string(64, 'f'));
  kvtest::write_file(wrong.path() / "index.json", "{}");
  wrong.seal();
  EXPECT_EQ(validation_error(wrong.path()), "The backup failed its integrity check on index.json.");

  HandMadeBackup not_hex;
  not_hex.list("index.json", "zz");
  kvtest::write_file(not_hex.path() / "index.json", "{}");
  not_hex.seal();
  EXPECT_EQ(validation_error(not_hex.path()), "The backup failed its integrity check on index.json.");
}

TEST(Validation, ReceiptProblemsHaveTheirSentences) {
  struct Case {
    std::string receipt;
    std::string error;
  };
  // A correct listing for index.json. The last row places it before "C:x", so the unsafe path has
  // to be found behind an entry that is in order.
  const std::string index_item = R"({"path":"index.json","sha256":")" + kvxproof::sha256_hex(std::string("{}")) + "\"}";
  // "unsafe path: ." is an empty path followed by the sentence's full stop: an item that is not an
  // object, such as 7, and a path that is not a string both count as an empty path. The kind is
  // compared with case, so the upper-case spelling is refused.
  const Case cases[] = {
      {R"({"kind":"something-else","files":[]})", "This folder is not an Archive backup."},
      {R"({"kind":"KESTRELVAULT-ARCHIVE-BACKUP","files":[]})", "This folder is not an Archive backup."},
      {R"(["kestrelvault-archive-backup"])", "This folder is not an Archive backup."},
      {R"({"kind":"kestrelvault-archive-backup","files":{}})", "This backup is missing its receipt."},
      {R"({"kind":"kestrelvault-archive-backup"})", "This backup is missing its receipt."},
      {R"({"kind":"kestrelvault-archive-backup","files":[]})", "This backup is missing its index."},
      {R"({"kind":"kestrelvault-archive-backup","files":[7]})", "The backup lists an unsafe path: ."},
      {R"({"kind":"kestrelvault-archive-backup","files":[{"path":1}]})", "The backup lists an unsafe path: ."},
      {R"({"kind":"kestrelvault-archive-backup","files":[{"path":"../x","sha256":""}]})",
       "The backup lists an unsafe path: ../x."},
      {R"({"kind":"kestrelvault-archive-backup","files":[)" + index_item + R"(,{"path":"C:x"}]})",
       "The backup lists an unsafe path: C:x."},
  };
  for (const auto& c : cases) {
    kvtest::TempDir folder;
    // index.json is on disk in every row, so "missing its index" for an empty files list is about
    // the receipt not listing it, not about the file being absent.
    kvtest::write_file(folder / "index.json", "{}");
    kvtest::write_file(folder / "receipt.json", c.receipt);
    EXPECT_EQ(validation_error(folder.path()), c.error) << c.receipt;
  }

  kvtest::TempDir no_receipt;
  EXPECT_EQ(validation_error(no_receipt.path()), "This backup is missing its receipt.");
  kvtest::TempDir not_json;
  // An object cut off after its key. The parser's own message is passed on as the error, so only a
  // fragment of it is matched.
  kvtest::write_file(not_json / "receipt.json", "{\"kind\":");
  const std::string message = validation_error(not_json.path());
  EXPECT_NE(message.find("parse error"), std::string::npos) << message;
  kvtest::TempDir deep;
  // Balanced brackets, 100,000 levels deep: code that recursed once per level could run out of
  // stack here. Any error will do, as long as the call returns one.
  kvtest::write_file(deep / "receipt.json", std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_NE(validation_error(deep.path()), "valid");
}

TEST(Validation, AReceiptAboveOneGibibyteIsMissing) {
  // A receipt past 64 MiB is read (these zeros then fail as JSON); one past 1 GiB is refused unread.
  const std::pair<off_t, std::string> cases[] = {
      {67108865, "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
                 "unexpected end of input; expected '[', '{', or a literal"},
      {1073741825, "This backup is missing its receipt."},
  };
  // The receipt is read under its own 1 GiB bound, although backup_entry_limit gives the listed
  // name "receipt.json" 64 MiB. The first size is 64 MiB plus one byte, the second 1 GiB plus one.
  // The parser reports "end of input" at column 1 because its lexer treats a NUL byte as the end.
  for (const auto& [size, expected] : cases) {
    kvtest::TempDir folder;
    kvtest::write_file(folder / "receipt.json", "");
    // Growing an empty file with truncate makes it read as zeros without writing them, so the
    // gigabyte case costs almost no disk space on file systems with sparse files.
    ASSERT_EQ(::truncate((folder / "receipt.json").c_str(), size), 0);
    EXPECT_EQ(validation_error(folder.path()), expected) << size;
  }
}

TEST(Validation, LinksAreNeverFollowed) {
  HandMadeBackup real;
  real.add("index.json", "{}").add("assets/a1/package.kvw", "zip").seal();
  kvtest::TempDir links;
  // The link leads to a complete, sealed backup, so being a link is the one thing left to refuse.
  fs::create_directory_symlink(real.path(), links / "backup");
  EXPECT_EQ(validation_error(links / "backup"), "This folder is not an Archive backup.");

  // A folder on a listed path that is a link, even to a folder inside the backup.
  HandMadeBackup linked_component;
  linked_component.add("index.json", "{}").add("real/package.kvw", "zip");
  // The digest is right for the file behind the link. Following "assets" to "real" would therefore
  // make the backup pass.
  linked_component.list("assets/package.kvw", kvxproof::sha256_hex(std::string("zip"))).seal();
  fs::create_directory_symlink(linked_component.path() / "real", linked_component.path() / "assets");
  EXPECT_EQ(validation_error(linked_component.path()), "The backup entry assets/package.kvw is not inside a plain folder.");

  // The listed file itself a link to a file with the listed digest.
  HandMadeBackup linked_file;
  kvtest::write_file(links / "outside.json", "{}");
  linked_file.list("index.json", kvxproof::sha256_hex(std::string("{}"))).seal();
  fs::create_symlink(links / "outside.json", linked_file.path() / "index.json");
  // This sentence carries the full path on disk, whereas the "not inside a plain folder" one above
  // carries the path as listed.
  EXPECT_EQ(validation_error(linked_file.path()),
            "The backup entry " + (linked_file.path() / "index.json").string() + " is not a plain file.");

  // A receipt that is a link counts as missing.
  HandMadeBackup linked_receipt;
  linked_receipt.add("index.json", "{}").seal();
  // The genuine receipt is moved out and linked back, so its content stays correct. A rename needs
  // both temporary folders on the same file system.
  fs::rename(linked_receipt.path() / "receipt.json", links / "receipt.json");
  fs::create_symlink(links / "receipt.json", linked_receipt.path() / "receipt.json");
  EXPECT_EQ(validation_error(linked_receipt.path()), "This backup is missing its receipt.");
}

TEST(Validation, MissingFoldersFilesAndOddFilesHaveTheirSentences) {
  HandMadeBackup missing_folder;
  // Neither assets nor assets/a1 exists. The folder check comes before the digest, so the made-up
  // zeros digest plays no part in the outcome.
  missing_folder.add("index.json", "{}").list("assets/a1/package.kvw", std::string(64, '0')).seal();
  EXPECT_EQ(validation_error(missing_folder.path()), "The backup entry assets/a1/package.kvw is not inside a plain folder.");

  HandMadeBackup missing_file;
  // Listed with a backslash, yet the expected message below has assets and package.kvw as separate
  // components: the listed text is split before it is joined to the folder.
  missing_file.add("index.json", "{}").list("assets\\package.kvw", std::string(64, '0')).seal();
  // With the parent folder in place the folder check passes, and the absent file itself gets
  // reported.
  fs::create_directory(missing_file.path() / "assets");
  EXPECT_EQ(validation_error(missing_file.path()),
            "The backup is missing " + (missing_file.path() / "assets" / "package.kvw").string() + ".");

  HandMadeBackup folder_as_file;
  folder_as_file.add("index.json", "{}").list("assets", std::string(64, '0')).seal();
  fs::create_directory(folder_as_file.path() / "assets");
  EXPECT_EQ(validation_error(folder_as_file.path()),
            "The backup entry " + (folder_as_file.path() / "assets").string() + " is not a plain file.");
}

TEST(Validation, AFifoIsRefusedAtOnce) {
  HandMadeBackup backup;
  backup.list("index.json", std::string(64, '0')).seal();
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The file type has to be settled without such an open.
  ASSERT_EQ(::mkfifo((backup.path() / "index.json").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(validation_error(backup.path()),
            "The backup entry " + (backup.path() / "index.json").string() + " is not a plain file.");
  // Catches a slow refusal; an open that blocked for good would hang the test before this line.
  // steady_clock is unaffected by changes to the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  HandMadeBackup fifo_receipt;
  // seal() is left out because it would write a regular receipt.json, and mkfifo fails on a name
  // that already exists.
  ASSERT_EQ(::mkfifo((fifo_receipt.path() / "receipt.json").c_str(), 0600), 0);
  EXPECT_EQ(validation_error(fifo_receipt.path()), "This backup is missing its receipt.");
}

TEST(Validation, EachFileMayReachItsLimitAndNotOneByteMore) {
  // A file within its limit gets as far as the digest check; one byte more is too large.
  struct Case {
    std::string listed;
    off_t size;
    bool too_large;
  };
  // Sizes sit at a limit or one byte past it, except the sealed video: 2147483648 + 66004 =
  // 2147549652, which is within 2156003406. The backslash spelling is already too large at 64 MiB
  // plus one byte.
  const Case cases[] = {
      {"assets/a1/package.kvw", 67108864, false},
      {"assets/a1/package.kvw", 67108865, true},
      {"assets\\a1\\original.kvxproof", 67108865, true},
      {"assets/a1/media/song.mp3", 1073741824, false},
      {"assets/a1/media/song.mp3", 1073741825, true},
      // A 2 GiB video seals into 2 GiB plus 66,004 bytes.
      {"assets/a1/original.kvxproof", 2147549652, false},
      {"assets/a1/original.kvxproof", 2156003407, true},
      {"index.json", 1073741825, true},
  };
  for (const auto& c : cases) {
    HandMadeBackup backup;
    // add_sparse lists the file under a digest that does not match its zeros, so a file within its
    // limit still ends in the integrity error. That error shows the size check let it through.
    backup.add("index.json", "{}").add_sparse(c.listed, c.size).seal();
    // The size error names the path on disk and the integrity error names the listed text, so both
    // forms are needed to build the expected sentence.
    const fs::path joined = kv::backup::joined_entry_path(backup.path(), c.listed);
    const std::string expected = c.too_large ? "The backup entry " + joined.string() + " is too large to restore."
                                             : "The backup failed its integrity check on " + c.listed + ".";
    EXPECT_EQ(validation_error(backup.path()), expected) << c.listed << " " << c.size;
  }
}

}  // namespace

// Both halves of the name matter: the digest has to be computed once per file, yet compared with
// every listing. Rereading would mean 100,000 times 256 MiB, about 24 TiB.
TEST(Validation, AFileListedManyTimesIsReadOnceAndEachListingIsChecked) {
  // 100,000 listings of one 256 MiB file: reading it for each would take hours.
  constexpr off_t kSize = 256 << 20;
  // Hashes a 256 MiB string held in memory, which equals the content of the zero-filled file made
  // below.
  const std::string zeros_digest = kvxproof::sha256_hex(std::string(kSize, '\0'));
  const std::string original = "assets/a1/original.kvxproof";
  const std::pair<bool, std::string> cases[] = {
      {false, "valid"},
      {true, "The backup failed its integrity check on " + original + "."},
  };
  for (const auto& [last_listing_wrong, expected] : cases) {
    HandMadeBackup backup;
    backup.add("index.json", "{}");
    fs::create_directories(backup.path() / "assets" / "a1");
    kvtest::write_file(backup.path() / original, "");
    ASSERT_EQ(::truncate((backup.path() / original).c_str(), kSize), 0);
    for (int i = 0; i < 100000; ++i) {
      // In the second case only the last listing, i == 99999, is wrong. An implementation that
      // skipped the comparison once the file had been read would report "valid".
      backup.list(original, last_listing_wrong && i == 99999 ? std::string(64, 'f') : zeros_digest);
    }
    backup.seal();
    EXPECT_EQ(validation_error(backup.path()), expected);
  }
}

// A backup whose move into place was cut short: the complete staging folder (the one holding its
// receipt) is read only where the folder itself fails, its files taken first from there, then from
// the folder; the folder's own failure stands when the staging folder does not check out either.
TEST(Validation, AStagingFolderIsReadOnlyWhereTheFolderItselfFails) {
  HandMadeBackup backup;
  backup.add("index.json", "{\"old\":1}").add("assets/a1/package.kvw", "zip").seal();
  const fs::path staging = backup.path() / ".kestrelvault-backup-Ab12Cd";
  kvtest::write_file(staging / "index.json", "{\"new\":2}");
  kvtest::write_file(staging / "assets/a2/package.kvw", "zip2");
  // The staging receipt also lists a1's package, which is not in the staging folder; that file has
  // to come from the backup folder.
  kvtest::write_file(staging / "receipt.json",
                     kvtest::receipt_text({{"index.json", kvxproof::sha256_hex(std::string("{\"new\":2}"))},
                                           {"assets/a1/package.kvw", kvxproof::sha256_hex(std::string("zip"))},
                                           {"assets/a2/package.kvw", kvxproof::sha256_hex(std::string("zip2"))}}));
  auto listed = validate_archive_backup(backup.path());
  ASSERT_TRUE(listed) << listed.error();
  // The folder still matches its own receipt, so the staging folder is ignored and a2's package
  // does not appear.
  EXPECT_EQ(*listed, (kv::backup::ListedPaths{"assets/a1/package.kvw", "index.json"}));

  // index.json was moved in, the receipt not yet: the new backup, a1's package from the folder.
  fs::rename(staging / "index.json", backup.path() / "index.json");
  listed = validate_archive_backup(backup.path());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (kv::backup::ListedPaths{"assets/a1/package.kvw", "assets/a2/package.kvw", "index.json"}));

  // Breaks a2's digest in staging. The error expected next is still the folder's own, about
  // index.json, and does not mention a2.
  kvtest::write_file(staging / "assets/a2/package.kvw", "changed");
  EXPECT_EQ(validation_error(backup.path()), "The backup failed its integrity check on index.json.");
  fs::remove(staging / "receipt.json");
  // Restores a2's package so that the missing receipt is the sole reason the staging folder is not
  // used.
  kvtest::write_file(staging / "assets/a2/package.kvw", "zip2");
  EXPECT_EQ(validation_error(backup.path()), "The backup failed its integrity check on index.json.");
}
