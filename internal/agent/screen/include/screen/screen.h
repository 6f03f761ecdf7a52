// Screen geometry: DPI awareness, the virtual desktop's rectangle and the
// monitors with stable numbers. Every coordinate is a physical pixel once
// EnableDPIAwareness has run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace agent::screen {

// A rectangle on the virtual desktop, in physical pixels.
struct Rect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;

  // "1920x1080 en (-1920,0)".
  std::string String() const;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  int64_t ID = 0;    // from 1; the display device's number when names allow
  std::string Name;  // the display device name, e.g. \\.\DISPLAY2
  Rect Bounds;       // the full rectangle, not the work area
  bool Primary = false;
  bool operator==(const Monitor&) const = default;
};

// Makes the process DPI aware, per monitor where Windows can, else system
// wide. Called once at start-up, before any window or coordinate.
void EnableDPIAwareness();

// The bounding rectangle of all monitors, read anew on every call.
Rect Virtual();

// The monitors sorted left to right (then top to bottom), never empty.
base::Result<std::vector<Monitor>> Monitors();

}  // namespace agent::screen

template <>
struct fmt::formatter<agent::screen::Rect> : fmt::formatter<std::string_view> {
  auto format(const agent::screen::Rect& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.String(), ctx);
  }
};
