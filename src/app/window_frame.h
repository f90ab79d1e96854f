// The size and place of window "main": the remembered inner size in "window-frame.json" (in the app
// data folder), where a new window goes on the primary monitor, and which size a resize or move saves.
// All sizes are logical pixels (physical pixels divided by the scale factor) unless a name says physical.
//
// The planning functions are pure and safe from any thread; the file functions touch only
// "window-frame.json" and ignore every failure, as the window's handlers must not fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv::app {

inline constexpr std::string_view kWindowFrameFile = "window-frame.json";

inline constexpr double kMinInnerWidth = 960;
inline constexpr double kMinInnerHeight = 520;
// Below this monitor size a remembered size is not restored: the window is maximised instead.
inline constexpr double kSmallestMonitorWidth = 1100;
inline constexpr double kSmallestMonitorHeight = 640;
inline constexpr double kLargestMonitorShare = 0.9;
inline constexpr double kDefaultWidth = 1280;
inline constexpr double kDefaultHeight = 800;

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A monitor as the display reports it: origin and size in physical pixels, and its scale factor.
struct Monitor {
  double x = 0, y = 0;
  double width = 0, height = 0;
  double scale = 1;
};

// Where window "main" goes: maximised, or `size` with its top-left corner at (`x`, `y`).
struct Placement {
  bool maximise = false;
  LogicalSize size;
  double x = 0, y = 0;
  bool operator==(const Placement&) const = default;
};

// The saved size, as whole logical pixels.
struct FrameSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// What the window reports when it was resized or moved.
struct WindowState {
  bool maximised = false;
  bool minimised = false;
  double physical_width = 0, physical_height = 0;  // the inner size now
  std::optional<double> scale;                     // nullopt when it cannot be read
};

// The scale factor to divide by: at least 1.0 (a smaller or unreadable factor counts as 1.0).
double effective_scale(double scale);

// One number of the frame file's text: the digits and points right after "\"<key>\":" (leading white
// space skipped); nullopt when the key is missing or the run is not a decimal number.
std::optional<double> read_frame_value(std::string_view text, std::string_view key);

// The remembered size in the frame file's text; nullopt unless both width and height read.
std::optional<LogicalSize> parse_window_frame(std::string_view text);

// Where the window goes on `monitor`: on a monitor of at least 1100 by 640 the remembered size (or
// 1280 by 800) kept between the minimum size and 0.9 of the monitor, centred; otherwise maximised.
Placement place_main_window(const Monitor& monitor, const std::optional<LogicalSize>& remembered);

// The size a resize or move saves: nothing while maximised or minimised or below 960 by 520; otherwise
// the inner size in logical pixels rounded to whole numbers (halfway to the even neighbour).
std::optional<FrameSize> size_to_save(const WindowState& state);

// "{\"width\":W,\"height\":H}\n"
std::string window_frame_text(const FrameSize& size);

// <app data folder>/window-frame.json; nullopt when the app data folder cannot be resolved.
std::optional<std::filesystem::path> window_frame_path();

// The remembered size from window-frame.json; nullopt when there is none to read (a link, a FIFO or a
// file over 4 KiB counts as none).
std::optional<LogicalSize> read_window_frame();

// Saves what the window reports, when size_to_save gives a size: creates the folder (0700) and replaces
// the file whole (a link there is replaced, never followed). Every failure is ignored.
void save_window_frame(const WindowState& state);

}  // namespace kv::app
