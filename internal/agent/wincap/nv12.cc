#include "wincap/nv12.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace agent::wincap {

namespace {

int availableProcessors() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
#endif
  return static_cast<int>(std::thread::hardware_concurrency());
}

// One frame's work: its bands are taken one at a time by the pool's workers
// and the caller, through an index; the caller waits until all are done.
// It lives on the caller's stack, so a frame allocates nothing.
struct frameJob {
  const uint8_t* src;
  int64_t w, h;
  uint8_t* out;
  int64_t pairs, chunk, bands;
  int64_t next = 0;           // the next band to take; under the pool's lock
  int64_t finished = 0;       // under the pool's lock
  frameJob* later = nullptr;  // the pool's list of frames with bands left
};

// Workers live for the whole process, so a frame pays for a wake-up, not
// for starting threads.
class Pool {
 public:
  explicit Pool(int threads) {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { loop(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Converts the frame's bands with the workers and the calling thread.
  void Run(frameJob& f) {
    std::unique_lock lock(mu_);
    f.later = frames_;
    frames_ = &f;
    if (f.bands > 2) {
      work_.notify_all();
    } else {
      work_.notify_one();
    }
    for (int64_t b; (b = take(f)) >= 0;) {
      lock.unlock();
      band(f, b);
      lock.lock();
      f.finished++;
    }
    done_.wait(lock, [&] { return f.finished == f.bands; });
  }

 private:
  // A band of the frame, or -1 when none is left (the frame then leaves the
  // list). Under the lock.
  int64_t take(frameJob& f) {
    if (f.next < f.bands) return f.next++;
    for (frameJob** p = &frames_; *p; p = &(*p)->later) {
      if (*p == &f) {
        *p = f.later;
        break;
      }
    }
    return -1;
  }

  static void band(const frameJob& f, int64_t b) {
    int64_t r0 = b * f.chunk;
    convertRows(f.src, f.w, f.h, f.out, r0, std::min(r0 + f.chunk, f.pairs));
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || frames_; });
      if (stop_) return;
      frameJob& f = *frames_;
      int64_t b = take(f);
      if (b < 0) continue;
      lock.unlock();
      band(f, b);
      lock.lock();
      // The caller reads finished under the same lock, so the frame is still
      // there until it is seen complete.
      if (++f.finished == f.bands) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  frameJob* frames_ = nullptr;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// With the calling thread, as many bands at once as the worker limit
// allows; bands beyond that wait for a free worker.
Pool& pool() {
  static Pool p(std::max(WorkerLimit() - 1, 1));
  return p;
}

// The arithmetic runs in 32 bits: every intermediate fits, and the results
// are those of the 64-bit formulas (>> on a negative value is a floor).
inline uint8_t luma(const uint8_t* p) {
  int32_t b = p[0], g = p[1], r = p[2];
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

inline void chromaPair(const uint8_t* a, const uint8_t* b, uint8_t* dst) {
  int32_t bb = (a[0] + a[4] + b[0] + b[4]) >> 2;
  int32_t gg = (a[1] + a[5] + b[1] + b[5]) >> 2;
  int32_t rr = (a[2] + a[6] + b[2] + b[6]) >> 2;
  dst[0] = clamp8(((-38 * rr - 74 * gg + 112 * bb + 128) >> 8) + 128);
  dst[1] = clamp8(((112 * rr - 94 * gg - 18 * bb + 128) >> 8) + 128);
}

#if defined(__x86_64__)
// 16 pixels at a time. Pixels widen to 16-bit lanes, pmaddwd applies two
// coefficients at once into exact 32-bit sums, and the saturating packs are
// the clamp. The rounding terms fold the +16 and +128 offsets in:
// (s + 128 + 16*256) >> 8 == ((s + 128) >> 8) + 16, likewise for +128.

// Sums the two halves of each pixel's pmaddwd result: [a0 b0 a1 b1],
// [c0 d0 c1 d1] -> [a0+b0, a1+b1, c0+d0, c1+d1].
inline __m128i pairSums(__m128i x, __m128i y) {
  __m128 ev = _mm_shuffle_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), _MM_SHUFFLE(2, 0, 2, 0));
  __m128 od = _mm_shuffle_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), _MM_SHUFFLE(3, 1, 3, 1));
  return _mm_add_epi32(_mm_castps_si128(ev), _mm_castps_si128(od));
}

inline __m128i luma4(__m128i px, __m128i coef, __m128i round) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), coef);
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), coef);
  return _mm_srli_epi32(_mm_add_epi32(pairSums(lo, hi), round), 8);
}

void lumaRowSSE2(const uint8_t* __restrict src, uint8_t* __restrict dst, int64_t w) {
  const __m128i coef = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
  const __m128i round = _mm_set1_epi32(128 + 16 * 256);
  int64_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const uint8_t* p = src + 4 * x;
    __m128i a = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), coef, round);
    __m128i b = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), coef, round);
    __m128i c = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), coef, round);
    __m128i d = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), coef, round);
    __m128i out = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), out);
  }
  for (; x < w; x++) dst[x] = luma(src + 4 * x);
}

// Two 2x2 blocks (4 pixels of each row) -> U, V, U, V as 32-bit lanes.
inline __m128i chroma2(const uint8_t* top, const uint8_t* bottom, __m128i cu, __m128i cv,
                       __m128i round) {
  const __m128i zero = _mm_setzero_si128();
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom));
  __m128i s01 = _mm_add_epi16(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(b, zero));
  __m128i s23 = _mm_add_epi16(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(b, zero));
  s01 = _mm_add_epi16(s01, _mm_srli_si128(s01, 8));
  s23 = _mm_add_epi16(s23, _mm_srli_si128(s23, 8));
  __m128i avg = _mm_srli_epi16(_mm_unpacklo_epi64(s01, s23), 2);
  __m128i sums = pairSums(_mm_madd_epi16(avg, cu), _mm_madd_epi16(avg, cv));  // uA uB vA vB
  sums = _mm_shuffle_epi32(sums, _MM_SHUFFLE(3, 1, 2, 0));                    // uA vA uB vB
  return _mm_srai_epi32(_mm_add_epi32(sums, round), 8);
}

void chromaRowSSE2(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                   uint8_t* __restrict dst, int64_t w) {
  const __m128i cu = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
  const __m128i cv = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
  const __m128i round = _mm_set1_epi32(128 + 128 * 256);
  int64_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const int64_t o = 4 * x;
    __m128i a = chroma2(top + o, bottom + o, cu, cv, round);
    __m128i b = chroma2(top + o + 16, bottom + o + 16, cu, cv, round);
    __m128i c = chroma2(top + o + 32, bottom + o + 32, cu, cv, round);
    __m128i d = chroma2(top + o + 48, bottom + o + 48, cu, cv, round);
    __m128i out = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), out);
  }
  for (; x < w; x += 2) chromaPair(top + 4 * x, bottom + 4 * x, dst + x);
}

// The same with AVX2, 32 pixels at a time, using pmaddubsw: the luma
// coefficients split as 25B + 67G and 66R + 62G so that no product pair
// saturates; their 16-bit sum wraps but stays below 65536, so the logical
// shift reads it exactly. Chroma first sums each block's channels (bytes
// regrouped so that a block's two pixels are neighbours), then applies the
// signed 8-bit coefficients to the averages. In-lane packs leave the
// 4-byte groups interleaved by lane; one permutation puts them in order.
__attribute__((target("avx2"))) inline void storeLuma(const __m256i* m, uint8_t* dst) {
  const __m256i round = _mm256_set1_epi16(128 + 16 * 256);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i h01 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m[0], m[1]), round), 8);
  __m256i h23 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m[2], m[3]), round), 8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(h01, h23), order));
}

// Both luma rows and the chroma row of one row pair in a single pass, so
// each pixel is loaded once.
__attribute__((target("avx2"))) void rowPairAVX2(const uint8_t* __restrict top,
                                                 const uint8_t* __restrict bottom,
                                                 uint8_t* __restrict y0, uint8_t* __restrict y1,
                                                 uint8_t* __restrict uvRow, int64_t w) {
  // Each pixel's bytes as B, G, R, G: one pmaddubsw then gives 25B + 67G
  // and 66R + 62G, both below 32768.
  const __m256i bgrg = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1,
                                        2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i cy = _mm256_set1_epi32(0x3E424319);  // 25, 67, 66, 62
  const __m256i group = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4,
                                         1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i cu = _mm256_set1_epi32(0x00DAB670);  // 112, -74, -38, 0
  const __m256i cv = _mm256_set1_epi32(0x0070A2EE);  // -18, -94, 112, 0
  const __m256i c128 = _mm256_set1_epi16(128);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int64_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const __m256i* pt = reinterpret_cast<const __m256i*>(top + 4 * x);
    const __m256i* pb = reinterpret_cast<const __m256i*>(bottom + 4 * x);
    __m256i mt[4], mb[4], avg[4];
    for (int i = 0; i < 4; i++) {
      __m256i t = _mm256_loadu_si256(pt + i);
      __m256i b = _mm256_loadu_si256(pb + i);
      mt[i] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(t, bgrg), cy);
      mb[i] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, bgrg), cy);
      __m256i st = _mm256_maddubs_epi16(_mm256_shuffle_epi8(t, group), ones);
      __m256i sb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, group), ones);
      avg[i] = _mm256_srli_epi16(_mm256_add_epi16(st, sb), 2);
    }
    storeLuma(mt, y0 + x);
    storeLuma(mb, y1 + x);
    __m256i q01 = _mm256_packus_epi16(avg[0], avg[1]);
    __m256i q23 = _mm256_packus_epi16(avg[2], avg[3]);
    __m256i u = _mm256_hadd_epi16(_mm256_maddubs_epi16(q01, cu), _mm256_maddubs_epi16(q23, cu));
    __m256i v = _mm256_hadd_epi16(_mm256_maddubs_epi16(q01, cv), _mm256_maddubs_epi16(q23, cv));
    u = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(u, c128), 8), c128);
    v = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(v, c128), 8), c128);
    __m256i out = _mm256_packus_epi16(_mm256_unpacklo_epi16(u, v), _mm256_unpackhi_epi16(u, v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uvRow + x),
                        _mm256_permutevar8x32_epi32(out, order));
  }
  for (; x < w; x += 2) {
    y0[x] = luma(top + 4 * x);
    y0[x + 1] = luma(top + 4 * x + 4);
    y1[x] = luma(bottom + 4 * x);
    y1[x + 1] = luma(bottom + 4 * x + 4);
    chromaPair(top + 4 * x, bottom + 4 * x, uvRow + x);
  }
}

bool hasAVX2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

void lumaRow(const uint8_t* __restrict src, uint8_t* __restrict dst, int64_t w) {
  for (int64_t x = 0; x < w; x++) dst[x] = luma(src + 4 * x);
}

void chromaRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
               uint8_t* __restrict dst, int64_t w) {
  for (int64_t x = 0; x < w; x += 2) chromaPair(top + 4 * x, bottom + 4 * x, dst + x);
}

std::atomic<RowKernel> forced{RowKernel::Best};

void rowPair(const uint8_t* top, const uint8_t* bottom, uint8_t* y0, uint8_t* y1, uint8_t* uv,
             int64_t w) {
  RowKernel k = forced.load(std::memory_order_relaxed);
#if defined(__x86_64__)
  if ((k == RowKernel::Best || k == RowKernel::AVX2) && hasAVX2())
    return rowPairAVX2(top, bottom, y0, y1, uv, w);
  if (k != RowKernel::Scalar) {
    lumaRowSSE2(top, y0, w);
    lumaRowSSE2(bottom, y1, w);
    chromaRowSSE2(top, bottom, uv, w);
    return;
  }
#endif
  (void)k;
  lumaRow(top, y0, w);
  lumaRow(bottom, y1, w);
  chromaRow(top, bottom, uv, w);
}

}  // namespace

void ForceRowKernel(RowKernel k) {
  forced.store(k, std::memory_order_relaxed);
}

bool HasRowKernel(RowKernel k) {
#if defined(__x86_64__)
  return k != RowKernel::AVX2 || hasAVX2();
#else
  return k == RowKernel::Best || k == RowKernel::Scalar;
#endif
}

int WorkerLimit() {
  static const int limit = std::clamp(availableProcessors(), 1, 8);
  return limit;
}

std::vector<Band> planBands(int64_t rowPairs, int workerLimit) {
  std::vector<Band> out;
  int64_t k = std::min<int64_t>(std::max(workerLimit, 1), rowPairs);
  if (k <= 1) {
    if (rowPairs > 0) out.push_back({0, rowPairs});
    return out;
  }
  int64_t chunk = (rowPairs + k - 1) / k;
  for (int64_t s = 0; s < rowPairs; s += chunk) out.push_back({s, std::min(s + chunk, rowPairs)});
  return out;
}

void convertRows(const uint8_t* src, int64_t w, int64_t h, uint8_t* dst, int64_t r0, int64_t r1) {
  const int64_t stride = w * 4;
  uint8_t* uv = dst + w * h;
  // Row pair by row pair, luma and chroma from the same loads; the bytes
  // written are the same as with all luma rows of the band first.
  for (int64_t c = r0; c < r1; c++) {
    const uint8_t* top = src + 2 * c * stride;
    rowPair(top, top + stride, dst + 2 * c * w, dst + (2 * c + 1) * w, uv + c * w, w);
  }
}

std::vector<uint8_t> bgraToNV12(const uint8_t* src, int64_t w, int64_t h,
                                std::vector<uint8_t> dst) {
  return bgraToNV12(src, w, h, std::move(dst), WorkerLimit());
}

std::vector<uint8_t> bgraToNV12(const uint8_t* src, int64_t w, int64_t h, std::vector<uint8_t> dst,
                                int workerLimit) {
  const size_t n = static_cast<size_t>(w * h + (w * h) / 2);
  if (dst.capacity() >= n) {
    dst.resize(n);
  } else {
    dst = std::vector<uint8_t>(n);
  }
  bgraToNV12Into(src, w, h, dst.data(), workerLimit);
  return dst;
}

void bgraToNV12Into(const uint8_t* src, int64_t w, int64_t h, uint8_t* dst, int workerLimit) {
  // The bands of planBands, without building its list.
  const int64_t pairs = h / 2;
  const int64_t k = std::min<int64_t>(std::max(workerLimit, 1), pairs);
  if (k <= 1) {
    convertRows(src, w, h, dst, 0, pairs);
    return;
  }
  const int64_t chunk = (pairs + k - 1) / k;
  frameJob f{src, w, h, dst, pairs, chunk, (pairs + chunk - 1) / chunk};
  pool().Run(f);
}

}  // namespace agent::wincap
