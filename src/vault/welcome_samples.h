// The two welcome pictures built into the program: a harbour at dawn and an altered copy of it.
// Both are baseline JFIF JPEGs of 2400 by 1600 pixels, drawn by tools/make_welcome_samples.cpp at
// build time and compiled in as constant bytes.
//
// Constant data; safe to read from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace kv::vault {

inline constexpr const char* kWelcomeOriginalFile = "welcome-original.jpg";
inline constexpr const char* kWelcomeAlteredFile = "welcome-altered.jpg";

// The sample that the catalogue listing seals into the welcome Archive.
std::span<const std::uint8_t> welcome_original_jpeg();

// The same picture visibly changed (the lighthouse gone, a boat added); never sealed.
std::span<const std::uint8_t> welcome_altered_jpeg();

}  // namespace kv::vault
