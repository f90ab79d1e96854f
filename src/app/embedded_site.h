// The pages' site stored in the program: every file of the built site, Brotli-compressed under its path
// from the site root ("/index.html", "/archive/index.html"), sorted by path, with the script hashes the
// content security policy lists. The build writes the table (ui/tools/embed-site.mjs).
//
// The table is constant data; every function here is pure and safe to call from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kv::app {

struct SiteFile {
  std::string_view path;                  // "/home/index.html"
  std::span<const unsigned char> brotli;  // the file's bytes, Brotli-compressed
};

// The policy source expressions ("'sha256-<base64>'") of one HTML page's inline scripts.
struct PageScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct EmbeddedSite {
  std::span<const SiteFile> files;                    // sorted by path, byte order
  std::span<const std::string_view> global_script_hashes;  // one per script file of the site
  std::span<const PageScriptHashes> page_script_hashes;    // sorted by path
};

// The site built into this program.
const EmbeddedSite& embedded_site();

// The file stored under exactly `path` (with its leading "/"); nullptr when there is none.
const SiteFile* find_site_file(const EmbeddedSite& site, std::string_view path);

// The inline-script hashes of the HTML page stored under `path`; empty when it has none.
std::span<const std::string_view> page_script_hashes(const EmbeddedSite& site, std::string_view path);

// The stored path that answers a request path: percent-escapes decoded and a trailing "/" removed,
// then the path itself, else path + ".html", else path + "/index.html", else "/index.html".
std::string resolve_site_path(const EmbeddedSite& site, std::string_view request_path);

// The MIME type of a stored file from its content and its path's extension: a picture, font or PDF by
// its signature, whatever its name; else the type its extension names, except that a file named as such
// a format but lacking its signature is "application/octet-stream"; a file with no known extension is
// "text/html" or "image/svg+xml" by its opening markup, "text/plain" when it is readable UTF-8 text, and
// "application/octet-stream" otherwise.
std::string_view site_mime_type(std::string_view path, std::string_view bytes);

// The decompressed bytes of `file`; the error when its stored bytes are not valid Brotli.
tl::expected<std::string, std::string> site_file_bytes(const SiteFile& file);

// A site answer: which file, its bytes and its MIME type.
struct SiteAnswer {
  std::string path;
  std::string mime_type;
  std::string bytes;
};

// The answer to a request path (see resolve_site_path); an error only when the site has no index page
// or a stored file does not decompress.
tl::expected<SiteAnswer, std::string> answer_site_request(const EmbeddedSite& site, std::string_view request_path);

}  // namespace kv::app
