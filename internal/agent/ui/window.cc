#include "ui/window.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "ui/resources.h"
#include "win/api.h"
#include "win/error.h"
#include "win/text.h"

namespace agent::ui {

namespace {

using namespace win;

constexpr const char16_t* kClass = u"ZelfoSoporteWnd";
constexpr const char16_t* kTitle = u"Soporte remoto Zelfo";
constexpr WORD kRevokeId = 101;
constexpr WORD kEndId = 102;
// The question takes the foreground while the user may be typing: its
// default button is "No", so a stray Enter or Space lets nobody in.
constexpr UINT kQuestionType =
    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SYSTEMMODAL | MB_SETFOREGROUND | MB_TOPMOST;

// The window procedure's way to the Window; set once the window and its
// controls exist, read only on the window's thread.
std::atomic<Window*> theWindow{nullptr};

}  // namespace

base::Result<std::shared_ptr<Window>> Window::Start() {
  std::shared_ptr<Window> w(new Window);
  base::Queue<base::MaybeError> ready(1);
  w->thread_ = std::thread([w = w.get(), ready] { w->loop(ready); });
  base::Scope forever;
  auto res = ready.Take(forever);
  if (res && *res) {
    w->thread_.join();
    return base::Fail(**res);
  }
  return w;
}

Window::~Window() {
  Close();
  if (thread_.joinable()) thread_.join();
  if (dismisser_.joinable()) dismisser_.join();
  Window* self = this;
  theWindow.compare_exchange_strong(self, nullptr);
}

void Window::loop(base::Queue<base::MaybeError> ready) {
  // The window and its message loop stay on this thread for their whole life.
  HINSTANCE inst = kernel32::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(WNDCLASSEXW);
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &Window::wndProc;
  wc.hInstance = inst;
  // The program's own icon on the window and its taskbar button (Windows
  // takes the small one from the same resource); a program without it gets
  // Windows' default.
  wc.hIcon = user32::LoadIconW(inst, reinterpret_cast<const char16_t*>(uintptr_t{SOPORTE_ICON}));
  wc.hCursor = user32::LoadCursorW(0, reinterpret_cast<const char16_t*>(IDC_ARROW));
  wc.hbrBackground = COLOR_WINDOW + 1;
  wc.lpszClassName = kClass;
  if (user32::RegisterClassExW(&wc) == 0) {
    ready.TryPut(base::Errorf("RegisterClassEx: {}", LastSysError()));
    return;
  }
  HWND hwnd = user32::CreateWindowExW(WS_EX_TOPMOST, kClass, kTitle,
                                      WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                      CW_USEDEFAULT, CW_USEDEFAULT, 440, 260, 0, 0, inst, nullptr);
  if (hwnd == 0) {
    ready.TryPut(base::Errorf("CreateWindowEx: {}", LastSysError()));
    return;
  }
  hwnd_ = hwnd;
  // A control that cannot be made leaves its handle 0; the window still works.
  label_ = user32::CreateWindowExW(0, u"STATIC", u"Iniciando…", WS_CHILD | WS_VISIBLE | SS_LEFT, 16,
                                   16, 400, 150, hwnd, 0, inst, nullptr);
  btnRevoke_ = user32::CreateWindowExW(0, u"BUTTON", u"Quitar el control",
                                       WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 16, 178,
                                       190, 36, hwnd, kRevokeId, inst, nullptr);
  btnEnd_ = user32::CreateWindowExW(0, u"BUTTON", u"Terminar asistencia",
                                    WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 220, 178,
                                    196, 36, hwnd, kEndId, inst, nullptr);
  if (HGDIOBJ font = gdi32::GetStockObject(DEFAULT_GUI_FONT); font != 0) {
    for (HWND c : {label_.load(), btnRevoke_.load(), btnEnd_.load()})
      if (c != 0) user32::SendMessageW(c, WM_SETFONT, font, 1);
  }
  user32::EnableWindow(btnRevoke_, 0);
  theWindow = this;
  ready.TryPut(std::nullopt);

  MSG msg{};
  while (static_cast<int32_t>(user32::GetMessageW(&msg, 0, 0, 0)) > 0) {
    user32::TranslateMessage(&msg);
    user32::DispatchMessageW(&msg);
  }
  signalTerminate();
}

LRESULT Window::wndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  Window* w = theWindow.load();
  switch (m) {
    case WM_DESTROY:
      user32::PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      if (w) w->signalTerminate();
      user32::DestroyWindow(h);
      return 0;
    case WM_COMMAND:
      if (LoWord(wp) == kRevokeId) {
        if (w) w->signalRevoke();
      } else if (LoWord(wp) == kEndId) {
        if (w) w->signalTerminate();
        user32::DestroyWindow(h);
      }
      return 0;
    default:
      return user32::DefWindowProcW(h, m, wp, lp);
  }
}

void Window::signalTerminate() {
  std::call_once(termOnce_, [&] { term_.Raise(); });
}

void Window::signalRevoke() {
  revoke_.TryPut(base::Empty{});
}

void Window::SetStatus(const std::string& text) {
  if (HWND l = label_.load(); l != 0) user32::SetWindowTextW(l, Utf16(text).c_str());
}

void Window::SetControlled(bool controlled) {
  if (HWND b = btnRevoke_.load(); b != 0) user32::EnableWindow(b, controlled ? 1 : 0);
}

bool Window::Confirm(bool viewOnly, const std::string& techName) {
  std::string q =
      fmt::format("«{}» quiere {}.\n\n¿Quieres permitirlo?", techName,
                  viewOnly ? "ver tu pantalla" : "controlar tu equipo (mover el ratón y escribir)");
  DWORD me = kernel32::GetCurrentThreadId();
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    asking_[me]++;
  }
  // No owner window: the box runs its own modal loop on this thread, and
  // the status window stays responsive meanwhile.
  int32_t answer = user32::MessageBoxW(0, Utf16(q).c_str(), kTitle, kQuestionType);
  {
    std::lock_guard lock(mu_);
    if (--asking_[me] == 0) asking_.erase(me);
    questionsDone_.notify_all();
  }
  return answer == IDYES;
}

void Window::Close() {
  if (HWND h = hwnd_.load(); h != 0) user32::PostMessageW(h, WM_CLOSE, 0, 0);
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Questions still open would keep their callers waiting for good: a
  // helper thread answers them No until none is left.
  if (!asking_.empty()) dismisser_ = std::thread([this] { dismissQuestions(); });
}

void Window::dismissQuestions() {
  struct Found {
    std::vector<HWND> boxes;
  };
  auto collect = [](HWND h, LPARAM lp) -> BOOL {
    char16_t cls[16] = {};
    // Message boxes are dialogs of the system class "#32770".
    if (user32::GetClassNameW(h, cls, 16) > 0 && std::u16string_view(cls) == u"#32770")
      reinterpret_cast<Found*>(lp)->boxes.push_back(h);
    return 1;
  };
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock lock(mu_);
  while (!asking_.empty() && std::chrono::steady_clock::now() < giveUp) {
    std::vector<DWORD> threads;
    for (auto& [tid, n] : asking_) threads.push_back(tid);
    lock.unlock();
    Found found;
    for (DWORD tid : threads)
      user32::EnumThreadWindows(tid, collect, reinterpret_cast<LPARAM>(&found));
    for (HWND box : found.boxes)
      user32::PostMessageW(box, WM_COMMAND, MakeWParam(WORD(IDNO), BN_CLICKED), 0);
    lock.lock();
    // A box may not exist yet when its question has only just begun.
    questionsDone_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace agent::ui
