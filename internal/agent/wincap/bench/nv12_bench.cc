// NV12 conversion against libyuv's ARGBToNV12 and memcpy of the same frame,
// and grab + convert of a simulated 1080p desktop. Before timing, the
// converter's output is checked byte for byte against the plain formula.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "wincap/grabber.h"
#include "wincap/nv12.h"

#ifdef HAVE_LIBYUV
#include <libyuv.h>
#endif
#ifndef _WIN32
#include "winsim/winsim.h"
#endif

namespace {

using agent::wincap::bgraToNV12;

// The fixed seed gives the same bytes for a given size on each call, so the converters and memcpy
// are timed on identical pixels and a mismatch in the exactness check can be reproduced.
std::vector<uint8_t> image(int64_t w, int64_t h) {
  std::vector<uint8_t> px(size_t(w * h * 4));
  std::mt19937 rng(1);
  for (auto& b : px) b = static_cast<uint8_t>(rng());
  return px;
}

// The formula in its plainest form, 64-bit throughout.
std::vector<uint8_t> reference(const uint8_t* s, int64_t w, int64_t h) {
  std::vector<uint8_t> out(size_t(w * h * 3 / 2));
  for (int64_t i = 0; i < w * h; i++) {
    int64_t b = s[4 * i], g = s[4 * i + 1], r = s[4 * i + 2];
    // No clamp is needed for luma: the weights add up to 220, so black gives 16 and white gives
    // ((220 * 255 + 128) >> 8) + 16 = 235.
    out[i] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  }
  // Width and height must be even: each 2x2 block yields one U,V pair, and the pairs follow the w
  // * h luma bytes in h / 2 rows of w bytes.
  for (int64_t c = 0; c < h / 2; c++)
    for (int64_t x = 0; x < w; x += 2) {
      int64_t sum[3] = {0, 0, 0};
      for (int64_t dy = 0; dy < 2; dy++)
        for (int64_t dx = 0; dx < 2; dx++)
          for (int k = 0; k < 3; k++) sum[k] += s[4 * ((2 * c + dy) * w + x + dx) + k];
      // The mean is cut, not rounded (255, 255, 255 and 254 give 254), and a converter has to cut
      // at the same point to match byte for byte.
      int64_t b = sum[0] / 4, g = sum[1] / 4, r = sum[2] / 4;
      // The shift rounds negative values down: pure red gives -9562 >> 8 = -38, so U is 90.
      out[w * h + c * w + x] =
          agent::wincap::clamp8(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
      out[w * h + c * w + x + 1] =
          agent::wincap::clamp8(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
  return out;
}

void Converter(benchmark::State& st, int workers) {
  const int64_t w = st.range(0), h = st.range(1);
  auto px = image(w, h);
  std::vector<uint8_t> out;
  for (auto _ : st) {
    out = bgraToNV12(px.data(), w, h, std::move(out), workers);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the BGRA bytes read, not the NV12 bytes written, so the throughput compares directly
  // with the libyuv and memcpy runs.
  st.SetBytesProcessed(int64_t(st.iterations()) * w * h * 4);
}
void BM_ConverterOneThread(benchmark::State& st) {
  Converter(st, 1);
}
void BM_ConverterWorkers(benchmark::State& st) {
  Converter(st, agent::wincap::WorkerLimit());
}

#ifdef HAVE_LIBYUV
void BM_LibyuvARGBToNV12(benchmark::State& st) {
  const int64_t w = st.range(0), h = st.range(1);
  auto px = image(w, h);
  std::vector<uint8_t> out(size_t(w * h * 3 / 2));
  for (auto _ : st) {
    // The interleaved chroma plane starts right after the luma; its stride is also w, since a row
    // holds w / 2 pairs of two bytes. What libyuv calls ARGB lies in memory as B, G, R, A, the
    // order image() stands for here.
    libyuv::ARGBToNV12(px.data(), int(w * 4), out.data(), int(w), out.data() + w * h, int(w),
                       int(w), int(h));
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * w * h * 4);
}
BENCHMARK(BM_LibyuvARGBToNV12)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
#endif

void BM_MemcpyFrame(benchmark::State& st) {
  const int64_t w = st.range(0), h = st.range(1);
  auto px = image(w, h);
  std::vector<uint8_t> out(px.size());
  for (auto _ : st) {
    std::memcpy(out.data(), px.data(), px.size());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * w * h * 4);
}

BENCHMARK(BM_ConverterOneThread)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);
// Wall time decides here, because the calling thread's CPU time would leave out what the workers
// do.
BENCHMARK(BM_ConverterWorkers)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_MemcpyFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

// Grab + convert of the live simulated desktop at 1080p, unscaled and
// scaled to 1280 wide (HALFTONE in the copy).
void BM_GrabConvert(benchmark::State& st) {
#ifndef _WIN32
  winsim::Reset();
#endif
  // A limit of 0 keeps 1920x1080; 1280 gives 1280x720, so that run scales in the copy but converts
  // fewer pixels.
  auto g = agent::wincap::newGrabber({0, 0, 1920, 1080}, st.range(0));
  if (!g) {
    st.SkipWithError(g.error().Message().c_str());
    return;
  }
  // The encoder's own input buffer in the agent: one NV12 frame.
  std::vector<uint8_t> out(size_t(g->DstW() * g->DstH() * 3 / 2));
  for (auto _ : st) {
    g->grab(out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GrabConvert)->Arg(0)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();

bool exact() {
  bool ok = true;
  // 2x2 has a single chroma row to share among 8 workers. 322 is even but no multiple of 4, and
  // 242 rows make 121 chroma rows, which 8 does not divide.
  for (auto [w, h] : {std::pair<int64_t, int64_t>{1280, 720}, {1920, 1080}, {2, 2}, {322, 242}}) {
    auto px = image(w, h);
    auto want = reference(px.data(), w, h);
    bool one = bgraToNV12(px.data(), w, h, {}, 1) == want;
    bool many = bgraToNV12(px.data(), w, h, {}, 8) == want;
    std::printf("exactness %lldx%lld: one thread %s, 8 workers %s\n", (long long)w, (long long)h,
                one ? "exact" : "DIFFERS", many ? "exact" : "DIFFERS");
    ok = ok && one && many;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs ahead of the benchmark flags, so a converter with wrong output ends the program with
  // status 1 before any timing.
  if (!exact()) return 1;
  std::printf("worker limit: %d\n", agent::wincap::WorkerLimit());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
