/*
 * Tells which picture format a name or leading bytes point to, and reads a picture's width and
 * height without decoding pixels. The size reader wraps the file in a CachedReader and hands it to
 * one parser per format, which checks the signature again, so a wrongly chosen format gives
 * nothing rather than a false size. PNG and GIF keep the size at fixed offsets and need one read,
 * while JPEG has to be walked segment by segment. Failed reads and malformed fields all end as an
 * empty result.
 */
#include "media/picture_header.h"

#include <array>
#include <cstring>

#include "catalogue/text.h"
#include "media/cached_reader.h"
#include "media/media_kind.h"

namespace kv::media {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool is_jpeg_frame_marker(std::uint8_t marker) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Every pass moves `position` forward, so the walk ends at a frame header, at a refusal or at the
// first read past the end of the file.
std::optional<PictureSize> jpeg_size(CachedReader& in) {
  std::uint8_t two[2];
  if (!in.read_exact(0, two, 2) || two[0] != 0xFF || two[1] != 0xD8) return std::nullopt;
  std::uint64_t position = 2;
  while (true) {
    std::uint8_t byte = 0;
    // Skip anything up to a marker prefix, then the fill bytes of the prefix itself.
    do {
      if (!in.read_exact(position++, &byte, 1)) return std::nullopt;
    } while (byte != 0xFF);
    // A marker may be preceded by several 0xFF bytes: FF FF C0 is marker C0. Afterwards `position`
    // is just past the marker code, on the length field if it has one.
    do {
      if (!in.read_exact(position++, &byte, 1)) return std::nullopt;
    } while (byte == 0xFF);
    const std::uint8_t marker = byte;
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before any frame header
    std::uint8_t length_bytes[2];
    if (!in.read_exact(position, length_bytes, 2)) return std::nullopt;
    const std::uint16_t length = read_be16(length_bytes);
    // The length counts its own two bytes, so a smaller value is malformed and would leave the
    // next search starting inside the length field.
    if (length < 2) return std::nullopt;
    if (is_jpeg_frame_marker(marker)) {
      std::uint8_t frame[5];  // precision, height, width
      // Seven is the two length bytes plus the five read here.
      if (length < 7 || !in.read_exact(position + 2, frame, 5)) return std::nullopt;
      // The frame stores height before width, hence the swapped offsets.
      PictureSize size{read_be16(frame + 3), read_be16(frame + 1)};
      if (size.width == 0 || size.height == 0) return std::nullopt;
      return size;
    }
    // With the length field at 4 and a length of 16, the next marker is sought from 20, so 0xFF
    // bytes inside the payload are never taken for markers.
    position += length;
  }
}

// Low depths exist only for greyscale (0) and palette (3) pictures, and a palette index never
// exceeds 8 bits.
bool valid_png_depth(std::uint8_t colour_type, std::uint8_t depth) {
  switch (colour_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2: case 4: case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

std::optional<PictureSize> png_size(CachedReader& in) {
  // Signature (8), IHDR length (4) = 13, "IHDR" (4), width (4), height (4), depth (1), colour type (1).
  std::uint8_t head[26];
  if (!in.read_exact(0, head, sizeof head)) return std::nullopt;
  if (std::memcmp(head, kPngSignature, 8) != 0 || read_be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) {
    return std::nullopt;
  }
  const std::uint32_t width = read_be32(head + 16);
  const std::uint32_t height = read_be32(head + 20);
  // PNG limits dimensions to 31 bits, though the fields are 32 bits wide.
  constexpr std::uint32_t kPngMax = 0x7FFFFFFF;
  if (width == 0 || height == 0 || width > kPngMax || height > kPngMax) return std::nullopt;
  if (!valid_png_depth(head[25], head[24])) return std::nullopt;
  return PictureSize{width, height};
}

std::optional<PictureSize> gif_size(CachedReader& in) {
  // "GIF87a" or "GIF89a", then the logical screen's width and height, little-endian.
  std::uint8_t head[10];
  if (!in.read_exact(0, head, sizeof head)) return std::nullopt;
  if (std::memcmp(head, "GIF87a", 6) != 0 && std::memcmp(head, "GIF89a", 6) != 0) return std::nullopt;
  PictureSize size{read_le16(head + 6), read_le16(head + 8)};
  if (size.width == 0 || size.height == 0) return std::nullopt;
  return size;
}

}  // namespace

std::optional<PictureFormat> picture_format_from_extension(std::string_view extension) {
  const std::string lower = catalogue::ascii_lower(extension);
  if (lower == "jpg" || lower == "jpeg" || lower == "jfif") return PictureFormat::jpeg;
  if (lower == "png" || lower == "apng") return PictureFormat::png;
  if (lower == "gif") return PictureFormat::gif;
  return std::nullopt;
}

std::optional<PictureFormat> picture_format_from_signature(std::span<const std::uint8_t> bytes) {
  // The third byte is the prefix of the marker that must follow the start of image.
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return PictureFormat::jpeg;
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) return PictureFormat::png;
  if (bytes.size() >= 6 && (std::memcmp(bytes.data(), "GIF87a", 6) == 0 || std::memcmp(bytes.data(), "GIF89a", 6) == 0)) {
    return PictureFormat::gif;
  }
  return std::nullopt;
}

std::optional<PictureSize> read_picture_size(const InputFile& file, PictureFormat format) {
  CachedReader in(file);
  switch (format) {
    case PictureFormat::jpeg: return jpeg_size(in);
    case PictureFormat::png: return png_size(in);
    case PictureFormat::gif: return gif_size(in);
  }
  return std::nullopt;
}

}  // namespace kv::media
