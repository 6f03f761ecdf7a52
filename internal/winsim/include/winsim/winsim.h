// The simulated Windows behind the Win32 seam on Linux: a virtual desktop
// with monitors, a live framebuffer and a mouse cursor, GDI, SendInput, a
// window manager with per-thread message queues and MessageBoxW. This header
// is the control panel that tests and the demo use to set the scene, play
// the local user and look at the results.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "win/types.h"

namespace winsim {

// Back to the start: the default layout (one 1920x1080 monitor named
// \\.\DISPLAY1), animation on, cursor shown at the centre, empty text area,
// no faults, every function exported, no scripted answers, empty logs, DPI
// awareness not set, no registered window classes.
void Reset();

// ---- monitors and DPI -----------------------------------------------------

struct Display {
  std::string name;  // the display device name, for example \\.\DISPLAY2
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool primary = false;
  // Display scaling in percent. A process that has not declared itself DPI
  // aware sees the coordinates of the system (primary) scale divided out.
  int32_t scale = 100;
};

// Monitors in the order EnumDisplayMonitors reports them. An empty layout
// is allowed (every metric reads 0, enumeration finds nothing).
void SetMonitors(std::vector<Display> monitors);
std::vector<Display> Monitors();

enum class DpiAwareness { Unaware, System, PerMonitor, PerMonitorV2 };
DpiAwareness Awareness();

// ---- the screen -----------------------------------------------------------

// Animation moves a square and ticks a clock; off makes the screen a pure
// function of the layout, the paints and the text area, for tests.
void SetAnimated(bool on);
// The latency stamp (winsim/latcode.h) in the top-left corner of every
// monitor, painted with the time of each screen read.
void SetLatencyStamp(bool on);
// A large area of the primary monitor that changes at every screen read.
void SetBusy(bool on);
// After every SendInput call, the pointer, buttons, clicks, wheel totals and
// typed text go to this file as one JSON object (replaced whole), so another
// process can see what the remote user did. Empty: no file.
void WriteStateTo(std::string path);
// The processor time the simulation spends on its own behalf (painting the
// screen, the stand-in H.264 encoder) goes to this file as one JSON object,
// about once a second while video is encoded. Empty: no file.
void WriteStatsTo(std::string path);
// The wall-clock time of each injected key event (microseconds since the
// epoch, one a line) is appended to this file before each write of the
// stats file, so a reader that sees N key events in the stats finds at least
// N times here: a benchmark's input latency. Empty: no file.
void WriteKeyTimesTo(std::string path);

// Paints a rectangle of the virtual desktop (coordinates as Windows reports
// them) with one colour 0xAARRGGBB, or with a colour per pixel. Paints stay
// on top of the desktop until Reset or SetMonitors.
void Paint(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
void Paint(int32_t x, int32_t y, int32_t w, int32_t h,
           std::function<uint32_t(int32_t x, int32_t y)> color);
// The screen pixel at a virtual-desktop position as 0x00RRGGBB; 0 outside.
uint32_t Pixel(int32_t x, int32_t y);
// Paints the whole screen now rather than at its first read.
void PaintScreen();

// The keyboard layout that turns injected scan codes into characters:
// Spanish (Spain), with its dead accent keys, or US (the default).
void SetSpanishKeyboard(bool on);

// ---- the scene of a whole run -----------------------------------------------

// What a run of the agent on the simulated desktop looks like, chosen from
// outside the process (the SOPORTE_SIM environment variable), as words
// separated by spaces:
//   monitors=1920x1080,1280x1024  left to right, tops aligned, the first primary
//   animate=on|off   stamp=on|off   busy=on|off   keyboard=us|es
//   user=stdin       the local user's answers come from standard input
//   state=PATH       the input state file (WriteStateTo)
//   stats=PATH       the simulation's own processor time (WriteStatsTo)
//   keytimes=PATH    when each key event was injected (WriteKeyTimesTo)
struct Scene {
  std::vector<Display> monitors;  // empty: the default layout
  bool animated = true;
  bool stamp = false;
  bool busy = false;
  bool spanishKeyboard = false;
  bool userOnStdin = false;
  std::string stateFile;
  std::string statsFile;
  std::string keyTimesFile;
};
base::Result<Scene> ParseScene(std::string_view text);
void ApplyScene(const Scene& scene);

// ---- cursor ----------------------------------------------------------------

enum class CursorShape { Arrow, IBeam, Mono };  // Mono: a cursor without colour bitmap
void SetCursor(int32_t x, int32_t y);
win::POINT CursorPos();
void ShowCursor(bool shown);
// Fixes the cursor shape; none lets it follow what is under the pointer.
void SetCursorShape(std::optional<CursorShape> shape);
// Size and hot spot of a cursor image.
struct CursorImage {
  int32_t w, h;
  int32_t hotX, hotY;
  // Per pixel: 0 transparent, otherwise the colour 0x00RRGGBB | 0xFF000000.
  std::vector<uint32_t> pixels;
};
CursorImage CursorImageOf(CursorShape shape);

// ---- input -----------------------------------------------------------------

// Every record SendInput injected, oldest first (the last 4096).
std::vector<win::INPUT> Injected();
// The text typed into the simulated editor window.
std::string TypedText();
struct Buttons {
  bool left, right, middle;
};
Buttons ButtonsDown();
// The keys held down, by scan code (0x100 added for extended keys), lowest
// first.
std::vector<uint32_t> KeysDown();
// Wheel totals in wheel units, as the editor saw them.
struct Wheel {
  int64_t vertical, horizontal;
};
Wheel WheelTotals();

// ---- fault injection and bookkeeping --------------------------------------

struct Fault {
  int64_t ret = 0;     // the value the call returns
  uint32_t err = 0;    // the last error it leaves
  int32_t skip = 0;    // calls that pass before the fault strikes
  int32_t times = -1;  // calls that fail then; -1: every later call
};
// E_FAIL as a fault's ret, for a COM method that fails.
inline constexpr int64_t kComFail = static_cast<int64_t>(0x80004005);
// Makes the named function (for example "GetMonitorInfoW") fail; a COM
// method is named with its interface ("IMFTransform::ProcessInput") and
// returns the fault's ret as its HRESULT.
void Fail(std::string_view function, Fault f);
void ClearFaults();
// Makes a function look missing from its DLL (or present again).
void SetExported(std::string_view function, bool exported);
// How often a function or COM method was called since Reset (faulted calls
// included).
uint64_t Calls(std::string_view function);

// Live objects, for leak checks.
struct HandleCounts {
  int64_t screenDCs;  // GetDC minus ReleaseDC
  int64_t memoryDCs;
  int64_t bitmaps;  // DIB sections and cursor bitmaps
  int64_t windows;
  int64_t comObjects;
  bool operator==(const HandleCounts&) const = default;
};
HandleCounts Handles();

// ---- windows -----------------------------------------------------------------

struct WindowInfo {
  win::HWND hwnd;
  win::HWND parent;
  std::string className;
  std::string text;
  uint32_t style;
  uint32_t exStyle;
  int32_t x, y, w, h;
  int32_t id;  // control id of a child
  bool enabled;
  win::HFONT font;
};
// Every live window, in creation order.
std::vector<WindowInfo> Windows();
// Clicks the enabled button with this text the way the user would: the
// button tells its parent on the window's own thread. False when there is no
// such button or it is disabled.
bool PressButton(std::string_view text);
// The close box of the top-level window with this title.
bool CloseWindow(std::string_view title);

// ---- message boxes ---------------------------------------------------------

struct MessageBoxInfo {
  uint64_t id;
  win::HWND hwnd;  // the box's own window
  win::HWND owner;
  std::string text;
  std::string caption;
  uint32_t type;
};
// Boxes open now, oldest first, and every box shown since Reset.
std::vector<MessageBoxInfo> OpenMessageBoxes();
std::vector<MessageBoxInfo> MessageBoxHistory();
// Waits until at least n boxes are open; false on time-out.
bool WaitMessageBoxes(size_t n, std::chrono::milliseconds timeout);
// Answers an open box (IDYES, IDNO, ...) as if the user pressed that button.
bool AnswerMessageBox(uint64_t id, int32_t answer);

// Answers for boxes that open from now on: scripted answers are used first,
// one per box; then the fixed answer, if any; otherwise the box stays open
// until answered, and the hook (if any) is told about it.
void ScriptMessageBoxAnswers(std::vector<int32_t> answers);
void SetMessageBoxAnswer(std::optional<int32_t> answer);
void OnMessageBox(std::function<void(const MessageBoxInfo&)> hook);

// The local user at a terminal: every box is printed to out and answered by
// a line read from the descriptor in ("s"/"y" yes, "n" no; "1".."9" picks
// a box when several are open); a line with the text of an enabled button
// presses it. Stop ends the reader thread.
void StartTerminalAnswers(int in, std::FILE* out);
void StopTerminalAnswers();

}  // namespace winsim
