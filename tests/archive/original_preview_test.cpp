/*
 * Seals small media and documents into a temporary catalogue, asks the preview task for them by
 * asset id, and checks the path the task hands to its register callback and the files it leaves.
 * Media and plain text arrive as the opened copy in the asset's preview folder, while .docx and
 * .odt arrive as an html page beside that copy. The fixture's callback records each path and
 * answers with a URL numbered by the count so far, which ties a returned URL to the file
 * registered last. The last test calls the run collector directly, without a catalogue.
 */
#include "archive/original_preview.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "catalogue/store.h"
#include "media/document_fixtures.h"
#include "support/media_bytes.h"
#include "vault/sealed_asset_fixture.h"

namespace {

namespace fs = std::filesystem;
using kv::catalogue::Asset;

// Dark text on its own white paper, long lines wrapped at the frame's edge.
const std::string kPageStart =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"color-scheme\" content=\"light\">"
    "<style>html{background:#fff;color:#1b1b1b}body{margin:0;padding:20px 24px;font:15px/1.55 sans-serif}"
    "pre{margin:0;font:inherit;white-space:pre-wrap;overflow-wrap:anywhere}</style></head><body><pre>";
const std::string kPageEnd = "</pre></body></html>";

// The body goes in unescaped, so a caller writes its runs as raw XML and escapes the text in them
// itself.
std::string docx_xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"w\"><w:body>" + body +
         "</w:body></w:document>";
}

std::string odt_xml(const std::string& body) {
  return "<?xml version=\"1.0\"?><office:document-content><office:body><office:text>" + body +
         "</office:text></office:body></office:document-content>";
}

class OriginalPreview : public ::testing::Test {
 protected:
  // Seals `media` as `name` of `kind`.
  Asset add(const std::string& name, const std::string& media, const std::string& kind) {
    Asset asset = catalogue_.seal(media, kvtest::asset_named(name));
    // The task is given only an asset id, so the kind has to be changed in the stored catalogue.
    // The lock variable lives to the end of the function and spans both the load and the write.
    auto lock = kv::catalogue::CatalogueLock::take(catalogue_.root());
    auto index = kv::catalogue::load_or_create_index(catalogue_.root());
    for (Asset& stored : index->assets) {
      if (stored.id == asset.id) stored.media_kind = kind;
    }
    EXPECT_TRUE(kv::catalogue::write_index(catalogue_.root(), *index));
    asset.media_kind = kind;
    return asset;
  }

  // A .docx or .odt (by the extension of `name`) holding `xml` as its text entry.
  Asset add_document(const std::string& name, const std::string& xml) {
    // The zip is built under another name and only its bytes are sealed. The asset keeps the plain
    // name, whose extension also picks the entry: styled.odt gets content.xml, split.docx gets
    // word/document.xml.
    const fs::path file = catalogue_.temp_folder() / ("made-" + name);
    doctest_fixtures::write_zip(file, {{name.ends_with(".odt") ? "content.xml" : "word/document.xml", xml}});
    return add(name, kvtest::read_file(file), "document");
  }

  tl::expected<std::string, std::string> preview(const std::string& asset_id) {
    return kv::archive::open_original_preview_task(store_, catalogue_.root(), asset_id, [this](const fs::path& path, kv::platform::SharedFolderHold) {
      // Recorded before the URL is built, so the first call answers /p/1.
      registered_.push_back(path);
      return tl::expected<std::string, std::string>("http://127.0.0.1:47631/p/" + std::to_string(registered_.size()));
    });
  }

  // Where the task puts the opened copy. A document's page is this path with its extension changed
  // to html.
  fs::path copy_of(const Asset& asset) { return catalogue_.root().folder / "preview" / asset.id / asset.filename; }

  kvtest::SealedCatalogue catalogue_;
  // Built from catalogue_, so it must stay declared after it.
  kv::platform::CredentialStore store_ = catalogue_.store();
  std::vector<fs::path> registered_;
};

TEST_F(OriginalPreview, MediaAndOtherDocumentsAreServedAsTheirVerifiedCopy) {
  const std::string movie = kvtest::media_bytes(5000, 3);
  const Asset mov = add("trip.mov", movie, "video");
  const Asset txt = add("notes.txt", "plain words", "document");
  for (const Asset& asset : {mov, txt}) {
    auto url = preview(asset.id);
    ASSERT_TRUE(url) << url.error();
    // One registration for each preview: trip.mov gives /p/1 and notes.txt gives /p/2.
    EXPECT_EQ(*url, "http://127.0.0.1:47631/p/" + std::to_string(registered_.size()));
    EXPECT_EQ(registered_.back(), copy_of(asset));
  }
  EXPECT_EQ(kvtest::read_file(copy_of(mov)), movie);
  EXPECT_EQ(preview("no-such-asset"), tl::make_unexpected(std::string("The package is not in this Archive.")));
}

TEST_F(OriginalPreview, ADocumentBecomesAPageOfItsRunsOneALine) {
  struct Case {
    const char* name;
    std::string xml;
    std::string text;
  };
  // One line for each w:t or text:p element, even inside one paragraph, as with "Hel" and "lo".
  // Tags that merely begin the same way (w:tbl, w:tr, w:tab, text:page-number) do not count, an
  // empty w:t adds no line, and the text:h heading is left out.
  const Case cases[] = {
      {"split.docx",
       docx_xml("<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t xml:space=\"preserve\">lo</w:t></w:r>"
                "<w:r><w:t>world</w:t></w:r></w:p>"),
       "Hel\nlo\nworld"},
      {"table.docx",
       docx_xml("<w:tbl><w:tblPr/><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
                "<w:p><w:r><w:tab/><w:t/><w:t>after</w:t></w:r></w:p>"),
       "cell\nafter"},
      // Decoded once (&amp;lt; is the text "&lt;"), then escaped again for the page.
      {"refs.docx", docx_xml("<w:p><w:r><w:t>a &amp;lt; b &lt;&gt; &quot;q&quot; &apos;s</w:t></w:r></w:p>"),
       "a &amp;lt; b &lt;&gt; \"q\" 's"},
      // A styled span stays part of its paragraph, its tags escaped.
      {"styled.odt", odt_xml("<text:h>Title</text:h><text:p text:style-name=\"P1\">plain <text:span>bold</text:span></text:p>"
                             "<text:page-number>3</text:page-number><text:p>second</text:p>"),
       "plain &lt;text:span&gt;bold&lt;/text:span&gt;\nsecond"},
  };
  for (const Case& item : cases) {
    const Asset asset = add_document(item.name, item.xml);
    auto url = preview(asset.id);
    ASSERT_TRUE(url) << item.name << ": " << url.error();
    fs::path page = copy_of(asset);
    page.replace_extension("html");
    EXPECT_EQ(registered_.back(), page) << item.name;
    // Compares the whole file, so a change to the page's head or style must be made in kPageStart
    // too.
    EXPECT_EQ(kvtest::read_file(page), kPageStart + item.text + kPageEnd) << item.name;
  }
}

TEST_F(OriginalPreview, DocumentsWithoutAPageViewAreRefusedWithTheirSentence) {
  // 8 MiB of spaces, and the tags around them put the entry just above that size. The spaces lie
  // in no run, so the refusal comes from the size of the entry and not from its collected text.
  const std::string too_large_xml = docx_xml(std::string(8 << 20, ' '));
  std::string many_runs;
  // Each run gives 9 characters and a line break, about 1.1 million characters in all, while the
  // XML is only 2.2 MB. This case therefore meets the limit on collected text, not the one on the
  // entry.
  for (int i = 0; i < 110000; ++i) many_runs += "<w:t>ten chars</w:t>";
  struct Case {
    const char* name;
    std::string bytes;  // empty: a zip of `xml`
    std::string xml;
    const char* sentence;
  };
  // A document with no text:p and one whose runs hold only white space both count as having no
  // text, and get the same sentence as a broken zip.
  const Case cases[] = {
      {"headings.odt", "", odt_xml("<text:h>Only a heading</text:h>"), "This document could not be opened."},
      {"blank.docx", "", docx_xml("<w:t>  </w:t><w:t>\n</w:t>"), "This document could not be opened."},
      {"fake.docx", "not a zip archive", "", "This document could not be opened."},
      {"huge.docx", "", too_large_xml, "This document is too large to show here. Use Open file."},
      {"long.docx", "", docx_xml(many_runs), "This document is too large to show here. Use Open file."},
      {"old.doc", "\xD0\xCF\x11\xE0 an old binary document", "",
       "This document can be opened with Open file. The page view here is for .docx and .odt."},
  };
  for (const Case& item : cases) {
    const Asset asset = item.bytes.empty() ? add_document(item.name, item.xml) : add(item.name, item.bytes, "document");
    EXPECT_EQ(preview(asset.id), tl::make_unexpected(std::string(item.sentence))) << item.name;
    fs::path page = copy_of(asset);
    page.replace_extension("html");
    // A page left by a failed attempt would be served by the next preview, since an existing page
    // is taken as it is.
    EXPECT_FALSE(fs::exists(page)) << item.name << ": a page was written for a failed document";
  }
}

TEST_F(OriginalPreview, AnExistingPageIsServedWithoutReadingTheDocumentAgain) {
  const Asset docx = add_document("report.docx", docx_xml("<w:t>first</w:t>"));
  ASSERT_TRUE(preview(docx.id));
  fs::path page = copy_of(docx);
  page.replace_extension("html");
  // A page that no longer matches its copy proves that the second preview did not rebuild it.
  kvtest::write_file(page, "kept page");
  ASSERT_TRUE(preview(docx.id));
  EXPECT_EQ(registered_.back(), page);
  EXPECT_EQ(kvtest::read_file(page), "kept page");

  // A .doc with a page of that name (made elsewhere) is served too.
  const Asset doc = add("memo.doc", "binary", "document");
  // Refused while no page exists, which shows that the page written next is what changes the
  // answer.
  ASSERT_FALSE(preview(doc.id));
  page = copy_of(doc);
  page.replace_extension("html");
  kvtest::write_file(page, "memo page");
  ASSERT_TRUE(preview(doc.id));
  EXPECT_EQ(registered_.back(), page);
}

TEST(DocumentRuns, CollectingStopsOnceTheTextPassesTheLimit) {
  // The limit is tested after a run is added, and that run is kept whole: "abc" is 3 characters,
  // "abc" and "def" with the line break are 7, which passes 5, so "ghi" is not read.
  EXPECT_EQ(kv::archive::collect_runs("<w:t>abc</w:t><w:t>def</w:t><w:t>ghi</w:t>", "w:t", 5), "abc\ndef");
  // A run without its closing tag adds nothing, and a tag cut off at the end of the input keeps
  // what was collected before it.
  EXPECT_EQ(kv::archive::collect_runs("<w:t>open but never closed", "w:t", 100), "");
  EXPECT_EQ(kv::archive::collect_runs("<w:t>one</w:t><w:t", "w:t", 100), "one");
}

}  // namespace
