// BGRA to NV12 with fixed-point BT.601 limited-range coefficients and 2x2
// chroma averaging, spread over up to eight workers per frame.
#pragma once

#include <cstdint>
#include <vector>

namespace agent::wincap {

// The number of workers a frame may use: the logical processors available
// to the process, at most 8, fixed at the first call.
int WorkerLimit();

// One worker's share: row pairs r0 <= c < r1.
struct Band {
  int64_t r0;
  int64_t r1;
  bool operator==(const Band&) const = default;
};
// The bands a frame of rowPairs row pairs is cut into with the given
// worker limit: ceil(p / k) row pairs each, the last one possibly shorter.
std::vector<Band> planBands(int64_t rowPairs, int workerLimit);

// Converts a w x h BGRA image (w and h even, at least 2) into one NV12
// frame of w*h*3/2 bytes. The frame reuses dst's storage when its capacity
// suffices, otherwise it is a new buffer of exactly that size.
std::vector<uint8_t> bgraToNV12(const uint8_t* src, int64_t w, int64_t h, std::vector<uint8_t> dst);
// The same with an explicit worker limit (1 converts on the calling thread).
std::vector<uint8_t> bgraToNV12(const uint8_t* src, int64_t w, int64_t h, std::vector<uint8_t> dst,
                                int workerLimit);
// Into w*h*3/2 bytes at dst.
void bgraToNV12Into(const uint8_t* src, int64_t w, int64_t h, uint8_t* dst, int workerLimit);

// Converts the band of row pairs [r0, r1): their luma rows and chroma rows.
// dst is the whole output frame.
void convertRows(const uint8_t* src, int64_t w, int64_t h, uint8_t* dst, int64_t r0, int64_t r1);

// The row kernel that converts: the best the processor has (the default),
// or one chosen for tests and benchmarks. A kernel the processor lacks falls
// back to the next best.
enum class RowKernel { Best, Scalar, SSE2, AVX2 };
void ForceRowKernel(RowKernel k);
bool HasRowKernel(RowKernel k);

inline uint8_t clamp8(int64_t v) {
  return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v);
}

}  // namespace agent::wincap
