// Zip files written by hand for the import tests: a stored-or-deflated writer that lays out local
// headers, the central directory and its end record itself, so a test can give it what libzip refuses
// to write (repeated names, "../" names, 20,001 entries) and reuse one deflated blob many times.
// Deflated data comes from libzip itself (deflated_zeros). Pure helpers; safe from any thread.
#pragma once

#include <zip.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kvtest {

inline std::uint32_t crc32_of(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// One entry: stored `data`, or (when `deflated`) `data` holding raw deflate output of
// `plain_size` bytes whose CRC is `crc`.
struct ZipItem {
  std::string name;
  std::string data;
  bool deflated = false;
  std::uint64_t plain_size = 0;
  std::uint32_t crc = 0;
};

inline ZipItem stored(std::string name, std::string data) {
  ZipItem item{std::move(name), std::move(data)};
  item.plain_size = item.data.size();
  item.crc = crc32_of(item.data);
  return item;
}

// `size` zero bytes deflated by libzip, as a reusable entry (renamed by the caller).
inline ZipItem deflated_zeros(std::uint64_t size) {
  TempDir dir;
  const auto path = (dir / "z.zip").string();
  int error = 0;
  zip_t* writer = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(writer, nullptr);
  std::string zeros(size, '\0');
  zip_source_t* source = zip_source_buffer(writer, zeros.data(), zeros.size(), 0);
  const zip_int64_t index = zip_file_add(writer, "z", source, 0);
  EXPECT_GE(index, 0);
  zip_set_file_compression(writer, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  EXPECT_EQ(zip_close(writer), 0);

  zip_t* reader = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(reader, nullptr);
  zip_stat_t stat;
  zip_stat_index(reader, 0, 0, &stat);
  ZipItem item{"z", std::string(stat.comp_size, '\0'), true, stat.size, stat.crc};
  zip_file_t* raw = zip_fopen_index(reader, 0, ZIP_FL_COMPRESSED);
  EXPECT_EQ(zip_fread(raw, item.data.data(), item.data.size()), static_cast<zip_int64_t>(item.data.size()));
  zip_fclose(raw);
  zip_discard(reader);
  return item;
}

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The bytes of a zip holding `items` in order (no zip64: every size below 4 GiB).
inline std::string zip_bytes(const std::vector<ZipItem>& items) {
  std::string out;
  std::string directory;
  for (const auto& item : items) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t method = item.deflated ? 8 : 0;
    auto common = [&](std::string& to) {
      put16(to, 20);  // version needed
      put16(to, 0x0800);  // UTF-8 names
      put16(to, method);
      put16(to, 0);
      put16(to, 0x21);  // 1980-01-01
      put32(to, item.crc);
      put32(to, static_cast<std::uint32_t>(item.data.size()));
      put32(to, static_cast<std::uint32_t>(item.plain_size));
      put16(to, static_cast<std::uint32_t>(item.name.size()));
      put16(to, 0);
    };
    put32(out, 0x04034b50);
    common(out);
    out += item.name;
    out += item.data;
    put32(directory, 0x02014b50);
    put16(directory, 20);  // made by
    common(directory);
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += item.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(items.size() & 0xFFFF));
  put16(out, static_cast<std::uint32_t>(items.size() & 0xFFFF));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace kvtest
