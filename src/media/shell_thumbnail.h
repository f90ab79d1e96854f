// Posters of videos, PDFs and office documents: the first usable frame of a video (ffmpeg), the
// first page of a PDF (pdftoppm), the preview an office document carries inside it; each turned into
// JPEG bytes that make_thumbnail and the poster refresh fit on a card.
//
// The decoders run as bounded child processes (platform/process_launcher.h), never in this process:
// a hostile file may crash a decoder or keep it busy for ever, and a child is limited and killed where
// an in-process decoder would take the window down. Every failure is "nothing"; no reason is given.
// Stateless; safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "media/card.h"
#include "media/thumbnail.h"
#include "platform/places.h"
#include "platform/process_launcher.h"

namespace kv::media {

// Backgrounds a picture with real transparency is blended over.
inline constexpr RgbColour kShellBackground{0x06, 0x0A, 0x12};  // video frames, document previews
inline constexpr RgbColour kPageBackground{0xFF, 0xFF, 0xFF};   // PDF pages

// Sizes asked for and accepted.
inline constexpr std::uint32_t kShellThumbnailSide = 760;   // a frame is scaled down to fit 760 by 760
inline constexpr std::uint32_t kShellMinLongerSide = 128;   // a smaller frame or preview is refused
inline constexpr std::uint32_t kPdfPageWidth = 760;         // a page is rendered this wide
inline constexpr std::uint32_t kPdfMinSide = 200;           // a page picture narrower or lower is refused
inline constexpr std::size_t kMinPosterJpegBytes = 33;      // a JPEG of 32 bytes or fewer is nothing

// The decoder programs (absolute paths; an empty one gives no posters of its kind) and the limits
// every child runs under.
struct PosterPrograms {
  std::filesystem::path ffmpeg;
  std::filesystem::path pdftoppm;
  platform::ChildLimits limits;
};

// The decoders the settings name, with the limits every poster child runs under.
PosterPrograms poster_programs(const platform::Settings& settings);

// JPEG bytes of the poster of the file at `path`, chosen by its extension in ASCII lower case: the six
// video extensions through ffmpeg, "pdf" through pdftoppm, "docx" and "odt" through their embedded
// preview; nothing for every other extension and every failure.
std::optional<JpegBytes> shell_thumbnail(const platform::ProcessLauncher& launcher, const PosterPrograms& programs,
                                         const std::filesystem::path& path);

// `pixels` (width × height pixels of blue, green, red, alpha) as a card JPEG: when every alpha byte is
// 0 the colours are taken as they are, otherwise each is blended over `background` as straight alpha.
// Nothing when the buffer is short, a side is outside 1 to 65535 or encoding fails.
std::optional<JpegBytes> bgra_to_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                      std::uint32_t height, RgbColour background);

// The poster source of the program: shell_thumbnail with this launcher and these programs.
PosterSource shell_poster_source(platform::ProcessLauncher launcher, PosterPrograms programs);

}  // namespace kv::media
