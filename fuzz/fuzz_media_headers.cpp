// Feeds arbitrary bytes, as a file, to the media header readers (picture size, WAV and MP4 playing
// time) and to the thumbnail maker, which decodes, turns and shrinks a picture onto the card.
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "media/duration.h"
#include "media/input_file.h"
#include "media/picture_header.h"
#include "media/thumbnail.h"
#include "scratch_folder.h"

namespace {

using kv::media::PictureFormat;

// The decoders accept pictures up to 512 MiB of pixels; shrinking one that large takes seconds and
// gigabytes under the sanitizers and proves nothing a small one does not. Pictures that claim more
// than this are read for their headers only.
constexpr std::uint64_t kMaxThumbnailPixels = 4096ull * 4096ull;

std::uint32_t big_endian_32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The picture size each decoder itself starts from: libjpeg's header reading, PNG's IHDR, a GIF's
// logical screen. Nothing when the bytes do not say.
std::optional<std::uint64_t> pixels_the_decoder_sees(std::span<const std::uint8_t> bytes) {
  auto format = kv::media::picture_format_from_signature(bytes);
  if (!format || *format == PictureFormat::jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colour_space = 0;
    const bool read = handle != nullptr && tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height,
                                                               &subsampling, &colour_space) == 0;
    if (handle != nullptr) tjDestroy(handle);
    if (!read) return std::nullopt;
    return std::uint64_t(width) * std::uint64_t(height);
  }
  if (*format == PictureFormat::png) {
    if (bytes.size() < 24) return std::nullopt;
    return std::uint64_t{big_endian_32(&bytes[16])} * big_endian_32(&bytes[20]);
  }
  if (bytes.size() < 10) return std::nullopt;
  return std::uint64_t(bytes[6] | bytes[7] << 8) * std::uint64_t(bytes[8] | bytes[9] << 8);
}

void read_headers(const kv::media::InputFile& file) {
  for (PictureFormat format : {PictureFormat::jpeg, PictureFormat::png, PictureFormat::gif}) {
    auto size = kv::media::read_picture_size(file, format);
    if (size && (size->width == 0 || size->height == 0)) kvfuzz::invariant_broken("a picture size of zero");
  }
  for (std::optional<double> seconds : {kv::media::wav_duration(file), kv::media::mp4_duration(file, 0, file.size())}) {
    if (seconds && (std::isnan(*seconds) || *seconds < 0)) kvfuzz::invariant_broken("a negative or NaN duration");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kvfuzz::ScratchFolder scratch;
  // ".jpg": bytes with no picture signature are decoded as the extension says, as a chosen file is.
  const auto path = scratch.write("media.jpg", data, size);
  auto file = kv::media::open_input_file(path, kv::platform::AtLink::refuse);
  if (!file) kvfuzz::invariant_broken("the scratch file did not open: " + file.error());
  read_headers(*file);

  auto pixels = pixels_the_decoder_sees(std::span(data, size));
  if (pixels && *pixels > kMaxThumbnailPixels) return 0;
  const kv::media::JpegBytes thumbnail = kv::media::make_thumbnail(path, "image", "media.jpg");
  if (thumbnail.size() < 4 || thumbnail[0] != 0xFF || thumbnail[1] != 0xD8) {
    kvfuzz::invariant_broken("the thumbnail is no JPEG");
  }
  return 0;
}
