// Answers the agent's windows as the local user would, for the checks under
// Wine: "press yes" answers the open question Yes; "press <text>" presses
// the agent's window button with that text. Waits up to 60 s for the window;
// exits 1 when it never comes.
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
bool pressOnce(const std::string& what) {
  if (what == "yes") {
    // Questions are message boxes: dialogs of the system class "#32770".
    HWND box = user32::FindWindowW(u"#32770", kTitle);
    if (!box) return false;
    return user32::PostMessageW(box, WM_COMMAND, MakeWParam(WORD(IDYES), BN_CLICKED), 0) != 0;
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
    std::fprintf(stderr, "uso: press yes|<texto del botón>\n");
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
