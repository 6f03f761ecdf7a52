// Our own definitions of the Win32 types, structures and constants the agent
// uses, written from the published documentation for 64-bit Windows. Fixed
// width types only: LONG and DWORD are 32-bit on Windows, so `long` is never
// used; text is UTF-16 in char16_t.
#pragma once

#include <cstddef>
#include <cstdint>

namespace win {

// Gives the Win32 records, handles and constants that go straight to and from system calls, so
// each record must match the 64-bit ABI byte for byte. Nothing converts these records; the
// compiler's natural alignment produces the padding, and static_asserts stop the build when a
// checked size or offset moves. Handles and message parameters are pointer-sized while LONG and
// DWORD stay at 32 bits, which is why gaps appear inside some records. Records that begin with a
// size field need it filled in before the call. LoWord, HiWord and MakeWParam handle the two
// 16-bit halves packed into one message parameter.
static_assert(sizeof(void*) == 8, "the agent is a 64-bit Windows program");

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using HRESULT = int32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using ULONG_PTR = uintptr_t;

// Handles are opaque pointer-sized values; 0 is "no handle".
using HANDLE = uintptr_t;
using HWND = uintptr_t;
using HDC = uintptr_t;
using HGDIOBJ = uintptr_t;
using HBITMAP = uintptr_t;
using HBRUSH = uintptr_t;
using HFONT = uintptr_t;
using HICON = uintptr_t;
using HCURSOR = uintptr_t;
using HMONITOR = uintptr_t;
using HMENU = uintptr_t;
using HINSTANCE = uintptr_t;
using HMODULE = uintptr_t;

struct POINT {
  LONG x;
  LONG y;
};
static_assert(sizeof(POINT) == 8);

// The right and bottom edges lie just outside the rectangle, so width is right - left: a monitor
// from -1920 to 0 is 1920 wide.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
static_assert(sizeof(RECT) == 16);

// ---- monitors -------------------------------------------------------------

inline constexpr DWORD MONITORINFOF_PRIMARY = 1;
// Counts UTF-16 units including the terminating NUL, not bytes: 32 units take 64 bytes, which
// brings MONITORINFOEXW from 40 to 104.
inline constexpr size_t CCHDEVICENAME = 32;

struct MONITORINFOEXW {
  // Set before GetMonitorInfoW and tells it which record it got: 104 includes szDevice, 40 ends
  // before it.
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
  char16_t szDevice[CCHDEVICENAME];
};
static_assert(sizeof(MONITORINFOEXW) == 104);
static_assert(offsetof(MONITORINFOEXW, rcMonitor) == 4);
static_assert(offsetof(MONITORINFOEXW, rcWork) == 20);
static_assert(offsetof(MONITORINFOEXW, dwFlags) == 36);
static_assert(offsetof(MONITORINFOEXW, szDevice) == 40);
// The plain MONITORINFO is the same record without the device name.
inline constexpr DWORD kMonitorInfoSize = 40;

using MONITORENUMPROC = BOOL (*)(HMONITOR, HDC, RECT*, LPARAM);

inline constexpr int32_t SM_CXSCREEN = 0;
inline constexpr int32_t SM_CYSCREEN = 1;
// The virtual screen's origin is negative when a monitor sits left of or above the primary one, so
// coordinates must not be assumed to start at 0.
inline constexpr int32_t SM_XVIRTUALSCREEN = 76;
inline constexpr int32_t SM_YVIRTUALSCREEN = 77;
inline constexpr int32_t SM_CXVIRTUALSCREEN = 78;
inline constexpr int32_t SM_CYVIRTUALSCREEN = 79;
inline constexpr int32_t SM_CMONITORS = 80;

// DPI_AWARENESS_CONTEXT values are small negative pseudo-handles.
inline constexpr intptr_t DPI_AWARENESS_CONTEXT_UNAWARE = -1;
inline constexpr intptr_t DPI_AWARENESS_CONTEXT_SYSTEM_AWARE = -2;
inline constexpr intptr_t DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE = -3;
inline constexpr intptr_t DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 = -4;
inline constexpr intptr_t DPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED = -5;

// ---- GDI ------------------------------------------------------------------

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  // The sign gives the row order: positive means the bottom row comes first in memory, negative
  // the top row. A 1080-line top-down image has -1080 here.
  LONG biHeight;
  WORD biPlanes;
  // Rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits are 9 bytes and occupy 12, while
  // 32-bit rows need no padding.
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biPlanes) == 12);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 16);

// Blue comes first in memory, so a pixel read as a little-endian 32-bit number is 0x00RRGGBB.
struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  // Stands for a colour table of variable length; a longer table needs more memory than the 44
  // bytes of this record.
  RGBQUAD bmiColors[1];
};
static_assert(sizeof(BITMAPINFO) == 44);

inline constexpr DWORD BI_RGB = 0;
inline constexpr UINT DIB_RGB_COLORS = 0;
inline constexpr DWORD SRCCOPY = 0x00CC0020;
// A modifier to be ORed with a raster operation: with SRCCOPY it gives 0x40CC0020, which also
// copies layered windows.
inline constexpr DWORD CAPTUREBLT = 0x40000000;
inline constexpr int32_t BLACKONWHITE = 1;
inline constexpr int32_t COLORONCOLOR = 3;
inline constexpr int32_t HALFTONE = 4;
inline constexpr int32_t DEFAULT_GUI_FONT = 17;
// What SelectObject returns for a region it cannot select.
inline constexpr HGDIOBJ HGDI_ERROR = ~HGDIOBJ{0};

// ---- cursor ---------------------------------------------------------------

inline constexpr DWORD CURSOR_SHOWING = 1;

struct CURSORINFO {
  DWORD cbSize;
  DWORD flags;
  HCURSOR hCursor;
  POINT ptScreenPos;
};
static_assert(sizeof(CURSORINFO) == 24);
static_assert(offsetof(CURSORINFO, hCursor) == 8);
static_assert(offsetof(CURSORINFO, ptScreenPos) == 16);

// GetIconInfo creates both bitmaps for the caller, who must free them with DeleteObject or leak
// GDI objects on each call.
struct ICONINFO {
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;
  // 0 for a monochrome cursor. hbmMask then holds the AND mask above the XOR mask, so a 32x32
  // cursor has a 32x64 mask bitmap.
  HBITMAP hbmColor;
};
static_assert(sizeof(ICONINFO) == 32);
// Three 4-byte fields end at 12; four padding bytes align the first handle to 16.
static_assert(offsetof(ICONINFO, hbmMask) == 16);

inline constexpr UINT DI_MASK = 1;
inline constexpr UINT DI_IMAGE = 2;
inline constexpr UINT DI_NORMAL = 3;
// A resource number passed where LoadCursorW takes a name pointer, hence the pointer-sized type.
inline constexpr uintptr_t IDC_ARROW = 32512;
inline constexpr uintptr_t IDC_IBEAM = 32513;

// ---- input ----------------------------------------------------------------

inline constexpr DWORD INPUT_MOUSE = 0;
inline constexpr DWORD INPUT_KEYBOARD = 1;

struct MOUSEINPUT {
  // Relative movement, unless MOUSEEVENTF_ABSOLUTE is set: then 0 to 65535 spans the primary
  // monitor, or the whole virtual desktop with MOUSEEVENTF_VIRTUALDESK.
  LONG dx;
  LONG dy;
  // Holds a signed wheel amount in an unsigned field: one notch back, -120, is stored as
  // 0xFFFFFF88.
  DWORD mouseData;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
static_assert(sizeof(MOUSEINPUT) == 32);
static_assert(offsetof(MOUSEINPUT, dwExtraInfo) == 24);

struct KEYBDINPUT {
  WORD wVk;
  // With KEYEVENTF_UNICODE this carries one UTF-16 unit and wVk is 0, so a character outside the
  // BMP takes two units, sent as separate inputs.
  WORD wScan;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
static_assert(sizeof(KEYBDINPUT) == 24);
static_assert(offsetof(KEYBDINPUT, dwFlags) == 4);

// The type field selects the valid union member. The larger MOUSEINPUT sets the size, 8 + 32 = 40,
// and SendInput expects that size for keyboard events too.
struct INPUT {
  DWORD type;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
  };
};
static_assert(sizeof(INPUT) == 40);
static_assert(offsetof(INPUT, mi) == 8);

inline constexpr DWORD MOUSEEVENTF_MOVE = 0x0001;
inline constexpr DWORD MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr DWORD MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr DWORD MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr DWORD MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr DWORD MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr DWORD MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr DWORD MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr DWORD MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr DWORD MOUSEEVENTF_VIRTUALDESK = 0x4000;
inline constexpr DWORD MOUSEEVENTF_ABSOLUTE = 0x8000;

inline constexpr DWORD KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
inline constexpr DWORD KEYEVENTF_UNICODE = 0x0004;
inline constexpr DWORD KEYEVENTF_SCANCODE = 0x0008;

inline constexpr int32_t WHEEL_DELTA = 120;

// ---- windows and messages -------------------------------------------------

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int32_t cbClsExtra;
  int32_t cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  const char16_t* lpszMenuName;
  const char16_t* lpszClassName;
  HICON hIconSm;
};
static_assert(sizeof(WNDCLASSEXW) == 80);
static_assert(offsetof(WNDCLASSEXW, lpfnWndProc) == 8);
static_assert(offsetof(WNDCLASSEXW, hInstance) == 24);
static_assert(offsetof(WNDCLASSEXW, lpszClassName) == 64);

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
  // Fills bytes 44 to 47, which 8-byte alignment would otherwise leave as padding.
  DWORD lPrivate;
};
static_assert(sizeof(MSG) == 48);
static_assert(offsetof(MSG, wParam) == 16);
static_assert(offsetof(MSG, time) == 32);
static_assert(offsetof(MSG, pt) == 36);

inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;
inline constexpr int32_t COLOR_WINDOW = 5;

inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD BS_PUSHBUTTON = 0x00000000;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x00000001;
inline constexpr DWORD SS_LEFT = 0x00000000;
inline constexpr int32_t CW_USEDEFAULT = INT32_MIN;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_ENABLE = 0x000A;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SETFONT = 0x0030;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr UINT BN_CLICKED = 0;
// Windows uses the low four bits of WM_SYSCOMMAND's wParam itself, so mask with 0xFFF0 before
// comparing.
inline constexpr WPARAM SC_CLOSE = 0xF060;

inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_OKCANCEL = 0x00000001;
inline constexpr UINT MB_YESNOCANCEL = 0x00000003;
inline constexpr UINT MB_YESNO = 0x00000004;
inline constexpr UINT MB_DEFBUTTON2 = 0x00000100;
inline constexpr UINT MB_ICONQUESTION = 0x00000020;
inline constexpr UINT MB_SYSTEMMODAL = 0x00001000;
inline constexpr UINT MB_SETFOREGROUND = 0x00010000;
inline constexpr UINT MB_TOPMOST = 0x00040000;
inline constexpr int32_t IDOK = 1;
inline constexpr int32_t IDCANCEL = 2;
inline constexpr int32_t IDYES = 6;
inline constexpr int32_t IDNO = 7;

// ---- system error codes ---------------------------------------------------

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
// The low 16 bits of kProcNotFound, 0x007F, are this code; Proc sets it as the last error when a
// function is missing.
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_INVALID_CURSOR_HANDLE = 1402;
inline constexpr DWORD ERROR_TLW_WITH_WSCHILD = 1406;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_INVALID_MONITOR_HANDLE = 1461;

// Leaves markers such as %1 in the message text, so FormatMessageW needs no arguments for them.
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;

// Packing and unpacking of message parameters.
constexpr WORD LoWord(uintptr_t v) {
  return static_cast<WORD>(v & 0xFFFF);
}
// Bits above 31 are dropped. The result is unsigned: 0xFF880000 gives 0xFF88, which a caller must
// cast to int16_t to read as -120.
constexpr WORD HiWord(uintptr_t v) {
  return static_cast<WORD>((v >> 16) & 0xFFFF);
}
// The high half is widened before the shift; shifted as a plain int, 0xFF88 would turn negative
// and fill the upper 32 bits with ones. MakeWParam(5, 0xFF88) gives 0xFF880005.
constexpr WPARAM MakeWParam(WORD lo, WORD hi) {
  return WPARAM(lo) | (WPARAM(hi) << 16);
}

}  // namespace win
