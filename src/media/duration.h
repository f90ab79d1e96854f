// Playing time of WAV and MP4 files, read from their chunk and box headers only.
//
// Pure functions over the file they are given; safe to call from any thread. Every problem of the
// file gives "no duration", never an error.
#pragma once

#include <cstdint>
#include <optional>

#include "media/input_file.h"

namespace kv::media {

// The MP4 walk gives up (no duration) below this many nested "moov" boxes...
inline constexpr int kMp4MaxDepth = 32;
// ...and after looking at this many box headers in all.
inline constexpr std::uint32_t kMp4MaxBoxes = 100000;

// Seconds of a RIFF/WAVE file: the "data" chunk's size over the byte rate of a "fmt " chunk met
// before it; nothing when either is missing or zero.
std::optional<double> wav_duration(const InputFile& file);

// Seconds from the first "mvhd" box met while walking the boxes in the byte range [start, end) of
// `file`, descending into "moov" boxes only; nothing when there is none or a box is malformed.
std::optional<double> mp4_duration(const InputFile& file, std::uint64_t start, std::uint64_t end);

}  // namespace kv::media
