// A white window on a rectangle of the desktop that reports where it is
// clicked, for the checks of agent.exe under Wine: the technician sees it in
// the picture, and a click the agent injects must land on the same pixel.
//
//   target <x> <y> <width> <height>
//
// Writes "target: ready" once the window is up, then one JSON record per
// left click with its desktop coordinates, on standard error.
#include <cstdio>
#include <cstdlib>

#include "win/api.h"

namespace {

using namespace win;

int32_t left = 0, top = 0;

LRESULT proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == 0x0201) {  // WM_LBUTTONDOWN: client coordinates, signed 16-bit
    int32_t x = static_cast<int16_t>(lp & 0xFFFF), y = static_cast<int16_t>((lp >> 16) & 0xFFFF);
    std::fprintf(stderr, "{\"x\":%d,\"y\":%d}\n", left + x, top + y);
    std::fflush(stderr);
    return 0;
  }
  return user32::DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "uso: target <x> <y> <ancho> <alto>\n");
    return 2;
  }
  left = std::atoi(argv[1]);
  top = std::atoi(argv[2]);
  HINSTANCE self = kernel32::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = self;
  wc.hbrBackground = 6;  // COLOR_WINDOW + 1: white
  wc.lpszClassName = u"SoporteTarget";
  if (!user32::RegisterClassExW(&wc)) return 1;
  constexpr DWORD kPopup = 0x80000000;  // WS_POPUP
  HWND w =
      user32::CreateWindowExW(WS_EX_TOPMOST, u"SoporteTarget", u"target", kPopup | WS_VISIBLE, left,
                              top, std::atoi(argv[3]), std::atoi(argv[4]), 0, 0, self, nullptr);
  if (!w) return 1;
  std::fprintf(stderr, "target: ready\n");
  std::fflush(stderr);
  MSG m;
  while (user32::GetMessageW(&m, 0, 0, 0) > 0) {
    user32::TranslateMessage(&m);
    user32::DispatchMessageW(&m);
  }
  return 0;
}
