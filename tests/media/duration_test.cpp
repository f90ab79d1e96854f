/*
 * Feeds hand-built WAV and MP4 bytes to the duration readers and expects either an exact number of
 * seconds or no value at all. The two helpers write the bytes to a fresh temporary file, open it
 * without following links and pass the open file on. A duration is one division, data size by byte
 * rate for WAV and duration by time scale for MP4, so the expected doubles can be compared without
 * a tolerance.
 */
#include <gtest/gtest.h>

#include <optional>

#include "media/duration.h"
#include "media_fixtures.h"
#include "support/temp_dir.h"

using namespace mediatest;
using kv::media::open_input_file;
using kv::platform::AtLink;

namespace {

std::optional<double> wav_of(const std::string& bytes) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "a.wav", bytes);
  auto file = open_input_file(tmp / "a.wav", AtLink::refuse);
  return kv::media::wav_duration(*file);
}

std::optional<double> mp4_of(const std::string& bytes) {
  kvtest::TempDir tmp;
  kvtest::write_file(tmp / "a.mp4", bytes);
  auto file = open_input_file(tmp / "a.mp4", AtLink::refuse);
  return kv::media::mp4_duration(*file, 0, file->size());
}

}  // namespace

TEST(WavDuration, WalksChunksInOrder) {
  // At 176400 bytes a second, 88200 bytes last 0.5 seconds.
  const std::string data(88200, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<double> seconds;
  };
  // `wav_chunk` adds a pad byte that the chunk size leaves out, so a reader that skipped only the
  // 3 bytes of LIST would look for the next header one byte early. For the odd fmt, `substr(8)`
  // drops the chunk header and the added `x` makes a 17-byte body; 250 bytes at 1000 a second give
  // 0.25. The fmt cut to 16 bytes ends just before its byte rate.
  const Case cases[] = {
      {"fmt then data", riff_wave_header() + wav_fmt_chunk(176400) + wav_chunk("data", data), 0.5},
      {"odd chunk before data is padded",
       riff_wave_header() + wav_fmt_chunk(176400) + wav_chunk("LIST", "abc") + wav_chunk("data", data), 0.5},
      {"odd fmt chunk is padded",
       riff_wave_header() + wav_chunk("fmt ", wav_fmt_chunk(1000).substr(8) + "x") + wav_chunk("data", std::string(250, 'd')),
       0.25},
      {"data before fmt", riff_wave_header() + wav_chunk("data", data) + wav_fmt_chunk(176400), std::nullopt},
      {"byte rate zero", riff_wave_header() + wav_fmt_chunk(0) + wav_chunk("data", data), std::nullopt},
      {"fmt shorter than 16 bytes leaves no rate",
       riff_wave_header() + wav_chunk("fmt ", std::string(14, '\x01')) + wav_chunk("data", data), std::nullopt},
      {"empty data", riff_wave_header() + wav_fmt_chunk(176400) + wav_chunk("data", ""), std::nullopt},
      {"fmt cut short", riff_wave_header() + wav_fmt_chunk(176400).substr(0, 16), std::nullopt},
      {"no data chunk", riff_wave_header() + wav_fmt_chunk(176400), std::nullopt},
      {"not RIFF", "RIFX" + riff_wave_header().substr(4) + wav_fmt_chunk(176400) + wav_chunk("data", data), std::nullopt},
      {"not WAVE", riff_wave_header().substr(0, 8) + "AVI " + wav_fmt_chunk(176400) + wav_chunk("data", data), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wav_of(c.bytes), c.seconds) << c.what;
}

TEST(Mp4Duration, FindsTheMovieHeaderAtTopLevelOrInsideMoovOnly) {
  const std::string ftyp = mp4_box("ftyp", "isom0000");
  const std::string mdat = mp4_box("mdat", std::string(1000, 'm'));
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<double> seconds;
  };
  // Accepted values are duration over time scale, as in 12345 / 1000 = 12.345. A version 0 body
  // needs 20 bytes to reach the end of its duration, so 19 is one too few. The box beyond the end
  // claims 0x1000 bytes while taking up 9, and a size of 7 cannot cover its own 8-byte header.
  // Where moov has no mvhd, the later top-level one must not be used.
  const Case cases[] = {
      {"v0 inside moov after mdat", ftyp + mdat + mp4_box("moov", mvhd_v0(1000, 12345)), 12.345},
      {"v1", ftyp + mp4_box("moov", mp4_box("udta", "x") + mvhd_v1(90000, 90000ULL * 7200)), 7200.0},
      {"top-level mvhd", ftyp + mvhd_v0(600, 300), 0.5},
      {"64-bit box sizes are followed", ftyp + mp4_large_box("mdat", "abc") + mp4_large_box("moov", mvhd_v0(10, 25)), 2.5},
      {"nested moov", mp4_box("moov", mp4_box("moov", mvhd_v0(1, 3))), 3.0},
      {"first box of size 0", std::string(4, '\0') + "ftyp" + mp4_box("moov", mvhd_v0(1000, 1)), std::nullopt},
      {"moov without mvhd stops the walk",
       ftyp + mp4_box("moov", mp4_box("trak", "x")) + mvhd_v0(1000, 5000), std::nullopt},
      {"time scale 0", mp4_box("moov", mvhd_v0(0, 5)), std::nullopt},
      {"unknown mvhd version", mp4_box("moov", mp4_box("mvhd", std::string(1, '\x02') + std::string(40, '\0'))), std::nullopt},
      {"v0 mvhd too short", mp4_box("moov", mp4_box("mvhd", std::string(19, '\0'))), std::nullopt},
      {"empty mvhd", mp4_box("moov", mp4_box("mvhd", "")), std::nullopt},
      {"box beyond the end", ftyp + mp4_box("free", "x").replace(0, 4, std::string("\x00\x00\x10\x00", 4)), std::nullopt},
      {"size smaller than its header", std::string("\x00\x00\x00\x07", 4) + "moov" + mvhd_v0(1, 1), std::nullopt},
      {"64-bit size past the largest offset",
       ftyp + std::string("\x00\x00\x00\x01", 4) + "free" + std::string(8, '\xFF') + mp4_box("moov", mvhd_v0(1, 1)),
       std::nullopt},
      {"Matroska", std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01", 9) + std::string(100, '\0'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mp4_of(c.bytes), c.seconds) << c.what;
}

TEST(Mp4Duration, RespectsTheRangeItIsGiven) {
  kvtest::TempDir tmp;
  // The ftyp box takes 8 + 4 = 12 bytes, which makes 12 the offset of moov.
  const std::string bytes = mp4_box("ftyp", "isom") + mp4_box("moov", mvhd_v0(4, 10));
  kvtest::write_file(tmp / "a.mp4", bytes);
  auto file = open_input_file(tmp / "a.mp4", AtLink::refuse);
  EXPECT_EQ(kv::media::mp4_duration(*file, 12, bytes.size()), 2.5) << "starting at the moov box";
  EXPECT_EQ(kv::media::mp4_duration(*file, 0, 12), std::nullopt) << "the range ends before the moov box";
  EXPECT_EQ(kv::media::mp4_duration(*file, 5, 12), std::nullopt) << "fewer than 8 bytes of range";
  // Adding a header's 8 bytes to this start would wrap around to a small offset.
  EXPECT_EQ(kv::media::mp4_duration(*file, UINT64_MAX - 4, UINT64_MAX), std::nullopt);
}

TEST(Mp4Duration, GivesUpOnHostileNestingAndEndlessBoxLists) {
  // 100,000 nested moov boxes: each level costs 8 bytes, far below the stack's reach.
  constexpr int kLevels = 100000;
  std::string nested;
  nested.reserve(kLevels * 8 + 200);
  const std::string inner = mvhd_v0(1, 1);
  // Headers are written outermost first with computed sizes, from 800108 bytes down to 116,
  // because wrapping with `mp4_box` would copy the growing string at each level.
  for (int level = 0; level < kLevels; ++level) {
    const std::uint32_t size = static_cast<std::uint32_t>((kLevels - level) * 8 + inner.size());
    nested += std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                          static_cast<char>(size)} + "moov";
  }
  nested += inner;
  EXPECT_EQ(mp4_of(nested), std::nullopt);

  std::string shallow;
  // The first pass wraps the movie header and later ones wrap the previous result, giving exactly
  // `kMp4MaxDepth` moov boxes.
  for (int level = 0; level < kv::media::kMp4MaxDepth; ++level) shallow = mp4_box("moov", shallow.empty() ? inner : shallow);
  EXPECT_EQ(mp4_of(shallow), 1.0) << "nesting up to the bound still works";

  std::string many;
  // The empty boxes use up the whole allowance, so the valid moov behind them comes one box too
  // late.
  for (std::uint32_t i = 0; i < kv::media::kMp4MaxBoxes; ++i) many += mp4_box("free", "");
  EXPECT_EQ(mp4_of(many + mp4_box("moov", inner)), std::nullopt);
}
