// The window manager: classes, top-level and child windows (static text and
// push buttons), per-thread message queues with posted and sent messages,
// and MessageBoxW with its own modal loop. A window belongs to the thread
// that created it; its procedure runs only on that thread.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "base/events.h"
#include "internal.h"
#include "win/api.h"
#include "win/text.h"

namespace winsim::detail {

namespace {

using namespace win;

// The kind picks the procedure in callProc: Class runs the registered WNDPROC, Static and Button
// share controlProc, and Dialog, used for message boxes, runs dialogProc.
enum class Kind { Class, Static, Button, Dialog };

struct Box;

// One window, stored by value in Wm::windows. A pointer to it is good only while wm().mu is held,
// because another thread may erase the entry once the lock is free.
struct Wnd {
  HWND h = 0;
  HWND parent = 0;
  std::u16string cls;
  std::u16string text;
  DWORD style = 0, exStyle = 0;
  int32_t x = 0, y = 0, w = 0, hgt = 0;
  // Control id of a child window, taken from the menu argument at creation. It stays 0 for a
  // top-level window.
  int32_t id = 0;
  WNDPROC proc = nullptr;
  Kind kind = Kind::Class;
  // The owner: messages are queued to this thread, and destroyWindow refuses calls from any other.
  DWORD thread = 0;
  HFONT font = 0;
  // Holds the inverse of WS_DISABLED, which is stripped from style at creation and put back by
  // GetWindowLongPtrWImpl, so the two cannot disagree.
  bool enabled = true;
  bool destroying = false;
  // Set for a message box's dialog window and null elsewhere; dialogProc ignores commands and
  // closes when it is null.
  std::shared_ptr<Box> box;
};

// State of one message box, shared by the modal loop, the dialog window and the list of open
// boxes. Result and done are written by dialogProc under wm().mu.
struct Box {
  MessageBoxInfo info;
  // Button ids this box accepts, in button order. An answer outside the list leaves the box open.
  std::vector<int32_t> allowed;
  int32_t result = 0;
  bool done = false;
};

struct ThreadQueue;

// One cross-thread SendMessage. It is shared because the target pops it from its queue while the
// sender still waits on it.
struct Sent {
  HWND h;
  UINT m;
  WPARAM w;
  LPARAM l;
  // Meaningful once done is true; it stays 0 if the target thread ends before running the message.
  LRESULT result = 0;
  bool done = false;
  std::shared_ptr<ThreadQueue> sender;
};

// Per-thread message state, guarded by wm().mu. Shared pointers keep it usable for a waiting
// sender after onThreadExit has erased it from the map.
struct ThreadQueue {
  DWORD tid = 0;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<Sent>> sent;
  // A flag and not a queued message, so that posted messages are delivered before WM_QUIT,
  // whatever the order in which they came.
  bool quit = false;
  int32_t quitCode = 0;
  bool alive = true;
  // Waited on with wm().mu by the owning thread alone. It is signalled for posted and sent
  // messages, for quit, for replies to this thread's own sends and when some thread exits, so
  // waiters must recheck their condition.
  std::condition_variable cv;
};

struct ClassRec {
  std::u16string name;
  WNDPROC proc;
  WORD atom;
};

// The whole state of the window manager behind one mutex. The mutex is not recursive, so window
// procedures and callbacks have to run with it released: they call back into functions that lock
// it.
struct Wm {
  std::mutex mu;
  std::map<HWND, Wnd> windows;
  // Also decides which window wins in searches, the order of enumeration and the position of a
  // message box's buttons.
  std::vector<HWND> order;  // creation order
  std::vector<ClassRec> classes;
  std::map<DWORD, std::shared_ptr<ThreadQueue>> queues;
  // Goes up by 2 for each window and is never turned back, so the first handles are 0x30000 and
  // 0x30002 and a stale handle does not come to mean a newer window.
  HWND next = 0x30000;
  WORD nextAtom = 0xC000;
  // Message boxes.
  std::vector<std::shared_ptr<Box>> open;
  // Keeps boxes after they close, until resetWindows.
  std::vector<MessageBoxInfo> history;
  uint64_t nextBox = 1;
  // Answers used up one per box, ahead of fixed. The hook runs when neither supplies an answer.
  std::deque<int32_t> scripted;
  std::optional<int32_t> fixed;
  std::function<void(const MessageBoxInfo&)> hook;
  std::condition_variable boxesChanged;
};

// Allocated once and never freed, so threads that end during process shutdown can still lock the
// mutex from their thread_local destructors.
Wm& wm() {
  static Wm* w = new Wm;
  return *w;
}

// The desktop redraws the windows when this moves.
std::atomic<uint64_t> windowsVersion{0};
// Relaxed order is enough for a change counter; the window data itself is read under wm().mu.
void windowsChanged() {
  windowsVersion.fetch_add(1, std::memory_order_relaxed);
}

DWORD currentTid() {
  return win::kernel32::GetCurrentThreadId();
}

void onThreadExit(DWORD tid);

// Lives in thread-local storage so that its destructor runs when the thread ends. That destructor
// locks wm().mu, so a thread must not end while holding it.
struct ThreadGuard {
  DWORD tid;
  ~ThreadGuard() { onThreadExit(tid); }
};

// The calling thread's queue, made on first use; wm().mu held.
std::shared_ptr<ThreadQueue> queueLocked() {
  // Built on the thread's first call, which also arms the cleanup. A thread that never gets here
  // has no queue and needs none.
  thread_local ThreadGuard guard{currentTid()};
  auto& q = wm().queues[guard.tid];
  if (!q) {
    q = std::make_shared<ThreadQueue>();
    q->tid = guard.tid;
  }
  return q;
}

// Folds ASCII letters only: "BUTTON" becomes "button", while an accented capital stays as it is.
std::u16string lower(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

// Treats a null string as empty, so callers need no check of their own.
std::u16string_view view(const char16_t* s) {
  return s ? std::u16string_view(s) : u"";
}

// Windows lets a class atom travel in the pointer argument; such a value must not be read as a
// string. Null counts as an atom here too.
bool isAtom(const char16_t* p) {
  return reinterpret_cast<uintptr_t>(p) < 0x10000;
}

// Looks a window up with wm().mu held; null means there is no such window. The pointer must not be
// kept past the unlock.
Wnd* wndLocked(HWND h) {
  auto it = wm().windows.find(h);
  return it == wm().windows.end() || it->second.destroying ? nullptr : &it->second;
}

LRESULT defProc(HWND h, UINT m, WPARAM wp, LPARAM lp);
LRESULT callProc(HWND h, UINT m, WPARAM wp, LPARAM lp);

// Runs the messages other threads sent to this one; wm().mu held via lk.
void pumpSentLocked(std::unique_lock<std::mutex>& lk, ThreadQueue& q) {
  while (!q.sent.empty()) {
    // The copied shared pointer keeps the message alive after the pop, while the lock is released.
    auto s = q.sent.front();
    q.sent.pop_front();
    // The procedure may send, post or create windows, all of which lock wm().mu, so holding it
    // here would deadlock.
    lk.unlock();
    LRESULT r = callProc(s->h, s->m, s->w, s->l);
    lk.lock();
    s->result = r;
    s->done = true;
    // The sender sleeps on its own queue's cv, not on this thread's, so that is the one to wake.
    s->sender->cv.notify_all();
  }
}

// Delivers a message and waits for its result. On the owner's thread this is a plain call to the
// procedure; otherwise the message goes to the owner's sent queue and runs when that thread next
// pumps. A missing window or an ended thread gives 0.
LRESULT sendMessage(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  std::unique_lock lk(wm().mu);
  Wnd* w = wndLocked(h);
  if (!w) {
    lk.unlock();
    setLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto me = queueLocked();
  if (w->thread == me->tid) {
    lk.unlock();
    return callProc(h, m, wp, lp);
  }
  auto target = wm().queues[w->thread];
  if (!target || !target->alive) return 0;
  auto s = std::make_shared<Sent>(Sent{h, m, wp, lp, 0, false, me});
  target->sent.push_back(s);
  target->cv.notify_all();
  // While waiting, answer what others send to us, as Windows does.
  while (!s->done && target->alive) {
    // Without this, two threads sending to each other would both sleep for good, each waiting for
    // the other to pump.
    pumpSentLocked(lk, *me);
    // Pumping releases the lock while procedures run, so the reply may have arrived meanwhile. Its
    // notification is already spent, and waiting without this check could sleep for ever.
    if (s->done || !target->alive) break;
    me->cv.wait(lk);
  }
  return s->result;
}

// Queues a message and returns without waiting for it to be handled. Handle 0 addresses the
// calling thread's own queue; such messages come out of GetMessageW, but DispatchMessageW drops
// them.
BOOL postMessage(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  std::lock_guard lk(wm().mu);
  std::shared_ptr<ThreadQueue> q;
  if (h == 0) {
    q = queueLocked();
  } else {
    Wnd* w = wndLocked(h);
    if (!w) {
      setLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    q = wm().queues[w->thread];
  }
  if (!q || !q->alive) {
    setLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  q->posted.push_back(MSG{h, m, wp, lp, 0, {0, 0}, 0});
  q->cv.notify_all();
  return 1;
}

// Waits for the next posted message of this thread, running sent ones
// meanwhile. False means WM_QUIT.
bool nextMessage(MSG* out) {
  std::unique_lock lk(wm().mu);
  auto me = queueLocked();
  for (;;) {
    // Sent messages run before a posted one is taken, since another thread is blocked on each of
    // them.
    pumpSentLocked(lk, *me);
    if (!me->posted.empty()) {
      *out = me->posted.front();
      me->posted.pop_front();
      return true;
    }
    if (me->quit) {
      // Cleared so that WM_QUIT is reported once per request. The exit code stays in the queue,
      // which lets MessageBoxW raise the flag again without losing it.
      me->quit = false;
      *out = MSG{0, WM_QUIT, WPARAM(me->quitCode), 0, 0, {0, 0}, 0};
      return false;
    }
    me->cv.wait(lk);
  }
}

// Destroys a window and its descendants on the calling thread. The parent gets WM_DESTROY before
// its children go and WM_NCDESTROY after; its entry is erased last, so the handle still works
// inside both handlers.
void destroyTree(HWND h) {
  std::vector<HWND> children;
  {
    std::lock_guard lk(wm().mu);
    // The handles are copied first because the recursion below changes the order list, and the
    // procedures must run unlocked.
    for (HWND c : wm().order)
      if (Wnd* w = wndLocked(c); w && w->parent == h) children.push_back(c);
  }
  callProc(h, WM_DESTROY, 0, 0);
  for (HWND c : children) destroyTree(c);
  callProc(h, WM_NCDESTROY, 0, 0);
  std::lock_guard lk(wm().mu);
  wm().windows.erase(h);
  windowsChanged();
  std::erase(wm().order, h);
}

BOOL destroyWindow(HWND h) {
  {
    std::lock_guard lk(wm().mu);
    Wnd* w = wndLocked(h);
    if (!w) {
      setLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // Destroying runs the window's procedure directly, so it is allowed on the owning thread
    // alone.
    if (w->thread != queueLocked()->tid) {
      setLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  destroyTree(h);
  return 1;
}

// ---- the predefined classes ----

LRESULT controlProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_SETFONT) {
    std::lock_guard lk(wm().mu);
    if (Wnd* w = wndLocked(h)) w->font = wp;
    return 0;
  }
  // A click becomes WM_COMMAND to the parent with the button's id in the low word. For a message
  // box the parent is the dialog, whose dialogProc takes that id as the answer. Disabled buttons
  // swallow the click.
  if (m == BM_CLICK) {
    HWND parent = 0;
    int32_t id = 0;
    {
      std::lock_guard lk(wm().mu);
      Wnd* w = wndLocked(h);
      if (!w || w->kind != Kind::Button || !w->enabled) return 0;
      // Copied out so that the lock is released before sendMessage, which takes it again.
      parent = w->parent;
      id = w->id;
    }
    if (parent) sendMessage(parent, WM_COMMAND, MakeWParam(WORD(id), BN_CLICKED), LPARAM(h));
    return 0;
  }
  return defProc(h, m, wp, lp);
}

// Turns a command or a close into the box's answer. It only records the answer; the modal loop in
// MessageBoxWImpl sees done and destroys the windows.
LRESULT dialogProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_COMMAND || m == WM_CLOSE) {
    std::lock_guard lk(wm().mu);
    Wnd* w = wndLocked(h);
    if (!w || !w->box) return 0;
    Box& b = *w->box;
    // For example, with MB_YESNO the list holds IDYES and IDNO, so the IDCANCEL of a close is not
    // found and the box stays up.
    int32_t answer = m == WM_COMMAND ? LoWord(wp) : IDCANCEL;
    // Closing a box counts as Cancel, or as OK for a box with only OK;
    // a Yes/No box cannot be closed.
    if (m == WM_CLOSE && b.allowed.size() == 1) answer = b.allowed[0];
    if (std::find(b.allowed.begin(), b.allowed.end(), answer) != b.allowed.end()) {
      b.result = answer;
      b.done = true;
    }
    return 0;
  }
  return defProc(h, m, wp, lp);
}

LRESULT defProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_NCCREATE:
      // Zero would make createWindow give up and destroy the new window.
      return 1;
    case WM_SETTEXT: {
      std::lock_guard lk(wm().mu);
      Wnd* w = wndLocked(h);
      if (!w) return 0;
      w->text = view(reinterpret_cast<const char16_t*>(lp));
      windowsChanged();
      return 1;
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard lk(wm().mu);
      Wnd* w = wndLocked(h);
      return w ? LRESULT(w->text.size()) : 0;
    }
    case WM_GETTEXT: {
      std::lock_guard lk(wm().mu);
      Wnd* w = wndLocked(h);
      auto* buf = reinterpret_cast<char16_t*>(lp);
      if (!w || !buf || wp == 0) return 0;
      // The size in wp includes the terminator: "hello" with wp 4 copies "hel" plus a zero and
      // returns 3.
      size_t n = std::min<size_t>(w->text.size(), wp - 1);
      std::copy_n(w->text.begin(), n, buf);
      buf[n] = 0;
      return LRESULT(n);
    }
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of the command itself, so they are masked off before the
      // comparison.
      if ((wp & 0xFFF0) == SC_CLOSE) sendMessage(h, WM_CLOSE, 0, 0);
      return 0;
    case WM_CLOSE:
      destroyWindow(h);
      return 0;
    default:
      return 0;
  }
}

// Runs the window's procedure on the current thread without checking that it is the owner; callers
// see to that. Procedure and kind are copied under the lock, and the call is made after its
// release.
LRESULT callProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  WNDPROC proc = nullptr;
  Kind kind;
  {
    std::lock_guard lk(wm().mu);
    auto it = wm().windows.find(h);
    if (it == wm().windows.end()) {
      setLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    proc = it->second.proc;
    kind = it->second.kind;
  }
  switch (kind) {
    case Kind::Class:
      return proc(h, m, wp, lp);
    case Kind::Static:
    case Kind::Button:
      return controlProc(h, m, wp, lp);
    case Kind::Dialog:
      return dialogProc(h, m, wp, lp);
  }
  return 0;
}

// ---- user32 ----

WORD RegisterClassExWImpl(const WNDCLASSEXW* wc) {
  // The structure size must match exactly, and the name must be a real string, since an atom could
  // not be compared with the names already registered.
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpfnWndProc || !wc->lpszClassName ||
      isAtom(wc->lpszClassName)) {
    setLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lk(wm().mu);
  std::u16string name = lower(wc->lpszClassName);
  for (const auto& c : wm().classes)
    if (lower(c.name) == name) {
      setLastError(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  WORD atom = wm().nextAtom++;
  // The name keeps its original case for GetClassNameW; comparisons fold it each time.
  wm().classes.push_back({wc->lpszClassName, wc->lpfnWndProc, atom});
  return atom;
}

// Shared by CreateWindowExW and the message boxes. Kind::Class looks the class up by name or atom,
// while Kind::Dialog skips the lookup, which is why MessageBoxWImpl may pass a null class. Returns
// 0 with the last error set when an argument is refused.
HWND createWindow(DWORD ex, const char16_t* cls, const char16_t* name, DWORD style, int32_t x,
                  int32_t y, int32_t w, int32_t h, HWND parent, HMENU menu, Kind forced,
                  std::shared_ptr<Box> box) {
  HWND out;
  {
    std::lock_guard lk(wm().mu);
    Wnd n;
    n.kind = forced;
    if (forced == Kind::Class) {
      std::u16string want = isAtom(cls) ? u"" : lower(view(cls));
      const ClassRec* rec = nullptr;
      for (const auto& c : wm().classes)
        if ((isAtom(cls) && c.atom == reinterpret_cast<uintptr_t>(cls)) || lower(c.name) == want)
          rec = &c;
      // Registered classes come first, so a program that registers its own "button" gets that one
      // and not the predefined control.
      if (rec) {
        n.cls = rec->name;
        n.proc = rec->proc;
      } else if (want == u"static") {
        n.kind = Kind::Static;
        n.cls = u"Static";
      } else if (want == u"button") {
        n.kind = Kind::Button;
        n.cls = u"Button";
      } else {
        setLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return 0;
      }
    } else {
      n.cls = u"#32770";
    }
    if (style & WS_CHILD) {
      if (parent == 0) {
        setLastError(ERROR_TLW_WITH_WSCHILD);
        return 0;
      }
      // For a child the menu argument carries the control id, as in Windows.
      n.id = static_cast<int32_t>(menu);
    }
    if (parent != 0 && !wndLocked(parent)) {
      setLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    n.h = out = wm().next;
    wm().next += 2;
    n.parent = parent;
    n.text = view(name);
    n.style = style & ~WS_DISABLED;
    n.enabled = !(style & WS_DISABLED);
    n.exStyle = ex;
    // The default in x decides both coordinates, and the default in w both sizes. A message box
    // passes CW_USEDEFAULT and 0 and so lands at 120, 120, while its given size of 360 by 160 is
    // kept.
    n.x = x == CW_USEDEFAULT ? 120 : x;
    n.y = x == CW_USEDEFAULT ? 120 : y;
    n.w = w == CW_USEDEFAULT ? 640 : w;
    n.hgt = w == CW_USEDEFAULT ? 480 : h;
    // Asking for the queue also creates it, so other threads can post to the window as soon as it
    // is visible in the map.
    n.thread = queueLocked()->tid;
    n.box = std::move(box);
    wm().windows[out] = n;
    windowsChanged();
    wm().order.push_back(out);
  }
  // The window is already in the map and the lock is free, because callProc looks the handle up
  // again. A procedure refuses creation with 0 from WM_NCCREATE or -1 from WM_CREATE.
  if (callProc(out, WM_NCCREATE, 0, 0) == 0 || callProc(out, WM_CREATE, 0, 0) == -1) {
    destroyTree(out);
    return 0;
  }
  return out;
}

HWND CreateWindowExWImpl(DWORD ex, const char16_t* cls, const char16_t* name, DWORD style,
                         int32_t x, int32_t y, int32_t w, int32_t h, HWND parent, HMENU menu,
                         HINSTANCE, void*) {
  return createWindow(ex, cls, name, style, x, y, w, h, parent, menu, Kind::Class, nullptr);
}

LRESULT DefWindowProcWImpl(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  return defProc(h, m, wp, lp);
}
BOOL DestroyWindowImpl(HWND h) {
  return destroyWindow(h);
}

void PostQuitMessageImpl(int32_t code) {
  std::lock_guard lk(wm().mu);
  auto q = queueLocked();
  q->quit = true;
  q->quitCode = code;
  q->cv.notify_all();
}

// Returns 1 for a message, 0 for WM_QUIT and -1 for a bad argument, so a loop has to test for more
// than nonzero. The filter is checked for validity, but messages for the thread's other windows
// are returned as well.
BOOL GetMessageWImpl(MSG* msg, HWND filter, UINT, UINT) {
  if (!msg) {
    setLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (filter != 0) {
    std::lock_guard lk(wm().mu);
    if (!wndLocked(filter)) {
      setLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  return nextMessage(msg) ? 1 : 0;
}

BOOL TranslateMessageImpl(const MSG*) {
  return 0;
}

LRESULT DispatchMessageWImpl(const MSG* msg) {
  if (!msg || msg->hwnd == 0) return 0;
  return callProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT SendMessageWImpl(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  return sendMessage(h, m, wp, lp);
}
BOOL PostMessageWImpl(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  return postMessage(h, m, wp, lp);
}

// Goes through WM_SETTEXT, so the text changes on the owner's thread and its procedure sees the
// message. The handle is checked first to leave a last error for a missing window.
BOOL SetWindowTextWImpl(HWND h, const char16_t* text) {
  {
    std::lock_guard lk(wm().mu);
    if (!wndLocked(h)) {
      setLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  return sendMessage(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) != 0;
}

// Reads the stored text directly and sends no message, so it does not wait for the owner's thread.
// The buffer size counts the terminator.
int32_t GetWindowTextWImpl(HWND h, char16_t* buf, int32_t max) {
  std::lock_guard lk(wm().mu);
  Wnd* w = wndLocked(h);
  if (!w || !buf || max <= 0) {
    if (!w) setLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  size_t n = std::min<size_t>(w->text.size(), size_t(max - 1));
  std::copy_n(w->text.begin(), n, buf);
  buf[n] = 0;
  return static_cast<int32_t>(n);
}

BOOL EnableWindowImpl(HWND h, BOOL enable) {
  std::lock_guard lk(wm().mu);
  Wnd* w = wndLocked(h);
  if (!w) {
    setLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The result tells the previous state: nonzero if the window was disabled before the call.
  bool wasDisabled = !w->enabled;
  w->enabled = enable != 0;
  windowsChanged();
  return wasDisabled ? 1 : 0;
}

BOOL IsWindowEnabledImpl(HWND h) {
  std::lock_guard lk(wm().mu);
  Wnd* w = wndLocked(h);
  return w && w->enabled ? 1 : 0;
}

BOOL IsWindowImpl(HWND h) {
  std::lock_guard lk(wm().mu);
  return wndLocked(h) ? 1 : 0;
}

// Handles are gathered under the lock and the callback runs without it, so it may call other
// window functions. Returns 0 if the thread has no top-level window or if the callback stops the
// walk.
BOOL EnumThreadWindowsImpl(DWORD tid, ENUMWINDOWSPROC proc, LPARAM lp) {
  std::vector<HWND> found;
  {
    std::lock_guard lk(wm().mu);
    for (HWND h : wm().order)
      if (Wnd* w = wndLocked(h); w && w->thread == tid && w->parent == 0) found.push_back(h);
  }
  if (found.empty()) return 0;
  for (HWND h : found)
    if (!proc(h, lp)) return 0;
  return 1;
}

// Visits direct children, not their descendants. Unlike EnumThreadWindowsImpl it returns 1 even
// when the callback stops early or there is nothing to visit.
BOOL EnumChildWindowsImpl(HWND parent, ENUMWINDOWSPROC proc, LPARAM lp) {
  std::vector<HWND> found;
  {
    std::lock_guard lk(wm().mu);
    for (HWND h : wm().order)
      if (Wnd* w = wndLocked(h); w && w->parent == parent && parent != 0) found.push_back(h);
  }
  for (HWND h : found)
    if (!proc(h, lp)) break;
  return 1;
}

int32_t GetClassNameWImpl(HWND h, char16_t* buf, int32_t max) {
  std::lock_guard lk(wm().mu);
  Wnd* w = wndLocked(h);
  if (!w || !buf || max <= 0) {
    setLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  size_t n = std::min<size_t>(w->cls.size(), size_t(max - 1));
  std::copy_n(w->cls.begin(), n, buf);
  buf[n] = 0;
  return static_cast<int32_t>(n);
}

int32_t GetDlgCtrlIDImpl(HWND h) {
  std::lock_guard lk(wm().mu);
  Wnd* w = wndLocked(h);
  return w ? w->id : 0;
}

// Returns the oldest matching top-level window. A null argument matches anything; the class
// ignores ASCII case, but the title must be equal.
HWND FindWindowWImpl(const char16_t* cls, const char16_t* title) {
  std::lock_guard lk(wm().mu);
  for (HWND h : wm().order) {
    Wnd* w = wndLocked(h);
    if (!w || w->parent != 0) continue;
    if (cls && lower(view(cls)) != lower(w->cls)) continue;
    if (title && view(title) != w->text) continue;
    return h;
  }
  return 0;
}

intptr_t GetWindowLongPtrWImpl(HWND h, int32_t index) {
  std::lock_guard lk(wm().mu);
  Wnd* w = wndLocked(h);
  if (!w) {
    setLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index == user32::GWL_STYLE) return w->style | (w->enabled ? 0 : WS_DISABLED);
  if (index == user32::GWL_EXSTYLE) return w->exStyle;
  setLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// ---- MessageBoxW ----

int32_t MessageBoxWImpl(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
  {
    std::lock_guard lk(wm().mu);
    if (owner != 0 && !wndLocked(owner)) {
      setLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  auto box = std::make_shared<Box>();
  std::vector<std::pair<int32_t, const char16_t*>> buttons;
  // The low four bits choose the button set; sets not listed here fail with
  // ERROR_INVALID_PARAMETER.
  switch (type & 0xF) {
    case MB_OK:
      buttons = {{IDOK, u"Aceptar"}};
      break;
    case MB_OKCANCEL:
      buttons = {{IDOK, u"Aceptar"}, {IDCANCEL, u"Cancelar"}};
      break;
    case MB_YESNOCANCEL:
      buttons = {{IDYES, u"&Sí"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancelar"}};
      break;
    case MB_YESNO:
      buttons = {{IDYES, u"&Sí"}, {IDNO, u"&No"}};
      break;
    default:
      setLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
  // Filled in before the dialog exists, since dialogProc checks answers against it.
  for (auto& b : buttons) box->allowed.push_back(b.first);
  DWORD ex = (type & (MB_TOPMOST | MB_SYSTEMMODAL)) ? WS_EX_TOPMOST : 0;
  HWND h =
      createWindow(ex, nullptr, caption ? caption : u"Error", WS_VISIBLE | WS_CAPTION | WS_SYSMENU,
                   CW_USEDEFAULT, 0, 360, 160, 0, 0, Kind::Dialog, box);
  if (!h) return 0;
  createWindow(0, u"STATIC", text, WS_CHILD | WS_VISIBLE, 16, 16, 320, 60, h, 0xFFFF, Kind::Class,
               nullptr);
  int32_t bx = 16;
  // Each button's id is its answer. With MB_YESNO the two buttons start at x 16 and 116, each 90
  // wide, which leaves a gap of 10.
  for (auto& b : buttons) {
    createWindow(0, u"BUTTON", b.second, WS_CHILD | WS_VISIBLE | WS_TABSTOP, bx, 100, 90, 28, h,
                 HMENU(b.first), Kind::Class, nullptr);
    bx += 100;
  }
  std::function<void(const MessageBoxInfo&)> hook;
  std::optional<int32_t> immediate;
  {
    std::lock_guard lk(wm().mu);
    // The box is listed once its buttons exist, so whoever wakes on boxesChanged can press them
    // right away.
    box->info = {wm().nextBox++, h, owner, Utf8(view(text)), Utf8(view(caption)), type};
    wm().open.push_back(box);
    wm().history.push_back(box->info);
    if (!wm().scripted.empty()) {
      immediate = wm().scripted.front();
      wm().scripted.pop_front();
    } else {
      immediate = wm().fixed;
    }
    hook = wm().hook;
    wm().boxesChanged.notify_all();
  }
  // The answer is posted and not stored, so it takes the same path through dialogProc as a real
  // click. If the box has no such button it stays open, and the hook is not called either.
  if (immediate)
    postMessage(h, WM_COMMAND, MakeWParam(WORD(*immediate), BN_CLICKED), 0);
  else if (hook)
    hook(box->info);
  // The modal loop: this thread's messages keep flowing while the box is up.
  bool quit = false;
  for (;;) {
    {
      std::lock_guard lk(wm().mu);
      // Tested before each wait, because the answer is recorded while the previous message is
      // being dispatched and nothing more may arrive.
      if (box->done) break;
    }
    MSG m;
    if (!nextMessage(&m)) {
      quit = true;
      break;
    }
    callProc(m.hwnd, m.message, m.wParam, m.lParam);
  }
  // Runs before the lock is taken, since it locks the mutex itself.
  destroyTree(h);
  std::lock_guard lk(wm().mu);
  std::erase(wm().open, box);
  wm().boxesChanged.notify_all();
  if (quit) {
    // The quit request belongs to the thread's own loop: hand it back.
    auto q = queueLocked();
    q->quit = true;
    return 0;
  }
  return box->result;
}

// The button a message box presses for Enter: MB_DEFBUTTON1..4 by position.
HWND defaultButtonLocked(const Box& box) {
  // The default button's index sits in bits 8 to 11: type 0x104 is MB_YESNO with MB_DEFBUTTON2 and
  // gives 1, the No button.
  size_t want = (box.info.type >> 8) & 0xF;
  size_t i = 0;
  for (HWND h : wm().order) {
    Wnd* w = wndLocked(h);
    // The count moves on only for this box's buttons, because the increment comes last in the
    // condition. An index past the last button finds nothing and gives 0.
    if (w && w->parent == box.info.hwnd && w->kind == Kind::Button && i++ == want) return h;
  }
  return 0;
}

// Cleans up after a thread that used a queue, called from its ThreadGuard. Messages still waiting
// are finished with result 0, and the thread's windows vanish without WM_DESTROY, as their
// procedures have no thread left to run on.
void onThreadExit(DWORD tid) {
  std::lock_guard lk(wm().mu);
  auto it = wm().queues.find(tid);
  if (it != wm().queues.end()) {
    // Must come before the wake-ups: a sender whose message was already taken off the queue has
    // this flag as its sign to stop waiting.
    it->second->alive = false;
    for (auto& s : it->second->sent) {
      s->done = true;
      s->sender->cv.notify_all();
    }
    it->second->sent.clear();
    // Senders that wait on this thread give up.
    for (auto& [_, q] : wm().queues) q->cv.notify_all();
    wm().queues.erase(it);
  }
  // Windows of a thread that ends go with it.
  for (auto w = wm().windows.begin(); w != wm().windows.end();) {
    if (w->second.thread == tid) {
      std::erase(wm().order, w->first);
      // Erase returns the next entry, which keeps the loop valid while it removes.
      w = wm().windows.erase(w);
      windowsChanged();
    } else {
      ++w;
    }
  }
}

}  // namespace

// Offers a key to the newest open message box. While a box is open the key counts as consumed and
// true is returned, even for a release or a key that presses nothing, so it does not reach other
// windows.
bool keyToMessageBox(uint16_t scan, char16_t unit, bool up) {
  HWND target = 0;
  {
    std::lock_guard lk(wm().mu);
    if (wm().open.empty()) return false;
    bool press = scan == 0x1C || scan == 0x39 || unit == u'\r' || unit == u' ';
    if (!press || up) return true;
    target = defaultButtonLocked(*wm().open.back());
  }
  if (target) postMessage(target, BM_CLICK, 0, 0);
  return true;
}

// Posts a click to the message box button under a screen point; false means no button was hit.
// Newer boxes are tried first, so where boxes overlap the latest one wins.
bool clickOnMessageBox(int32_t x, int32_t y) {
  HWND target = 0;
  {
    std::lock_guard lk(wm().mu);
    for (auto it = wm().open.rbegin(); it != wm().open.rend() && !target; ++it) {
      Wnd* box = wndLocked((*it)->info.hwnd);
      if (!box) continue;
      for (HWND h : wm().order) {
        Wnd* b = wndLocked(h);
        if (!b || b->parent != box->h || b->kind != Kind::Button) continue;
        // Child positions are relative to the box. A box at 120, 120 with a button at 16, 100
        // sized 90 by 28 reacts from x 136 to 225 and y 220 to 247; the far edges are excluded.
        int32_t left = box->x + b->x, top = box->y + b->y;
        if (x >= left && x < left + b->w && y >= top && y < top + b->hgt) target = h;
      }
    }
  }
  return target && postMessage(target, BM_CLICK, 0, 0);
}

// Ties each implementation to its user32 entry; a new one has to be added here to be reached
// through the table.
void registerWindows(Table& t) {
  def<&RegisterClassExWImpl>(t, user32::RegisterClassExW);
  def<&CreateWindowExWImpl>(t, user32::CreateWindowExW);
  def<&DefWindowProcWImpl>(t, user32::DefWindowProcW);
  def<&DestroyWindowImpl>(t, user32::DestroyWindow);
  def<&PostQuitMessageImpl>(t, user32::PostQuitMessage);
  def<&GetMessageWImpl>(t, user32::GetMessageW);
  def<&TranslateMessageImpl>(t, user32::TranslateMessage);
  def<&DispatchMessageWImpl>(t, user32::DispatchMessageW);
  def<&SendMessageWImpl>(t, user32::SendMessageW);
  def<&PostMessageWImpl>(t, user32::PostMessageW);
  def<&SetWindowTextWImpl>(t, user32::SetWindowTextW);
  def<&GetWindowTextWImpl>(t, user32::GetWindowTextW);
  def<&EnableWindowImpl>(t, user32::EnableWindow);
  def<&IsWindowEnabledImpl>(t, user32::IsWindowEnabled);
  def<&IsWindowImpl>(t, user32::IsWindow);
  def<&MessageBoxWImpl>(t, user32::MessageBoxW);
  def<&EnumThreadWindowsImpl>(t, user32::EnumThreadWindows);
  def<&EnumChildWindowsImpl>(t, user32::EnumChildWindows);
  def<&GetClassNameWImpl>(t, user32::GetClassNameW);
  def<&GetDlgCtrlIDImpl>(t, user32::GetDlgCtrlID);
  def<&FindWindowWImpl>(t, user32::FindWindowW);
  def<&GetWindowLongPtrWImpl>(t, user32::GetWindowLongPtrW);
}

// Clears registered classes and message box settings between uses. The counters for handles, atoms
// and box ids are not turned back.
void resetWindows() {
  std::lock_guard lk(wm().mu);
  // Windows belong to their threads; only what no thread owns is cleared.
  wm().classes.clear();
  wm().history.clear();
  wm().scripted.clear();
  wm().fixed.reset();
  wm().hook = nullptr;
}

// Compare it with an earlier value to learn whether to redraw. It orders no other memory, so take
// the windows themselves through a function that locks.
uint64_t windowsGeneration() {
  return windowsVersion.load(std::memory_order_relaxed);
}

// Child windows count too, so a message box with two buttons adds four.
int64_t liveWindows() {
  std::lock_guard lk(wm().mu);
  return static_cast<int64_t>(wm().windows.size());
}

}  // namespace winsim::detail

namespace winsim {

using namespace detail;

// A snapshot in creation order. WS_DISABLED is absent from the style here; the separate enabled
// value carries it.
std::vector<WindowInfo> Windows() {
  std::lock_guard lk(wm().mu);
  std::vector<WindowInfo> out;
  for (win::HWND h : wm().order) {
    auto it = wm().windows.find(h);
    if (it == wm().windows.end() || it->second.destroying) continue;
    const Wnd& w = it->second;
    out.push_back({w.h, w.parent, win::Utf8(w.cls), win::Utf8(w.text), w.style, w.exStyle, w.x, w.y,
                   w.w, w.hgt, w.id, w.enabled, w.font});
  }
  return out;
}

// Clicks the oldest button with exactly this text, including any ampersand. True means the click
// was posted, not that it has been handled.
bool PressButton(std::string_view text) {
  win::HWND target = 0;
  {
    std::lock_guard lk(wm().mu);
    std::u16string want = win::Utf16(text);
    for (win::HWND h : wm().order) {
      Wnd* w = wndLocked(h);
      if (w && w->kind == Kind::Button && w->text == want) {
        // The search ends at the first match: a disabled button is not skipped in favour of a
        // later one with the same text.
        if (!w->enabled) return false;
        target = h;
        break;
      }
    }
  }
  return target && postMessage(target, win::BM_CLICK, 0, 0);
}

// Closes a top-level window by its exact title the way its system menu would, so its procedure can
// still refuse. If several match, the newest is chosen.
bool CloseWindow(std::string_view title) {
  win::HWND target = 0;
  {
    std::lock_guard lk(wm().mu);
    std::u16string want = win::Utf16(title);
    for (win::HWND h : wm().order)
      if (Wnd* w = wndLocked(h); w && w->parent == 0 && w->text == want) target = h;
  }
  return target && postMessage(target, win::WM_SYSCOMMAND, win::SC_CLOSE, 0);
}

std::vector<MessageBoxInfo> OpenMessageBoxes() {
  std::lock_guard lk(wm().mu);
  std::vector<MessageBoxInfo> out;
  for (auto& b : wm().open) out.push_back(b->info);
  return out;
}

std::vector<MessageBoxInfo> MessageBoxHistory() {
  std::lock_guard lk(wm().mu);
  return wm().history;
}

// Waits until at least n boxes are open at once; false means the time ran out. Boxes that have
// already closed do not count.
bool WaitMessageBoxes(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(wm().mu);
  return wm().boxesChanged.wait_for(lk, timeout, [&] { return wm().open.size() >= n; });
}

// True means the answer was posted to an open box. An answer that the box has no button for is
// then ignored by dialogProc.
bool AnswerMessageBox(uint64_t id, int32_t answer) {
  win::HWND h = 0;
  {
    std::lock_guard lk(wm().mu);
    for (auto& b : wm().open)
      if (b->info.id == id) h = b->info.hwnd;
  }
  return h &&
         postMessage(h, win::WM_COMMAND, win::MakeWParam(win::WORD(answer), win::BN_CLICKED), 0);
}

// Replaces answers left over from an earlier script; each later box takes one from the front.
void ScriptMessageBoxAnswers(std::vector<int32_t> answers) {
  std::lock_guard lk(wm().mu);
  wm().scripted.assign(answers.begin(), answers.end());
}

void SetMessageBoxAnswer(std::optional<int32_t> answer) {
  std::lock_guard lk(wm().mu);
  wm().fixed = answer;
}

// The hook runs on the thread that opened the box, before its modal loop starts. It may answer the
// box, since the posted answer waits in the queue, but it must not wait for the box to close.
void OnMessageBox(std::function<void(const MessageBoxInfo&)> hook) {
  std::lock_guard lk(wm().mu);
  wm().hook = std::move(hook);
}

// ---- the local user at a terminal ----

namespace {
struct Terminal {
  std::mutex mu;
  std::thread reader;
  // A byte written to the second end wakes the reader out of poll so that it can finish.
  int stopPipe[2] = {-1, -1};
};
Terminal& term() {
  static Terminal* t = new Terminal;
  return *t;
}
}  // namespace

// Starts a thread that answers message boxes from lines typed at a terminal, and installs the hook
// that prints each question. While a reader exists a further call does nothing; one that stopped
// at end of input still counts until StopTerminalAnswers joins it.
void StartTerminalAnswers(int in, std::FILE* out) {
  std::lock_guard lk(term().mu);
  if (term().reader.joinable()) return;
  if (pipe(term().stopPipe) != 0) return;
  OnMessageBox([out](const MessageBoxInfo& b) {
    std::fprintf(out, "\n[%s]\n%s\n¿Respuesta? (s/n): ", b.caption.c_str(), b.text.c_str());
    std::fflush(out);
    base::Event("question", {{"caption", b.caption}});
  });
  int stop = term().stopPipe[0];
  term().reader = std::thread([in, out, stop] {
    std::string line;
    for (;;) {
      // Waiting on both descriptors lets a stop request end the thread even when nobody types.
      pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      // Looked at before the input, so a stop wins over characters still waiting.
      if (fds[1].revents) return;
      char c;
      ssize_t n = read(in, &c, 1);
      if (n <= 0) return;  // end of input: boxes wait for another answer source
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      std::string a = line;
      line.clear();
      // A line that names a button presses it ("Terminar asistencia").
      if (PressButton(a)) continue;
      auto open = OpenMessageBoxes();
      if (open.empty()) continue;
      size_t pick = 0;
      if (!a.empty() && a[0] >= '1' && a[0] <= '9') {
        // A leading digit picks the box, counted from the oldest: "2s" says yes to the second. A
        // number too high means the newest, so "9n" with two boxes open answers the second.
        // Without a digit the oldest is answered.
        pick = std::min<size_t>(size_t(a[0] - '1'), open.size() - 1);
        a.erase(0, 1);
      }
      // Only the first letter counts, so "No" works here although it does not match the button
      // text "&No". A box without Yes and No is answered by typing its button's text, such as
      // "Aceptar".
      bool yes = !a.empty() && (a[0] == 's' || a[0] == 'S' || a[0] == 'y' || a[0] == 'Y');
      bool no = !a.empty() && (a[0] == 'n' || a[0] == 'N');
      if (!yes && !no) {
        std::fprintf(out, "Responde s (sí) o n (no): ");
        std::fflush(out);
        continue;
      }
      AnswerMessageBox(open[pick].id, yes ? win::IDYES : win::IDNO);
    }
  });
}

// Stops the reader and removes the message box hook. Does nothing if no reader was started.
void StopTerminalAnswers() {
  std::thread t;
  {
    std::lock_guard lk(term().mu);
    if (!term().reader.joinable()) return;
    if (write(term().stopPipe[1], "x", 1) < 0) {
    }
    // Moved out so that the join happens without the lock, and a second caller finds nothing to
    // stop.
    t = std::move(term().reader);
  }
  t.join();
  std::lock_guard lk(term().mu);
  // The pipe is closed after the join, because the reader polls it until it returns.
  close(term().stopPipe[0]);
  close(term().stopPipe[1]);
  OnMessageBox(nullptr);
}

}  // namespace winsim
