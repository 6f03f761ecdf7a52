#include "base/text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace base {

namespace {

// Default_Ignorable_Code_Point of Unicode 15.0, as ICU 72 reports it. The
// agent must answer the same on Windows, where no ICU can be relied on, so
// the ranges are kept here; a test compares them with ICU's on every code
// point.
constexpr std::array<std::pair<char32_t, char32_t>, 17> kIgnorable{{
    {0x00AD, 0x00AD},
    {0x034F, 0x034F},
    {0x061C, 0x061C},
    {0x115F, 0x1160},
    {0x17B4, 0x17B5},
    {0x180B, 0x180F},
    {0x200B, 0x200F},
    {0x202A, 0x202E},
    {0x2060, 0x206F},
    {0x3164, 0x3164},
    {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFF8},
    {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
}};

}  // namespace

bool DefaultIgnorable(char32_t c) {
  auto it = std::upper_bound(kIgnorable.begin(), kIgnorable.end(), c,
                             [](char32_t v, const auto& r) { return v < r.first; });
  return it != kIgnorable.begin() && c <= std::prev(it)->second;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace base
