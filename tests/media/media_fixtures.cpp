/*
 * Produces the pictures, sound and video bytes that media tests use as input, and measures images
 * that come back. Ordinary JPEG, PNG and GIF files go through the real encoding libraries, whereas
 * WAV, MP4, EXIF and header-only PNG data is put together field by field, so a test can choose
 * values that no encoder would write. The `put_` helpers append, which makes the order of calls
 * the byte layout. When a library call reports failure, the picture functions throw instead of
 * returning partial data. The box finders share one scan and differ only in which pixels they
 * accept.
 */
#include "media_fixtures.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

namespace mediatest {
namespace {

void put_be16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put_be32(std::string& out, std::uint32_t v) {
  // The shift is signed because the loop ends when it drops below zero, which an unsigned counter
  // could not do.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put_le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
void put_le32(std::string& out, std::uint32_t v) {
  // RIFF numbers are little-endian, unlike those of PNG and MP4: 44100, or 0xAC44, becomes 44 AC
  // 00 00.
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<char>(v >> shift));
}

std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  // Reading the bytes as unsigned keeps values from 0x80 up from being sign-extended into the
  // upper bits of the checksum.
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied only for a set bit.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// The length counts the body alone, while the checksum covers type and body.
std::string png_chunk(const std::string& type, const std::string& body) {
  std::string chunk;
  put_be32(chunk, static_cast<std::uint32_t>(body.size()));
  chunk += type + body;
  put_be32(chunk, crc32_of(type + body));
  return chunk;
}

// giflib calls this for its output; `UserData` is the vector given to `EGifOpen`. Returning less
// than `count` would be taken as a write error.
int gif_write_to_vector(GifFileType* gif, const GifByteType* bytes, int count) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), bytes, bytes + count);
  return count;
}

}  // namespace

kv::media::RgbImage make_image(std::uint32_t width, std::uint32_t height,
                               const std::function<RgbColour(std::uint32_t, std::uint32_t)>& colour) {
  // Widening `width` first makes the product a `size_t`, so it cannot overflow in 32 bits.
  kv::media::RgbImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) image.set(x, y, colour(x, y));
  }
  return image;
}

kv::media::RgbImage solid_image(std::uint32_t width, std::uint32_t height, RgbColour colour) {
  return make_image(width, height, [colour](std::uint32_t, std::uint32_t) { return colour; });
}

Bytes encode_jpeg(const kv::media::RgbImage& image) {
  tjhandle encoder = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // The null buffer lets the library allocate the output, which is why it is released with
  // `tjFree`. Pitch 0 means rows without padding, as `RgbImage` stores them. Full chroma
  // resolution and quality 95 keep colours and edges close to the source.
  int status = tjCompress2(encoder, image.pixels.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                           TJPF_RGB, &jpeg, &size, TJSAMP_444, 95, 0);
  tjDestroy(encoder);
  if (status != 0) throw std::runtime_error("test JPEG encoding failed");
  Bytes bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  return bytes;
}

// A big-endian TIFF structure with one IFD holding one entry: Orientation, SHORT, 1 value.
static std::string tiff_orientation(int orientation) {
  std::string exif = "MM";
  put_be16(exif, 42);
  // The directory follows the 8-byte header directly: 2 bytes of order mark, 2 for the 42 and 4
  // for this offset.
  put_be32(exif, 8);
  put_be16(exif, 1);
  put_be16(exif, 0x0112);
  put_be16(exif, 3);
  put_be32(exif, 1);
  // A SHORT sits at the front of the 4-byte value field, so the two filler bytes come after it.
  // The zero that follows says there is no further directory.
  put_be16(exif, static_cast<std::uint16_t>(orientation));
  put_be16(exif, 0);
  put_be32(exif, 0);
  return exif;
}

Bytes png_with_exif_orientation(const Bytes& png, int orientation) {
  const std::string chunk = png_chunk("eXIf", tiff_orientation(orientation));
  // 8 bytes of signature plus 4 length, 4 type, 13 body and 4 checksum make 33. The input must be
  // at least that long.
  Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

Bytes with_exif_orientation(const Bytes& jpeg, int orientation) {
  // The explicit length 6 keeps the two zero bytes that a plain C string would lose. The PNG chunk
  // carries the TIFF data without this prefix.
  const std::string exif = std::string("Exif\0\0", 6) + tiff_orientation(orientation);
  std::string segment = "\xFF\xE1";
  // A JPEG segment length includes its own two bytes but not the marker: 6 + 26 + 2 = 34.
  put_be16(segment, static_cast<std::uint16_t>(exif.size() + 2));
  segment += exif;
  // The segment goes straight after the 2-byte start-of-image marker, ahead of the encoder's own
  // segments.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes encode_png(const kv::media::RgbImage& image, const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& alpha) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  // An empty `alpha` function selects plain RGB, so the file then has no alpha channel at all.
  png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels;
  if (alpha) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        RgbColour c = image.at(x, y);
        pixels.insert(pixels.end(), {c.red, c.green, c.blue, alpha(x, y)});
      }
    }
  } else {
    pixels = image.pixels;
  }
  png_alloc_size_t size = 0;
  // The first call has no buffer and only reports the size needed; the second writes into a buffer
  // of that size.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, pixels.data(), 0, nullptr)) throw std::runtime_error("png size");
  Bytes bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, pixels.data(), 0, nullptr)) throw std::runtime_error("png write");
  bytes.resize(size);
  return bytes;
}

// Without pixel data the file stays tiny whatever dimensions it claims, so large sizes cost
// nothing to test.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string png = "\x89PNG\r\n\x1A\n";
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, adaptive filter, no interlace
  png += png_chunk("IHDR", ihdr);
  png += png_chunk("IEND", "");
  return as_bytes(png);
}

Bytes encode_gif(std::uint32_t width, std::uint32_t height, const std::vector<RgbColour>& palette,
                 const std::vector<std::uint8_t>& indices, bool interlaced, int transparent) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write_to_vector, &error);
  if (gif == nullptr) throw std::runtime_error("gif open");
  // giflib wants a colour map whose size is a power of two. Entries past the end of `palette` stay
  // black, and `palette` may hold at most 256.
  std::vector<GifColorType> colours(256);
  for (std::size_t i = 0; i < palette.size(); ++i) colours[i] = {palette[i].red, palette[i].green, palette[i].blue};
  ColorMapObject* map = GifMakeMapObject(256, colours.data());
  // The graphics control extension belongs to GIF89a, and the version has to be set before the
  // screen descriptor is written.
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 8, 0, map) != GIF_ERROR;
  // Index 0 is a valid transparent colour, so only negative values mean none. The extension
  // applies to the image after it and must precede the image descriptor.
  if (ok && transparent >= 0) {
    GraphicsControlBlock control{};
    control.TransparentColor = transparent;
    control.DisposalMode = DISPOSAL_UNSPECIFIED;
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) != GIF_ERROR;
  }
  ok = ok && EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), interlaced, nullptr) != GIF_ERROR;
  std::vector<std::uint32_t> order;
  if (interlaced) {
    // giflib writes lines in the order it receives them, so the four interlace passes are laid out
    // here. For 10 rows the order is 0 8, 4, 2 6, 1 3 5 7 9.
    for (auto [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}}) {
      for (std::uint32_t row = start; row < height; row += step) order.push_back(row);
    }
  } else {
    for (std::uint32_t row = 0; row < height; ++row) order.push_back(row);
  }
  for (std::uint32_t row : order) {
    std::vector<GifPixelType> line(indices.begin() + row * width, indices.begin() + (row + 1) * width);
    ok = ok && EGifPutLine(gif, line.data(), static_cast<int>(width)) != GIF_ERROR;
  }
  // Closing writes the trailer, so `out` is complete only afterwards. Both cleanup calls run even
  // when a write failed, and the throw comes last.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  if (!ok) throw std::runtime_error("gif write");
  return out;
}

std::string riff_wave_header() {
  std::string head = "RIFF";
  put_le32(head, 0);  // not checked by the reader
  return head + "WAVE";
}

std::string wav_chunk(const std::string& id, const std::string& body) {
  std::string chunk = id;
  put_le32(chunk, static_cast<std::uint32_t>(body.size()));
  chunk += body;
  // The pad byte keeps the next chunk on an even offset and is not counted: `abc` is stored with
  // size 3 but takes 12 bytes with its header.
  if (body.size() % 2 == 1) chunk.push_back('\0');
  return chunk;
}

// The rate is independent of the other fields, which would give 44100 * 4 = 176400, so tests can
// pass 0 or any other value.
std::string wav_fmt_chunk(std::uint32_t byte_rate) {
  std::string body;
  put_le16(body, 1);      // PCM
  put_le16(body, 2);      // channels
  put_le32(body, 44100);  // sample rate
  put_le32(body, byte_rate);
  put_le16(body, 4);   // block align
  put_le16(body, 16);  // bits per sample
  return wav_chunk("fmt ", body);
}

std::string mp4_box(const std::string& type, const std::string& body) {
  std::string box;
  put_be32(box, static_cast<std::uint32_t>(body.size() + 8));
  return box + type + body;
}

std::string mp4_large_box(const std::string& type, const std::string& body) {
  std::string box;
  // Size 1 announces that the real size follows the type as 64 bits. The header is then 16 bytes,
  // so a body of `abc` gives 19.
  put_be32(box, 1);
  box += type;
  put_be64(box, body.size() + 16);
  return box + body;
}

std::string mvhd_v0(std::uint32_t time_scale, std::uint32_t duration) {
  std::string body;
  put_be32(body, 0);  // version 0, flags
  put_be32(body, 0);  // created
  put_be32(body, 0);  // modified
  put_be32(body, time_scale);
  put_be32(body, duration);
  body += std::string(80, '\0');  // rate, volume, matrix and the rest
  return mp4_box("mvhd", body);
}

std::string mvhd_v1(std::uint32_t time_scale, std::uint64_t duration) {
  std::string body;
  // The version is the top byte. Version 1 widens both times and the duration to 64 bits but
  // leaves the time scale at 32, which moves it from offset 12 to 20.
  put_be32(body, 0x01000000);  // version 1, flags
  put_be64(body, 0);
  put_be64(body, 0);
  put_be32(body, time_scale);
  put_be64(body, duration);
  body += std::string(80, '\0');
  return mp4_box("mvhd", body);
}

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes as_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool near(RgbColour a, RgbColour b, int tolerance) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}

namespace {

// The smallest box around every pixel of `image` that `inside` accepts; empty when there is none.
template <typename Inside>
Box bounding_box(const kv::media::RgbImage& image, Inside inside) {
  // The edges start inside out, so the first accepted pixel sets all four. With no hit the width
  // would wrap around, hence the early return below.
  std::uint32_t left = image.width, top = image.height, right = 0, bottom = 0;
  bool any = false;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (!inside(image.at(x, y))) continue;
      any = true;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  }
  if (!any) return {};
  // Both edges are inclusive: columns 3 to 5 make a width of 3.
  return Box{left, top, right - left + 1, bottom - top + 1};
}

}  // namespace

Box find_box(const kv::media::RgbImage& image, RgbColour colour, RgbColour background) {
  auto distance = [](RgbColour a, RgbColour b) {
    return std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue);
  };
  // A pixel belongs to the box when its summed channel difference to `colour` is the smaller one;
  // ties count as background. Blended edge pixels therefore fall to the nearer side.
  return bounding_box(image, [&](RgbColour c) { return distance(c, colour) < distance(c, background); });
}

Box content_box(const kv::media::RgbImage& image, RgbColour background) {
  // A tolerance of 40 per channel keeps small lossy-compression noise from counting as content.
  return bounding_box(image, [&](RgbColour c) { return !near(c, background, 40); });
}

Box exact_box(const kv::media::RgbImage& image, RgbColour colour) {
  return bounding_box(image, [&](RgbColour c) { return c == colour; });
}

kv::media::RgbImage decode_jpeg_rgb(const Bytes& jpeg) {
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colour_space = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());
  // The header is read first because it supplies the dimensions that size the pixel buffer.
  if (tjDecompressHeader3(decoder, data, jpeg.size(), &width, &height, &subsampling, &colour_space) != 0) {
    tjDestroy(decoder);
    throw std::runtime_error("test JPEG header");
  }
  kv::media::RgbImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                            std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
  int status = tjDecompress2(decoder, data, jpeg.size(), image.pixels.data(), width, 0, height, TJPF_RGB, 0);
  tjDestroy(decoder);
  if (status != 0) throw std::runtime_error("test JPEG decode");
  return image;
}

}  // namespace mediatest
