// document_preview_bench [side] [rounds] [folder]: the poster of a .docx and of an .odt whose embedded
// preview is an 11,500 by 11,500 RGBA PNG (by default; 529 MB of pixels, just within the photo
// decoder's bound), made by shell_thumbnail as sealing and the poster refresh make it, each round (one
// by default) in a child process of its own. Its peak resident memory is compared with the preview's
// pixels held once; the photo thumbnail of the same PNG (make_thumbnail of an image) is printed beside.
//
// Target: peak <= 1.25x the pixels once for both documents, the median of the rounds: the decoded
// pixels are the one large buffer, as they are for a photo; a second copy (another channel order, the
// encoded picture kept alive) would show as 2x. Exits 1 when it is missed.
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "media/shell_thumbnail.h"
#include "media/thumbnail.h"
#include "platform/process_launcher.h"

namespace fs = std::filesystem;

namespace {

using kvbench::give_up;
using kvbench::median;

constexpr double kTarget = 1.25;

// A `side` by `side` RGBA PNG of gradients, opaque; the Sub filter makes every row compress to a few
// hundred bytes, so that the document's entry stays far below its size cap.
void write_png(const fs::path& path, std::uint32_t side) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) give_up("png", path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) give_up("png", "encode");
  png_init_io(png, file);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  std::vector<png_byte> row(std::size_t{side} * 4);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      png_byte* pixel = &row[std::size_t{x} * 4];
      pixel[0] = static_cast<png_byte>(x);
      pixel[1] = static_cast<png_byte>(y);
      pixel[2] = static_cast<png_byte>(x * 2 + y);
      pixel[3] = 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) give_up("zip", command);
}

// A zip archive `document` holding the PNG as `entry`, stored: the PNG is compressed already.
void write_document(const fs::path& document, const fs::path& png, const std::string& entry, const fs::path& work) {
  const fs::path staging = work / (document.filename().string() + ".d");
  fs::create_directories((staging / entry).parent_path());
  fs::copy_file(png, staging / entry);
  run_shell("cd '" + staging.string() + "' && zip -q -0 -r '" + document.string() + "' .");
  fs::remove_all(staging);
}

// Forks a child that makes the thumbnail `make` returns; its peak resident bytes. The child's exit
// status says whether a real thumbnail came out.
template <class Make>
double peak_bytes(Make make) {
  const pid_t child = ::fork();
  if (child < 0) give_up("fork", "");
  if (child == 0) std::_Exit(make() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    give_up("thumbnail", "no thumbnail came out");
  }
  return static_cast<double>(usage.ru_maxrss) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t side = argc > 1 ? static_cast<std::uint32_t>(std::max(128, std::atoi(argv[1]))) : 11500;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;  // peak memory hardly varies
  const fs::path parent = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const kvbench::BenchFolder folder(parent, "kvdocpreviewbench");

  const fs::path png = folder.path / "preview.png";
  write_png(png, side);
  const fs::path docx = folder.path / "Letter.docx";
  const fs::path odt = folder.path / "Letter.odt";
  write_document(docx, png, "docProps/thumbnail.png", folder.path);
  write_document(odt, png, "Thumbnails/thumbnail.png", folder.path);
  const double pixels_once = static_cast<double>(side) * side * 4;

  const auto launcher = kv::platform::bounded_process_launcher();
  const auto programs = kv::media::poster_programs(kv::platform::built_settings());
  const auto poster = [&](const fs::path& document) {
    return [&, document] { return kv::media::shell_thumbnail(launcher, programs, document).has_value(); };
  };
  const auto photo = [&] { return !kv::media::make_thumbnail(png, "image", "preview.png").empty(); };

  std::vector<double> docx_peaks, odt_peaks, photo_peaks;
  for (int round = 0; round < rounds; ++round) {
    docx_peaks.push_back(peak_bytes(poster(docx)));
    odt_peaks.push_back(peak_bytes(poster(odt)));
    photo_peaks.push_back(peak_bytes(photo));
  }
  const double docx_ratio = median(docx_peaks) / pixels_once;
  const double odt_ratio = median(odt_peaks) / pixels_once;
  const bool met = docx_ratio <= kTarget && odt_ratio <= kTarget;
  std::printf("document preview of %u x %u RGBA (PNG %.1f MB, pixels once %.0f MB; median of %d)\n", side, side,
              static_cast<double>(fs::file_size(png)) / 1e6, pixels_once / 1e6, rounds);
  std::printf("  .docx poster peak        %.0f MB  %.2fx the pixels\n", median(docx_peaks) / 1e6, docx_ratio);
  std::printf("  .odt poster peak         %.0f MB  %.2fx the pixels\n", median(odt_peaks) / 1e6, odt_ratio);
  std::printf("  the PNG as a photo       %.0f MB  %.2fx the pixels\n", median(photo_peaks) / 1e6,
              median(photo_peaks) / pixels_once);
  std::printf("  peak / pixels once       %.2fx (target <= %.2fx) %s\n", std::max(docx_ratio, odt_ratio), kTarget,
              met ? "ok" : "MISSED");
  return met ? 0 : 1;
}
