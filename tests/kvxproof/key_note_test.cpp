/*
 * Checks write_key_note, which puts a note with the unlock key in the folder of the export path,
 * and what becomes of a file already at the note's name. Text that names the same key is rewritten
 * in place, other text is first kept under a name ending in the time, and a file that is not
 * readable text is replaced. The tests work in temporary folders and mostly pass a fixed second so
 * that kept names are predictable. Several compare the folder's whole listing, which also catches
 * leftover temporary files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "kvxproof/key_note.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSecond = 1714554187;

// The wording is spelled out here and not taken from key_note_text, so that a change in the
// library's text makes the tests fail.
std::string expected_note(const std::string& key) {
  return "Kestrelshot unlock key\n"
         "\n"
         "On a Mac, open KestrelVault Viewer and choose the .kvxproof file. Paste the unlock key below. "
         "You do not create a password.\n"
         "\n"
         "Unlock key: " + key + "\n"
         "\n"
         "Media is never uploaded or stored by Kestrelshot.\n";
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // lstat describes a link itself and not its target, so a link left at the name could not pass
  // with the mode of the file it points to.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

}  // namespace

TEST(KeyNote, WritesANewNoteReadableByTheOwnerOnly) {
  kvtest::TempDir dir;
  // The export file does not exist here and is not created. The path serves to find the folder.
  auto note = kvxproof::write_key_note(dir / "proof.kvxproof", "AbC-12_xyz", kSecond);
  ASSERT_TRUE(note.has_value()) << note.error();
  EXPECT_EQ(*note, dir / "kestrelshot-unlock-key.txt");
  EXPECT_EQ(kvtest::read_file(*note), expected_note("AbC-12_xyz"));
  EXPECT_EQ(kvxproof::key_note_text("AbC-12_xyz"), expected_note("AbC-12_xyz"));
  EXPECT_EQ(mode_of(*note), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kestrelshot-unlock-key.txt"});
}

TEST(KeyNote, RewritesANoteNamingTheSameKeyInPlace) {
  // The label is found in any of these letter cases and also in the middle of a line. The key is
  // the first word after it, so tabs, extra blanks, CR LF and words that follow make no
  // difference.
  const char* same_key_notes[] = {
      "Unlock key: KEY1\n",
      "UNLOCK KEY:    KEY1   \r\nmore\n",
      "intro\r\n  the unlock key: KEY1 and some words\n",
      "unlock key:\tKEY1",
      "Unlock key: KEY1\nUnlock key: OTHER\n",  // only the first labelled line counts
  };
  for (const char* old : same_key_notes) {
    kvtest::TempDir dir;
    kvtest::write_file(dir / "kestrelshot-unlock-key.txt", old);
    auto note = kvxproof::write_key_note(dir / "p.kvxproof", "KEY1", kSecond);
    ASSERT_TRUE(note.has_value()) << note.error();
    EXPECT_EQ(kvtest::read_file(*note), expected_note("KEY1")) << old;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kestrelshot-unlock-key.txt"}) << old;
  }
}

TEST(KeyNote, KeepsANoteNamingAnythingElse) {
  // In none of these does the first label have KEY1 as its next word, so the file may hold
  // something that is needed and must survive. An empty file is kept as well: it is readable text
  // that names no key.
  const char* other_notes[] = {
      "Unlock key: key1\n",            // letter case differs
      "Unlock key: KEY1x\n",
      "Unlock key:\n",                 // no word after the label
      "Unlock key:    \r\n",
      "Notes without the label\n",
      "",
      "unlock key KEY1\n",             // no colon
      "Unlock key: OTHER\nUnlock key: KEY1\n",
  };
  for (const char* old : other_notes) {
    kvtest::TempDir dir;
    kvtest::write_file(dir / "kestrelshot-unlock-key.txt", old);
    auto note = kvxproof::write_key_note(dir / "p.kvxproof", "KEY1", kSecond);
    ASSERT_TRUE(note.has_value()) << note.error();
    EXPECT_EQ(kvtest::read_file(*note), expected_note("KEY1")) << old;
    const fs::path kept = dir / "kestrelshot-unlock-key-prev-1714554187.txt";
    EXPECT_EQ(kvtest::read_file(kept), old);
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"kestrelshot-unlock-key.txt", "kestrelshot-unlock-key-prev-1714554187.txt"}))
        << old;
  }
}

TEST(KeyNote, SeveralExportsInOneSecondKeepEveryNote) {
  kvtest::TempDir dir;
  // Someone else's file under the second numbered name is never overwritten.
  kvtest::write_file(dir / "kestrelshot-unlock-key-prev-1714554187-2.txt", "not ours");
  // The first call finds nothing to keep. The second moves "first" to the plain kept name, the
  // third moves "second" to -1, and the fourth finds -1 and -2 taken and moves "third" to -3.
  for (const char* key : {"first", "second", "third", "fourth"}) {
    ASSERT_TRUE(kvxproof::write_key_note(dir / "p.kvxproof", key, kSecond).has_value()) << key;
  }
  EXPECT_EQ(kvtest::read_file(dir / "kestrelshot-unlock-key.txt"), expected_note("fourth"));
  EXPECT_EQ(kvtest::read_file(dir / "kestrelshot-unlock-key-prev-1714554187.txt"), expected_note("first"));
  EXPECT_EQ(kvtest::read_file(dir / "kestrelshot-unlock-key-prev-1714554187-1.txt"), expected_note("second"));
  EXPECT_EQ(kvtest::read_file(dir / "kestrelshot-unlock-key-prev-1714554187-2.txt"), "not ours");
  EXPECT_EQ(kvtest::read_file(dir / "kestrelshot-unlock-key-prev-1714554187-3.txt"), expected_note("third"));
  EXPECT_EQ(names_in(dir.path()).size(), 5u);
  for (const auto& name : names_in(dir.path())) {
    // The foreign file is left out because its mode came from the test helper and not from
    // write_key_note.
    if (name != "kestrelshot-unlock-key-prev-1714554187-2.txt") {
      EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    }
  }
}

TEST(KeyNote, KeptNoteIsNarrowedToTheOwner) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "kestrelshot-unlock-key.txt", "Unlock key: old\n");
  ::chmod((dir / "kestrelshot-unlock-key.txt").c_str(), 0644);
  ASSERT_TRUE(kvxproof::write_key_note(dir / "p.kvxproof", "new", kSecond).has_value());
  // The old note was readable by others and holds a key. A rename by itself would carry mode 0644
  // over to the kept name.
  EXPECT_EQ(mode_of(dir / "kestrelshot-unlock-key-prev-1714554187.txt"), 0600u);
  EXPECT_EQ(mode_of(dir / "kestrelshot-unlock-key.txt"), 0600u);
}

TEST(KeyNote, ReplacesWhatDoesNotReadAsANote) {
  kvtest::TempDir dir;
  // The bytes ff and fe cannot occur in UTF-8, so this is not readable text even though the label
  // is intact. The listing below shows that no copy of it is kept.
  kvtest::write_file(dir / "kestrelshot-unlock-key.txt", "Unlock key: \xff\xfe old\n");
  ASSERT_TRUE(kvxproof::write_key_note(dir / "p.kvxproof", "new", kSecond).has_value());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kestrelshot-unlock-key.txt"});
  EXPECT_EQ(kvtest::read_file(dir / "kestrelshot-unlock-key.txt"), expected_note("new"));
}

TEST(KeyNote, ALinkAtTheNoteNameIsReplacedNotFollowed) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "elsewhere" / "victim.txt", "precious");
  // Writing through this link would destroy victim.txt, so the new note has to take over the name
  // itself.
  fs::create_symlink(dir / "elsewhere" / "victim.txt", dir / "kestrelshot-unlock-key.txt");
  ASSERT_TRUE(kvxproof::write_key_note(dir / "p.kvxproof", "new", kSecond).has_value());
  EXPECT_EQ(kvtest::read_file(dir / "elsewhere" / "victim.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "kestrelshot-unlock-key.txt"));
  EXPECT_EQ(kvtest::read_file(dir / "kestrelshot-unlock-key.txt"), expected_note("new"));
}

TEST(KeyNote, BareFileNameUsesTheCurrentFolder) {
  kvtest::TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto note = kvxproof::write_key_note("proof.kvxproof", "k");
  // The current folder belongs to the whole process, so it is put back before an ASSERT can leave
  // the test early.
  fs::current_path(previous);
  ASSERT_TRUE(note.has_value()) << note.error();
  // The returned path stays relative. Since the current folder has been restored by now, the note
  // is read through dir instead.
  EXPECT_EQ(*note, fs::path(".") / "kestrelshot-unlock-key.txt");
  EXPECT_EQ(kvtest::read_file(dir / "kestrelshot-unlock-key.txt"), expected_note("k"));
}

TEST(KeyNote, KeptNameUsesTheClock) {
  kvtest::TempDir dir;
  kvtest::write_file(dir / "kestrelshot-unlock-key.txt", "Unlock key: old\n");
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // With no second passed, the suffix comes from the system clock. Times taken before and after
  // the call bracket it, and trying each second between them covers a call that crosses into the
  // next second.
  const auto before = now();
  ASSERT_TRUE(kvxproof::write_key_note(dir / "p.kvxproof", "new").has_value());
  const auto after = now();
  bool found = false;
  for (auto second = before; second <= after; ++second) {
    found = found || fs::exists(dir / ("kestrelshot-unlock-key-prev-" + std::to_string(second) + ".txt"));
  }
  EXPECT_TRUE(found);
}

TEST(KeyNote, ReportsTheSystemErrorOfAMissingFolder) {
  kvtest::TempDir dir;
  auto note = kvxproof::write_key_note(dir / "missing" / "p.kvxproof", "k", kSecond);
  ASSERT_FALSE(note.has_value());
  // The folder is not created on demand. The error carries the system's own text and number,
  // ENOENT being 2.
  EXPECT_EQ(note.error(), "No such file or directory (os error 2)");
}
