// Previews of sealed originals inside the program: the verified plain copy of an asset's original is
// handed to the local player, and a .docx or .odt copy is first turned into a plain HTML page of its
// text, written beside the copy and served instead.
//
// The copy and its page stay in the preview cache for as long as the player serves them: the player
// keeps the hold on their folder.
//
// Thread-safety: runs on a blocking-pool thread; the catalogue is read under its lock and used
// afterwards without it. Two previews of one document may both write its page; each write replaces
// the page whole.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "catalogue/layout.h"
#include "platform/credential_store.h"
#include "platform/folder_hold.h"

namespace kv::archive {

inline constexpr const char* kDocumentPageViewOnly =
    "This document can be opened with Open file. The page view here is for .docx and .odt.";
inline constexpr const char* kDocumentNotOpened = "This document could not be opened.";
inline constexpr const char* kDocumentTooLarge = "This document is too large to show here. Use Open file.";

// The most characters a document's text page may hold.
inline constexpr std::size_t kDocumentTextCharLimit = 1000000;

// Registers a file with the local player, which keeps `hold` for as long as it serves the file; the
// player's address or its error text.
using RegisterPlayback = std::function<tl::expected<std::string, std::string>(const std::filesystem::path&,
                                                                              platform::SharedFolderHold hold)>;

// The body of open_original_preview: the player address of the asset's verified copy, or of its text
// page for a .docx or .odt document. Errors: kPackageNotInArchive, kDocumentPageViewOnly,
// kDocumentNotOpened, kDocumentTooLarge, and the texts of the catalogue, the copy, the page write
// and the player.
tl::expected<std::string, std::string> open_original_preview_task(const platform::CredentialStore& store,
                                                                   const catalogue::Root& root,
                                                                   const std::string& asset_id,
                                                                   const RegisterPlayback& register_playback);

// The text of the document at `path` ("docx": its w:t runs, "odt": its text:p paragraphs), one run a
// line, character references of the five XML names decoded. Errors: kDocumentNotOpened,
// kDocumentTooLarge.
tl::expected<std::string, std::string> document_text(const std::filesystem::path& path, std::string_view extension);

// The runs of `element` in `xml`, as document_text collects them (markup nested in a run is kept).
std::string collect_runs(std::string_view xml, std::string_view element, std::size_t char_limit);

// The HTML page that shows `text` in a pre block, '&', '<' and '>' escaped.
std::string text_page(std::string_view text);

// The text page around the escaped text. The page sets its own paper (dark text on white) and wraps long
// lines at the frame's edge: the window around its frame is dark and narrow.
inline constexpr std::string_view kTextPageStart =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"color-scheme\" content=\"light\">"
    "<style>html{background:#fff;color:#1b1b1b}body{margin:0;padding:20px 24px;font:15px/1.55 sans-serif}"
    "pre{margin:0;font:inherit;white-space:pre-wrap;overflow-wrap:anywhere}</style></head><body><pre>";
inline constexpr std::string_view kTextPageEnd = "</pre></body></html>";

}  // namespace kv::archive
