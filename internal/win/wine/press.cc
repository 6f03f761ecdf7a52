// Answers the agent's windows as the local user would, for the checks under
// Wine: "press yes" or "press no" answers the open question; "press where"
// prints the screen position of the open question's Yes button's centre
// ("x y"), where a technician's click would press it; "press <text>"
// presses the agent's window button with that text. Waits up to 60 s for
// the window; exits 1 when it never comes.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "win/api.h"
#include "win/text.h"

namespace {

using namespace win;

constexpr const char16_t* kTitle = u"Soporte remoto Zelfo";

struct Search {
  std::u16string text;
  HWND found = 0;
};

BOOL findButton(HWND h, LPARAM lp) {
  auto* s = reinterpret_cast<Search*>(lp);
  char16_t buf[128] = {};
  int32_t n = user32::GetWindowTextW(h, buf, 128);
  if (n > 0 && std::u16string(buf, static_cast<size_t>(n)) == s->text) {
    s->found = h;
    return 0;
  }
  return 1;
}

// True once it pressed.
BOOL findYes(HWND h, LPARAM lp) {
  if (user32::GetDlgCtrlID(h) != IDYES) return 1;
  *reinterpret_cast<HWND*>(lp) = h;
  return 0;
}

bool pressOnce(const std::string& what) {
  // Questions are message boxes: dialogs of the system class "#32770".
  if (what == "yes" || what == "no") {
    HWND box = user32::FindWindowW(u"#32770", kTitle);
    if (!box) return false;
    WORD answer = WORD(what == "yes" ? IDYES : IDNO);
    return user32::PostMessageW(box, WM_COMMAND, MakeWParam(answer, BN_CLICKED), 0) != 0;
  }
  if (what == "where") {
    HWND box = user32::FindWindowW(u"#32770", kTitle);
    HWND yes = 0;
    if (box) user32::EnumChildWindows(box, findYes, reinterpret_cast<LPARAM>(&yes));
    RECT r{};
    if (!yes || !user32::GetWindowRect(yes, &r)) return false;
    std::printf("%d %d\n", (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return true;
  }
  HWND window = user32::FindWindowW(u"ZelfoSoporteWnd", nullptr);
  if (!window) return false;
  Search s{Utf16(what)};
  user32::EnumChildWindows(window, findButton, reinterpret_cast<LPARAM>(&s));
  if (!s.found || !user32::IsWindowEnabled(s.found)) return false;
  user32::SendMessageW(s.found, BM_CLICK, 0, 0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: press yes|no|where|<texto del botón>\n");
    return 2;
  }
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < giveUp) {
    if (pressOnce(argv[1])) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "press: no apareció %s\n", argv[1]);
  return 1;
}
