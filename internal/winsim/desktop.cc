// The virtual desktop: monitors, metrics, DPI awareness, the framebuffer
// with its live content, the cursor and the simulated editor that shows
// what the remote user types and clicks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "font.h"
#include "internal.h"
#include "win/api.h"
#include "win/text.h"
#include "winsim/latcode.h"

namespace winsim::detail {

namespace {

using Clock = std::chrono::steady_clock;

// A rectangle laid over the desktop by Paint, in virtual desktop coordinates.
struct PaintOp {
  int32_t x, y, w, h;
  std::function<uint32_t(int32_t, int32_t)> color;  // none: solid
  uint32_t solid = 0;
};

struct ClickMark {
  int32_t x, y;
  int which;
};

// The whole state of the simulated screen and input, reached through desk() and guarded by
// screenMu().
struct Desktop {
  std::vector<Display> monitors;
  // Part of every monitor handle, so raising it makes the handles of an earlier layout invalid.
  uint32_t layoutGen = 1;
  DpiAwareness awareness = DpiAwareness::Unaware;
  bool animated = true;
  bool stamp = false;  // the latency stamp on every monitor
  bool busy = false;   // a large area that changes at every screen read
  // Feeds the hash of the tile colours, so the pattern changes from one read to the next.
  uint32_t busyFrame = 0;
  std::string stateFile;  // where the input state goes after every SendInput
  std::vector<PaintOp> paints;

  // Framebuffer over the virtual rectangle; `background` holds everything
  // but the moving parts.
  win::RECT bounds{};
  // Stored row by row from bounds.left, bounds.top. It has the same size as fb, and both are empty
  // until the first read.
  std::vector<uint32_t> background;
  std::vector<uint32_t> fb;
  // Set by whatever changes the still picture; the next refresh then redraws all of it and copies
  // it to fb.
  bool backgroundDirty = true;
  std::vector<win::RECT> dynamicRects;  // drawn on fb last time
  // The value of windowsGeneration() at the last draw; a different one means that the program's
  // windows have changed.
  uint64_t windowsDrawn = ~uint64_t{0};
  Clock::time_point start = Clock::now();

  // Cursor and input.
  int32_t cx = 960, cy = 540;
  bool cursorShown = true;
  std::optional<CursorShape> fixedShape;
  std::u32string text;
  bool shift = false, caps = false, ctrl = false, alt = false;
  std::set<uint32_t> keysDown;  // scan codes held, 0x100 added for extended keys
  bool spanish = false;         // the keyboard layout: Spanish (Spain) or US
  char32_t dead = 0;            // a dead key waiting for the next character
  Buttons buttons{};
  // Indexed by button: 0 left, 1 right, 2 middle.
  int64_t clicks[3] = {0, 0, 0};
  Wheel wheel{};
  // The last 16 presses, oldest first.
  std::deque<ClickMark> marks;
};

// Takes the desktop as a parameter because desk() calls it while its static is still being
// initialised; calling desk() from inside would enter that initialisation again.
void applyDefaults(Desktop& d);

Desktop& desk() {
  static Desktop* d = [] {
    auto* d = new Desktop;  // lives as long as the process, like the real desktop
    applyDefaults(*d);
    return d;
  }();
  return *d;
}

// About 67 million pixels; at 4 bytes each in two buffers that is 512 MiB at most.
constexpr size_t kMaxFramebufferPixels = size_t{64} << 20;
constexpr size_t kMaxText = 4000;

// ---- geometry ----

win::RECT boundsOf(const std::vector<Display>& ms) {
  if (ms.empty()) return {0, 0, 0, 0};
  // Starts from the first monitor, not from zeros, since a layout may lie wholly away from the
  // origin. Right and bottom are exclusive: 1920x1080 at 0,0 and 1280x1024 at -1280,0 give {-1280,
  // 0, 1920, 1080}.
  win::RECT r{ms[0].x, ms[0].y, ms[0].x + ms[0].w, ms[0].y + ms[0].h};
  for (const auto& m : ms) {
    r.left = std::min(r.left, m.x);
    r.top = std::min(r.top, m.y);
    r.right = std::max(r.right, m.x + m.w);
    r.bottom = std::max(r.bottom, m.y + m.h);
  }
  return r;
}

// Falls back to the first monitor when none is marked primary. The pointer leads into the monitor
// list, so it is good only while the lock is held.
const Display* primaryLocked() {
  for (const auto& m : desk().monitors)
    if (m.primary) return &m;
  return desk().monitors.empty() ? nullptr : &desk().monitors[0];
}

// Coordinates as a process that is not DPI aware sees them: the system
// scale (the primary monitor's) divided out.
int32_t logicalLocked(int32_t v) {
  const Display* p = primaryLocked();
  if (desk().awareness != DpiAwareness::Unaware || !p || p->scale == 100 || p->scale <= 0) return v;
  // At 150 percent, 1920 becomes 1920 * 100 / 150 = 1280. The product is taken in 64 bits so that
  // it can't overflow.
  return static_cast<int32_t>(int64_t{v} * 100 / p->scale);
}

// Clamps the point to each monitor in turn and keeps the result with the smallest squared
// distance. With one 1920x1080 monitor at 0,0 the point 2000,500 becomes 1919,500; a point already
// on a monitor has distance 0 and stays.
std::pair<int32_t, int32_t> clampToMonitorsLocked(int32_t x, int32_t y) {
  const auto& ms = desk().monitors;
  if (ms.empty()) return {0, 0};
  int64_t best = -1;
  std::pair<int32_t, int32_t> out{0, 0};
  for (const auto& m : ms) {
    if (m.w <= 0 || m.h <= 0) continue;
    int32_t px = std::clamp(x, m.x, m.x + m.w - 1);
    int32_t py = std::clamp(y, m.y, m.y + m.h - 1);
    int64_t d = (int64_t{px} - x) * (int64_t{px} - x) + (int64_t{py} - y) * (int64_t{py} - y);
    // A negative best means no candidate yet. On a tie the earlier monitor wins.
    if (best < 0 || d < best) {
      best = d;
      out = {px, py};
    }
  }
  return out;
}

// ---- drawing ----

struct Canvas {
  uint32_t* px;
  win::RECT b;
  int32_t stride() const { return b.right - b.left; }
  void fill(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t c) const {
    int32_t x0 = std::max(x, b.left), y0 = std::max(y, b.top);
    int32_t x1 = std::min(x + w, b.right), y1 = std::min(y + h, b.bottom);
    if (x0 >= x1) return;  // wholly left or right of the canvas (text on a small screen)
    // Rows need no check like the one above: an empty range just doesn't loop, while a reversed
    // pair of pointers would send std::fill out of the buffer.
    for (int32_t yy = y0; yy < y1; yy++) {
      // Offsets are relative to b because the virtual desktop may start at negative coordinates.
      uint32_t* row = px + size_t(yy - b.top) * stride();
      std::fill(row + (x0 - b.left), row + (x1 - b.left), c);
    }
  }
  void text(int32_t x, int32_t y, std::u32string_view s, uint32_t c, int32_t scale) const {
    for (char32_t ch : s) {
      // A glyph is seven rows of five bits, 0x10 being the leftmost column. Characters advance by
      // six columns, one of them blank, so at scale 2 each takes 12 pixels.
      const uint8_t* g = glyph(ch);
      for (int32_t r = 0; r < 7; r++)
        for (int32_t col = 0; col < 5; col++)
          if (g[r] & (0x10 >> col)) fill(x + col * scale, y + r * scale, scale, scale, c);
      x += 6 * scale;
    }
  }
};

std::u32string u32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    out.push_back(r.cp < 0 ? U'?' : static_cast<char32_t>(r.cp));
    i += r.len;
  }
  return out;
}

struct EditorGeom {
  int32_t x, y, w, h;      // whole window
  int32_t cx, cy, cw, ch;  // client area
};

std::optional<EditorGeom> editorLocked() {
  const Display* p = primaryLocked();
  // On a smaller primary monitor there is no editor: nothing is drawn for it and the cursor stays
  // an arrow.
  if (!p || p->w < 200 || p->h < 150) return std::nullopt;
  EditorGeom g;
  // Right of where the program's own windows appear by default.
  g.x = p->x + p->w * 38 / 100;
  g.y = p->y + p->h / 10;
  g.w = p->w * 55 / 100;
  g.h = p->h * 50 / 100;
  g.cx = g.x + 2;
  // The client area starts below a 32 pixel title strip and keeps a 2 pixel border on the other
  // sides. On a 1920x1080 monitor at 0,0 the window is 1056x540 at 729,108 and the client area
  // 1052x506 at 731,140.
  g.cy = g.y + 32;
  g.cw = g.w - 4;
  g.ch = g.h - 34;
  return g;
}

uint32_t mix(uint32_t a, uint32_t b, int32_t t, int32_t n) {
  auto ch = [&](int s) {
    // Signed, since b's channel may be the lower one. From 0x1E to 0x0B at row 540 of 1080: 30 +
    // (-19 * 540 / 1080) = 30 - 9 = 21. An n of 0 counts as 1 to avoid a division by zero.
    int32_t ca = (a >> s) & 0xFF, cb = (b >> s) & 0xFF;
    return uint32_t((ca + (cb - ca) * t / std::max(n, 1)) & 0xFF) << s;
  };
  return ch(16) | ch(8) | ch(0);
}

// The program's own windows (the status window, message boxes), so that a
// technician sees them in the picture too.
void drawWindowsLocked(const Canvas& cv) {
  const Display* p = primaryLocked();
  if (!p) return;
  // The screen lock is held here and is not recursive, so nothing under Windows() may take it.
  auto all = winsim::Windows();
  for (const auto& w : all) {
    // Only visible top-level windows start here; their direct children are drawn further down,
    // right after their own window.
    if (w.parent != 0 || !(w.style & win::WS_VISIBLE)) continue;
    int32_t x = w.x, y = w.y;
    if (w.className == "#32770") {  // message boxes are centred
      x = p->x + (p->w - w.w) / 2;
      y = p->y + (p->h - w.h) / 2;
    } else {
      x += p->x;
      y += p->y;
    }
    cv.fill(x - 1, y - 1, w.w + 2, w.h + 2, 0x404040);
    cv.fill(x, y, w.w, 28, 0x1F3F77);
    cv.text(x + 8, y + 7, u32(w.text), 0xFFFFFF, 2);
    // The origin of the children's coordinates: below the 28 pixel title bar and 3 pixels in from
    // the left.
    const int32_t cx = x + 3, cy = y + 28;
    cv.fill(cx - 3, cy, w.w, w.h - 28, 0xF0F0F0);
    for (const auto& c : all) {
      if (c.parent != w.hwnd || !(c.style & win::WS_VISIBLE)) continue;
      uint32_t ink = c.enabled ? 0x101010 : 0xA0A0A0;
      if (c.className == "Button") {
        cv.fill(cx + c.x, cy + c.y, c.w, c.h, 0x808080);
        cv.fill(cx + c.x + 1, cy + c.y + 1, c.w - 2, c.h - 2, 0xE1E1E1);
        auto t = u32(c.text);
        // In a button caption & marks the access key and is not shown.
        std::erase(t, U'&');
        // Centres the caption at 6 pixels a character, but starts it at least 4 pixels in: 7
        // characters on an 80 pixel button start at (80 - 42) / 2 = 19.
        int32_t tx = cx + c.x + std::max(4, (c.w - int32_t(t.size()) * 6) / 2);
        cv.text(tx, cy + c.y + (c.h - 7) / 2, t, ink, 1);
      } else {
        // Static text, wrapped at its width.
        int32_t line = 0, col = 0, cols = std::max(1, c.w / 6);
        for (char32_t ch : u32(c.text)) {
          // A newline moves down and draws nothing; a character that meets a full line moves down
          // and is then drawn there.
          if (ch == U'\n' || col >= cols) {
            line++;
            col = 0;
            if (ch == U'\n') continue;
          }
          // Only whole lines of 10 pixels are drawn: a height of 20 holds two, and a third would
          // need 30.
          if ((line + 1) * 10 > c.h) break;
          cv.text(cx + c.x + col * 6, cy + c.y + line * 10, std::u32string(1, ch), ink, 1);
          col++;
        }
      }
    }
  }
}

// Later layers cover earlier ones: monitors with the task bar, editor, the program's windows,
// click marks and last the Paint areas, so nothing in the background hides what Paint asked for.
// The buffer must already have the size of bounds.
void composeBackgroundLocked() {
  Desktop& d = desk();
  Canvas cv{d.background.data(), d.bounds};
  std::fill(d.background.begin(), d.background.end(), 0);
  static const uint32_t tops[] = {0x1E4D8C, 0x2E7D4F, 0x7A3E8E, 0x8C5A1E};
  static const uint32_t bottoms[] = {0x0B1D3A, 0x0F2F1C, 0x2C1236, 0x3A220A};
  for (size_t i = 0; i < d.monitors.size(); i++) {
    const auto& m = d.monitors[i];
    for (int32_t y = 0; y < m.h; y++)
      cv.fill(m.x, m.y + y, m.w, 1, mix(tops[i % 4], bottoms[i % 4], y, m.h));
    auto label = u32(m.name) + U"  " + u32(std::to_string(m.w) + "X" + std::to_string(m.h));
    cv.text(m.x + 24, m.y + 24, label, 0xFFFFFF, 3);
    if (&m == primaryLocked()) {
      cv.fill(m.x, m.y + m.h - 48, m.w, 48, 0x202830);
      cv.fill(m.x + 8, m.y + m.h - 40, 32, 32, 0x3C8CE7);
    }
  }
  if (auto e = editorLocked()) {
    cv.fill(e->x, e->y, e->w, e->h, 0x2B579A);
    cv.text(e->x + 10, e->y + 9, U"BLOC DE NOTAS - SOPORTE", 0xFFFFFF, 2);
    cv.fill(e->cx, e->cy, e->cw, e->ch, 0xFFFFFF);
    // The text wraps at the client width; only the lines that fit are shown,
    // the newest at the bottom.
    const int32_t scale = 2, cellW = 6 * scale, cellH = 9 * scale;
    // With the client area of a 1920x1080 monitor this is (1052 - 16) / 12 = 86 columns and (506 -
    // 40) / 18 = 25 rows.
    int32_t cols = std::max(1, (e->cw - 16) / cellW);
    int32_t rows = std::max(1, (e->ch - 40) / cellH);
    std::vector<std::u32string> lines(1);
    for (char32_t c : d.text) {
      if (c == U'\n') {
        lines.emplace_back();
        continue;
      }
      // Wraps when the next character arrives, not when the line fills, so a newline after exactly
      // 86 characters doesn't leave an empty line.
      if (static_cast<int32_t>(lines.back().size()) >= cols) lines.emplace_back();
      lines.back().push_back(c == U'\t' ? U' ' : c);
    }
    // With 30 lines and 25 rows, the first line shown is number 5, counted from 0.
    size_t first = lines.size() > size_t(rows) ? lines.size() - rows : 0;
    for (size_t i = first; i < lines.size(); i++) {
      int32_t ty = e->cy + 8 + int32_t(i - first) * cellH;
      cv.text(e->cx + 8, ty, lines[i], 0x101010, scale);
      // The caret, behind the last character of the newest line.
      if (i + 1 == lines.size())
        cv.fill(e->cx + 8 + int32_t(lines[i].size()) * cellW, ty - 1, 2, 16, 0x101010);
    }
    auto status =
        u32("CLICS I=" + std::to_string(d.clicks[0]) + " D=" + std::to_string(d.clicks[1]) +
            " C=" + std::to_string(d.clicks[2]) + "  RUEDA V=" + std::to_string(d.wheel.vertical) +
            " H=" + std::to_string(d.wheel.horizontal));
    cv.fill(e->cx, e->cy + e->ch - 26, e->cw, 26, 0xE8E8E8);
    cv.text(e->cx + 8, e->cy + e->ch - 20, status, 0x404040, 2);
  }
  drawWindowsLocked(cv);
  static const uint32_t markColors[] = {0xE03030, 0x30B030, 0x3060E0};
  for (const auto& m : d.marks) {
    cv.fill(m.x - 6, m.y - 2, 13, 5, markColors[m.which]);
    cv.fill(m.x - 2, m.y - 6, 5, 13, markColors[m.which]);
  }
  for (const auto& p : d.paints) {
    if (!p.color) {
      cv.fill(p.x, p.y, p.w, p.h, p.solid & 0xFFFFFF);
      continue;
    }
    // Clipped by hand because the loop writes straight into the buffer, without Canvas::fill. The
    // colour function runs with the screen lock held, so it must not call anything that takes it,
    // such as Pixel.
    int32_t x0 = std::max(p.x, d.bounds.left), y0 = std::max(p.y, d.bounds.top);
    int32_t x1 = std::min(p.x + p.w, d.bounds.right), y1 = std::min(p.y + p.h, d.bounds.bottom);
    for (int32_t y = y0; y < y1; y++)
      for (int32_t x = x0; x < x1; x++)
        d.background[size_t(y - d.bounds.top) * cv.stride() + (x - d.bounds.left)] =
            p.color(x, y) & 0xFFFFFF;
  }
}

// Removes a moving part by copying the still picture back over it. Both buffers have the same
// stride, so one offset serves for both.
void restoreLocked(const win::RECT& r) {
  Desktop& d = desk();
  int32_t stride = d.bounds.right - d.bounds.left;
  int32_t x0 = std::max(r.left, d.bounds.left), x1 = std::min(r.right, d.bounds.right);
  int32_t y0 = std::max(r.top, d.bounds.top), y1 = std::min(r.bottom, d.bounds.bottom);
  for (int32_t y = y0; y < y1; y++) {
    size_t off = size_t(y - d.bounds.top) * stride + (x0 - d.bounds.left);
    std::copy_n(d.background.begin() + off, std::max(0, x1 - x0), d.fb.begin() + off);
  }
}

// Something moving: a square bouncing across the primary monitor, and the
// clock in the task bar.
void drawAnimationLocked(const Canvas& cv, const Display& p) {
  Desktop& d = desk();
  double t = std::chrono::duration<double>(Clock::now() - d.start).count();
  int32_t span = std::max(1, p.w - 80);
  // Runs from 0 to 2 * span at 300 pixels a second, and the upper half is folded back. With a span
  // of 1840, 7 seconds give 2100, folded to 3680 - 2100 = 1580. The place depends on the time, not
  // on the number of reads.
  int32_t pos = static_cast<int32_t>(std::fmod(t * 300.0, 2.0 * span));
  if (pos > span) pos = 2 * span - pos;
  win::RECT sq{p.x + pos, p.y + p.h - 48 - 120, p.x + pos + 80, p.y + p.h - 48 - 40};
  cv.fill(sq.left, sq.top, 80, 80, 0xF08020);
  d.dynamicRects.push_back(sq);
  // The clock in the task bar.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Has to cover all of the text, or old digits would be left behind by the next restore: eight
  // characters of 12 pixels take 96, and the rectangle is 104 wide.
  win::RECT ck{p.x + p.w - 8 * 12 - 16, p.y + p.h - 36, p.x + p.w - 8, p.y + p.h - 8};
  cv.text(ck.left, ck.top + 4, u32(buf), 0xFFFFFF, 2);
  d.dynamicRects.push_back(ck);
}

// Tiles that all change colour at every read, over a third of the primary
// monitor: the worst case for an encoder, like a video playing.
void drawBusyLocked(const Canvas& cv, const Display& p) {
  Desktop& d = desk();
  const int32_t tile = 32;
  // On a 1920x1080 monitor at 0,0 this runs from 16,100 to 688,856.
  win::RECT r{p.x + 16, p.y + 100, p.x + 16 + p.w * 35 / 100, p.y + 100 + p.h * 70 / 100};
  if (r.right > p.x + p.w) r.right = p.x + p.w;
  if (r.bottom > p.y + p.h) r.bottom = p.y + p.h;
  uint32_t f = ++d.busyFrame;
  for (int32_t ty = r.top; ty < r.bottom; ty += tile)
    for (int32_t tx = r.left; tx < r.right; tx += tile) {
      // Hashes the tile's position with the frame number. Unsigned, so products that overflow wrap
      // in a defined way.
      uint32_t h = (uint32_t(tx) * 73856093u) ^ (uint32_t(ty) * 19349663u) ^ (f * 83492791u);
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      // The last row and column are cut to the area: a height of 756 holds 23 whole tiles and one
      // of 20.
      cv.fill(tx, ty, std::min(tile, r.right - tx), std::min(tile, r.bottom - ty), h & 0xFFFFFF);
    }
  d.dynamicRects.push_back(r);
}

// The stamp in the monitor's top-left corner, cut to the monitor.
void drawStampLocked(const Canvas& cv, const Display& m, uint32_t v) {
  int32_t w = std::min(latcode::kWidth, m.w), h = std::min(latcode::kHeight, m.h);
  if (w <= 0 || h <= 0) return;
  for (int32_t row = 0; row < 2; row++)
    for (int32_t i = 0; i < latcode::kBits; i++) {
      int32_t bx = i * latcode::kBlock, by = row * latcode::kBlock;
      // Blocks wholly outside are skipped. One that the edge cuts keeps its colour, since Color is
      // asked with the block's origin.
      if (bx >= w || by >= h) continue;
      cv.fill(m.x + bx, m.y + by, std::min(latcode::kBlock, w - bx),
              std::min(latcode::kBlock, h - by), latcode::Color(v, bx, by));
    }
  desk().dynamicRects.push_back({m.x, m.y, m.x + w, m.y + h});
}

// Brings fb up to date: makes the buffers if there are none, turns fb back into the still picture,
// then draws the moving parts. While the still picture is unchanged, only the rectangles drawn
// last time are copied back, which keeps a read cheap.
void refreshLocked() {
  Desktop& d = desk();
  if (uint64_t g = windowsGeneration(); g != d.windowsDrawn) {
    d.windowsDrawn = g;
    d.backgroundDirty = true;
  }
  if (d.fb.empty()) {
    size_t n = size_t(d.bounds.right - d.bounds.left) * size_t(d.bounds.bottom - d.bounds.top);
    // Without monitors, or with too large a desktop, fb stays empty and framebufferLocked returns
    // null.
    if (n == 0 || n > kMaxFramebufferPixels) return;
    d.background.assign(n, 0);
    d.fb.assign(n, 0);
    // Both buffers at 4 bytes a pixel: 16,588,800 bytes for 1920x1080.
    countDesktopBytes(int64_t(2 * n * sizeof(uint32_t)));
    d.backgroundDirty = true;
  }
  if (d.backgroundDirty) {
    composeBackgroundLocked();
    // The full copy also wipes the old moving parts, so their rectangles are dropped without a
    // restore.
    d.fb = d.background;
    d.dynamicRects.clear();
    d.backgroundDirty = false;
  } else {
    for (const auto& r : d.dynamicRects) restoreLocked(r);
    d.dynamicRects.clear();
  }
  Canvas cv{d.fb.data(), d.bounds};
  const Display* p = primaryLocked();
  if (d.animated && p) drawAnimationLocked(cv, *p);
  if (d.busy && p) drawBusyLocked(cv, *p);
  // Last, so nothing covers it, and as late as possible: the stamp says when
  // these pixels were read.
  if (d.stamp) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Keeps the low 32 bits of the milliseconds, which wrap about every 49.7 days. All monitors
    // get the same value.
    auto v = static_cast<uint32_t>(now.count());
    for (const auto& m : d.monitors) drawStampLocked(cv, m, v);
  }
}

// Must follow every change of the monitor list. It drops paints and click marks, so Paint calls
// belong after the layout is set, and it pulls the cursor back onto a monitor.
void layoutChangedLocked() {
  Desktop& d = desk();
  d.layoutGen++;
  d.bounds = boundsOf(d.monitors);
  // The pixels are made at the first screen read, not here.
  d.background.clear();
  d.fb.clear();
  d.backgroundDirty = true;
  d.paints.clear();
  d.marks.clear();
  auto [x, y] = clampToMonitorsLocked(d.cx, d.cy);
  d.cx = x;
  d.cy = y;
}

// ---- user32: metrics, monitors, DPI ----

win::BOOL SetProcessDpiAwarenessContextImpl(intptr_t ctx) {
  std::lock_guard lock(screenMu());
  Desktop& d = desk();
  // The context handles are the small negative numbers from -1 to -5.
  if (ctx > -1 || ctx < -5) {
    setLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Awareness can be raised once. An unaware context leaves the value as it is, so a later call
  // may still succeed after one.
  if (d.awareness != DpiAwareness::Unaware) {
    setLastError(win::ERROR_ACCESS_DENIED);
    return 0;
  }
  switch (ctx) {
    case win::DPI_AWARENESS_CONTEXT_SYSTEM_AWARE:
      d.awareness = DpiAwareness::System;
      break;
    case win::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE:
      d.awareness = DpiAwareness::PerMonitor;
      break;
    case win::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2:
      d.awareness = DpiAwareness::PerMonitorV2;
      break;
    default:
      break;  // the unaware contexts leave the process unaware
  }
  return 1;
}

// Leaves a per-monitor awareness set earlier alone and reports success either way.
win::BOOL SetProcessDPIAwareImpl() {
  std::lock_guard lock(screenMu());
  if (desk().awareness == DpiAwareness::Unaware) desk().awareness = DpiAwareness::System;
  return 1;
}

// Sizes and positions go through logicalLocked, so an unaware process at 150 percent reads a 1920
// pixel wide monitor as 1280. An index not listed gives 0.
int32_t GetSystemMetricsImpl(int32_t index) {
  std::lock_guard lock(screenMu());
  win::RECT v = boundsOf(desk().monitors);
  const Display* p = primaryLocked();
  switch (index) {
    case win::SM_CXSCREEN:
      return p ? logicalLocked(p->w) : 0;
    case win::SM_CYSCREEN:
      return p ? logicalLocked(p->h) : 0;
    case win::SM_XVIRTUALSCREEN:
      return logicalLocked(v.left);
    case win::SM_YVIRTUALSCREEN:
      return logicalLocked(v.top);
    case win::SM_CXVIRTUALSCREEN:
      return logicalLocked(v.right - v.left);
    case win::SM_CYVIRTUALSCREEN:
      return logicalLocked(v.bottom - v.top);
    case win::SM_CMONITORS:
      return static_cast<int32_t>(desk().monitors.size());
    default:
      return 0;
  }
}

constexpr win::HMONITOR kMonitorBase = 0x70000000;

// Joins the base, 16 bits of layout generation and the index plus one in the low byte: the first
// monitor in generation 2 is 0x70000201.
win::HMONITOR monitorHandleLocked(size_t i) {
  return kMonitorBase | (win::HMONITOR(desk().layoutGen & 0xFFFF) << 8) | (i + 1);
}

// Builds the current handles again and compares, so a handle from an older layout finds nothing.
const Display* monitorOfLocked(win::HMONITOR h) {
  for (size_t i = 0; i < desk().monitors.size(); i++)
    if (monitorHandleLocked(i) == h) return &desk().monitors[i];
  return nullptr;
}

win::BOOL EnumDisplayMonitorsImpl(win::HDC, const win::RECT* clip, win::MONITORENUMPROC proc,
                                  win::LPARAM data) {
  if (!proc) {
    setLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<std::pair<win::HMONITOR, win::RECT>> found;
  {
    std::lock_guard lock(screenMu());
    for (size_t i = 0; i < desk().monitors.size(); i++) {
      const auto& m = desk().monitors[i];
      // The edges are scaled, not the width and height, so monitors that touch still touch after
      // rounding.
      win::RECT r{logicalLocked(m.x), logicalLocked(m.y), logicalLocked(m.x + m.w),
                  logicalLocked(m.y + m.h)};
      if (clip) {
        r = {std::max(r.left, clip->left), std::max(r.top, clip->top),
             std::min(r.right, clip->right), std::min(r.bottom, clip->bottom)};
        // A monitor that only shares an edge with the clip rectangle has no area in it and is left
        // out.
        if (r.left >= r.right || r.top >= r.bottom) continue;
      }
      found.emplace_back(monitorHandleLocked(i), r);
    }
  }
  // The callback runs on the caller's thread, outside any lock of ours.
  for (auto& [h, r] : found)
    if (!proc(h, 0, &r, data)) break;
  return 1;
}

win::BOOL GetMonitorInfoWImpl(win::HMONITOR h, win::MONITORINFOEXW* info) {
  std::lock_guard lock(screenMu());
  const Display* m = monitorOfLocked(h);
  if (!m) {
    setLastError(win::ERROR_INVALID_MONITOR_HANDLE);
    return 0;
  }
  // cbSize says which structure the caller passed. Only the longer one has room for the device
  // name, so szDevice is written for that size alone.
  if (!info ||
      (info->cbSize != sizeof(win::MONITORINFOEXW) && info->cbSize != win::kMonitorInfoSize)) {
    setLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  info->rcMonitor = {logicalLocked(m->x), logicalLocked(m->y), logicalLocked(m->x + m->w),
                     logicalLocked(m->y + m->h)};
  info->rcWork = info->rcMonitor;
  // Leaves out the 48 pixel task bar that composeBackgroundLocked draws; for an unaware process at
  // 150 percent it counts as 32.
  if (m == primaryLocked()) info->rcWork.bottom -= logicalLocked(48);
  info->dwFlags = m == primaryLocked() ? win::MONITORINFOF_PRIMARY : 0;
  if (info->cbSize == sizeof(win::MONITORINFOEXW)) {
    std::u16string name = win::Utf16(m->name);
    // One unit is held back so that the name ends in a NUL even when it is cut.
    size_t n = std::min(name.size(), win::CCHDEVICENAME - 1);
    std::fill(std::begin(info->szDevice), std::end(info->szDevice), 0);
    std::copy_n(name.begin(), n, info->szDevice);
  }
  return 1;
}

// ---- cursor ----

win::BOOL GetCursorPosImpl(win::POINT* p) {
  if (!p) {
    setLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(screenMu());
  *p = {desk().cx, desk().cy};
  return 1;
}

win::BOOL SetCursorPosImpl(int32_t x, int32_t y) {
  std::lock_guard lock(screenMu());
  moveCursorLocked(x, y);
  return 1;
}

}  // namespace

// Functions ending in Locked expect the caller to hold this mutex. It is not recursive, so they
// must not call the public functions that take it. It is never freed and stays usable while the
// process shuts down.
std::mutex& screenMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

win::RECT virtualRectLocked() {
  return boundsOf(desk().monitors);
}

win::RECT primaryRectLocked() {
  const Display* p = primaryLocked();
  if (!p) return {0, 0, 0, 0};
  return {p->x, p->y, p->x + p->w, p->y + p->h};
}

// Refreshes first, so two calls can give different pixels. The pointer is good only under the
// lock, because a layout change or a reset empties the buffer; bounds is set even when the result
// is null.
const uint32_t* framebufferLocked(win::RECT& bounds) {
  // The thread's CPU time spent on drawing is reported on its own through countDesktopCpu.
  int64_t cpu = threadCpuNs();
  refreshLocked();
  countDesktopCpu(threadCpuNs() - cpu);
  bounds = desk().bounds;
  return desk().fb.empty() ? nullptr : desk().fb.data();
}

CursorState cursorLocked() {
  Desktop& d = desk();
  CursorShape shape = CursorShape::Arrow;
  // A shape set by SetCursorShape wins; otherwise the text cursor shows over the editor's client
  // area and the arrow elsewhere.
  if (d.fixedShape) {
    shape = *d.fixedShape;
  } else if (auto e = editorLocked()) {
    if (d.cx >= e->cx && d.cx < e->cx + e->cw && d.cy >= e->cy && d.cy < e->cy + e->ch)
      shape = CursorShape::IBeam;
  }
  return {d.cx, d.cy, d.cursorShown, shape};
}

// A target off the screen lands on the nearest point of a monitor.
void moveCursorLocked(int32_t x, int32_t y) {
  auto [cx, cy] = clampToMonitorsLocked(x, y);
  desk().cx = cx;
  desk().cy = cy;
}

// The button must be 0, 1 or 2, as it indexes the counters and later the mark colours. Only a
// change from up to down counts as a click: two downs with no up between them give one.
void buttonLocked(int which, bool down) {
  Desktop& d = desk();
  bool* state = which == 0 ? &d.buttons.left : which == 1 ? &d.buttons.right : &d.buttons.middle;
  if (down && !*state) {
    d.clicks[which]++;
    d.marks.push_back({d.cx, d.cy, which});
    if (d.marks.size() > 16) d.marks.pop_front();
    d.backgroundDirty = true;
  }
  *state = down;
}

// The amounts are summed with their sign, so 120 and then -120 end at 0. The editor's status line
// shows the totals, hence the redraw.
void wheelLocked(int32_t amount, bool horizontal) {
  (horizontal ? desk().wheel.horizontal : desk().wheel.vertical) += amount;
  desk().backgroundDirty = true;
}

namespace {
void addCharLocked(char32_t c) {
  Desktop& d = desk();
  if (c == U'\b') {
    if (!d.text.empty()) d.text.pop_back();
  } else {
    d.text.push_back(c);
    // Drops the oldest characters, so the text holds 4000 at most.
    if (d.text.size() > kMaxText) d.text.erase(0, d.text.size() - kMaxText);
  }
  d.backgroundDirty = true;
}
// Dead keys in the tables below.
enum : char32_t { kGrave = 1, kAcute, kCircumflex, kDiaeresis };

// A dead key followed by a character: the accented vowel, the accent itself
// before a space, or the accent and then the character.
void composeLocked(char32_t dead, char32_t c) {
  static const char32_t spacing[] = {0, U'`', U'´', U'^', U'¨'};
  static const std::u32string_view vowels = U"aeiouAEIOU";
  static const std::u32string_view accented[] = {U"", U"àèìòùÀÈÌÒÙ", U"áéíóúÁÉÍÓÚ", U"âêîôûÂÊÎÔÛ",
                                                 U"äëïöüÄËÏÖÜ"};
  if (c == U' ') return addCharLocked(spacing[dead]);
  if (auto i = vowels.find(c); i != std::u32string_view::npos)
    return addCharLocked(accented[dead][i]);
  addCharLocked(spacing[dead]);
  addCharLocked(c);
}

// The character of a key on a Spanish (Spain) layout, or 0 (dead keys
// included, which wait for the next key).
char32_t spanishLocked(uint16_t scan) {
  Desktop& d = desk();
  // Arrays, not views: the tables hold NULs for keys without a character.
  static constexpr char32_t lower[] =
      U"\0\0"
      U"1234567890'¡\b\tqwertyuiop\x01+\n\0asdfghjklñ\x02º\0çzxcvbnm,.-\0*\0 ";
  static constexpr char32_t upper[] =
      U"\0\0"
      U"!\"·$%&/()=?¿\b\tQWERTYUIOP\x03*\n\0ASDFGHJKLÑ\x04ª\0ÇZXCVBNM;:_\0*\0 ";
  // One entry for each scan code from 0 to 0x39, plus the terminator. The leading NULs stand in a
  // literal of their own because a digit right after \0 would be read as part of the octal escape.
  static_assert(std::size(lower) == 0x3A + 1 && std::size(upper) == 0x3A + 1);
  char32_t c = 0;
  if (scan == 0x56) {
    c = d.shift ? U'>' : U'<';
  } else if (scan < 0x3A) {
    bool letter = (scan >= 0x10 && scan <= 0x19) || (scan >= 0x1E && scan <= 0x27) ||
                  (scan >= 0x2C && scan <= 0x32) || scan == 0x2B;
    // Caps Lock acts on letters only, ñ (0x27) and ç (0x2B) included, and Shift reverses it: A
    // with both on gives a, while 1 with Caps Lock alone stays 1.
    c = (d.shift != (letter && d.caps) ? upper : lower)[scan];
  }
  if (c == 0) return 0;
  // Values 1 to 4 are dead keys; the control characters in the tables start at 8, so the two don't
  // clash. A second dead key types the first one's accent and then waits itself.
  if (c <= kDiaeresis) {
    if (d.dead) addCharLocked(U"\0`´^¨"[d.dead]);
    d.dead = c;
    return 0;
  }
  if (d.dead) {
    char32_t dead = d.dead;
    d.dead = 0;
    // Backspace comes through here too: the accent is added and at once deleted, which cancels the
    // dead key.
    composeLocked(dead, c);
    return 0;
  }
  return c;
}
}  // namespace

void typeScanLocked(uint16_t scan, bool ext, bool up) {
  Desktop& d = desk();
  // Extended keys reuse the codes of other keys, so they get numbers of their own: keypad Enter is
  // 0x11C, the main one 0x1C. This is recorded before the early returns below, so modifiers count
  // as held too.
  uint32_t key = scan | (ext ? 0x100u : 0u);
  if (up)
    d.keysDown.erase(key);
  else
    d.keysDown.insert(key);
  // Modifiers first; they make no characters.
  if (!ext && (scan == 0x2A || scan == 0x36)) {
    d.shift = !up;
    return;
  }
  // Extended or not doesn't matter here: left and right Ctrl share one flag, as do the two Alt
  // keys below.
  if (scan == 0x1D) {
    d.ctrl = !up;
    return;
  }
  if (scan == 0x38) {
    d.alt = !up;
    return;
  }
  if (up) return;
  if (!ext && scan == 0x3A) {
    d.caps = !d.caps;
    return;
  }
  // With Ctrl or Alt held, a key is part of a shortcut and types nothing.
  if (d.ctrl || d.alt) return;
  // A US keyboard layout, set 1 scan codes (or the Spanish one).
  static const char* const plain[2] = {
      "\0\0"
      "1234567890-=\b\tqwertyuiop[]\n\0asdfghjkl;'`\0\\zxcvbnm,./\0*\0 ",
      "\0\0"
      "!@#$%^&*()_+\b\tQWERTYUIOP{}\n\0ASDFGHJKL:\"~\0|ZXCVBNM<>?\0*\0 "};
  char32_t c = 0;
  // Of the extended keys only keypad Enter and slash type something. The arrows share their codes
  // with keypad digits, 0x48 being both Up and 8, and would otherwise type numbers.
  if (ext) {
    if (scan == 0x1C) c = U'\n';
    if (scan == 0x35) c = U'/';
  } else if (d.spanish && (scan < 0x3A || scan == 0x56)) {
    c = spanishLocked(scan);
  } else if (scan < 0x3A) {
    bool letter = (scan >= 0x10 && scan <= 0x19) || (scan >= 0x1E && scan <= 0x26) ||
                  (scan >= 0x2C && scan <= 0x32);
    // Scan code 0x1E gives a, with Shift A, and with Shift and Caps Lock a again.
    bool upper = d.shift != (letter && d.caps);
    c = static_cast<unsigned char>(plain[upper ? 1 : 0][scan]);
  } else {
    static const char pad[] = "789-456+1230.";  // scan codes 0x47..0x53
    // Code 0x4F gives index 8, the digit 1. Num Lock is not tracked, so these keys always type
    // their digit or sign.
    if (scan >= 0x47 && scan <= 0x53) c = static_cast<unsigned char>(pad[scan - 0x47]);
  }
  if (c) addCharLocked(c);
}

// Takes characters instead of scan codes, so the layout, the modifiers and a waiting dead key play
// no part. Only the press adds text.
void typeUnicodeLocked(char16_t c, bool up) {
  if (!up && c != 0) addCharLocked(c == u'\r' ? U'\n' : c);
}

std::string typedTextLocked() {
  std::string out;
  for (char32_t c : desk().text) {
    char16_t u[2];
    std::u16string_view v;
    if (c >= 0x10000) {
      u[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      u[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      v = {u, 2};
    } else {
      u[0] = static_cast<char16_t>(c);
      v = {u, 1};
    }
    out += win::Utf8(v);
  }
  return out;
}

void writeStateLocked() {
  Desktop& d = desk();
  if (d.stateFile.empty()) return;
  std::string text;
  for (char c : typedTextLocked()) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      text += fmt::format("\\u{:04x}", unsigned(c));
    } else {
      text += c;
    }
  }
  std::string keys;
  // The set is ordered, so the same held keys give the same list whatever order they were pressed
  // in.
  for (uint32_t k : d.keysDown) {
    if (!keys.empty()) keys += ',';
    keys += fmt::format("{}", k);
  }
  std::string json = fmt::format(
      R"({{"x":{},"y":{},"buttons":[{},{},{}],"clicks":[{},{},{}],"wheel":[{},{}],"keys":[{}],"text":"{}"}})"
      "\n",
      d.cx, d.cy, d.buttons.left, d.buttons.right, d.buttons.middle, d.clicks[0], d.clicks[1],
      d.clicks[2], d.wheel.vertical, d.wheel.horizontal, keys, text);
  // Whole or not at all, for a reader in another process.
  std::string tmp = d.stateFile + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << json;
    // If the write fails, the previous state file is left as it was.
    if (!f.flush()) return;
  }
  // On POSIX systems rename replaces the target in one step. The stream has already been closed by
  // the end of its block.
  std::rename(tmp.c_str(), d.stateFile.c_str());
}

void registerDesktop(Table& t) {
  def<&SetProcessDpiAwarenessContextImpl>(t, win::user32::SetProcessDpiAwarenessContext);
  def<&SetProcessDPIAwareImpl>(t, win::user32::SetProcessDPIAware);
  def<&GetSystemMetricsImpl>(t, win::user32::GetSystemMetrics);
  def<&EnumDisplayMonitorsImpl>(t, win::user32::EnumDisplayMonitors);
  def<&GetMonitorInfoWImpl>(t, win::user32::GetMonitorInfoW);
  def<&GetCursorPosImpl>(t, win::user32::GetCursorPos);
  def<&SetCursorPosImpl>(t, win::user32::SetCursorPos);
}

void resetDesktop() {
  std::lock_guard lock(screenMu());
  applyDefaults(desk());
}

namespace {
// Serves both the first start and a reset. layoutGen is raised, not set back, so monitor handles
// from before a reset become invalid. The buffers are emptied, and the next read makes them again
// for the new bounds.
void applyDefaults(Desktop& d) {
  d.monitors = {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true, 100}};
  d.awareness = DpiAwareness::Unaware;
  d.animated = true;
  d.stamp = false;
  d.busy = false;
  d.busyFrame = 0;
  d.stateFile.clear();
  d.cx = 960;
  d.cy = 540;
  d.cursorShown = true;
  d.fixedShape.reset();
  d.text.clear();
  d.shift = d.caps = d.ctrl = d.alt = false;
  d.keysDown.clear();
  d.spanish = false;
  d.dead = 0;
  d.buttons = {};
  d.clicks[0] = d.clicks[1] = d.clicks[2] = 0;
  d.wheel = {};
  d.start = Clock::now();
  d.layoutGen++;
  d.bounds = boundsOf(d.monitors);
  d.background.clear();
  d.fb.clear();
  d.backgroundDirty = true;
  d.paints.clear();
  d.marks.clear();
}
}  // namespace

}  // namespace winsim::detail

namespace winsim {

using namespace detail;

void SetMonitors(std::vector<Display> monitors) {
  std::lock_guard lock(screenMu());
  desk().monitors = std::move(monitors);
  layoutChangedLocked();
}

std::vector<Display> Monitors() {
  std::lock_guard lock(screenMu());
  return desk().monitors;
}

DpiAwareness Awareness() {
  std::lock_guard lock(screenMu());
  return desk().awareness;
}

// Needs no dirty flag: the next read removes the old moving parts in either case and then draws
// only those that are on. The same goes for the latency stamp and the busy area.
void SetAnimated(bool on) {
  std::lock_guard lock(screenMu());
  desk().animated = on;
}

// The area stays until the layout changes or the desktop is reset, and later calls cover earlier
// ones.
void Paint(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
  std::lock_guard lock(screenMu());
  desk().paints.push_back({x, y, w, h, nullptr, color});
  desk().backgroundDirty = true;
}

void Paint(int32_t x, int32_t y, int32_t w, int32_t h,
           std::function<uint32_t(int32_t, int32_t)> color) {
  // The function is kept and called again at every redraw of the background, so whatever it refers
  // to must live that long.
  std::lock_guard lock(screenMu());
  desk().paints.push_back({x, y, w, h, std::move(color), 0});
  desk().backgroundDirty = true;
}

// Draws a fresh picture first, so with the animation on two calls may see different frames. A
// point outside the virtual rectangle gives 0, the same as a black pixel.
uint32_t Pixel(int32_t x, int32_t y) {
  std::lock_guard lock(screenMu());
  win::RECT b;
  const uint32_t* fb = framebufferLocked(b);
  if (!fb || x < b.left || x >= b.right || y < b.top || y >= b.bottom) return 0;
  return fb[size_t(y - b.top) * (b.right - b.left) + (x - b.left)];
}

void SetCursor(int32_t x, int32_t y) {
  std::lock_guard lock(screenMu());
  moveCursorLocked(x, y);
}

win::POINT CursorPos() {
  std::lock_guard lock(screenMu());
  return {desk().cx, desk().cy};
}

void ShowCursor(bool shown) {
  std::lock_guard lock(screenMu());
  desk().cursorShown = shown;
}

// Passing no value lets the cursor's position decide the shape again.
void SetCursorShape(std::optional<CursorShape> shape) {
  std::lock_guard lock(screenMu());
  desk().fixedShape = shape;
}

std::string TypedText() {
  std::lock_guard lock(screenMu());
  return typedTextLocked();
}

Buttons ButtonsDown() {
  std::lock_guard lock(screenMu());
  return desk().buttons;
}

std::vector<uint32_t> KeysDown() {
  std::lock_guard lock(screenMu());
  return {desk().keysDown.begin(), desk().keysDown.end()};
}

Wheel WheelTotals() {
  std::lock_guard lock(screenMu());
  return desk().wheel;
}

void SetLatencyStamp(bool on) {
  std::lock_guard lock(screenMu());
  desk().stamp = on;
}

void SetBusy(bool on) {
  std::lock_guard lock(screenMu());
  desk().busy = on;
}

// Runs a full screen read for its effects alone and drops the pixels.
void PaintScreen() {
  std::lock_guard lock(screenMu());
  win::RECT bounds;
  (void)framebufferLocked(bounds);
}

// Writes the state at once, so a reader needn't wait for the first input. An empty path turns the
// writing off.
void WriteStateTo(std::string path) {
  std::lock_guard lock(screenMu());
  desk().stateFile = std::move(path);
  writeStateLocked();
}

// Drops a waiting dead key, so an accent begun on one layout can't join a character typed later.
void SetSpanishKeyboard(bool on) {
  std::lock_guard lock(screenMu());
  desk().spanish = on;
  desk().dead = 0;
}

}  // namespace winsim
