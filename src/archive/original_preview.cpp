/*
 * Turns an asset identifier into a player address for something the player can show. The catalogue
 * gives the asset, the vault a verified plain copy of its original, and most kinds of file are
 * registered just as they are. A .docx or .odt goes through document_text, which reads one zip
 * entry and collects its text runs, and then through text_page, whose HTML is stored beside the
 * copy. A page already there is served without converting again. Copy and page share one folder,
 * so the copy's hold is passed on for both.
 */
#include "archive/original_preview.h"

#include <algorithm>
#include <array>

#include "catalogue/store.h"
#include "catalogue/text.h"
#include "media/zip_entry.h"
#include "platform/files.h"
#include "vault/original.h"

namespace kv::archive {
namespace {

// Documents with other extensions go to the player unchanged. Of these six, only docx and odt can
// be converted here; the rest need a page that already exists.
constexpr std::array<std::string_view, 6> kWordExtensions = {"doc", "docx", "odt", "rtf", "rtfd", "wordml"};

// The search goes on behind each match in the old text, so inserted text is never searched again
// and "&" can become "&amp;" without looping. `from` must not be empty, or the position would
// never advance.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
    out.append(text, at, found - at);
    out.append(to);
  }
  out.append(text, at);
  text = std::move(out);
}

// Reference decoding as the documents' writers need it, in this order (so "&amp;lt;" stays "&lt;").
std::string decode_references(std::string run) {
  replace_all(run, "&lt;", "<");
  replace_all(run, "&gt;", ">");
  replace_all(run, "&quot;", "\"");
  replace_all(run, "&apos;", "'");
  replace_all(run, "&amp;", "&");
  return run;
}

// Counts the bytes that do not continue a character (10xxxxxx), so "é", two bytes in UTF-8, counts
// as one. The text must be valid UTF-8 for this to hold.
std::size_t count_chars(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool ends_element_name(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool only_white_space(std::string_view text) { return catalogue::trim_white_space(text).empty(); }

tl::expected<std::string, std::string> serve(const RegisterPlayback& register_playback, const std::filesystem::path& path,
                                             const vault::PreviewCopy& copy) {
  return register_playback(path, copy.hold);
}

}  // namespace

std::string collect_runs(std::string_view xml, std::string_view element, std::size_t char_limit) {
  const std::string start = "<" + std::string(element);
  const std::string end = "</" + std::string(element) + ">";
  std::string text;
  std::size_t chars = 0;
  std::size_t at = 0;
  // The limit is tested between runs and the last run is kept whole, so the result may exceed it;
  // document_text recognises a too large document by that. With a limit of 5, the runs "abc" and
  // "def" give "abc\ndef", 7 characters, and the loop ends.
  while (chars <= char_limit) {
    const std::size_t found = xml.find(start, at);
    if (found == std::string_view::npos) break;
    const std::size_t after_name = found + start.size();
    // w:tbl, w:tab or text:page-number begin with the same letters and are other elements.
    if (after_name >= xml.size() || !ends_element_name(xml[after_name])) {
      at = found + 1;
      continue;
    }
    const std::size_t open_end = xml.find('>', after_name);
    if (open_end == std::string_view::npos) break;
    // A self-closing element has no end tag. Searching for one would find that of a later run and
    // take all the markup between as text.
    if (xml[open_end - 1] == '/') {
      at = open_end + 1;
      continue;
    }
    const std::size_t close = xml.find(end, open_end + 1);
    // A run without its end tag is dropped; the runs before it are still returned.
    if (close == std::string_view::npos) break;
    const std::string run = decode_references(std::string(xml.substr(open_end + 1, close - open_end - 1)));
    // Empty runs at the start add no blank lines, as the separator needs text before it. It counts
    // towards the limit like any other character.
    if (!text.empty()) {
      text.push_back('\n');
      ++chars;
    }
    text += run;
    chars += count_chars(run);
    at = close + end.size();
  }
  return text;
}

// Every extension but "docx" is read as an .odt, so the caller must rule out the others first.
tl::expected<std::string, std::string> document_text(const std::filesystem::path& path, std::string_view extension) {
  const bool docx = extension == "docx";
  auto file = platform::open_regular_file(path);
  if (!file) return tl::make_unexpected(std::string(kDocumentNotOpened));
  auto entry = media::read_zip_entry(file->get(), docx ? "word/document.xml" : "content.xml");
  if (!entry) {
    return tl::make_unexpected(std::string(entry.error() == media::ZipEntryFault::too_large ? kDocumentTooLarge
                                                                                          : kDocumentNotOpened));
  }
  // Made valid before anything is counted, because count_chars relies on well-formed UTF-8.
  const std::string xml = catalogue::to_valid_utf8(*entry);
  *entry = {};
  std::string text = collect_runs(xml, docx ? "w:t" : "text:p", kDocumentTextCharLimit);
  if (count_chars(text) > kDocumentTextCharLimit) return tl::make_unexpected(std::string(kDocumentTooLarge));
  // A document without visible text, such as one holding only pictures, is an error and not an
  // empty page.
  if (only_white_space(text)) return tl::make_unexpected(std::string(kDocumentNotOpened));
  return text;
}

std::string text_page(std::string_view text) {
  std::string escaped(text);
  // The ampersand goes first: done last, it would turn the "&lt;" made from "<" into "&amp;lt;".
  replace_all(escaped, "&", "&amp;");
  replace_all(escaped, "<", "&lt;");
  replace_all(escaped, ">", "&gt;");
  return std::string(kTextPageStart) + escaped + std::string(kTextPageEnd);
}

tl::expected<std::string, std::string> open_original_preview_task(const platform::CredentialStore& store,
                                                                   const catalogue::Root& root,
                                                                   const std::string& asset_id,
                                                                   const RegisterPlayback& register_playback) {
  auto index = catalogue::load_index(root);
  if (!index) return tl::make_unexpected(index.error());
  auto asset = std::find_if(index->assets.begin(), index->assets.end(),
                            [&](const catalogue::Asset& candidate) { return candidate.id == asset_id; });
  if (asset == index->assets.end()) return tl::make_unexpected(std::string(catalogue::kPackageNotInArchive));
  auto copy = vault::verified_original_copy(store, root, *asset);
  if (!copy) return tl::make_unexpected(copy.error());
  if (asset->media_kind != "document") return serve(register_playback, copy->path, *copy);

  std::string extension = catalogue::ascii_lower(copy->path.extension().string());
  // The path's extension includes its dot, the table's entries do not: ".DOCX" becomes ".docx"
  // above and "docx" here.
  if (!extension.empty()) extension.erase(0, 1);
  if (std::find(kWordExtensions.begin(), kWordExtensions.end(), extension) == kWordExtensions.end()) {
    return serve(register_playback, copy->path, *copy);
  }
  const std::filesystem::path page = copy->path.parent_path() / vault::text_page_name(copy->path.filename());
  // Tested before the extension check below, so an .rtf or .doc with a page beside it is served
  // too.
  if (platform::is_plain_file(page)) return serve(register_playback, page, *copy);
  if (extension != "docx" && extension != "odt") return tl::make_unexpected(std::string(kDocumentPageViewOnly));

  auto text = document_text(copy->path, extension);
  if (!text) return tl::make_unexpected(text.error());
  const platform::Beneath place{page.parent_path(), page.filename()};
  // The folder already exists, as the copy lies in it; if it has gone, the write fails and does
  // not make a new one.
  const platform::AtomicWriteOptions into_existing_folder{.missing_folder = platform::MissingFolder::refuse};
  if (auto written = platform::write_file_atomic(place, text_page(*text), into_existing_folder); !written) {
    return tl::make_unexpected(written.error());
  }
  return serve(register_playback, page, *copy);
}

}  // namespace kv::archive
