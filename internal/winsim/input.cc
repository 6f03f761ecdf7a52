// SendInput: pointer moves in normalised absolute coordinates (0..65535
// over the virtual desktop or the primary monitor), buttons, both wheels and
// keys by scan code or UTF-16 unit. The effects show on the desktop.
#include <deque>

#include "internal.h"
#include "win/api.h"

namespace winsim::detail {

namespace {

std::deque<win::INPUT>& log() {
  static auto* l = new std::deque<win::INPUT>;
  return *l;
}
constexpr size_t kLogMax = 4096;

void mouseLocked(const win::MOUSEINPUT& m) {
  using namespace win;
  if (m.dwFlags & MOUSEEVENTF_MOVE) {
    if (m.dwFlags & MOUSEEVENTF_ABSOLUTE) {
      // Normalised coordinates cover the whole virtual desktop with
      // VIRTUALDESK, the primary monitor without it.
      win::RECT area =
          (m.dwFlags & MOUSEEVENTF_VIRTUALDESK) ? virtualRectLocked() : primaryRectLocked();
      int64_t w = area.right - area.left, h = area.bottom - area.top;
      int32_t x = static_cast<int32_t>(area.left + int64_t{m.dx} * w / 65536);
      int32_t y = static_cast<int32_t>(area.top + int64_t{m.dy} * h / 65536);
      moveCursorLocked(x, y);
    } else {
      CursorState c = cursorLocked();
      moveCursorLocked(c.x + m.dx, c.y + m.dy);
    }
  }
  if (m.dwFlags & MOUSEEVENTF_LEFTDOWN) buttonLocked(0, true);
  if (m.dwFlags & MOUSEEVENTF_LEFTUP) {
    buttonLocked(0, false);
    CursorState c = cursorLocked();
    clickOnMessageBox(c.x, c.y);
  }
  if (m.dwFlags & MOUSEEVENTF_RIGHTDOWN) buttonLocked(1, true);
  if (m.dwFlags & MOUSEEVENTF_RIGHTUP) buttonLocked(1, false);
  if (m.dwFlags & MOUSEEVENTF_MIDDLEDOWN) buttonLocked(2, true);
  if (m.dwFlags & MOUSEEVENTF_MIDDLEUP) buttonLocked(2, false);
  if (m.dwFlags & MOUSEEVENTF_WHEEL) wheelLocked(static_cast<int32_t>(m.mouseData), false);
  if (m.dwFlags & MOUSEEVENTF_HWHEEL) wheelLocked(static_cast<int32_t>(m.mouseData), true);
}

void keyLocked(const win::KEYBDINPUT& k) {
  using namespace win;
  bool up = k.dwFlags & KEYEVENTF_KEYUP;
  bool unicode = k.dwFlags & KEYEVENTF_UNICODE;
  if (keyToMessageBox(unicode ? 0 : k.wScan, unicode ? static_cast<char16_t>(k.wScan) : 0, up))
    return;
  if (unicode) {
    typeUnicodeLocked(static_cast<char16_t>(k.wScan), up);
  } else if (k.dwFlags & KEYEVENTF_SCANCODE) {
    typeScanLocked(k.wScan, k.dwFlags & KEYEVENTF_EXTENDEDKEY, up);
  }
  // Virtual-key input is not simulated: the agent sends scan codes only.
}

win::UINT SendInputImpl(win::UINT n, win::INPUT* inputs, int32_t size) {
  if (size != static_cast<int32_t>(sizeof(win::INPUT)) || (n > 0 && !inputs)) {
    setLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(screenMu());
  for (win::UINT i = 0; i < n; i++) {
    const win::INPUT& in = inputs[i];
    if (in.type == win::INPUT_MOUSE)
      mouseLocked(in.mi);
    else if (in.type == win::INPUT_KEYBOARD)
      keyLocked(in.ki);
    countInput(in.type == win::INPUT_KEYBOARD);
    log().push_back(in);
    if (log().size() > kLogMax) log().pop_front();
  }
  writeStateLocked();
  return n;
}

}  // namespace

void registerInput(Table& t) {
  def<&SendInputImpl>(t, win::user32::SendInput);
}

void resetInput() {
  std::lock_guard lock(screenMu());
  log().clear();
}

}  // namespace winsim::detail

namespace winsim {

std::vector<win::INPUT> Injected() {
  std::lock_guard lock(detail::screenMu());
  return {detail::log().begin(), detail::log().end()};
}

}  // namespace winsim
