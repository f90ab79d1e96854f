// make_welcome_samples: draws the two welcome pictures — a harbour at dawn and an altered copy of
// it (the lighthouse taken out, a sailing boat put in) — encodes each as a baseline JFIF JPEG of
// 2400 by 1600 pixels and writes a C++ source file that holds both as constant byte arrays; given a
// folder as well, it also writes the two pictures there as welcome-original.jpg and welcome-altered.jpg.
//
//   make_welcome_samples <output.cpp> [<pictures folder>]
//
// The build runs it and compiles the output into kv_vault (see src/CMakeLists.txt), and the pages
// serve the same two files as /samples/welcome-*.jpg, so the pictures are our own drawing, made from
// this code alone. The drawing is pure arithmetic: the same program
// gives the same pixels on every run. Exit 1 when encoding or writing fails.
#include <filesystem>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "media/card.h"

namespace {

using kv::media::RgbColour;
using kv::media::RgbImage;

constexpr std::uint32_t kWidth = 2400;
constexpr std::uint32_t kHeight = 1600;
constexpr double kHorizon = 1040.0;  // where the sea meets the sky

struct Colour {
  double red = 0;
  double green = 0;
  double blue = 0;
};

Colour mix(Colour a, Colour b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.red + (b.red - a.red) * t, a.green + (b.green - a.green) * t, a.blue + (b.blue - a.blue) * t};
}

RgbColour to_rgb(Colour colour) {
  auto channel = [](double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); };
  return {channel(colour.red), channel(colour.green), channel(colour.blue)};
}

Colour from_rgb(RgbColour colour) { return {double(colour.red), double(colour.green), double(colour.blue)}; }

constexpr Colour kSkyTop{28, 42, 92};
constexpr Colour kSkyGlow{246, 164, 96};
constexpr Colour kSun{255, 236, 176};
constexpr Colour kFarRidge{112, 92, 132};
constexpr Colour kNearRidge{40, 58, 72};
constexpr Colour kSeaNear{10, 42, 58};
constexpr Colour kSeaFar{78, 96, 120};
constexpr Colour kRock{34, 30, 36};
constexpr Colour kWhite{236, 232, 224};
constexpr Colour kRed{196, 48, 42};
constexpr Colour kLamp{255, 226, 120};
constexpr Colour kHull{92, 40, 28};
constexpr Colour kSail{244, 240, 228};

constexpr double kSunX = 1660.0;
constexpr double kSunY = 860.0;
constexpr double kSunRadius = 110.0;

double far_ridge(double x) { return 840.0 + 60.0 * std::sin(x / 310.0) + 34.0 * std::sin(x / 97.0 + 1.3); }
double near_ridge(double x) {
  return 930.0 + 70.0 * std::sin(x / 420.0 + 2.1) + 22.0 * std::sin(x / 61.0) + 10.0 * std::sin(x / 23.0 + 0.4);
}

Colour sky_at(double x, double y) {
  Colour colour = mix(kSkyTop, kSkyGlow, std::pow(y / kHorizon, 2.2));
  const double distance = std::hypot(x - kSunX, y - kSunY);
  if (distance < kSunRadius) return kSun;
  const double glow = std::exp(-(distance - kSunRadius) / 180.0);
  return mix(colour, kSun, 0.65 * glow);
}

Colour land_or_sky_at(double x, double y) {
  if (y >= near_ridge(x)) return mix(kNearRidge, kSeaNear, (y - near_ridge(x)) / 400.0);
  if (y >= far_ridge(x)) return mix(kFarRidge, kSkyGlow, 0.25 * (y - far_ridge(x)) / 200.0);
  return sky_at(x, y);
}

Colour sea_at(double x, double y) {
  const double depth = (y - kHorizon) / (kHeight - kHorizon);
  Colour colour = mix(kSeaFar, kSeaNear, std::sqrt(depth));
  // The sun's path on the water: broken horizontal streaks that widen towards the viewer.
  const double half_width = 40.0 + 260.0 * depth;
  const double across = std::abs(x - kSunX) / half_width;
  if (across < 1.0) {
    const double ripple = 0.5 + 0.5 * std::sin(y / (3.0 + 9.0 * depth) + std::sin(x / 37.0) * 2.0);
    colour = mix(colour, kSkyGlow, (1.0 - across) * ripple * (0.9 - 0.5 * depth));
  }
  // A faint reflection of the sky glow near the horizon.
  return mix(colour, kSkyGlow, 0.35 * std::exp(-(y - kHorizon) / 40.0));
}

void paint(RgbImage& picture, double left, double top, double right, double bottom, Colour colour) {
  const auto x0 = static_cast<std::uint32_t>(std::max(0.0, left));
  const auto y0 = static_cast<std::uint32_t>(std::max(0.0, top));
  const auto x1 = static_cast<std::uint32_t>(std::min<double>(kWidth, right));
  const auto y1 = static_cast<std::uint32_t>(std::min<double>(kHeight, bottom));
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) picture.set(x, y, to_rgb(colour));
  }
}

// A rock on the left shore with a striped lighthouse and its lit lamp.
void draw_lighthouse(RgbImage& picture) {
  for (std::uint32_t y = 960; y < 1140; ++y) {
    const double half = 60.0 + (y - 960.0) * 0.9;
    paint(picture, 440.0 - half, y, 440.0 + half, y + 1.0, kRock);
  }
  constexpr double kTop = 600.0;
  constexpr double kBottom = 980.0;
  for (double y = kTop; y < kBottom; y += 1.0) {
    const double half = 26.0 + (y - kTop) * 0.05;
    const bool red_band = static_cast<int>((y - kTop) / 60.0) % 2 == 1;
    paint(picture, 440.0 - half, y, 440.0 + half, y + 1.0, red_band ? kRed : kWhite);
  }
  paint(picture, 404, 560, 476, 600, kLamp);
  paint(picture, 396, 548, 484, 560, kRock);
  for (std::uint32_t y = 520; y < 548; ++y) paint(picture, 440.0 - (y - 520.0), y, 440.0 + (y - 520.0), y + 1.0, kRock);
  // The lamp's beam, reaching out to the right.
  for (std::uint32_t x = 476; x < 1100; ++x) {
    const double spread = (x - 476.0) * 0.12;
    for (double y = 580.0 - spread; y < 580.0 + spread; y += 1.0) {
      const auto px = static_cast<std::uint32_t>(x);
      const auto py = static_cast<std::uint32_t>(y);
      const double fade = 0.35 * (1.0 - (x - 476.0) / 624.0);
      picture.set(px, py, to_rgb(mix(from_rgb(picture.at(px, py)), kLamp, fade)));
    }
  }
}

// A small sailing boat with a white sail, right of the sun's path.
void draw_boat(RgbImage& picture) {
  constexpr double kLeft = 1040.0;
  constexpr double kRight = 1340.0;
  constexpr double kDeck = 1220.0;
  for (double y = kDeck; y < kDeck + 60.0; y += 1.0) {
    const double inset = (y - kDeck) * 0.9;
    paint(picture, kLeft + inset, y, kRight - inset, y + 1.0, kHull);
  }
  paint(picture, 1184, 960, 1192, kDeck, kRock);
  for (double y = 980.0; y < kDeck - 10.0; y += 1.0) {
    const double reach = (y - 980.0) * 0.55;
    paint(picture, 1194, y, 1194 + reach, y + 1.0, kSail);
    paint(picture, 1182 - reach * 0.6, y, 1182, y + 1.0, mix(kSail, kSkyGlow, 0.2));
  }
}

RgbImage draw_harbour(bool altered) {
  RgbImage picture;
  picture.width = kWidth;
  picture.height = kHeight;
  picture.pixels.resize(std::size_t{kWidth} * kHeight * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const double fx = x + 0.5;
      const double fy = y + 0.5;
      picture.set(x, y, to_rgb(fy < kHorizon ? land_or_sky_at(fx, fy) : sea_at(fx, fy)));
    }
  }
  if (altered) {
    draw_boat(picture);
  } else {
    draw_lighthouse(picture);
  }
  return picture;
}

void write_array(std::ostream& out, const char* name, const std::vector<std::uint8_t>& bytes) {
  out << "alignas(8) constexpr std::uint8_t " << name << "[" << bytes.size() << "] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << "\n};\n";
}

// Writes `bytes` to `path` through a temporary file beside it, so a half-written picture never stands
// under the final name.
bool write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

bool write_pictures(const std::filesystem::path& folder, const std::vector<std::uint8_t>& original,
                    const std::vector<std::uint8_t>& altered) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  return !error && write_file(folder / "welcome-original.jpg", original) &&
         write_file(folder / "welcome-altered.jpg", altered);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: make_welcome_samples <output.cpp> [<pictures folder>]\n";
    return 2;
  }
  auto original = kv::media::encode_card_jpeg(draw_harbour(false));
  auto altered = kv::media::encode_card_jpeg(draw_harbour(true));
  if (!original || !altered) {
    std::cerr << "make_welcome_samples: " << (original ? altered.error() : original.error()) << "\n";
    return 1;
  }
  if (argc == 3 && !write_pictures(argv[2], *original, *altered)) {
    std::cerr << "make_welcome_samples: cannot write the pictures into " << argv[2] << "\n";
    return 1;
  }
  const std::string temporary = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "// Generated by tools/make_welcome_samples.cpp at build time; not edited by hand.\n"
        << "#include \"vault/welcome_samples.h\"\n\n"
        << "namespace kv::vault {\nnamespace {\n\n";
    write_array(out, "kOriginal", *original);
    out << "\n";
    write_array(out, "kAltered", *altered);
    out << "\n}  // namespace\n\n"
        << "std::span<const std::uint8_t> welcome_original_jpeg() { return kOriginal; }\n"
        << "std::span<const std::uint8_t> welcome_altered_jpeg() { return kAltered; }\n\n"
        << "}  // namespace kv::vault\n";
    out.flush();
    if (!out) {
      std::cerr << "make_welcome_samples: cannot write " << temporary << "\n";
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), argv[1]) != 0) {
    std::perror("make_welcome_samples: rename");
    return 1;
  }
  return 0;
}
