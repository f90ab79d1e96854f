/*
 * Reads and writes the remembered window size and works out where a new window goes. On the way
 * in, read_window_frame loads the text and place_main_window fits the parsed size to the monitor;
 * on the way out, save_window_frame lets size_to_save decide whether there is anything to write.
 * The planning works in logical pixels, so physical values are divided by effective_scale first.
 */
#include "app/window_frame.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/text_trim.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace kv::app {
namespace {

// The file holds two small numbers; anything longer is not ours and is not read whole.
constexpr std::uint64_t kMaxFrameFileBytes = 4096;
constexpr std::string_view kFrameFileTooLarge = "window-frame.json is too large";

// No sign or exponent is accepted: "-5" gives an empty run and is refused, while "1e3" stops at
// the "e" and reads as 1.
bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Halfway values go to the even neighbour (1280.5 -> 1280, 1281.5 -> 1282).
std::int64_t round_half_even(double value) {
  const double floor = std::floor(value);
  const double fraction = value - floor;
  double rounded = floor;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

// An infinite scale would shrink every size to 0 and a NaN would spread through the arithmetic, so
// callers can divide by this result without a check of their own.
double effective_scale(double scale) { return std::isfinite(scale) && scale >= 1.0 ? scale : 1.0; }

std::optional<double> read_frame_value(std::string_view text, std::string_view key) {
  // The colon must follow the closing quote directly, as window_frame_text writes it; white space
  // is accepted only after the colon. The first match in the text counts.
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::size_t found = text.find(needle);
  if (found == std::string_view::npos) return std::nullopt;
  std::string_view piece = text.substr(found + needle.size());
  piece = trim_start_space(piece);
  const auto run_end = std::find_if_not(piece.begin(), piece.end(), is_number_char);
  const std::string_view run = piece.substr(0, static_cast<std::size_t>(run_end - piece.begin()));
  // Refuses an empty run, a lone "." and runs such as "1.2.3".
  if (std::count(run.begin(), run.end(), '.') > 1 || run.find_first_of("0123456789") == std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value);
  // A run of digits too large for a double ends here as an error.
  if (error != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return value;
}

std::optional<LogicalSize> parse_window_frame(std::string_view text) {
  const auto width = read_frame_value(text, "width");
  const auto height = read_frame_value(text, "height");
  if (!width || !height) return std::nullopt;
  return LogicalSize{*width, *height};
}

Placement place_main_window(const Monitor& monitor, const std::optional<LogicalSize>& remembered) {
  const double scale = effective_scale(monitor.scale);
  const double monitor_width = monitor.width / scale;
  const double monitor_height = monitor.height / scale;
  // The test uses logical pixels: a 1920 by 1080 monitor at scale 2 measures 960 by 540 and gets a
  // maximised window.
  if (monitor_width < kSmallestMonitorWidth || monitor_height < kSmallestMonitorHeight) {
    Placement maximised;
    maximised.maximise = true;
    return maximised;
  }
  const LogicalSize wanted = remembered.value_or(LogicalSize{kDefaultWidth, kDefaultHeight});
  // The monitor's share is applied last, so it wins over a large remembered size: on a 1100 by 640
  // monitor the default 1280 by 800 becomes 990 by 576. That is still above the minimum size, so
  // the two limits cannot conflict on a monitor that passed the test above.
  const double width = std::min(kLargestMonitorShare * monitor_width, std::max(kMinInnerWidth, wanted.width));
  const double height = std::min(kLargestMonitorShare * monitor_height, std::max(kMinInnerHeight, wanted.height));
  // With 1280 by 800 on a 1920 by 1080 monitor at scale 1, the corner is 320 by 140 from the
  // monitor's origin. The origin is physical and needs the same division.
  return Placement{.maximise = false,
                   .size = {width, height},
                   .x = (monitor_width - width) * 0.5 + monitor.x / scale,
                   .y = (monitor_height - height) * 0.5 + monitor.y / scale};
}

std::optional<FrameSize> size_to_save(const WindowState& state) {
  if (state.maximised || state.minimised) return std::nullopt;
  const double scale = effective_scale(state.scale.value_or(1.0));
  const double width = state.physical_width / scale;
  const double height = state.physical_height / scale;
  // Written as a negation so that a NaN size is refused too. The test comes before rounding: a
  // width of 959.9 is not saved, although it would round to 960.
  if (!(width >= kMinInnerWidth && height >= kMinInnerHeight)) return std::nullopt;
  return FrameSize{round_half_even(width), round_half_even(height)};
}

std::string window_frame_text(const FrameSize& size) {
  return fmt::format("{{\"width\":{},\"height\":{}}}\n", size.width, size.height);
}

std::optional<std::filesystem::path> window_frame_path() {
  auto folder = platform::app_data_folder();
  if (!folder) return std::nullopt;
  return *folder / kWindowFrameFile;
}

std::optional<LogicalSize> read_window_frame() {
  const auto path = window_frame_path();
  if (!path) return std::nullopt;
  const auto text = platform::read_regular_file(*path, kMaxFrameFileBytes, kFrameFileTooLarge);
  if (!text) return std::nullopt;
  return parse_window_frame(*text);
}

void save_window_frame(const WindowState& state) {
  // Decided before any file is touched, so a maximised or minimised window leaves the last saved
  // size as it was.
  const auto size = size_to_save(state);
  if (!size) return;
  const auto path = window_frame_path();
  if (!path) return;
  if (!platform::create_folders(path->parent_path())) return;
  (void)platform::write_file_atomic(*path, window_frame_text(*size));
}

}  // namespace kv::app
