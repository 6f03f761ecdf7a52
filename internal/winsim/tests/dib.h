// A screen copy target for the simulated Windows' tests: a 32-bit top-down
// DIB section selected into a memory DC, with the screen's DC beside it.
#pragma once

#include "win/api.h"

namespace winsim {

struct Dib {
  win::HDC screen = win::user32::GetDC(0);
  win::HDC mem = win::gdi32::CreateCompatibleDC(screen);
  win::HBITMAP bmp = 0;
  win::HGDIOBJ old = 0;
  uint32_t* bits = nullptr;
  Dib(int32_t w, int32_t h) {
    win::BITMAPINFO bi{};
    bi.bmiHeader = {40, w, -h, 1, 32, win::BI_RGB, 0, 0, 0, 0, 0};
    void* p = nullptr;
    bmp = win::gdi32::CreateDIBSection(mem, &bi, win::DIB_RGB_COLORS, &p, 0, 0);
    bits = static_cast<uint32_t*>(p);
    old = win::gdi32::SelectObject(mem, bmp);
  }
  ~Dib() {
    win::gdi32::SelectObject(mem, old);
    win::gdi32::DeleteDC(mem);
    win::gdi32::DeleteObject(bmp);
    win::user32::ReleaseDC(0, screen);
  }
};

}  // namespace winsim
