// The latency stamp ("LATCODE v1") that the simulated desktop can paint
// into the top-left corner of every monitor: the wall-clock time at which
// the screen was read, so any receiver that decodes the video can measure
// glass-to-glass latency.
//
// 32 columns x 2 rows of 16x16 blocks (512x32 pixels). Row 0, column i is
// bit 31-i of the value, most significant first: white for 1, black for 0.
// Row 1 is the complement of row 0, so every bit carries its own reference.
// A reader takes the mean luma of the central 8x8 pixels of each block; a
// bit is 1 when the top block is brighter than the bottom one, and the frame
// is rejected when any pair differs by less than 64.
#pragma once

#include <cstdint>
#include <optional>

namespace winsim::latcode {

inline constexpr int32_t kBlock = 16;
inline constexpr int32_t kBits = 32;
inline constexpr int32_t kWidth = kBlock * kBits;  // 512
inline constexpr int32_t kHeight = kBlock * 2;     // 32
inline constexpr int32_t kMinContrast = 64;

// The colour (0x00RRGGBB) of the pixel at (x, y) of the stamp for v.
inline uint32_t Color(uint32_t v, int32_t x, int32_t y) {
  bool bit = (v >> (kBits - 1 - x / kBlock)) & 1;
  if (y >= kBlock) bit = !bit;
  return bit ? 0xFFFFFF : 0x000000;
}

// Reads a stamp from a picture; luma(x, y) gives the luma (0..255) of the
// pixel at (x, y) of the stamp's corner. scale is the picture's size over the
// screen's (a capture narrowed to a width limit shrinks the blocks too).
template <class Luma>
std::optional<uint32_t> Decode(const Luma& luma, double scale = 1.0) {
  auto mean = [&](int32_t bx, int32_t by) {
    // The central 8x8 of the block, in picture pixels.
    int32_t x0 = static_cast<int32_t>((bx * kBlock + 4) * scale);
    int32_t y0 = static_cast<int32_t>((by * kBlock + 4) * scale);
    int32_t n = static_cast<int32_t>(8 * scale);
    if (n < 1) n = 1;
    int64_t sum = 0;
    for (int32_t y = y0; y < y0 + n; y++)
      for (int32_t x = x0; x < x0 + n; x++) sum += luma(x, y);
    return static_cast<int32_t>(sum / (int64_t{n} * n));
  };
  uint32_t v = 0;
  for (int32_t i = 0; i < kBits; i++) {
    int32_t top = mean(i, 0), bottom = mean(i, 1);
    int32_t diff = top - bottom;
    if (diff < kMinContrast && diff > -kMinContrast) return std::nullopt;
    v = (v << 1) | (top > bottom ? 1u : 0u);
  }
  return v;
}

// Milliseconds from a stamp to a later wall-clock time, modulo 2^32 (both
// are Unix milliseconds modulo 2^32); negative when the stamp is later.
inline int64_t Age(uint32_t stamp, uint64_t nowMs) {
  return static_cast<int32_t>(static_cast<uint32_t>(nowMs) - stamp);
}

}  // namespace winsim::latcode
