/*
 * Turns a request path into a stored file and its answer. The stored path is settled first, then
 * the file is looked up and decompressed, and only then is its type determined, because the
 * signature and markup checks need the plain bytes. Lookups are binary searches, so both tables
 * must stay sorted by path in byte order. Nothing is cached: each request decompresses its file
 * again, and the functions share no changing state.
 */
#include "app/embedded_site.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <memory>

#include <brotli/decode.h>

#include "catalogue/text.h"

namespace kv::app {
namespace {

constexpr std::string_view kIndexPage = "/index.html";
constexpr const char* kNoIndexPage = "The pages of this program are missing.";
constexpr const char* kCorruptPage = "A page of this program is damaged: ";

// Gives 0 to 15, or -1 for a character that is no hex digit; percent_decode tests for that before
// combining the two.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a '%' that starts no valid escape stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%', so the one in "a%4" is copied unchanged. "%2F" gives 2 *
    // 16 + 15 = 47, which is '/'.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // The loop's own increment passes the third character. Decoded output is not scanned
        // again, so "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

constexpr std::string_view kOctetStream = "application/octet-stream";

// Formats whose files open with a fixed signature: the content names them, whatever the file's name.
struct Signature {
  std::size_t offset;
  std::string_view bytes;
  std::string_view type;
};
// Entries containing zero bytes need their explicit length, since a view made from the bare
// literal would end at the first zero. is_signed_format reads this table too: adding a type here
// makes each extension that names the type require a signature.
constexpr std::array<Signature, 10> kSignatures{{
    {0, std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
    {0, "\xFF\xD8\xFF", "image/jpeg"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {8, "WEBP", "image/webp"},  // after "RIFF" and the size
    {0, std::string_view("\0\0\1\0", 4), "image/x-icon"},
    {0, "wOF2", "font/woff2"},
    {0, "wOFF", "font/woff"},
    {0, "%PDF-", "application/pdf"},
    {0, std::string_view("\0\0\2\0", 4), "image/x-icon"},  // a cursor file, served like an icon
}};

// Text formats (and the signed ones, which must then carry their signature), by extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kExtensions{{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".pdf", "application/pdf"},
}};

std::optional<std::string_view> type_from_signature(std::string_view bytes) {
  for (const Signature& signature : kSignatures) {
    // Must precede substr, which throws when the offset lies past the end. For WebP it demands 8 +
    // 4 = 12 bytes.
    if (bytes.size() < signature.offset + signature.bytes.size()) continue;
    if (bytes.substr(signature.offset, signature.bytes.size()) != signature.bytes) continue;
    // RIFF is a container that other formats share, so a WebP file needs both this opening and the
    // marker at offset 8.
    if (signature.type == "image/webp" && !bytes.starts_with("RIFF")) continue;
    return signature.type;
  }
  return std::nullopt;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the step through unsigned
  // char for bytes above 0x7F.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string_view> type_from_extension(std::string_view path) {
  // Only the last segment is searched, so the dot in "/v1.2/readme" is not taken for an extension.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name that merely starts with a dot has no extension, while "/a.min.JS" yields ".js".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string extension = lower_ascii(name.substr(dot));
  for (const auto& [known, type] : kExtensions) {
    if (extension == known) return type;
  }
  return std::nullopt;
}

bool is_signed_format(std::string_view type) {
  for (const Signature& signature : kSignatures) {
    if (signature.type == type) return true;
  }
  return false;
}

// A file whose name says nothing: markup by its opening, other readable text as plain text.
std::string_view type_from_text(std::string_view bytes) {
  std::string_view text = bytes;
  // The byte order mark and leading blanks are skipped for the markup test only; the checks
  // further down read the original bytes.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // An XML file counts as SVG only if "<svg" appears within these 1024 characters.
  const std::string opening = lower_ascii(text.substr(0, 1024));
  if (opening.starts_with("<!doctype html") || opening.starts_with("<html")) return "text/html";
  if (opening.starts_with("<svg") || (opening.starts_with("<?xml") && opening.find("<svg") != std::string::npos)) {
    return "image/svg+xml";
  }
  if (!catalogue::is_valid_utf8(bytes)) return kOctetStream;
  // Valid UTF-8 may still hold control characters, the zero byte included, and those mark the
  // content as binary.
  for (unsigned char c : bytes) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f) return kOctetStream;
  }
  return "text/plain";
}

}  // namespace

const SiteFile* find_site_file(const EmbeddedSite& site, std::string_view path) {
  // The search stops at the first path not less than the key, so equality still has to be tested.
  // The pointer returned leads into the site's table and lives as long as that does.
  const auto it = std::lower_bound(site.files.begin(), site.files.end(), path,
                                   [](const SiteFile& file, std::string_view key) { return file.path < key; });
  return it != site.files.end() && it->path == path ? &*it : nullptr;
}

std::span<const std::string_view> page_script_hashes(const EmbeddedSite& site, std::string_view path) {
  const auto& pages = site.page_script_hashes;
  const auto it = std::lower_bound(pages.begin(), pages.end(), path,
                                   [](const PageScriptHashes& page, std::string_view key) { return page.path < key; });
  return it != pages.end() && it->path == path ? it->hashes : std::span<const std::string_view>();
}

std::string resolve_site_path(const EmbeddedSite& site, std::string_view request_path) {
  // Decoding comes before the slash handling, so an escaped slash counts as a real one.
  std::string path = percent_decode(request_path);
  // At most one slash is taken from each end. For "/" this step already leaves nothing, and the
  // index page answers.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) return std::string(kIndexPage);
  const std::string key = "/" + path;
  // The order sets the precedence: "/archive/" tries "/archive", then "/archive.html", then
  // "/archive/index.html".
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (find_site_file(site, candidate)) return candidate;
  }
  // Returned without a lookup; answer_site_request notices a missing index page when
  // find_site_file gives null.
  return std::string(kIndexPage);
}

std::string_view site_mime_type(std::string_view path, std::string_view bytes) {
  // Content outranks the name: PNG bytes stored as "/a.js" are "image/png".
  if (const auto signed_type = type_from_signature(bytes)) return *signed_type;
  if (const auto named_type = type_from_extension(path)) {
    // A picture, font or document that lacks its format's signature is not what its name says.
    return is_signed_format(*named_type) ? kOctetStream : *named_type;
  }
  return type_from_text(bytes);
}

tl::expected<std::string, std::string> site_file_bytes(const SiteFile& file) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return tl::make_unexpected(std::string(kCorruptPage) + std::string(file.path));
  std::string out;
  std::size_t available_in = file.brotli.size();
  const std::uint8_t* next_in = file.brotli.data();
  std::array<std::uint8_t, 64 * 1024> buffer;
  // Each round offers the whole buffer again and appends what was produced, while available_in and
  // next_in keep their place in the input.
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    // Input left over after the end of the stream counts as damage.
    if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // A request for more input ends here too: all of it was supplied at the start, so a truncated
    // or empty file is an error.
    return tl::make_unexpected(std::string(kCorruptPage) + std::string(file.path));
  }
}

tl::expected<SiteAnswer, std::string> answer_site_request(const EmbeddedSite& site, std::string_view request_path) {
  std::string path = resolve_site_path(site, request_path);
  const SiteFile* file = find_site_file(site, path);
  if (!file) return tl::make_unexpected(std::string(kNoIndexPage));
  auto bytes = site_file_bytes(*file);
  if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
  SiteAnswer answer;
  // The type must be worked out before the moves below take the path and bytes away.
  answer.mime_type = std::string(site_mime_type(path, *bytes));
  answer.path = std::move(path);
  answer.bytes = std::move(*bytes);
  return answer;
}

}  // namespace kv::app
