#include "media/shell_thumbnail.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "media/picture_decode.h"
#include "media/picture_header.h"
#include "media/zip_entry.h"
#include "platform/files.h"

namespace kv::media {
namespace {

using platform::ChildRequest;

constexpr std::array<std::string_view, 6> kVideoExtensions = {"mp4", "mov", "m4v", "mkv", "avi", "webm"};

// The input as the child sees it: a path that reopens the one file it was handed.
const std::string kChildInputPath = "/proc/self/fd/" + std::to_string(platform::kChildInputFd);

// ffmpeg follows what a file says: an .mp4 may really be a playlist or a concat list naming other
// files. Only the file it was handed may be read (the file protocol, on the descriptor) and only the
// demuxers of the video extensions may run; audio, subtitles and data streams are not touched.
std::vector<std::string> ffmpeg_arguments() {
  return {"-nostdin",
          "-hide_banner",
          "-loglevel",
          "error",
          "-threads",
          "1",
          "-protocol_whitelist",
          "file",
          "-format_whitelist",
          "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi",
          "-i",
          "file:" + kChildInputPath,
          "-map",
          "0:v:0",
          "-an",
          "-sn",
          "-dn",
          "-frames:v",
          "1",
          "-filter_threads",
          "1",
          "-vf",
          "scale=w='min(760,iw)':h='min(760,ih)':force_original_aspect_ratio=decrease",
          "-threads",
          "1",
          "-f",
          "image2pipe",
          "-c:v",
          "pam",
          "-pix_fmt",
          "rgba",
          "pipe:1"};
}

std::vector<std::string> pdftoppm_arguments() {
  return {"-f", "1", "-l", "1", "-scale-to-x", std::to_string(kPdfPageWidth), "-scale-to-y", "-1", kChildInputPath};
}

// A picture in blue, green, red, alpha order as bgra_to_jpeg takes it.
struct BgraPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Reads netpbm header tokens (skipping white space and '#' comments) from `bytes` at `position`.
class NetpbmHeader {
 public:
  explicit NetpbmHeader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::string> token() {
    for (;;) {
      while (position_ < bytes_.size() && is_space(bytes_[position_])) ++position_;
      if (position_ < bytes_.size() && bytes_[position_] == '#') {
        while (position_ < bytes_.size() && bytes_[position_] != '\n') ++position_;
        continue;
      }
      break;
    }
    const std::size_t start = position_;
    while (position_ < bytes_.size() && !is_space(bytes_[position_])) ++position_;
    if (start == position_) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes_.data()) + start, position_ - start);
  }
  std::optional<std::uint32_t> number() {
    auto text = token();
    std::uint32_t value = 0;
    if (!text) return std::nullopt;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
  }
  // The pixel data starts after the one white-space byte that ends the header.
  std::span<const std::uint8_t> rest_after_separator() const {
    if (position_ >= bytes_.size()) return {};
    return bytes_.subspan(position_ + 1);
  }

 private:
  static bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

std::optional<BgraPicture> from_channels(std::span<const std::uint8_t> data, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t channels) {
  if (width == 0 || height == 0) return std::nullopt;
  const std::uint64_t count = std::uint64_t{width} * height;
  if (data.size() < count * channels) return std::nullopt;
  BgraPicture picture{width, height, std::vector<std::uint8_t>(count * 4)};
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* in = data.data() + i * channels;
    std::uint8_t* out = picture.pixels.data() + i * 4;
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    out[3] = channels == 4 ? in[3] : 0xFF;
  }
  return picture;
}

// A PAM picture of depth 4 (RGB_ALPHA) or 3, as ffmpeg writes it.
std::optional<BgraPicture> parse_pam(std::span<const std::uint8_t> bytes) {
  NetpbmHeader header(bytes);
  if (header.token() != "P7") return std::nullopt;
  std::uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  for (;;) {
    auto key = header.token();
    if (!key) return std::nullopt;
    if (*key == "ENDHDR") break;
    if (*key == "TUPLTYPE") {
      if (!header.token()) return std::nullopt;
      continue;
    }
    auto value = header.number();
    if (!value) return std::nullopt;
    if (*key == "WIDTH") width = *value;
    else if (*key == "HEIGHT") height = *value;
    else if (*key == "DEPTH") depth = *value;
    else if (*key == "MAXVAL") maxval = *value;
  }
  if (maxval != 255 || (depth != 3 && depth != 4)) return std::nullopt;
  return from_channels(header.rest_after_separator(), width, height, depth);
}

// A binary PPM picture (P6, 8 bits a channel), as pdftoppm writes it.
std::optional<BgraPicture> parse_ppm(std::span<const std::uint8_t> bytes) {
  NetpbmHeader header(bytes);
  if (header.token() != "P6") return std::nullopt;
  auto width = header.number();
  auto height = header.number();
  auto maxval = header.number();
  if (!width || !height || maxval != 255u) return std::nullopt;
  return from_channels(header.rest_after_separator(), *width, *height, 3);
}

std::optional<std::vector<std::uint8_t>> run_decoder(const platform::ProcessLauncher& launcher,
                                                     const std::filesystem::path& program,
                                                     std::vector<std::string> arguments,
                                                     const platform::FileHandle& input,
                                                     const platform::ChildLimits& limits) {
  if (program.empty() || !launcher.run) return std::nullopt;
  ChildRequest request{program, std::move(arguments), input.get(), limits};
  platform::ChildResult result = launcher.run(request);
  if (!result.succeeded()) return std::nullopt;
  return std::move(result.output);
}

std::optional<JpegBytes> shell_jpeg(const BgraPicture& picture, RgbColour background) {
  auto jpeg = bgra_to_jpeg(picture.pixels, picture.width, picture.height, background);
  if (!jpeg || jpeg->size() < kMinPosterJpegBytes) return std::nullopt;
  return jpeg;
}

// shell_jpeg of a decoded picture, done in its own pixel buffer: the picture may be as large as the
// photo decoder's bounds allow, and a copy in another channel order would double that. Alpha counts
// as bgra_to_jpeg counts it: only when some pixel has any.
std::optional<JpegBytes> picture_shell_jpeg(Picture picture, RgbColour background) {
  if (picture.width > 65535 || picture.height > 65535) return std::nullopt;
  const std::size_t count = std::size_t{picture.width} * picture.height;
  if (picture.channels == 4) {
    bool any_alpha = false;
    for (std::size_t i = 0; i < count && !any_alpha; ++i) any_alpha = picture.pixels[i * 4 + 3] != 0;
    const auto blend = [](std::uint32_t colour, std::uint32_t alpha, std::uint32_t under) {
      return static_cast<std::uint8_t>((colour * alpha + under * (255 - alpha)) / 255);
    };
    std::uint8_t* pixels = picture.pixels.data();
    for (std::size_t i = 0; i < count; ++i) {
      // Written at or before where it was read: the buffer is reused from the front.
      const std::uint8_t red = pixels[i * 4], green = pixels[i * 4 + 1], blue = pixels[i * 4 + 2], alpha = pixels[i * 4 + 3];
      std::uint8_t* out = pixels + i * 3;
      out[0] = any_alpha ? blend(red, alpha, background.red) : red;
      out[1] = any_alpha ? blend(green, alpha, background.green) : green;
      out[2] = any_alpha ? blend(blue, alpha, background.blue) : blue;
    }
  }
  picture.pixels.resize(count * 3);
  auto jpeg = encode_card_jpeg(RgbImage{picture.width, picture.height, std::move(picture.pixels)});
  if (!jpeg || jpeg->size() < kMinPosterJpegBytes) return std::nullopt;
  return std::move(*jpeg);
}

// A real frame, never a stand-in: a frame smaller than a thumbnail is refused as the shell refuses one.
std::optional<JpegBytes> video_poster(const platform::ProcessLauncher& launcher, const PosterPrograms& programs,
                                      const platform::FileHandle& input) {
  auto output = run_decoder(launcher, programs.ffmpeg, ffmpeg_arguments(), input, programs.limits);
  if (!output) return std::nullopt;
  auto picture = parse_pam(*output);
  if (!picture || std::max(picture->width, picture->height) < kShellMinLongerSide) return std::nullopt;
  return shell_jpeg(*picture, kShellBackground);
}

std::optional<JpegBytes> pdf_poster(const platform::ProcessLauncher& launcher, const PosterPrograms& programs,
                                    const platform::FileHandle& input) {
  auto output = run_decoder(launcher, programs.pdftoppm, pdftoppm_arguments(), input, programs.limits);
  if (!output) return std::nullopt;
  auto picture = parse_ppm(*output);
  if (!picture || picture->width < kPdfMinSide || picture->height < kPdfMinSide) return std::nullopt;
  return shell_jpeg(*picture, kPageBackground);
}

// The preview picture an office file carries (written by the program that saved it). It is decoded
// here, in-process, because only our own picture decoders read it and the entry is capped.
std::optional<JpegBytes> office_poster(std::string_view extension, const platform::FileHandle& input) {
  static constexpr std::array<std::string_view, 2> kDocxPreviews = {"docProps/thumbnail.jpeg", "docProps/thumbnail.png"};
  static constexpr std::array<std::string_view, 1> kOdtPreviews = {"Thumbnails/thumbnail.png"};
  const std::span<const std::string_view> names =
      extension == "docx" ? std::span<const std::string_view>(kDocxPreviews) : std::span<const std::string_view>(kOdtPreviews);
  for (std::string_view name : names) {
    auto entry = read_zip_entry(input.get(), name);
    if (!entry) continue;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(entry->data()), entry->size());
    auto format = picture_format_from_signature(bytes);
    if (!format) return std::nullopt;
    auto decoded = decode_picture(bytes, *format);
    *entry = {};  // the encoded picture is no longer needed
    if (!decoded || decoded->channels < 3) return std::nullopt;
    if (std::max(decoded->width, decoded->height) < kShellMinLongerSide) return std::nullopt;
    return picture_shell_jpeg(std::move(*decoded), kShellBackground);
  }
  return std::nullopt;
}

std::string lower_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); });
  return extension;
}

}  // namespace

std::optional<JpegBytes> shell_thumbnail(const platform::ProcessLauncher& launcher, const PosterPrograms& programs,
                                         const std::filesystem::path& path) {
  const std::string extension = lower_extension(path);
  const bool video = std::find(kVideoExtensions.begin(), kVideoExtensions.end(), extension) != kVideoExtensions.end();
  const bool office = extension == "docx" || extension == "odt";
  if (!video && !office && extension != "pdf") return std::nullopt;
  // The file is opened here, refusing FIFOs and links, and only this descriptor reaches the child.
  auto input = platform::open_regular_file(path);
  if (!input) return std::nullopt;
  if (video) return video_poster(launcher, programs, *input);
  if (office) return office_poster(extension, *input);
  return pdf_poster(launcher, programs, *input);
}

std::optional<JpegBytes> bgra_to_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                      std::uint32_t height, RgbColour background) {
  const std::uint64_t count = std::uint64_t{width} * height;
  if (pixels.size() < count * 4) return std::nullopt;
  if (width < 1 || height < 1 || width > 65535 || height > 65535) return std::nullopt;
  bool any_alpha = false;
  for (std::uint64_t i = 0; i < count && !any_alpha; ++i) any_alpha = pixels[i * 4 + 3] != 0;
  RgbImage picture{width, height, std::vector<std::uint8_t>(count * 3)};
  const auto blend = [](std::uint32_t colour, std::uint32_t alpha, std::uint32_t under) {
    return static_cast<std::uint8_t>((colour * alpha + under * (255 - alpha)) / 255);
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* in = pixels.data() + i * 4;
    std::uint8_t* out = picture.pixels.data() + i * 3;
    if (!any_alpha) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      continue;
    }
    out[0] = blend(in[2], in[3], background.red);
    out[1] = blend(in[1], in[3], background.green);
    out[2] = blend(in[0], in[3], background.blue);
  }
  auto jpeg = encode_card_jpeg(std::move(picture));
  if (!jpeg) return std::nullopt;
  return std::move(*jpeg);
}

PosterPrograms poster_programs(const platform::Settings& settings) {
  return PosterPrograms{settings.ffmpeg_program, settings.pdftoppm_program, {}};
}

PosterSource shell_poster_source(platform::ProcessLauncher launcher, PosterPrograms programs) {
  return PosterSource{[launcher = std::move(launcher), programs = std::move(programs)](const std::filesystem::path& path) {
    return shell_thumbnail(launcher, programs, path);
  }};
}

}  // namespace kv::media
