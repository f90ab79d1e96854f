/*
 * Decodes JPEG, PNG and GIF bytes held in memory into tightly packed 8-bit pixels, and reads and
 * applies the EXIF orientation. decode_picture picks the codec; each decoder checks the dimensions
 * against the memory limit before it sizes its pixel buffer, and gives nothing on failure.
 * Orientation is a separate step: picture_orientation reads the number from the original bytes,
 * orient_picture rearranges the decoded pixels by it, and drop_alpha reduces the result to the
 * three-channel RgbImage. PNG and GIF input goes through small source structs whose position never
 * passes their size.
 */
#include "media/picture_decode.h"

#include <csetjmp>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <turbojpeg.h>

#include "media/cached_reader.h"
#include "media/turbojpeg_handle.h"

namespace kv::media {
namespace {

// Divides the limit instead of multiplying by the pixel size, which leaves one product to worry
// about; for sides of up to 32 bits that product fits in 64. A zero side is refused too, so
// callers need no test of their own for an empty picture.
bool within_memory_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  if (width == 0 || height == 0) return false;
  return width * height <= kDecodeMemoryLimit / bytes_per_pixel;
}

// --- JPEG -----------------------------------------------------------------------------------------

std::optional<Picture> decode_jpeg(std::span<const std::uint8_t> bytes) {
  TurboJpegHandle decoder{tjInitDecompress()};
  if (decoder.handle == nullptr) return std::nullopt;
  auto* data = const_cast<unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colour_space = 0;
  // The header is read first because the output buffer must be sized and checked before
  // decompression writes into it.
  if (tjDecompressHeader3(decoder.handle, data, size, &width, &height, &subsampling, &colour_space) != 0) return std::nullopt;
  if (width <= 0 || height <= 0 || !within_memory_limit(width, height, 3)) return std::nullopt;
  Picture picture{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 3, {}};
  picture.pixels.resize(std::size_t{picture.width} * picture.height * 3);
  // The pitch of 0 tells TurboJPEG that rows are packed without gaps, matching the buffer of width
  // * height * 3 bytes. A warning, such as for data that ends early, is not treated as failure, so
  // a partly damaged photo still gives a picture.
  if (tjDecompress2(decoder.handle, data, size, picture.pixels.data(), width, 0, height, TJPF_RGB, TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(decoder.handle) != TJERR_WARNING) {
    return std::nullopt;
  }
  return picture;
}

// --- PNG ------------------------------------------------------------------------------------------

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position = 0;
};

// libpng expects exactly `count` bytes or an error. png_error does not return, so the copy below
// runs only when enough bytes remain. The subtraction cannot wrap, because the position grows only
// by amounts that passed this test.
void png_read_from_memory(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->size - source->position < count) png_error(png, "truncated");
  if (count == 0) return;  // an empty input has no data pointer to copy from
  std::memcpy(out, source->data + source->position, count);
  source->position += count;
}

// libpng requires that an error handler does not return. This one jumps to the setjmp in
// png_read_into without printing the message.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore_warning(png_structp, png_const_charp) {}

// Owns the two libpng structs and frees them on each way out of decode_png. The info struct may
// still be null when its creation failed.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

// libpng reports errors by longjmp back into this function. Every C++ object it touches lives in
// the caller, so the jump skips no destructor.
bool png_read_into(PngReader& reader, PngSource& source, Picture& picture, std::vector<png_bytep>& rows) {
  png_structp png = reader.png;
  png_infop info = reader.info;
  // Reached a second time, with a non-zero value, when libpng fails in a later call. It must come
  // before the first read call, as an error before it would have no place to jump to.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &source, png_read_from_memory);
  png_read_info(png, info);
  // Eight bits a channel, RGB or RGBA, palettes and low bit depths expanded; no gamma change.
  png_set_expand(png);
  // Together with the expansion above, this brings 16-bit and low-depth pictures alike to one byte
  // a channel. A transparency entry becomes an alpha channel, which is why three or four channels
  // can come out.
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  // Must follow the png_set calls and precede the getters: it recomputes the row size and channel
  // count for the transformed output. Before it, a palette picture would still report one channel.
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const png_byte channels = png_get_channels(png, info);
  // The row pointers below assume width * channels bytes a row, so a different row size would make
  // libpng write outside its row.
  if ((channels != 3 && channels != 4) || png_get_rowbytes(png, info) != std::size_t{width} * channels) return false;
  if (!within_memory_limit(width, height, channels)) return false;
  picture.width = width;
  picture.height = height;
  picture.channels = channels;
  picture.pixels.resize(std::size_t{width} * height * channels);
  rows.resize(height);
  // The row pointers are taken after the resize, since growing the vector could move the pixels
  // and leave them dangling.
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = picture.pixels.data() + std::size_t{y} * width * channels;
  png_read_image(png, rows.data());
  return true;
}

// Everything with a destructor is created here, outside the function that libpng may leave by a
// jump. `source` must outlive the read, because libpng keeps a pointer to it.
std::optional<Picture> decode_png(std::span<const std::uint8_t> bytes) {
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
  if (reader.png == nullptr) return std::nullopt;
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) return std::nullopt;
  PngSource source{bytes.data(), bytes.size()};
  Picture picture;
  std::vector<png_bytep> rows;
  if (!png_read_into(reader, source, picture, rows)) return std::nullopt;
  return picture;
}

// The payload of the first "eXIf" chunk before the image data, walking the chunks by hand.
std::optional<std::span<const std::uint8_t>> png_exif_chunk(std::span<const std::uint8_t> bytes) {
  std::size_t position = 8;  // after the signature
  // Chunk: length (4, big-endian), type (4), data (length), CRC (4).
  while (bytes.size() >= position + 8) {
    const std::uint32_t length = read_be32(bytes.data() + position);
    const auto* type = bytes.data() + position + 4;
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return std::nullopt;
    // Compares the length with what is left instead of adding it to the position, so a huge length
    // cannot lead past the end.
    if (bytes.size() - position - 8 < length) return std::nullopt;
    if (std::memcmp(type, "eXIf", 4) == 0) return bytes.subspan(position + 8, length);
    if (bytes.size() - position - 8 - length < 4) return std::nullopt;
    // Steps over header, data and CRC. The first chunk at 8 with 13 data bytes puts the next one
    // at 8 + 8 + 13 + 4 = 33. The CRC is skipped without being verified.
    position += std::size_t{8} + length + 4;
  }
  return std::nullopt;
}

// --- GIF ------------------------------------------------------------------------------------------

struct GifSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position = 0;
};

// Unlike the PNG callback, this may return fewer bytes than asked for; giflib compares the count
// with its request and reports the shortfall itself.
int gif_read_from_memory(GifFileType* gif, GifByteType* out, int count) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  if (count <= 0) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), source->size - source->position);
  if (n == 0) return 0;  // the end, or an empty input whose data pointer is null
  std::memcpy(out, source->data + source->position, n);
  source->position += n;
  return static_cast<int>(n);
}

// Lets unique_ptr close the decoder on early returns. The close error is dropped because the frame
// has been decoded or given up by then.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};

// The transparent colour index of a graphic control extension, or -1.
int transparent_index(const GifByteType* extension) {
  // Block size (1) = 4, packed flags (1; bit 0 = has transparency), delay (2), transparent index (1).
  if (extension == nullptr || extension[0] < 4 || (extension[1] & 1) == 0) return -1;
  // The result is 0 to 255, so the -1 for no transparency can never equal a pixel's index.
  return extension[4];
}

// Reads one extension to its end. A graphic control block updates `transparent` for the frame that
// follows; other extensions leave it as it was.
bool skip_gif_extension(GifFileType* gif, int& transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
  if (code == GRAPHICS_EXT_FUNC_CODE) transparent = transparent_index(block);
  // The remaining sub-blocks have to be consumed even though they are unused, or the next record
  // type would be read from the middle of this extension.
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

// Paints the current frame onto `canvas` (RGBA, the logical screen); transparent pixels stay clear.
bool paint_gif_frame(GifFileType* gif, int transparent, Picture& canvas) {
  const GifImageDesc& frame = gif->Image;
  // A frame's own colour table takes precedence over the shared one of the screen.
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr || frame.Width <= 0 || frame.Height <= 0) return false;
  if (!within_memory_limit(frame.Width, frame.Height, 4)) return false;
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  auto paint_row = [&](int row) {
    // The line is decoded before its position is checked, because the compressed rows can only be
    // read in sequence. A row outside the canvas is thus consumed and then ignored.
    if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return false;
    const std::int64_t y = std::int64_t{frame.Top} + row;
    if (y < 0 || y >= canvas.height) return true;
    for (int column = 0; column < frame.Width; ++column) {
      const std::int64_t x = std::int64_t{frame.Left} + column;
      const int index = line[static_cast<std::size_t>(column)];
      // Skips pixels beyond the canvas, transparent ones, and indexes past the end of the colour
      // table, which would otherwise read outside it.
      if (x < 0 || x >= canvas.width || index == transparent || index >= colours->ColorCount) continue;
      const GifColorType& colour = colours->Colors[index];
      std::uint8_t* pixel = canvas.pixels.data() + (static_cast<std::size_t>(y) * canvas.width + static_cast<std::size_t>(x)) * 4;
      pixel[0] = colour.Red;
      pixel[1] = colour.Green;
      pixel[2] = colour.Blue;
      pixel[3] = 0xFF;
    }
    return true;
  };
  if (frame.Interlace) {
    // Interlaced rows arrive in four passes: every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
    constexpr int kStart[] = {0, 4, 2, 1};
    constexpr int kStep[] = {8, 8, 4, 2};
    // With 10 rows the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    for (int pass = 0; pass < 4; ++pass) {
      for (int row = kStart[pass]; row < frame.Height; row += kStep[pass]) {
        if (!paint_row(row)) return false;
      }
    }
  } else {
    for (int row = 0; row < frame.Height; ++row) {
      if (!paint_row(row)) return false;
    }
  }
  return true;
}

// Walks the records up to the first image and returns the canvas right after painting it, so later
// frames of an animation are not read.
std::optional<Picture> decode_gif(std::span<const std::uint8_t> bytes) {
  GifSource source{bytes.data(), bytes.size()};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gif_read_from_memory, &error));
  if (!gif) return std::nullopt;
  if (gif->SWidth <= 0 || gif->SHeight <= 0 || !within_memory_limit(gif->SWidth, gif->SHeight, 4)) return std::nullopt;
  Picture canvas{static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight), 4, {}};
  // Zero in all four bytes means clear, so parts of the screen that the frame does not cover stay
  // transparent.
  canvas.pixels.assign(std::size_t{canvas.width} * canvas.height * 4, 0);
  int transparent = -1;
  while (true) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return std::nullopt;
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE:
        // The descriptor must be read first: it fills gif->Image, from which paint_gif_frame takes
        // the frame's size, position and colours.
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR || !paint_gif_frame(gif.get(), transparent, canvas)) return std::nullopt;
        return canvas;
      case EXTENSION_RECORD_TYPE:
        if (!skip_gif_extension(gif.get(), transparent)) return std::nullopt;
        break;
      default:
        return std::nullopt;  // the stream ended before its first frame
    }
  }
}

// --- EXIF -----------------------------------------------------------------------------------------

struct ExifDataUnref {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// `block` is either a whole JPEG or an "Exif\0\0" block; libexif finds the APP1 segment in the former.
std::optional<int> exif_orientation(std::span<const std::uint8_t> block) {
  std::unique_ptr<ExifData, ExifDataUnref> exif(exif_data_new());
  if (!exif) return std::nullopt;
  // Read what is stored; no repairs that could invent entries.
  exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(exif.get(), block.data(), static_cast<unsigned int>(block.size()));
  // The entry is borrowed from `exif` and must not be freed separately. IFD 0 describes the main
  // picture.
  ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  // The stored type and size are checked because exif_get_short reads two bytes from the entry's
  // data whatever it holds.
  if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || entry->size < 2) return std::nullopt;
  const int orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif.get()));
  if (orientation < 1 || orientation > 8) return std::nullopt;
  return orientation;
}

}  // namespace

std::optional<Picture> decode_picture(std::span<const std::uint8_t> bytes, PictureFormat format) {
  // Empty bytes carry a null data pointer that no codec library should be handed.
  if (bytes.empty()) return std::nullopt;
  switch (format) {
    case PictureFormat::jpeg: return decode_jpeg(bytes);
    case PictureFormat::png: return decode_png(bytes);
    case PictureFormat::gif: return decode_gif(bytes);
  }
  return std::nullopt;
}

std::optional<int> picture_orientation(std::span<const std::uint8_t> bytes, PictureFormat format) {
  // libexif takes the length as an unsigned int, so larger input would be cut to a wrong length by
  // the cast in exif_orientation.
  if (bytes.empty() || bytes.size() > 0xFFFFFFFFULL) return std::nullopt;
  if (format == PictureFormat::jpeg) return exif_orientation(bytes);
  if (format != PictureFormat::png) return std::nullopt;
  auto chunk = png_exif_chunk(bytes);
  if (!chunk) return std::nullopt;
  // The chunk holds the bare TIFF structure; libexif wants it behind the usual "Exif\0\0" header.
  std::vector<std::uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  // The six added bytes keep the block within the length limit tested above, since the chunk is at
  // least 16 bytes shorter than the file: 8 for the signature and 8 for its own header.
  block.insert(block.end(), chunk->begin(), chunk->end());
  return exif_orientation(block);
}

// Goes through the output pixels and looks up the stored pixel for each, so no output pixel is
// left unset. Orientation 1 and values outside 1 to 8 return the picture unchanged.
Picture orient_picture(Picture picture, int orientation) {
  if (orientation < 2 || orientation > 8) return picture;
  const std::size_t w = picture.width, h = picture.height, c = picture.channels;
  // Orientations 5 to 8 exchange rows and columns, so width and height trade places while the byte
  // count stays the same.
  const bool swaps = orientation >= 5;
  Picture turned{swaps ? picture.height : picture.width, swaps ? picture.width : picture.height, picture.channels, {}};
  turned.pixels.resize(picture.pixels.size());
  const std::size_t out_w = turned.width, out_h = turned.height;
  for (std::size_t y = 0; y < out_h; ++y) {
    for (std::size_t x = 0; x < out_w; ++x) {
      std::size_t sx = x, sy = y;
      // Example for 6 with a stored picture 3 wide and 2 high: the output is 2 wide and 3 high,
      // its pixel (0, 0) comes from stored (0, 1) and its pixel (1, 0) from stored (0, 0), a
      // quarter turn clockwise.
      switch (orientation) {
        case 2: sx = w - 1 - x; break;                     // mirrored left-right
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;     // turned half way
        case 4: sy = h - 1 - y; break;                     // mirrored top-bottom
        case 5: sx = y; sy = x; break;                     // mirrored along the main diagonal
        case 6: sx = y; sy = h - 1 - x; break;             // stored a quarter turn anticlockwise
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;     // mirrored along the other diagonal
        case 8: sx = w - 1 - y; sy = x; break;             // stored a quarter turn clockwise
      }
      std::memcpy(turned.pixels.data() + (y * out_w + x) * c, picture.pixels.data() + (sy * w + sx) * c, c);
    }
  }
  return turned;
}

// Takes over the pixel buffer and, for four channels, closes the gaps in place. Alpha is discarded
// without blending, so colour bytes stay as they were; a three-channel picture passes through
// untouched.
RgbImage drop_alpha(Picture picture) {
  RgbImage rgb{picture.width, picture.height, std::move(picture.pixels)};
  if (picture.channels == 4) {
    const std::size_t count = std::size_t{rgb.width} * rgb.height;
    for (std::size_t i = 0; i < count; ++i) {
      // Going forwards is essential: the target i * 3 never runs ahead of the source i * 4, so no
      // unread pixel is overwritten. Early pixels overlap, for example bytes 4 to 6 moving to 3 to
      // 5, which is why this is memmove and not memcpy.
      std::memmove(rgb.pixels.data() + i * 3, rgb.pixels.data() + i * 4, 3);
    }
    rgb.pixels.resize(count * 3);
  }
  return rgb;
}

}  // namespace kv::media
