/*
 * Reads the screen layout from user32: the bounding rectangle of the desktop and a sorted,
 * numbered list of monitors. Monitors gathers the handles through a callback into a shared list,
 * takes them out under a lock, and only then queries, sorts and numbers them. Windows may scale
 * coordinates for a process that is not DPI aware, so EnableDPIAwareness comes first.
 */
#include "screen/screen.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "win/api.h"
#include "win/error.h"
#include "win/text.h"

namespace agent::screen {

namespace {

int64_t metric(int32_t index) {
  return win::user32::GetSystemMetrics(index);
}

// The enumeration callback is one native function for the whole process;
// the list it fills is shared, so every enumeration holds enumMu.
std::mutex enumMu;
std::vector<win::HMONITOR> enumList;

// Returning 0 would stop the enumeration early.
win::BOOL enumProc(win::HMONITOR h, win::HDC, win::RECT*, win::LPARAM) {
  enumList.push_back(h);
  return 1;
}

// Go's strconv.Atoi: an optional sign, then decimal digits only.
bool parseInt(std::string_view s, int64_t& out) {
  // from_chars accepts a minus but no plus, so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Requires the whole text to be used, so "2x" fails, as does a number that overflows.
  return ec == std::errc() && p == s.data() + s.size();
}

// All or nothing: names ending in 2 and 1 give IDs 2 and 1, but a single unreadable, non-positive
// or repeated number renumbers the whole list from 1 by position.
void assignIDs(std::vector<Monitor>& list) {
  static constexpr std::string_view prefix = "\\\\.\\DISPLAY";
  std::set<int64_t> used;
  for (auto& m : list) {
    std::string_view s = m.Name;
    if (s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix)
      s.remove_prefix(prefix.size());
    int64_t n = 0;
    if (!parseInt(s, n) || n < 1 || used.contains(n)) {
      for (size_t i = 0; i < list.size(); i++) list[i].ID = static_cast<int64_t>(i) + 1;
      return;
    }
    m.ID = n;
    used.insert(n);
  }
}

}  // namespace

std::string Rect::String() const {
  return fmt::format("{}x{} en ({},{})", W, H, X, Y);
}

void EnableDPIAwareness() {
  // Older Windows lacks this function, hence the check; a refused call also falls through to the
  // system-wide setting.
  if (win::user32::SetProcessDpiAwarenessContext.Exists() &&
      win::user32::SetProcessDpiAwarenessContext(win::DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) !=
          0)
    return;
  win::user32::SetProcessDPIAware();
}

Rect Virtual() {
  Rect r;
  r.X = metric(win::SM_XVIRTUALSCREEN);
  r.Y = metric(win::SM_YVIRTUALSCREEN);
  r.W = metric(win::SM_CXVIRTUALSCREEN);
  r.H = metric(win::SM_CYVIRTUALSCREEN);
  return r;
}

base::Result<std::vector<Monitor>> Monitors() {
  std::vector<win::HMONITOR> handles;
  win::BOOL ok;
  win::DWORD err = 0;
  {
    std::lock_guard lock(enumMu);
    enumList.clear();
    ok = win::user32::EnumDisplayMonitors(0, nullptr, &enumProc, 0);
    // Read at once, before another call can overwrite the thread's last error.
    if (!ok) err = win::LastError();
    handles.swap(enumList);
  }
  if (!ok) return base::Fail(base::Errorf("EnumDisplayMonitors: {}", win::SysError(err)));

  std::vector<Monitor> list;
  for (win::HMONITOR h : handles) {
    win::MONITORINFOEXW info{};
    // The size tells Windows that this is the extended structure with the device name.
    info.cbSize = sizeof(info);
    // A monitor can disappear after the enumeration; it is left out.
    if (!win::user32::GetMonitorInfoW(h, &info)) continue;
    Monitor m;
    m.Name = win::Utf8(info.szDevice, win::CCHDEVICENAME);
    // Left of the primary monitor coordinates are negative: left -1920 and right 0 give a width of
    // 1920.
    m.Bounds = {info.rcMonitor.left, info.rcMonitor.top,
                int64_t{info.rcMonitor.right} - info.rcMonitor.left,
                int64_t{info.rcMonitor.bottom} - info.rcMonitor.top};
    m.Primary = (info.dwFlags & win::MONITORINFOF_PRIMARY) != 0;
    list.push_back(std::move(m));
  }
  if (list.empty()) return base::Fail(base::Error("no se ha encontrado ningún monitor"));
  std::sort(list.begin(), list.end(), [](const Monitor& a, const Monitor& b) {
    if (a.Bounds.X != b.Bounds.X) return a.Bounds.X < b.Bounds.X;
    return a.Bounds.Y < b.Bounds.Y;
  });
  // Must follow the sort, because the fallback numbers by position.
  assignIDs(list);
  return list;
}

}  // namespace agent::screen
