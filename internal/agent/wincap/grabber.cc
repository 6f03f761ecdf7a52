/*
 * Copies a rectangle of the desktop into a memory bitmap, draws the mouse pointer over it and
 * converts the result to NV12 in the caller's buffer. newGrabber settles the output size and
 * creates the device contexts and the bitmap once; each grab reuses them until close or the
 * destructor gives them back. A move hands the handles over and leaves zeros behind, which close
 * skips.
 */
#include "wincap/grabber.h"

#include <utility>

#include "win/api.h"
#include "wincap/nv12.h"

namespace agent::wincap {

using namespace win;

grabber::grabber(grabber&& o) noexcept {
  *this = std::move(o);
}

grabber& grabber::operator=(grabber&& o) noexcept {
  // Assigning to itself would otherwise close the very handles it has to keep.
  if (this != &o) {
    close();
    src_ = std::exchange(o.src_, 0);
    mem_ = std::exchange(o.mem_, 0);
    bmp_ = std::exchange(o.bmp_, 0);
    oldBmp_ = std::exchange(o.oldBmp_, 0);
    bits_ = std::exchange(o.bits_, nullptr);
    region_ = o.region_;
    dstW_ = o.dstW_;
    dstH_ = o.dstH_;
    stretch_ = o.stretch_;
  }
  return *this;
}

grabber::~grabber() {
  close();
}

base::Result<grabber> newGrabber(const screen::Rect& region, int64_t widthLimit) {
  grabber g;
  g.region_ = region;
  if (widthLimit > 0 && region.W > widthLimit) {
    g.dstW_ = widthLimit;
    // Multiplying first keeps the precision: 1366x768 limited to 1280 gives 719 rows, which the
    // mask below makes 718.
    g.dstH_ = region.H * widthLimit / region.W;
  } else {
    g.dstW_ = region.W;
    g.dstH_ = region.H;
  }
  // NV12 shares one chroma pair among 2x2 pixels, so both sides must be even.
  g.dstW_ &= ~int64_t{1};
  g.dstH_ &= ~int64_t{1};
  if (g.dstW_ < 2 || g.dstH_ < 2)
    return base::Fail(base::Errorf("wincap: zona demasiado pequeña ({}x{})", g.dstW_, g.dstH_));

  HDC src = user32::GetDC(0);
  if (src == 0) return base::Fail(base::Error("wincap: GetDC falló"));
  HDC mem = gdi32::CreateCompatibleDC(src);
  if (mem == 0) {
    user32::ReleaseDC(0, src);
    return base::Fail(base::Error("wincap: CreateCompatibleDC falló"));
  }
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = static_cast<LONG>(g.dstW_);
  bi.bmiHeader.biHeight = -static_cast<LONG>(g.dstH_);  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = gdi32::CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, 0, 0);
  if (bmp == 0 || bits == nullptr) {
    // A handle without pixels is of no use and would otherwise leak.
    if (bmp != 0) gdi32::DeleteObject(bmp);
    gdi32::DeleteDC(mem);
    user32::ReleaseDC(0, src);
    return base::Fail(base::Error("wincap: CreateDIBSection falló"));
  }
  // The handles enter g only once all of them exist; until then the error paths above free them by
  // hand.
  g.src_ = src;
  g.mem_ = mem;
  g.bmp_ = bmp;
  g.bits_ = static_cast<uint8_t*>(bits);
  g.oldBmp_ = gdi32::SelectObject(mem, bmp);
  // HALFTONE averages when scaling down; Windows wants the brush origin
  // reset after choosing it.
  gdi32::SetStretchBltMode(mem, HALFTONE);
  gdi32::SetBrushOrgEx(mem, 0, 0, nullptr);
  // Rounding to even counts too: a region 1367 wide has a 1366 wide target and is stretched.
  g.stretch_ = region.W != g.dstW_ || region.H != g.dstH_;
  return g;
}

void grabber::grab(uint8_t* nv12) {
  // A failed copy leaves the previous frame in the bitmap; the capture goes on.
  if (stretch_) {
    gdi32::StretchBlt(mem_, 0, 0, static_cast<int32_t>(dstW_), static_cast<int32_t>(dstH_), src_,
                      static_cast<int32_t>(region_.X), static_cast<int32_t>(region_.Y),
                      static_cast<int32_t>(region_.W), static_cast<int32_t>(region_.H), SRCCOPY);
  } else {
    gdi32::BitBlt(mem_, 0, 0, static_cast<int32_t>(dstW_), static_cast<int32_t>(dstH_), src_,
                  static_cast<int32_t>(region_.X), static_cast<int32_t>(region_.Y), SRCCOPY);
  }
  // The pointer goes in after the copy, which would paint over it, and before the conversion,
  // which reads the finished bitmap.
  drawCursor();
  bgraToNV12Into(bits_, dstW_, dstH_, nv12, WorkerLimit());
}

void grabber::drawCursor() {
  CURSORINFO ci{};
  ci.cbSize = sizeof(CURSORINFO);
  if (!user32::GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || ci.hCursor == 0) return;
  int64_t hx = 0, hy = 0;
  ICONINFO ii{};
  if (user32::GetIconInfo(ci.hCursor, &ii)) {
    hx = ii.xHotspot;
    hy = ii.yHotspot;
    // GetIconInfo creates both bitmaps for the caller; without these deletions each frame would
    // leak GDI objects.
    if (ii.hbmMask != 0) gdi32::DeleteObject(ii.hbmMask);
    if (ii.hbmColor != 0) gdi32::DeleteObject(ii.hbmColor);
  }
  // Subtracting the origin also works left of the primary monitor: pointer -100, region -1920 and
  // hotspot 5 give 1815.
  int64_t x = int64_t{ci.ptScreenPos.x} - region_.X - hx;
  int64_t y = int64_t{ci.ptScreenPos.y} - region_.Y - hy;
  if (stretch_) {
    x = x * dstW_ / region_.W;
    y = y * dstH_ / region_.H;
  }
  user32::DrawIconEx(mem_, static_cast<int32_t>(x), static_cast<int32_t>(y), ci.hCursor, 0, 0, 0, 0,
                     DI_NORMAL);
}

void grabber::close() {
  if (mem_ != 0) {
    // The old bitmap goes back first, because GDI does not delete a bitmap still selected into a
    // device context.
    gdi32::SelectObject(mem_, oldBmp_);
    gdi32::DeleteDC(mem_);
  }
  if (bmp_ != 0) gdi32::DeleteObject(bmp_);
  if (src_ != 0) user32::ReleaseDC(0, src_);
  // Zeroed handles turn a second close, such as the destructor's, into a no-op.
  mem_ = bmp_ = src_ = 0;
  oldBmp_ = 0;
  bits_ = nullptr;
}

}  // namespace agent::wincap
