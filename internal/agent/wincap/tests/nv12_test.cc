/*
 * Checks the BGRA to NV12 conversion against fixed colours, a plain 64-bit version of the formula,
 * and itself run with different worker limits. The tests also pin how row pairs are split into
 * bands and when the caller's output buffer is reused. The replaced global operator new feeds a
 * counter, which the last test switches on around its conversions to count what a frame allocates.
 * Random images come from fixed seeds, so a failure repeats.
 */
#include "wincap/nv12.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>

// Counts the allocations of every thread while a test asks for it.
namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// GCC (the mingw build at -O3) inlines these into the standard allocator and
// then takes free() for a mismatch with new: the pair is consistent.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global allocator for the whole test program, so vectors and worker threads pass
// through it too. Counting must not allocate, or it would recurse; an atomic add does not.
void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  // malloc(0) may return null, which would look like exhausted memory here, so zero is raised to
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace agent::wincap {
namespace {

// Builds a tightly packed image of one colour, four bytes a pixel in the order blue, green, red,
// filler.
std::vector<uint8_t> uniform(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px(size_t(w * h * 4));
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 0x5A;  // never read
  }
  return px;
}

TEST(NV12Test, ReferenceColours) {
  // Red traced by hand: Y = ((66 * 255 + 128) >> 8) + 16 = 82, U = ((-38 * 255 + 128) >> 8) + 128
  // = 90 and V = ((112 * 255 + 128) >> 8) + 128 = 240.
  struct Case {
    uint8_t r, g, b, y, u, v;
  } cases[] = {
      {0, 0, 0, 16, 128, 128},  {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
      {255, 0, 0, 82, 90, 240}, {0, 255, 0, 144, 54, 34},       {0, 0, 255, 41, 240, 110},
  };
  const int64_t w = 6, h = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    auto px = uniform(w, h, c.r, c.g, c.b);
    auto out = bgraToNV12(px.data(), w, h, {}, 1);
    ASSERT_EQ(out.size(), size_t(w * h * 3 / 2));
    for (int64_t i = 0; i < w * h; i++) ASSERT_EQ(out[i], c.y) << i;
    for (int64_t i = w * h; i < int64_t(out.size()); i += 2) {
      ASSERT_EQ(out[i], c.u) << i;
      ASSERT_EQ(out[i + 1], c.v) << i;
    }
  }
}

TEST(NV12Test, AveragesTheBlockBeforeTheMatrix) {
  // R = 255, 0, 0, 0: the mean is 63 (remainder dropped), not the mean of
  // four converted pixels.
  std::vector<uint8_t> px(16, 0);
  px[2] = 255;
  auto out = bgraToNV12(px.data(), 2, 2, {}, 8);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], 82);
  EXPECT_EQ(out[1], 16);
  EXPECT_EQ(out[2], 16);
  EXPECT_EQ(out[3], 16);
  EXPECT_EQ(out[4], ((-38 * 63 + 128) >> 8) + 128);  // 118
  EXPECT_EQ(out[5], ((112 * 63 + 128) >> 8) + 128);  // 156
}

TEST(NV12Test, ChromaPairsLandBesideTheirBlock) {
  // 4x4: each 2x2 block a colour of its own; the plane has w bytes per row.
  const int64_t w = 4, h = 4;
  std::vector<uint8_t> px(size_t(w * h * 4), 0);
  auto set = [&](int64_t x, int64_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &px[size_t((y * w + x) * 4)];
    p[0] = b, p[1] = g, p[2] = r;
  };
  const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int64_t by = 0; by < 2; by++)
    for (int64_t bx = 0; bx < 2; bx++)
      for (int64_t y = 0; y < 2; y++)
        for (int64_t x = 0; x < 2; x++) {
          const auto& c = colours[by * 2 + bx];
          set(bx * 2 + x, by * 2 + y, c[0], c[1], c[2]);
        }
  auto out = bgraToNV12(px.data(), w, h, {}, 1);
  // The chroma row of the lower blocks starts w bytes after the first: blue, block 2, is read at
  // uv[4] and uv[5].
  const uint8_t* uv = out.data() + w * h;
  const uint8_t want[4][2] = {{90, 240}, {54, 34}, {240, 110}, {128, 128}};
  for (int c = 0; c < 2; c++)
    for (int bx = 0; bx < 2; bx++) {
      EXPECT_EQ(uv[c * w + bx * 2], want[c * 2 + bx][0]);
      EXPECT_EQ(uv[c * w + bx * 2 + 1], want[c * 2 + bx][1]);
    }
}

// Bands are half-open ranges of row pairs, each ceil(pairs / limit) long except perhaps the last.
// For 540 pairs and limit 8 that is 68, so the last band, 476 to 540, holds 64.
TEST(NV12Test, Bands) {
  struct Case {
    int64_t pairs;
    int limit;
    std::vector<Band> want;
  } cases[] = {
      {1, 8, {{0, 1}}},
      {5, 8, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      {360,
       8,
       {{0, 45}, {45, 90}, {90, 135}, {135, 180}, {180, 225}, {225, 270}, {270, 315}, {315, 360}}},
      {540,
       8,
       {{0, 68},
        {68, 136},
        {136, 204},
        {204, 272},
        {272, 340},
        {340, 408},
        {408, 476},
        {476, 540}}},
      {540, 6, {{0, 90}, {90, 180}, {180, 270}, {270, 360}, {360, 450}, {450, 540}}},
      {540, 1, {{0, 540}}},
      // ceil(10 / 4) = 3 row pairs per band leaves only 4 bands, never more than k.
      {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {9, 4, {{0, 3}, {3, 6}, {6, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pairs << " pairs, limit " << c.limit);
    EXPECT_EQ(planBands(c.pairs, c.limit), c.want);
  }
  EXPECT_GE(WorkerLimit(), 1);
  EXPECT_LE(WorkerLimit(), 8);
}

TEST(NV12Test, WorkersGiveTheSameBytesAsOneThread) {
  std::mt19937 rng(7);
  // 2x2 has a single row pair, fewer than the multi-worker limits tried below, and 322x242 has 121
  // pairs, which none of those limits divides evenly.
  struct Size {
    int64_t w, h;
  } sizes[] = {{2, 2}, {6, 10}, {64, 18}, {1280, 720}, {322, 242}};
  for (auto s : sizes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
    std::vector<uint8_t> px(size_t(s.w * s.h * 4));
    for (auto& b : px) b = static_cast<uint8_t>(rng());
    auto one = bgraToNV12(px.data(), s.w, s.h, {}, 1);
    for (int k : {2, 3, 5, 8}) EXPECT_EQ(bgraToNV12(px.data(), s.w, s.h, {}, k), one) << k;
    EXPECT_EQ(bgraToNV12(px.data(), s.w, s.h, {}), one);
  }
}

// The data pointer tells reuse from a new allocation: an 8x6 image needs 72 bytes, so the 200-byte
// vector is kept and shortened, while the 71-byte one further down is one byte too small and is
// replaced.
TEST(NV12Test, ReusesStorageThatIsLargeEnough) {
  auto px = uniform(8, 6, 10, 20, 30);
  const size_t n = 8 * 6 * 3 / 2;

  std::vector<uint8_t> big(200, 0xEE);
  const uint8_t* storage = big.data();
  auto out = bgraToNV12(px.data(), 8, 6, std::move(big), 4);
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.size(), n);

  // Shrunk in length but not in capacity: still reused, fully overwritten.
  out.resize(3);
  std::fill(out.begin(), out.end(), 0xEE);
  auto again = bgraToNV12(px.data(), 8, 6, std::move(out), 4);
  EXPECT_EQ(again.data(), storage);
  // One of the three 0xEE bytes left in place would show up against this fresh conversion.
  EXPECT_EQ(again, bgraToNV12(px.data(), 8, 6, {}, 1));

  std::vector<uint8_t> small(n - 1);
  const uint8_t* old = small.data();
  auto fresh = bgraToNV12(px.data(), 8, 6, std::move(small), 1);
  EXPECT_NE(fresh.data(), old);
  EXPECT_EQ(fresh.size(), n);
  EXPECT_EQ(fresh.capacity(), n);
}

// The formula itself, in 64 bits, pixel by pixel.
std::vector<uint8_t> reference(const std::vector<uint8_t>& px, int64_t w, int64_t h) {
  std::vector<uint8_t> out(size_t(w * h * 3 / 2));
  auto at = [&](int64_t x, int64_t y, int c) { return int64_t(px[size_t((y * w + x) * 4 + c)]); };
  for (int64_t y = 0; y < h; y++) {
    for (int64_t x = 0; x < w; x++) {
      int64_t b = at(x, y, 0), g = at(x, y, 1), r = at(x, y, 2);
      out[size_t(y * w + x)] = clamp8(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  // Steps by whole 2x2 blocks and reads x + 1 and y + 1, so w and h must be even.
  for (int64_t y = 0; y < h; y += 2) {
    for (int64_t x = 0; x < w; x += 2) {
      int64_t avg[3];
      for (int c = 0; c < 3; c++)
        avg[c] = (at(x, y, c) + at(x + 1, y, c) + at(x, y + 1, c) + at(x + 1, y + 1, c)) >> 2;
      int64_t b = avg[0], g = avg[1], r = avg[2];
      // A chroma row has w / 2 pairs of two bytes, hence w bytes, and x is already even, so it
      // serves as the offset of the pair.
      size_t o = size_t(w * h + (y / 2) * w + x);
      out[o] = clamp8(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      out[o + 1] = clamp8(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  }
  return out;
}

// Each kernel the processor has, forced, against the formula, on widths that
// reach its vector loop and its tail; extreme values included.
TEST(NV12Test, EveryKernelMatchesTheFormula) {
  std::mt19937 rng(11);
  const RowKernel kernels[] = {RowKernel::Scalar, RowKernel::SSE2, RowKernel::AVX2};
  const char* names[] = {"scalar", "SSE2", "AVX2"};
  for (int k = 0; k < 3; k++) {
    if (!HasRowKernel(kernels[k])) {
      std::printf("the %s kernel is not available here\n", names[k]);
      continue;
    }
    ForceRowKernel(kernels[k]);
    for (int64_t w : {2, 14, 16, 18, 30, 32, 34, 48, 62, 64, 66, 98, 130, 642}) {
      const int64_t h = 6;
      std::vector<uint8_t> px(size_t(w * h * 4));
      for (auto& b : px) {
        uint32_t v = rng();
        // About half of the bytes are forced to 0 or 255, so that sums near the ends of their
        // range turn up often.
        b = v % 4 == 0 ? 0 : v % 4 == 1 ? 255 : uint8_t(v >> 8);
      }
      EXPECT_EQ(bgraToNV12(px.data(), w, h, {}, 1), reference(px, w, h))
          << names[k] << " kernel, width " << w;
    }
  }
  // Later tests would otherwise run on the last kernel forced. The loop uses EXPECT, not ASSERT,
  // so a mismatch still gets here.
  ForceRowKernel(RowKernel::Best);
}

// With several workers a frame allocates only its output, and nothing when
// the caller hands back a buffer that is large enough.
TEST(NV12Test, AllocatesOnlyTheOutput) {
  const int64_t w = 1280, h = 720;
  std::vector<uint8_t> px(size_t(w * h * 4), 77);
  auto out = bgraToNV12(px.data(), w, h, {}, 8);  // the workers start here
  for (int limit : {2, 3, 8}) {
    // Counting covers just the conversions: it stops before the EXPECT lines, whose failure
    // messages allocate.
    allocations = 0;
    counting = true;
    out = bgraToNV12(px.data(), w, h, std::move(out), limit);
    out = bgraToNV12(px.data(), w, h, std::move(out), limit);
    counting = false;
    EXPECT_EQ(allocations.load(), 0) << limit << " workers, buffer passed back";
    allocations = 0;
    counting = true;
    auto fresh = bgraToNV12(px.data(), w, h, {}, limit);
    counting = false;
    EXPECT_EQ(allocations.load(), 1) << limit << " workers, no buffer";
    EXPECT_EQ(fresh, out);
  }
}

}  // namespace
}  // namespace agent::wincap
