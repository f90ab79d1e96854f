/*
 * Checks how PDF bytes are saved through two tasks: a cover sheet written beside an existing proof
 * package, and a certificate written where a save dialog points. Both tasks return a result that
 * is either a value or a sentence for the user, so the tests compare exact texts as well as the
 * files on disk. Each file-writing test works in its own temporary folder, and entry counts there
 * show that nothing stray was left. Dialog answers are queued beforehand and used up in order, and
 * the write failure is provoked in a forked child.
 */
#include "archive/saved_pdfs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

const Bytes kPdf = bytes_of("%PDF-1.7\nthe page's certificate\n%%EOF\n");

// The mask drops the file-type bits and keeps the permission, set-id and sticky bits. If stat
// fails, the zeroed struct makes the result 0 and the test carries on with a recorded failure.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The umask can only be read by setting it, so a placeholder goes in and the old value is put back
// at once. The mask belongs to the whole process: a file created by another thread in between
// would get 022.
mode_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

TEST(SavedPdfs, OnlyBytesThatBeginLikeAPdfAreSaved) {
  struct Case {
    std::string bytes;
    bool pdf;
  };
  // Five bytes decide: "%PDF" is one short, "%PDF-" is just enough, and neither lower case nor a
  // leading space is accepted.
  const Case cases[] = {{"%PDF", false}, {"%PDF-", true}, {"", false}, {"%pdf-1.4", false}, {" %PDF-1.4", false}};
  for (const Case& item : cases) EXPECT_EQ(kv::archive::looks_like_pdf(bytes_of(item.bytes)), item.pdf) << item.bytes;
}

TEST(SavedPdfs, TheCoverSheetGoesBesideTheLastProofUnderItsStem) {
  kvtest::TempDir folder;
  kvtest::write_file(folder / "trip.kvxproof", "proof");
  kvtest::write_file(folder / "a.b.kvxproof", "proof");
  kvtest::write_file(folder / "trip-cover-sheet.pdf", "an older cover sheet");
  ::chmod((folder / "trip-cover-sheet.pdf").c_str(), 0640);

  auto saved = kv::archive::save_cover_sheet_task(folder / "trip.kvxproof", kPdf);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (folder / "trip-cover-sheet.pdf").string());
  EXPECT_EQ(kvtest::read_file(folder / "trip-cover-sheet.pdf"), std::string(kPdf.begin(), kPdf.end()));
  EXPECT_EQ(mode_of(folder / "trip-cover-sheet.pdf"), 0640u);  // the replaced file's mode is kept

  // Only the last extension is dropped, so a.b.kvxproof gives a.b-cover-sheet.pdf and not
  // a-cover-sheet.pdf.
  saved = kv::archive::save_cover_sheet_task(folder / "a.b.kvxproof", kPdf);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (folder / "a.b-cover-sheet.pdf").string());
  // No earlier file exists here to take a mode from, so the usual default applies: with a umask of
  // 022 that is 0644.
  EXPECT_EQ(mode_of(folder / "a.b-cover-sheet.pdf"), 0666u & ~current_umask());

  struct Refusal {
    std::optional<fs::path> last;
    Bytes bytes;
    const char* sentence;
  };
  const Refusal refusals[] = {
      {std::nullopt, kPdf, "Save a proof first."},
      {folder / "trip.kvxproof", {}, "The cover sheet is not a PDF."},
      {folder / "moved.kvxproof", kPdf, "The proof package is no longer there."},
      {folder.path(), kPdf, "The proof package is no longer there."},  // a folder is no proof package
  };
  for (const Refusal& item : refusals) {
    EXPECT_EQ(kv::archive::save_cover_sheet_task(item.last, item.bytes), tl::make_unexpected(std::string(item.sentence)))
        << item.sentence;
  }
  EXPECT_FALSE(fs::exists(folder / "moved-cover-sheet.pdf"));
}

TEST(SavedPdfs, TheCertificateGoesWhereTheUserChoosesOrNowhere) {
  kvtest::TempDir folder;
  kv::platform::ScriptedDialogs script;
  script.save_answers.push_back(std::optional<fs::path>(folder / "Certificate.pdf"));
  script.save_answers.push_back(std::optional<fs::path>());
  script.save_answers.push_back(tl::make_unexpected(std::string("URL is not a valid path")));

  auto saved = kv::archive::save_certificate_pdf_task(script.dialogs(), kPdf, "photo-certificate.pdf");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (folder / "Certificate.pdf").string());
  EXPECT_EQ(kvtest::read_file(folder / "Certificate.pdf"), std::string(kPdf.begin(), kPdf.end()));
  ASSERT_EQ(script.saved.size(), 1u);
  EXPECT_EQ(script.saved[0].title, "Save certificate");
  EXPECT_EQ(script.saved[0].file_name, "photo-certificate.pdf");
  ASSERT_EQ(script.saved[0].filters.size(), 1u);
  EXPECT_EQ(script.saved[0].filters[0].name, "PDF certificate");
  EXPECT_EQ(script.saved[0].filters[0].extensions, std::vector<std::string>{"pdf"});

  saved = kv::archive::save_certificate_pdf_task(script.dialogs(), kPdf, "x.pdf");
  ASSERT_TRUE(saved) << saved.error();
  // A dialog closed without a choice is a success holding no path, distinct from the dialog error
  // that follows.
  EXPECT_EQ(*saved, std::nullopt);
  saved = kv::archive::save_certificate_pdf_task(script.dialogs(), kPdf, "x.pdf");
  EXPECT_EQ(saved, tl::make_unexpected(std::string("URL is not a valid path")));
  // The one entry is Certificate.pdf; neither the cancelled nor the failed dialog added a file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  // Refused before any dialog is shown.
  EXPECT_EQ(kv::archive::save_certificate_pdf_task(script.dialogs(), bytes_of("%PDF"), "x.pdf"),
            tl::make_unexpected(std::string("The certificate is not a PDF.")));
  EXPECT_EQ(script.saved.size(), 3u);

  // A folder that does not exist is not made.
  script.save_answers.push_back(std::optional<fs::path>(folder / "missing" / "Certificate.pdf"));
  saved = kv::archive::save_certificate_pdf_task(script.dialogs(), kPdf, "x.pdf");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("The certificate could not be saved: No such file or directory (os error 2)"))
      << saved.error();
  EXPECT_FALSE(fs::exists(folder / "missing"));
}

// A write that fails midway (here: the file-size limit of a child process) leaves the file that was
// there whole and no temporary file beside it.
TEST(SavedPdfs, AFailedWriteLeavesTheExistingFileWhole) {
  kvtest::TempDir folder;
  kvtest::write_file(folder / "trip.kvxproof", "proof");
  kvtest::write_file(folder / "trip-cover-sheet.pdf", "%PDF-1.4 the earlier cover sheet");
  // The valid header gets the bytes past the PDF check, and over a million bytes after it far
  // exceed the 4096-byte limit set below.
  const Bytes large = bytes_of("%PDF-1.7\n" + std::string(1 << 20, 'x'));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is set in the child so that the test process keeps its own. SIGXFSZ would by default
  // kill the child; once ignored, the oversized write fails with an error the code can report.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = kv::archive::save_cover_sheet_task(folder / "trip.kvxproof", large);
    // Assertions made in the child would not reach the parent's results, so the outcome travels as
    // the exit status. Leaving through _exit also skips the destructors, including that of the
    // child's copy of the folder object.
    const bool refused = !saved && saved.error().starts_with("The cover sheet could not be saved: File too large");
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has meaning only if the child exited by itself and was not ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with the system's text";
  EXPECT_EQ(kvtest::read_file(folder / "trip-cover-sheet.pdf"), "%PDF-1.4 the earlier cover sheet");
  // The proof and the earlier cover sheet make two; a leftover temporary file would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

}  // namespace
