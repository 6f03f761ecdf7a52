/*
 * Turns one remote input event into Windows INPUT records and injects them with SendInput. Apply
 * chooses a builder by the event's kind and passes the records to send, which reports a partial
 * injection as an error. Mouse positions go from a fraction of the shown area to a pixel and then
 * to the absolute coordinates of the whole virtual desktop, while keys go through a fixed table of
 * scan codes. The only state kept here is that table, which is not changed once built.
 */
#include "input/input.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "win/api.h"
#include "win/error.h"

namespace agent::input {

namespace {

using namespace win;

// ext separates keys that share a code: Enter and NumpadEnter are both 0x1C, and only the second
// is extended.
struct scan {
  uint16_t code;
  bool ext;
};

// Physical key names of web keyboard events to set-1 scan codes.
const std::unordered_map<std::string_view, scan>& keyMap() {
  static const std::unordered_map<std::string_view, scan> m = {
      {"Backquote", {0x29, false}},
      {"Digit1", {0x02, false}},
      {"Digit2", {0x03, false}},
      {"Digit3", {0x04, false}},
      {"Digit4", {0x05, false}},
      {"Digit5", {0x06, false}},
      {"Digit6", {0x07, false}},
      {"Digit7", {0x08, false}},
      {"Digit8", {0x09, false}},
      {"Digit9", {0x0A, false}},
      {"Digit0", {0x0B, false}},
      {"Minus", {0x0C, false}},
      {"Equal", {0x0D, false}},
      {"Backspace", {0x0E, false}},
      {"Tab", {0x0F, false}},
      {"KeyQ", {0x10, false}},
      {"KeyW", {0x11, false}},
      {"KeyE", {0x12, false}},
      {"KeyR", {0x13, false}},
      {"KeyT", {0x14, false}},
      {"KeyY", {0x15, false}},
      {"KeyU", {0x16, false}},
      {"KeyI", {0x17, false}},
      {"KeyO", {0x18, false}},
      {"KeyP", {0x19, false}},
      {"BracketLeft", {0x1A, false}},
      {"BracketRight", {0x1B, false}},
      {"Enter", {0x1C, false}},
      {"CapsLock", {0x3A, false}},
      {"KeyA", {0x1E, false}},
      {"KeyS", {0x1F, false}},
      {"KeyD", {0x20, false}},
      {"KeyF", {0x21, false}},
      {"KeyG", {0x22, false}},
      {"KeyH", {0x23, false}},
      {"KeyJ", {0x24, false}},
      {"KeyK", {0x25, false}},
      {"KeyL", {0x26, false}},
      {"Semicolon", {0x27, false}},
      {"Quote", {0x28, false}},
      {"Backslash", {0x2B, false}},
      {"ShiftLeft", {0x2A, false}},
      {"IntlBackslash", {0x56, false}},
      {"KeyZ", {0x2C, false}},
      {"KeyX", {0x2D, false}},
      {"KeyC", {0x2E, false}},
      {"KeyV", {0x2F, false}},
      {"KeyB", {0x30, false}},
      {"KeyN", {0x31, false}},
      {"KeyM", {0x32, false}},
      {"Comma", {0x33, false}},
      {"Period", {0x34, false}},
      {"Slash", {0x35, false}},
      {"ShiftRight", {0x36, false}},
      {"ControlLeft", {0x1D, false}},
      {"MetaLeft", {0x5B, true}},
      {"AltLeft", {0x38, false}},
      {"Space", {0x39, false}},
      {"AltRight", {0x38, true}},
      {"MetaRight", {0x5C, true}},
      {"ContextMenu", {0x5D, true}},
      {"ControlRight", {0x1D, true}},
      {"Escape", {0x01, false}},
      {"Insert", {0x52, true}},
      {"Delete", {0x53, true}},
      {"Home", {0x47, true}},
      {"End", {0x4F, true}},
      {"PageUp", {0x49, true}},
      {"PageDown", {0x51, true}},
      {"ArrowUp", {0x48, true}},
      {"ArrowLeft", {0x4B, true}},
      {"ArrowDown", {0x50, true}},
      {"ArrowRight", {0x4D, true}},
      {"F1", {0x3B, false}},
      {"F2", {0x3C, false}},
      {"F3", {0x3D, false}},
      {"F4", {0x3E, false}},
      {"F5", {0x3F, false}},
      {"F6", {0x40, false}},
      {"F7", {0x41, false}},
      {"F8", {0x42, false}},
      {"F9", {0x43, false}},
      {"F10", {0x44, false}},
      {"F11", {0x57, false}},
      {"F12", {0x58, false}},
      {"NumLock", {0x45, false}},
      {"ScrollLock", {0x46, false}},
      {"NumpadDivide", {0x35, true}},
      {"NumpadMultiply", {0x37, false}},
      {"NumpadSubtract", {0x4A, false}},
      {"NumpadAdd", {0x4E, false}},
      {"NumpadEnter", {0x1C, true}},
      {"NumpadDecimal", {0x53, false}},
      {"Numpad0", {0x52, false}},
      {"Numpad1", {0x4F, false}},
      {"Numpad2", {0x50, false}},
      {"Numpad3", {0x51, false}},
      {"Numpad4", {0x4B, false}},
      {"Numpad5", {0x4C, false}},
      {"Numpad6", {0x4D, false}},
      {"Numpad7", {0x47, false}},
      {"Numpad8", {0x48, false}},
      {"Numpad9", {0x49, false}},
  };
  return m;
}

// Built before main, so concurrent Apply calls only ever read it.
const bool keyMapReady = (keyMap(), true);

// An unknown name gives no value rather than a default code, so that no wrong key is pressed.
std::optional<scan> scancode(std::string_view code) {
  auto it = keyMap().find(code);
  if (it == keyMap().end()) return std::nullopt;
  return it->second;
}

// With VIRTUALDESK the absolute range covers all monitors; without it, only the primary one.
constexpr DWORD kMoveFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;

// Turns a fraction into a pixel offset inside the area. For a size of 1920, 0.5 gives 960, while
// 1.0 gives 1920 and is held to 1919, the last pixel. Negative fractions give 0.
int64_t toPixel(double frac, int64_t size) {
  double v = frac * static_cast<double>(size);
  // NaN and products beyond the 64-bit range give 0.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return 0;
  int64_t p = static_cast<int64_t>(v);
  if (p < 0) return 0;
  if (p > size - 1) return size - 1;
  return p;
}

// Maps a pixel to the 0 to 65535 range that SendInput expects. The half aims at the middle of the
// pixel: with a size of 1920 a pixel is about 34.13 steps wide, so pixel 1 gives 51, well inside
// its span, whereas without the half it would be cut to 34, which still belongs to pixel 0.
LONG toAbs(int64_t pixel, int64_t origin, int64_t size) {
  if (size <= 0) return 0;
  double v = (static_cast<double>(pixel - origin) + 0.5) * 65536.0 / static_cast<double>(size);
  // Positions left of or above the virtual desktop stop at its edge, as those beyond the far side
  // do at 65535.
  if (!(v >= 0)) return 0;
  if (v > 65535) return 65535;
  return static_cast<LONG>(v);
}

// The area and the virtual desktop share one pixel system whose origin may be negative. For an
// area at X -1920, 1920 wide, on a desktop at -1920 that is 3840 wide, a fraction of 0.5 is pixel
// -960. That lies 960 from the desktop's left edge and gives 16392.
void absCoords(const screen::Rect& area, const screen::Rect& virt, double fx, double fy, LONG& dx,
               LONG& dy) {
  dx = toAbs(area.X + toPixel(fx, area.W), virt.X, virt.W);
  dy = toAbs(area.Y + toPixel(fy, area.H), virt.Y, virt.H);
}

INPUT mouseMoveInput(double x, double y, const screen::Rect& area) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  // The desktop's bounds are asked for on each event and not kept here.
  absCoords(area, screen::Virtual(), x, y, in.mi.dx, in.mi.dy);
  in.mi.dwFlags = kMoveFlags;
  return in;
}

DWORD pick(const protocol::Input& ev, DWORD down, DWORD up) {
  return ev.T == "down" ? down : up;
}

// The press or release travels in the same record as the move, so it happens at the event's own
// position even if no move came before it. Buttons are numbered as in web mouse events: 1 is the
// middle, 2 the right, and anything else, 0 included, is taken as the left.
INPUT mouseButtonInput(const protocol::Input& ev, const screen::Rect& area) {
  INPUT in = mouseMoveInput(ev.X, ev.Y, area);
  switch (ev.B) {
    case 1:
      in.mi.dwFlags |= pick(ev, MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP);
      break;
    case 2:
      in.mi.dwFlags |= pick(ev, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP);
      break;
    default:
      in.mi.dwFlags |= pick(ev, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP);
      break;
  }
  return in;
}

// Rounds half away from zero. Windows hands the wheel amount to programs as
// a signed 16-bit value (the high word of the message's wParam), so anything
// beyond ±32767 would reach them wrapped, scrolling the wrong way: it
// saturates there instead.
DWORD wheelData(double v) {
  constexpr double kMax = 32767;
  double r = std::round(v);
  int32_t n;
  // NaN is the one value unequal to itself. clamp would let it through, and converting it to an
  // integer is undefined.
  if (r != r)
    n = 0;
  else
    n = static_cast<int32_t>(std::clamp(r, -kMax, kMax));
  // A negative amount keeps its bits in the unsigned field: -120 becomes 0xFFFFFF88.
  return static_cast<DWORD>(n);
}

// Makes one record per axis that moved, so a diagonal scroll gives two and an event with both at
// zero gives an empty list, which send accepts.
std::vector<INPUT> mouseWheelInputs(const protocol::Input& ev) {
  std::vector<INPUT> out;
  if (ev.DY != 0 || ev.DY != ev.DY) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    // The sign is turned because a positive web delta scrolls down, while a positive Windows
    // amount scrolls up. The horizontal axis runs the same way in both and keeps its sign.
    in.mi.mouseData = wheelData(-ev.DY);
    in.mi.dwFlags = MOUSEEVENTF_WHEEL;
    out.push_back(in);
  }
  if (ev.DX != 0 || ev.DX != ev.DX) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.mouseData = wheelData(ev.DX);
    in.mi.dwFlags = MOUSEEVENTF_HWHEEL;
    out.push_back(in);
  }
  return out;
}

// Releasing ArrowUp gives code 0x48 with the scan code, extended and key-up flags. Without the
// extended flag the same code would be Numpad8.
std::vector<INPUT> keyInput(const protocol::Input& ev) {
  auto s = scancode(ev.Code);
  if (!s) return {};
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = s->code;
  in.ki.dwFlags = KEYEVENTF_SCANCODE;
  if (s->ext) in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
  if (!ev.Down) in.ki.dwFlags |= KEYEVENTF_KEYUP;
  return {in};
}

// All records go in one call, so other input cannot slip in between them. An empty list, as from
// an unknown key, is a success without any call.
base::MaybeError send(std::vector<INPUT> records) {
  if (records.empty()) return std::nullopt;
  UINT n = user32::SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  if (n != records.size()) {
    // Fetched before the message is built, since later calls could overwrite the thread's last
    // error.
    DWORD err = LastError();
    return base::Errorf("SendInput inyectó {} de {} eventos: {}", n, records.size(), SysError(err));
  }
  return std::nullopt;
}

}  // namespace

// Uses the same lookup as keyInput, so the answer cannot differ from what Apply does.
bool KnownKey(std::string_view code) {
  return scancode(code).has_value();
}

base::MaybeError Apply(const protocol::Input& ev, const screen::Rect& area) {
  (void)keyMapReady;
  if (ev.T == "move") return send({mouseMoveInput(ev.X, ev.Y, area)});
  if (ev.T == "down" || ev.T == "up") return send({mouseButtonInput(ev, area)});
  if (ev.T == "wheel") return send(mouseWheelInputs(ev));
  if (ev.T == "key") return send(keyInput(ev));
  // Any other kind is ignored without an error.
  return std::nullopt;
}

// Only formats text and injects nothing. A press of KeyA gives "key down KeyA -> scan 0x1E
// ext=false".
std::string Describe(const protocol::Input& ev) {
  if (ev.T == "move") return fmt::format("move {:.3f},{:.3f}", ev.X, ev.Y);
  if (ev.T == "down" || ev.T == "up")
    return fmt::format("{} botón{} @ {:.3f},{:.3f}", ev.T, ev.B, ev.X, ev.Y);
  if (ev.T == "wheel") return fmt::format("wheel dx={:.0f} dy={:.0f}", ev.DX, ev.DY);
  if (ev.T == "key") {
    const char* dir = ev.Down ? "down" : "up";
    // A code found here is one of the table's own names, so it can be printed without quotes.
    if (auto s = scancode(ev.Code))
      return fmt::format("key {} {} -> scan 0x{:02X} ext={}", dir, ev.Code, s->code, s->ext);
    // The code is the technician's own text: quoted, it cannot break the
    // line or pass for more of the agent's.
    return fmt::format("key {} {} (sin mapear)", dir, base::Quote(ev.Code));
  }
  return "evento desconocido";
}

}  // namespace agent::input
