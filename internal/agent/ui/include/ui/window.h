// The consent and status window: one small always-on-top window with a
// status text and the buttons "Quitar el control" and "Terminar asistencia",
// and the owner of the consent questions put to the local user.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/sync.h"
#include "win/types.h"

namespace agent::ui {

class Window {
 public:
  // Opens the window on a thread of its own and returns once it is visible,
  // or with the error that prevented it.
  static base::Result<std::shared_ptr<Window>> Start();

  // Closes the window (as the user would) and waits for its thread.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Asks the local user; blocks until the answer. True only for Yes. After
  // Close, open questions are dismissed and new ones are refused at once.
  bool Confirm(bool viewOnly, const std::string& techName);
  // The revoke notifications: one per press of "Quitar el control", at most
  // one pending.
  base::Queue<base::Empty> Revoked() const { return revoke_; }
  // Enables or disables "Quitar el control".
  void SetControlled(bool controlled);
  void SetStatus(const std::string& text);
  // Raised once the window has closed, by whatever path.
  base::Signal Terminated() const { return term_; }
  // Asks the window to close and returns at once.
  void Close();

 private:
  Window() = default;
  void loop(base::Queue<base::MaybeError> ready);
  void signalTerminate();
  void signalRevoke();
  void dismissQuestions();
  static win::LRESULT wndProc(win::HWND h, win::UINT m, win::WPARAM wp, win::LPARAM lp);

  std::atomic<win::HWND> hwnd_{0};
  std::atomic<win::HWND> label_{0};
  std::atomic<win::HWND> btnRevoke_{0};
  std::atomic<win::HWND> btnEnd_{0};
  base::Signal term_;
  std::once_flag termOnce_;
  base::Queue<base::Empty> revoke_{1};
  std::thread thread_;

  // Open questions by the thread that shows them, so Close can dismiss them.
  std::mutex mu_;
  std::condition_variable questionsDone_;
  bool closed_ = false;
  std::map<win::DWORD, int> asking_;
  std::thread dismisser_;
};

}  // namespace agent::ui
