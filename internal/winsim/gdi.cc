// GDI: screen and memory device contexts, DIB sections, BitBlt and
// StretchBlt (HALFTONE is a real area average), cursors and DrawIconEx.
#include <algorithm>
#include <cstring>
#include <map>

#include "internal.h"
#include "win/api.h"

namespace winsim::detail {

namespace {

// Handles are plain numbers that index two tables, one of bitmaps and one of device contexts, both
// guarded by screenMu; the small helpers and the functions ending in Locked expect the caller to
// hold it. A copy resolves its destination handle to a 32-bit bitmap and its source handle to a
// Src, which hides whether the pixels come from the framebuffer or from another bitmap. It then
// clips to the destination and writes black wherever the source has no pixels. Cursors are built
// from text art and reached through fixed handles. registerGdi connects the functions to the API
// table, and resetGdi empties both tables.
struct Bmp {
  int32_t w = 0, h = 0;
  int32_t bpp = 32;
  bool topDown = true;
  std::vector<uint8_t> data;
  // The memory DC that holds this bitmap, or 0 when it is free. SelectObjectImpl and DeleteDCImpl
  // keep it in step with Dc::bmp, and DeleteObjectImpl refuses while it is set.
  win::HDC selectedIn = 0;
  bool stock = false;

  // Bytes per row, rounded up to a multiple of four: 12 pixels at 1 bit give (12 + 31) / 32 * 4 =
  // 4 bytes, and at 32 bits simply w * 4.
  size_t stride() const { return (size_t(w) * bpp + 31) / 32 * 4; }
  // Row y counted from the top of the picture, whatever the memory order: in a bottom-up bitmap 10
  // rows high, y = 0 is stored row 9. Only meaningful at 32 bits per pixel, and y must already be
  // clipped to [0, h).
  uint32_t* row32(int32_t y) {
    int32_t r = topDown ? y : h - 1 - y;
    return reinterpret_cast<uint32_t*>(data.data() + size_t(r) * stride());
  }
};

// A DC names its bitmap by handle, so each use looks it up again through bmpOf. Screen DCs keep 0
// here, and memory DCs start with the stock bitmap.
struct Dc {
  bool screen = false;
  win::HBITMAP bmp = 0;
  int32_t stretchMode = win::BLACKONWHITE;
};

struct Gdi {
  std::map<uintptr_t, Bmp> bitmaps;
  std::map<uintptr_t, Dc> dcs;
  // One counter serves both tables, so a DC handle can't also be a bitmap handle. It starts above
  // the fixed handles below and only grows, so a stale handle finds nothing instead of a newer
  // object.
  uintptr_t next = 0x20000;
};

// Allocated once and not destroyed, so it remains usable while other static objects are torn down
// at exit. std::map keeps its nodes in place, so a Bmp pointer and its pixel buffer survive the
// creation of other objects.
Gdi& gdi() {
  static Gdi* g = new Gdi;
  return *g;
}

// Has no entry in the bitmap table, so bmpOf gives null for it and a DC that still holds it has
// nothing to draw on.
constexpr win::HBITMAP kStockBitmap = 0x10010;  // the 1x1 monochrome default of memory DCs
constexpr win::HGDIOBJ kStockFont = 0x10011;
constexpr win::HCURSOR kArrow = 0x10003;
constexpr win::HCURSOR kIBeam = 0x10005;
constexpr win::HCURSOR kMono = 0x10007;

Dc* dcOf(win::HDC h) {
  auto it = gdi().dcs.find(h);
  return it == gdi().dcs.end() ? nullptr : &it->second;
}

Bmp* bmpOf(uintptr_t h) {
  auto it = gdi().bitmaps.find(h);
  return it == gdi().bitmaps.end() ? nullptr : &it->second;
}

// The 32-bit bitmap a memory DC draws on, if any.
Bmp* targetOf(Dc* dc) {
  // A null result covers an unknown DC, a screen DC, the stock bitmap and bitmaps of another
  // depth. Callers that need to tell a bad handle from a DC without a usable bitmap must check the
  // DC first.
  if (!dc || dc->screen) return nullptr;
  Bmp* b = bmpOf(dc->bmp);
  return (b && b->bpp == 32) ? b : nullptr;
}

// A source of pixels: rows of 0x00RRGGBB over [left, right) x [top, bottom).
struct Src {
  // The row function points straight into the framebuffer or a bitmap, so a Src must not outlive
  // the screenMu lock under which it was made. Callers check y against top and bottom before
  // calling it; a default Src has no function at all, but its empty bounds keep it from being
  // called.
  std::function<const uint32_t*(int32_t y)> row;  // pixel at x = left of row y
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Has three outcomes: nullopt for an unknown handle, which the copies report as an error; an empty
// Src for a DC without readable pixels, which reads as black; and otherwise the real pixels.
std::optional<Src> sourceOf(win::HDC h) {
  Dc* dc = dcOf(h);
  if (!dc) return std::nullopt;
  if (dc->screen) {
    win::RECT b;
    const uint32_t* fb = framebufferLocked(b);
    if (!fb) return Src{};
    int32_t stride = b.right - b.left;
    // The screen's rectangle need not begin at 0, so rows are counted from b.top and the pointer
    // returned stands for x = b.left. The rectangle and the stride are captured by value because
    // the locals end with this call.
    return Src{[fb, b, stride](int32_t y) { return fb + size_t(y - b.top) * stride; }, b.left,
               b.top, b.right, b.bottom};
  }
  Bmp* bm = targetOf(dc);
  if (!bm) return Src{};
  return Src{[bm](int32_t y) { return bm->row32(y); }, 0, 0, bm->w, bm->h};
}

// Reads one pixel, black outside the source, with the top byte cleared.
uint32_t sample(const Src& s, int32_t x, int32_t y) {
  if (x < s.left || x >= s.right || y < s.top || y >= s.bottom) return 0;
  return s.row(y)[x - s.left] & 0xFFFFFF;
}

// ---- device contexts and bitmaps ----

win::HDC GetDCImpl(win::HWND hwnd) {
  if (hwnd != 0) {
    setLastError(win::ERROR_INVALID_WINDOW_HANDLE);  // window DCs are not simulated
    return 0;
  }
  std::lock_guard lock(screenMu());
  win::HDC h = gdi().next++;
  gdi().dcs[h] = Dc{true, 0, win::BLACKONWHITE};
  return h;
}

int32_t ReleaseDCImpl(win::HWND, win::HDC h) {
  std::lock_guard lock(screenMu());
  Dc* dc = dcOf(h);
  if (!dc || !dc->screen) return 0;
  gdi().dcs.erase(h);
  return 1;
}

win::HDC CreateCompatibleDCImpl(win::HDC h) {
  std::lock_guard lock(screenMu());
  if (h != 0 && !dcOf(h)) {
    setLastError(win::ERROR_INVALID_HANDLE);
    return 0;
  }
  win::HDC out = gdi().next++;
  gdi().dcs[out] = Dc{false, kStockBitmap, win::BLACKONWHITE};
  return out;
}

// Only for DCs from CreateCompatibleDCImpl; those from GetDCImpl must go through ReleaseDCImpl,
// which in turn turns memory DCs away.
win::BOOL DeleteDCImpl(win::HDC h) {
  std::lock_guard lock(screenMu());
  Dc* dc = dcOf(h);
  if (!dc || dc->screen) {
    setLastError(win::ERROR_INVALID_HANDLE);
    return 0;
  }
  // The bitmap that was selected stays alive but is free again.
  if (Bmp* b = bmpOf(dc->bmp)) b->selectedIn = 0;
  gdi().dcs.erase(h);
  return 1;
}

win::HBITMAP CreateDIBSectionImpl(win::HDC, const win::BITMAPINFO* bmi, win::UINT usage,
                                  void** bits, win::HANDLE section, win::DWORD) {
  // Cleared first, so the caller sees a null pointer on every failure below.
  if (bits) *bits = nullptr;
  if (!bmi || usage != win::DIB_RGB_COLORS || section != 0 || bmi->bmiHeader.biSize < 40 ||
      bmi->bmiHeader.biPlanes != 1 || bmi->bmiHeader.biBitCount != 32 ||
      bmi->bmiHeader.biCompression != win::BI_RGB || bmi->bmiHeader.biWidth <= 0 ||
      bmi->bmiHeader.biHeight == 0) {
    setLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  int64_t w = bmi->bmiHeader.biWidth;
  // Widened before negating, because the most negative 32-bit height has no positive 32-bit
  // counterpart. A height of -1080 gives h = 1080 with the top row first.
  int64_t h =
      bmi->bmiHeader.biHeight < 0 ? -int64_t{bmi->bmiHeader.biHeight} : bmi->bmiHeader.biHeight;
  // At most 2^28 pixels, which is 1 GiB of data: 16384 x 16384 is just accepted. The 64-bit
  // product can't overflow for 32-bit sides.
  if (w * h > (int64_t{1} << 28)) {
    setLastError(win::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  std::lock_guard lock(screenMu());
  win::HBITMAP out = gdi().next++;
  Bmp& b = gdi().bitmaps[out];
  b.w = static_cast<int32_t>(w);
  b.h = static_cast<int32_t>(h);
  b.topDown = bmi->bmiHeader.biHeight < 0;
  b.data.assign(size_t(w * h * 4), 0);
  // The caller writes directly into this buffer, so data must not be resized later. The pointer is
  // valid until the bitmap is deleted or resetGdi runs.
  if (bits) *bits = b.data.data();
  return out;
}

win::HGDIOBJ SelectObjectImpl(win::HDC h, win::HGDIOBJ obj) {
  std::lock_guard lock(screenMu());
  Dc* dc = dcOf(h);
  if (!dc) {
    setLastError(win::ERROR_INVALID_HANDLE);
    return 0;
  }
  if (obj == kStockFont) return kStockFont;  // fonts do not matter to the blits
  Bmp* b = obj == kStockBitmap ? nullptr : bmpOf(obj);
  if (obj != kStockBitmap && !b) {
    setLastError(win::ERROR_INVALID_HANDLE);
    return 0;
  }
  if (dc->screen) return 0;  // bitmaps go into memory DCs only
  // A bitmap can be selected into one DC at a time.
  if (b && b->selectedIn != 0 && b->selectedIn != h) return 0;
  win::HBITMAP old = dc->bmp;
  // Freeing the old bitmap comes before claiming the new one: when the same bitmap is selected
  // again, the later assignment restores its owner. In the other order it would be marked free
  // while still in use.
  if (Bmp* ob = bmpOf(old)) ob->selectedIn = 0;
  dc->bmp = obj;
  if (b) b->selectedIn = h;
  return old;
}

win::BOOL DeleteObjectImpl(win::HGDIOBJ obj) {
  std::lock_guard lock(screenMu());
  if (obj == kStockBitmap || obj == kStockFont) return 1;  // stock objects ignore deletion
  Bmp* b = bmpOf(obj);
  // A bitmap still selected into a DC cannot be deleted.
  if (!b || b->selectedIn != 0) return 0;
  gdi().bitmaps.erase(obj);
  return 1;
}

win::HGDIOBJ GetStockObjectImpl(int32_t index) {
  if (index == win::DEFAULT_GUI_FONT) return kStockFont;
  return 0;
}

int32_t SetStretchBltModeImpl(win::HDC h, int32_t mode) {
  std::lock_guard lock(screenMu());
  Dc* dc = dcOf(h);
  if (!dc || mode < 1 || mode > 4) {
    setLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  int32_t old = dc->stretchMode;
  dc->stretchMode = mode;
  return old;
}

win::BOOL SetBrushOrgExImpl(win::HDC h, int32_t, int32_t, win::POINT* prev) {
  std::lock_guard lock(screenMu());
  if (!dcOf(h)) {
    setLastError(win::ERROR_INVALID_HANDLE);
    return 0;
  }
  if (prev) *prev = {0, 0};
  return 1;
}

// ---- copies ----

bool checkRop(win::DWORD rop) {
  // CAPTUREBLT is accepted and has no effect here; any raster operation besides a plain copy
  // fails.
  if ((rop & ~win::CAPTUREBLT) == win::SRCCOPY) return true;
  setLastError(win::ERROR_INVALID_PARAMETER);
  return false;
}

win::BOOL BitBltImpl(win::HDC dst, int32_t x, int32_t y, int32_t w, int32_t h, win::HDC src,
                     int32_t sx, int32_t sy, win::DWORD rop) {
  if (!checkRop(rop)) return 0;
  std::lock_guard lock(screenMu());
  Dc* d = dcOf(dst);
  auto s = sourceOf(src);
  if (!d || !s || d->screen) {
    setLastError(win::ERROR_INVALID_HANDLE);
    return 0;
  }
  Bmp* t = targetOf(d);
  // Valid handles without a 32-bit bitmap to draw on count as success, and nothing is written.
  if (!t) return 1;
  // Clips to the destination. The source position is later derived from the unclipped x, so with x
  // = -5 and sx = 0 the first pixel written, at 0, comes from source column 5.
  int32_t x0 = std::max(x, 0), x1 = std::min(x + w, t->w);
  int32_t y0 = std::max(y, 0), y1 = std::min(y + h, t->h);
  for (int32_t yy = y0; yy < y1; yy++) {
    uint32_t* out = t->row32(yy);
    int32_t srcY = sy + (yy - y);
    if (srcY < s->top || srcY >= s->bottom) {
      std::fill(out + x0, out + x1, 0u);
      continue;
    }
    const uint32_t* in = s->row(srcY);
    // Walks the row in runs: pixels beside the source turn black one at a time, and the part
    // inside is copied in one go. With sx = -3, x = 0 and w = 10 on a source 100 wide, three black
    // pixels are followed by a copy of n = 7.
    for (int32_t xx = x0; xx < x1;) {
      int32_t srcX = sx + (xx - x);
      if (srcX < s->left || srcX >= s->right) {
        out[xx++] = 0;
        continue;
      }
      int32_t n = std::min(x1 - xx, s->right - srcX);
      std::memcpy(out + xx, in + (srcX - s->left), size_t(n) * 4);
      xx += n;
    }
  }
  return 1;
}

// Area-average weights of one axis: for each output cell, the source cells
// it covers and their shares, normalised to sum to 1 << 13.
struct Taps {
  std::vector<int32_t> first;
  std::vector<int32_t> count;
  std::vector<uint32_t> weights;
  std::vector<size_t> offset;
};

// Cell edges are in 16.16 fixed point. Shrinking 3 cells to 2, output 0 spans 0 to 98304, which is
// source cell 0 and half of cell 1. Their shares truncate to 5461 and 2730.
Taps areaTaps(int32_t dstN, int32_t srcN) {
  Taps t;
  for (int32_t i = 0; i < dstN; i++) {
    int64_t lo = int64_t{i} * srcN * 65536 / dstN;
    int64_t hi = int64_t{i + 1} * srcN * 65536 / dstN;
    int32_t s0 = static_cast<int32_t>(lo >> 16);
    // The end is exclusive: from 4 cells to 2, the first output ends at 131072, and without the -
    // 1 it would take in cell 2 with a weight of zero.
    int32_t s1 = static_cast<int32_t>((hi - 1) >> 16);
    t.first.push_back(s0);
    t.count.push_back(s1 - s0 + 1);
    t.offset.push_back(t.weights.size());
    int64_t span = hi - lo;
    uint32_t sum = 0;
    size_t biggest = t.weights.size();
    for (int32_t s = s0; s <= s1; s++) {
      int64_t a = std::max(lo, int64_t{s} << 16), b = std::min(hi, int64_t{s + 1} << 16);
      uint32_t wgt = static_cast<uint32_t>(((b - a) << 13) / span);
      t.weights.push_back(wgt);
      if (wgt > t.weights[biggest]) biggest = t.weights.size() - 1;
      sum += wgt;
    }
    // Truncation leaves the sum slightly short, so the largest share gets the remainder, where it
    // shows least: 5461 becomes 5462 and the total is exactly 8192. That keeps a flat colour
    // unchanged by the filter.
    t.weights[biggest] += (1u << 13) - sum;
  }
  return t;
}

// Filters in two passes, first across each source row, then down the columns. The caller holds
// screenMu and has checked that all four sizes are positive.
void halftone(Bmp* t, int32_t x, int32_t y, int32_t w, int32_t h, const Src& s, int32_t sx,
              int32_t sy, int32_t sw, int32_t sh) {
  Taps tx = areaTaps(w, sw), ty = areaTaps(h, sh);
  // A pixel's three channels sit 21 bits apart in one 64-bit word: a weight
  // (at most 1 << 13) times a channel stays below 1 << 21, and so does a
  // channel's weighted sum, so one multiply-add serves all three.
  auto spread = [](uint32_t p) {
    return uint64_t(p & 0xFF) | (uint64_t((p >> 8) & 0xFF) << 21) |
           (uint64_t((p >> 16) & 0xFF) << 42);
  };
  constexpr uint64_t kMask = (uint64_t{1} << 21) - 1;
  std::vector<uint64_t> line(static_cast<size_t>(sw));
  // Horizontal pass of source row r (relative to sy), kept at 8 extra bits
  // per channel; pixels outside the source read as black.
  auto horizontal = [&](int32_t r, uint16_t* out) {
    int32_t srcY = sy + r;
    std::fill(line.begin(), line.end(), uint64_t{0});
    if (srcY >= s.top && srcY < s.bottom) {
      int32_t x0 = std::max(sx, s.left), x1 = std::min(sx + sw, s.right);
      const uint32_t* in = s.row(srcY);
      for (int32_t xx = x0; xx < x1; xx++) line[xx - sx] = spread(in[xx - s.left]);
    }
    for (int32_t i = 0; i < w; i++) {
      uint64_t acc = 0;
      const uint32_t* wt = tx.weights.data() + tx.offset[i];
      const uint64_t* p = line.data() + tx.first[i];
      for (int32_t k = 0; k < tx.count[i]; k++) acc += p[k] * wt[k];
      // Drops 5 of the 13 weight bits with rounding, so each channel is scaled by 256. White gives
      // 255 * 8192 = 2088960, and after the shift 65280, which still fits 16 bits.
      out[i * 3] = static_cast<uint16_t>(((acc & kMask) + 16) >> 5);
      out[i * 3 + 1] = static_cast<uint16_t>((((acc >> 21) & kMask) + 16) >> 5);
      out[i * 3 + 2] = static_cast<uint16_t>((((acc >> 42) & kMask) + 16) >> 5);
    }
  };
  // Output rows need source rows in increasing order: a small window of
  // filtered rows is enough.
  int32_t maxTaps = 1;
  for (int32_t c : ty.count) maxTaps = std::max(maxTaps, c);
  // One output row touches at most maxTaps consecutive source rows, so their slots can't collide.
  // A row shared by two neighbouring output rows is usually still held and needn't be filtered
  // again.
  const size_t slots = size_t(maxTaps) + 1;
  std::vector<uint16_t> window(slots * size_t(w) * 3);
  // -1 marks an empty slot; real row numbers are relative to sy and start at 0.
  std::vector<int32_t> held(slots, -1);
  auto rowOf = [&](int32_t r) {
    size_t slot = size_t(r) % slots;
    uint16_t* p = window.data() + slot * size_t(w) * 3;
    if (held[slot] != r) {
      horizontal(r, p);
      held[slot] = r;
    }
    return p;
  };
  std::vector<uint32_t> acc(size_t(w) * 3);
  for (int32_t j = 0; j < h; j++) {
    int32_t yy = y + j;
    // Skipped before any filtering, so output rows outside the bitmap cost no source work.
    if (yy < 0 || yy >= t->h) continue;
    uint32_t* out = t->row32(yy);
    const uint32_t* wt = ty.weights.data() + ty.offset[j];
    std::fill(acc.begin(), acc.end(), 0u);
    for (int32_t k = 0; k < ty.count[j]; k++) {
      const uint16_t* in = rowOf(ty.first[j] + k);
      // The sum fits 32 bits: white is at most 65280 * 8192 = 534773760, and the shift by 21
      // below, 8 bits of scale plus 13 of weight, turns it back into 255.
      for (int32_t i = 0; i < w * 3; i++) acc[i] += in[i] * wt[k];
    }
    // Clips in output cells instead of bitmap columns: with x = -4 the loop starts at i = 4, which
    // lands on column 0.
    int32_t i0 = std::max(0, -x), i1 = std::min(w, t->w - x);
    for (int32_t i = i0; i < i1; i++) {
      uint32_t px = 0;
      for (int c = 0; c < 3; c++)
        px |= std::min<uint32_t>((acc[i * 3 + c] + (1u << 20)) >> 21, 255) << (8 * c);
      out[x + i] = px;
    }
  }
}

win::BOOL StretchBltImpl(win::HDC dst, int32_t x, int32_t y, int32_t w, int32_t h, win::HDC src,
                         int32_t sx, int32_t sy, int32_t sw, int32_t sh, win::DWORD rop) {
  // Equal sizes need no filtering, whatever the stretch mode. This is decided before locking
  // because BitBltImpl takes screenMu itself.
  if (w == sw && h == sh) return BitBltImpl(dst, x, y, w, h, src, sx, sy, rop);
  if (!checkRop(rop)) return 0;
  if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) {  // mirroring is not simulated
    setLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(screenMu());
  Dc* d = dcOf(dst);
  auto s = sourceOf(src);
  if (!d || !s || d->screen) {
    setLastError(win::ERROR_INVALID_HANDLE);
    return 0;
  }
  Bmp* t = targetOf(d);
  if (!t) return 1;
  // The mode belongs to the destination DC. Each mode other than HALFTONE takes the single-pixel
  // path below.
  if (d->stretchMode == win::HALFTONE) {
    halftone(t, x, y, w, h, *s, sx, sy, sw, sh);
    return 1;
  }
  for (int32_t j = 0; j < h; j++) {
    int32_t yy = y + j;
    if (yy < 0 || yy >= t->h) continue;
    // Takes the source row under the centre of the output row. From 4 rows to 2, j = 0 gives 1 * 4
    // / 4 = 1 and j = 1 gives 3 * 4 / 4 = 3. The 64-bit product avoids overflow in the
    // multiplication by sh.
    int32_t srcY = sy + static_cast<int32_t>((int64_t{2 * j + 1} * sh) / (2 * int64_t{h}));
    uint32_t* out = t->row32(yy);
    for (int32_t i = 0; i < w; i++) {
      int32_t xx = x + i;
      if (xx < 0 || xx >= t->w) continue;
      int32_t srcX = sx + static_cast<int32_t>((int64_t{2 * i + 1} * sw) / (2 * int64_t{w}));
      out[xx] = sample(*s, srcX, srcY);
    }
  }
  return 1;
}

// ---- cursors ----

CursorImage makeImage(const char* const* art, int32_t rows, int32_t hotX, int32_t hotY) {
  CursorImage c;
  c.h = rows;
  c.w = 0;
  for (int32_t r = 0; r < rows; r++)
    c.w = std::max<int32_t>(c.w, static_cast<int32_t>(std::strlen(art[r])));
  c.hotX = hotX;
  c.hotY = hotY;
  c.pixels.assign(size_t(c.w) * c.h, 0);
  for (int32_t r = 0; r < rows; r++)
    for (int32_t x = 0; art[r][x]; x++) {
      char ch = art[r][x];
      if (ch == '#') c.pixels[size_t(r) * c.w + x] = 0xFF000000;
      if (ch == '.') c.pixels[size_t(r) * c.w + x] = 0xFFFFFFFF;
    }
  return c;
}

const char* const kArrowArt[] = {
    "#",         "##",        "#.#",        "#..#",        "#...#",        "#....#",   "#.....#",
    "#......#",  "#.......#", "#........#", "#.........#", "#......#####", "#...#..#", "#..##..#",
    "#.#  #..#", "##   #..#", "#     #..#", "      #..#",  "       ##"};
const char* const kIBeamArt[] = {"### ###", "   #   ", "   #   ", "   #   ", "   #   ", "   #   ",
                                 "   #   ", "   #   ", "   #   ", "   #   ", "   #   ", "   #   ",
                                 "   #   ", "   #   ", "   #   ", "   #   ", "### ###"};

win::BOOL GetCursorInfoImpl(win::CURSORINFO* ci) {
  // The caller must fill in cbSize beforehand, as Windows requires.
  if (!ci || ci->cbSize != sizeof(win::CURSORINFO)) {
    setLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(screenMu());
  CursorState c = cursorLocked();
  ci->flags = c.shown ? win::CURSOR_SHOWING : 0;
  // Filled in for a hidden cursor too; only flags tells whether it is showing.
  ci->hCursor = cursorHandle(c.shape);
  ci->ptScreenPos = {c.x, c.y};
  return 1;
}

// Each call creates new bitmaps that belong to the caller, who must pass them to DeleteObject;
// until then they count in liveBitmapsLocked.
win::BOOL GetIconInfoImpl(win::HICON h, win::ICONINFO* ii) {
  auto shape = shapeOfHandle(h);
  if (!shape || !ii) {
    setLastError(win::ERROR_INVALID_CURSOR_HANDLE);
    return 0;
  }
  const CursorImage& img = cursorImage(*shape);
  std::lock_guard lock(screenMu());
  ii->fIcon = 0;
  ii->xHotspot = static_cast<win::DWORD>(img.hotX);
  ii->yHotspot = static_cast<win::DWORD>(img.hotY);
  if (*shape == CursorShape::Mono) {
    // A monochrome cursor: AND and XOR masks stacked in one bitmap.
    ii->hbmMask = newBitmapLocked(img.w, img.h * 2, 1);
    // A null colour bitmap is how the caller recognises a monochrome cursor. Its mask is twice the
    // cursor's height: the 12x19 arrow picture gives 12x38.
    ii->hbmColor = 0;
  } else {
    ii->hbmMask = newBitmapLocked(img.w, img.h, 1);
    ii->hbmColor = newBitmapLocked(img.w, img.h, 32);
  }
  return 1;
}

win::BOOL DrawIconExImpl(win::HDC hdc, int32_t x, int32_t y, win::HICON h, int32_t cx, int32_t cy,
                         win::UINT, win::HBRUSH, win::UINT flags) {
  auto shape = shapeOfHandle(h);
  if (!shape) {
    setLastError(win::ERROR_INVALID_CURSOR_HANDLE);
    return 0;
  }
  const CursorImage& img = cursorImage(*shape);
  std::lock_guard lock(screenMu());
  Dc* d = dcOf(hdc);
  if (!d) {
    setLastError(win::ERROR_INVALID_HANDLE);
    return 0;
  }
  Bmp* t = targetOf(d);
  if (!t || !(flags & win::DI_NORMAL)) return 1;
  // A size of 0 or less means the cursor's own size.
  int32_t w = cx > 0 ? cx : img.w, hh = cy > 0 ? cy : img.h;
  for (int32_t j = 0; j < hh; j++) {
    int32_t yy = y + j;
    if (yy < 0 || yy >= t->h) continue;  // clipped to the bitmap
    uint32_t* out = t->row32(yy);
    // Scales by picking the nearest earlier row: a 19-row cursor drawn 38 high uses each row
    // twice, and j = 37 reads row 18.
    int32_t r = j * img.h / hh;
    for (int32_t i = 0; i < w; i++) {
      int32_t xx = x + i;
      if (xx < 0 || xx >= t->w) continue;
      uint32_t p = img.pixels[size_t(r) * img.w + i * img.w / w];
      // Only opaque pixels are written, with the top byte cleared, so the background shows through
      // elsewhere.
      if (p >> 24) out[xx] = p & 0xFFFFFF;
    }
  }
  return 1;
}

win::HCURSOR LoadCursorWImpl(win::HINSTANCE inst, const char16_t* name) {
  // For system cursors the pointer itself carries a small number, so it is compared as an integer
  // and not read as text.
  auto id = reinterpret_cast<uintptr_t>(name);
  if (inst == 0 && id == win::IDC_ARROW) return kArrow;
  if (inst == 0 && id == win::IDC_IBEAM) return kIBeam;
  setLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
  return 0;
}

// The simulated program is built without resources: no icon of its own.
win::HICON LoadIconWImpl(win::HINSTANCE, const char16_t*) {
  setLastError(1813);  // ERROR_RESOURCE_TYPE_NOT_FOUND
  return 0;
}

}  // namespace

// The pictures are built on first use and then shared, so the reference stays valid for the life
// of the program. Mono has no art of its own and gets the arrow.
const CursorImage& cursorImage(CursorShape s) {
  static const CursorImage arrow = makeImage(kArrowArt, 19, 0, 0);
  static const CursorImage ibeam = makeImage(kIBeamArt, 17, 3, 8);
  return s == CursorShape::IBeam ? ibeam : arrow;
}

win::HCURSOR cursorHandle(CursorShape s) {
  switch (s) {
    case CursorShape::Arrow:
      return kArrow;
    case CursorShape::IBeam:
      return kIBeam;
    case CursorShape::Mono:
      return kMono;
  }
  return kArrow;
}

// The inverse of cursorHandle: a new shape needs an entry in both, or its handle will be rejected
// by GetIconInfoImpl and DrawIconExImpl.
std::optional<CursorShape> shapeOfHandle(win::HCURSOR h) {
  if (h == kArrow) return CursorShape::Arrow;
  if (h == kIBeam) return CursorShape::IBeam;
  if (h == kMono) return CursorShape::Mono;
  return std::nullopt;
}

// The caller holds screenMu. The bitmap starts zeroed, top-down and unselected; at a depth other
// than 32, targetOf will not accept it for drawing.
win::HBITMAP newBitmapLocked(int32_t w, int32_t h, int32_t bpp) {
  win::HBITMAP out = gdi().next++;
  Bmp& b = gdi().bitmaps[out];
  b.w = w;
  b.h = h;
  b.bpp = bpp;
  b.data.assign(b.stride() * size_t(h), 0);
  return out;
}

// The stock bitmap isn't in the table and so isn't counted.
int64_t liveBitmapsLocked() {
  return static_cast<int64_t>(gdi().bitmaps.size());
}

int64_t liveScreenDCsLocked() {
  return std::count_if(gdi().dcs.begin(), gdi().dcs.end(),
                       [](const auto& kv) { return kv.second.screen; });
}

int64_t liveMemoryDCsLocked() {
  return std::count_if(gdi().dcs.begin(), gdi().dcs.end(),
                       [](const auto& kv) { return !kv.second.screen; });
}

// A function takes part in the simulated API only through its line here, so a new one must be
// added to this list.
void registerGdi(Table& t) {
  def<&GetDCImpl>(t, win::user32::GetDC);
  def<&ReleaseDCImpl>(t, win::user32::ReleaseDC);
  def<&GetCursorInfoImpl>(t, win::user32::GetCursorInfo);
  def<&GetIconInfoImpl>(t, win::user32::GetIconInfo);
  def<&DrawIconExImpl>(t, win::user32::DrawIconEx);
  def<&LoadCursorWImpl>(t, win::user32::LoadCursorW);
  def<&LoadIconWImpl>(t, win::user32::LoadIconW);
  def<&CreateCompatibleDCImpl>(t, win::gdi32::CreateCompatibleDC);
  def<&DeleteDCImpl>(t, win::gdi32::DeleteDC);
  def<&CreateDIBSectionImpl>(t, win::gdi32::CreateDIBSection);
  def<&SelectObjectImpl>(t, win::gdi32::SelectObject);
  def<&DeleteObjectImpl>(t, win::gdi32::DeleteObject);
  def<&BitBltImpl>(t, win::gdi32::BitBlt);
  def<&StretchBltImpl>(t, win::gdi32::StretchBlt);
  def<&SetStretchBltModeImpl>(t, win::gdi32::SetStretchBltMode);
  def<&SetBrushOrgExImpl>(t, win::gdi32::SetBrushOrgEx);
  def<&GetStockObjectImpl>(t, win::gdi32::GetStockObject);
}

// The handle counter is left alone, so handles from before the reset stay invalid. Pixel pointers
// given out by CreateDIBSectionImpl end here as well.
void resetGdi() {
  std::lock_guard lock(screenMu());
  gdi().bitmaps.clear();
  gdi().dcs.clear();
}

}  // namespace winsim::detail

namespace winsim {
// Returns a copy, so the caller can change it without touching the shared picture.
CursorImage CursorImageOf(CursorShape shape) {
  return detail::cursorImage(shape);
}
}  // namespace winsim
