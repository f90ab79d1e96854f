// Documents and videos made by the tests: PDFs written by hand, zip archives (office files) written
// with libzip, videos encoded by Debian's ffmpeg, and small shell scripts that stand in for a decoder.
//
// Header-only so that the command and archive tests use the same fixtures; each function writes
// only the path it is given and is safe to call from several tests at once.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace doctest_fixtures {

// A one-page PDF of `width` by `height` points: the whole page filled with the colour `rgb` (three
// numbers 0 to 1, as PDF writes them), then "Poster text" in Helvetica, a font the file does not embed.
inline std::string make_pdf(int width, int height, const std::string& rgb = "0.2 0.6 0.3") {
  const std::string content = rgb + " rg 0 0 " + std::to_string(width) + " " + std::to_string(height) +
                              " re f 0 0 0 rg BT /F1 36 Tf 20 " + std::to_string(height / 2) + " Td (Poster text) Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
          "] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Writes a zip archive holding `entries` (deflated) at `path`.
inline void write_zip(const std::filesystem::path& path, const ZipEntries& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << error;
  for (const auto& [name, bytes] : entries) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(archive);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

// Encodes a one-second video of `width` by `height` in one colour with ffmpeg; the container follows
// the extension of `path`.
inline void make_video(const std::filesystem::path& path, int width, int height, const std::string& colour = "0xE04020") {
  const std::string command = "ffmpeg -nostdin -v error -f lavfi -i 'color=c=" + colour + ":s=" + std::to_string(width) +
                              "x" + std::to_string(height) + ":r=5' -t 1 -pix_fmt yuv420p -y '" + path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A shell script at `path` (mode 0755) that stands in for a decoder.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  kvtest::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace doctest_fixtures
