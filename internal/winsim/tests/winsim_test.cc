/*
 * Exercises the simulated Windows from both sides: calls go in through the win:: functions, and
 * the winsim:: control functions script faults, inject state and read back what happened. The
 * tests cover faults and exports, input, drawing, cursors, windows and messages, message boxes and
 * COM. Calls that block, such as MessageBoxW, run on a second thread while the test thread answers
 * them. Handle counts at the end of several tests check that what was created has also been
 * released.
 */
#include "winsim/winsim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "dib.h"
#include "win/api.h"
#include "win/com.h"
#include "win/error.h"
#include "winsim/com.h"

namespace winsim {
namespace {

using namespace win;
using namespace std::chrono_literals;

// The reset runs only before each test. Whatever a test leaves behind, such as an export switched
// off, lasts until the next SetUp.
class SimTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
};

TEST_F(SimTest, FaultsStrikeAsScripted) {
  // The first call is let through, the next two fail and the fourth works again.
  Fail("GetSystemMetrics", {.ret = -7, .err = 87, .skip = 1, .times = 2});
  EXPECT_EQ(user32::GetSystemMetrics(SM_CXVIRTUALSCREEN), 1920);
  // Cleared first, so that the 87 below can only come from the fault.
  SetLastError(0);
  EXPECT_EQ(user32::GetSystemMetrics(SM_CXVIRTUALSCREEN), -7);
  EXPECT_EQ(LastError(), 87u);
  EXPECT_EQ(user32::GetSystemMetrics(SM_CXVIRTUALSCREEN), -7);
  EXPECT_EQ(user32::GetSystemMetrics(SM_CXVIRTUALSCREEN), 1920);
  // Calls that a fault cut short are counted too: one let through, two failed and one after them.
  EXPECT_EQ(Calls("GetSystemMetrics"), 4u);
  Reset();
  EXPECT_EQ(Calls("GetSystemMetrics"), 0u);
}

TEST_F(SimTest, ExportsCanComeAndGo) {
  EXPECT_TRUE(user32::SetProcessDpiAwarenessContext.Exists());
  SetExported("SetProcessDpiAwarenessContext", false);
  // Exists() has already answered true above, so it must notice the change and not repeat its
  // earlier answer.
  EXPECT_FALSE(user32::SetProcessDpiAwarenessContext.Exists());
  Reset();
  EXPECT_TRUE(user32::SetProcessDpiAwarenessContext.Exists());
}

TEST_F(SimTest, DpiAwarenessIsSetOnce) {
  // A refused value does not use up the one chance to set the awareness: the valid call after it
  // still succeeds.
  EXPECT_EQ(user32::SetProcessDpiAwarenessContext(0), 0);  // not a context
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(user32::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
  EXPECT_FALSE(user32::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE));
  EXPECT_EQ(LastError(), ERROR_ACCESS_DENIED);
  // The older call reports success although the awareness is already fixed, and it does not lower
  // it, as the next line checks.
  EXPECT_TRUE(user32::SetProcessDPIAware());
  EXPECT_EQ(Awareness(), DpiAwareness::PerMonitorV2);
}

TEST_F(SimTest, AbsoluteMovesLandOnThePixelCentre) {
  SetMonitors(
      {{"\\\\.\\DISPLAY1", 0, 0, 1366, 768, true}, {"\\\\.\\DISPLAY2", -1024, 100, 1024, 600}});
  // The second monitor lies to the left and 100 pixels lower. The virtual desktop therefore starts
  // at x = -1024 and is 1024 + 1366 = 2390 wide; its height is 768, since the second monitor ends
  // at 700.
  const int64_t vx = -1024, vw = 2390, vy = 0, vh = 768;
  for (int64_t px : {-1024LL, -1LL, 0LL, 683LL, 1365LL}) {
    // Rows 100 to 699 exist on both monitors, so none of these points needs to be moved to an
    // edge.
    for (int64_t py : {100LL, 500LL, 699LL}) {
      INPUT in{};
      in.type = INPUT_MOUSE;
      // Aims at the middle of the pixel, because the cast drops the fraction. For px = 0, 1024.5 *
      // 65536 / 2390 gives 28092, which maps back to 1024.47, inside the right pixel. Without the
      // half it would be 28079, which maps back to 1023.999, one pixel too far left.
      in.mi.dx = static_cast<LONG>((double(px - vx) + 0.5) * 65536 / double(vw));
      in.mi.dy = static_cast<LONG>((double(py - vy) + 0.5) * 65536 / double(vh));
      in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
      ASSERT_EQ(user32::SendInput(1, &in, sizeof in), 1u);
      EXPECT_EQ(CursorPos().x, px);
      EXPECT_EQ(CursorPos().y, py);
    }
  }
  // Off every monitor: the pointer stops at the nearest monitor's edge.
  SetCursor(-500, 20);
  // The point is 80 pixels above the second monitor but 500 away from the first, so only y
  // changes, to the top edge at 100.
  EXPECT_EQ(CursorPos().x, -500);
  EXPECT_EQ(CursorPos().y, 100);
  INPUT bad{};
  // The size passed must equal sizeof(INPUT). Otherwise nothing is injected and the count returned
  // is 0.
  EXPECT_EQ(user32::SendInput(1, &bad, 32), 0u);
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SimTest, TypingAndClicks) {
  auto key = [](uint16_t scan, bool up, bool ext = false) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wScan = scan;
    in.ki.dwFlags =
        KEYEVENTF_SCANCODE | (up ? KEYEVENTF_KEYUP : 0) | (ext ? KEYEVENTF_EXTENDEDKEY : 0);
    return in;
  };
  // Characters appear on key down, so several keys here have no release. Caps lock gives H, shift
  // with caps lock gives i, backspace removes it, then come O and a line break. Ctrl+C types
  // nothing, and caps lock leaves the digit 1 alone.
  std::vector<INPUT> ins = {key(0x3A, false), key(0x3A, true),   // caps lock on
                            key(0x23, false), key(0x23, true),   // H
                            key(0x2A, false), key(0x17, false),  // shift + i: lower case with caps
                            key(0x2A, true),  key(0x0E, false),  // backspace
                            key(0x18, false), key(0x1C, false, true),  // O, keypad enter
                            key(0x1D, false), key(0x2E, false),
                            key(0x1D, true),  // ctrl+c: nothing
                            key(0x02, false)};
  ASSERT_EQ(user32::SendInput(UINT(ins.size()), ins.data(), sizeof(INPUT)), ins.size());
  EXPECT_EQ(TypedText(), "HO\n1");
  INPUT click[2] = {};
  click[0].type = click[1].type = INPUT_MOUSE;
  click[0].mi.dwFlags = MOUSEEVENTF_RIGHTDOWN;
  click[1].mi.dwFlags = MOUSEEVENTF_WHEEL;
  // mouseData is unsigned but carries a signed wheel distance: -240 is two notches of 120 towards
  // the user.
  click[1].mi.mouseData = static_cast<DWORD>(-240);
  ASSERT_EQ(user32::SendInput(2, click, sizeof(INPUT)), 2u);
  // Only the press was sent, so the button stays down.
  EXPECT_TRUE(ButtonsDown().right);
  EXPECT_EQ(WheelTotals().vertical, -240);
}

// A source of known pixels, copied into a small DIB section.

TEST_F(SimTest, StretchModes) {
  // Stops the desktop's own changes, so that the copies read exactly the pixels painted here.
  SetAnimated(false);
  // Columns of 0, 100, 200, 50 in blue; 4x2 scaled to 2x1.
  Paint(0, 0, 4, 2, [](int32_t x, int32_t) {
    const uint32_t v[] = {0, 100, 200, 50};
    return v[x];
  });
  {
    // The inner block destroys the Dib before the handle counts are compared at the end of the
    // test.
    Dib d(2, 1);
    // The call returns the previous mode, which for a new DC is BLACKONWHITE.
    EXPECT_EQ(gdi32::SetStretchBltMode(d.mem, HALFTONE), BLACKONWHITE);
    ASSERT_TRUE(gdi32::StretchBlt(d.mem, 0, 0, 2, 1, d.screen, 0, 0, 4, 2, SRCCOPY));
    // HALFTONE averages each 2x2 block: (0 + 100) / 2 = 50 and (200 + 50) / 2 = 125.
    EXPECT_EQ(d.bits[0], 50u);
    EXPECT_EQ(d.bits[1], 125u);
    gdi32::SetStretchBltMode(d.mem, COLORONCOLOR);
    ASSERT_TRUE(gdi32::StretchBlt(d.mem, 0, 0, 2, 1, d.screen, 0, 0, 4, 2, SRCCOPY));
    // COLORONCOLOR keeps one source pixel and drops the rest, here the right one of each pair:
    // columns 1 and 3, with 100 and 50.
    EXPECT_EQ(d.bits[0], 100u);
    EXPECT_EQ(d.bits[1], 50u);
    // Thirds: 3 source pixels 0, 90, 180 into 2 -> (0 + 45) / 1.5 and (45 + 180) / 1.5.
    Paint(0, 0, 3, 1, [](int32_t x, int32_t) { return uint32_t(x * 90); });
    gdi32::SetStretchBltMode(d.mem, HALFTONE);
    ASSERT_TRUE(gdi32::StretchBlt(d.mem, 0, 0, 2, 1, d.screen, 0, 0, 3, 1, SRCCOPY));
    EXPECT_EQ(d.bits[0], 30u);
    EXPECT_EQ(d.bits[1], 150u);
  }
  EXPECT_EQ(Handles(), HandleCounts{});
}

TEST_F(SimTest, CopiesOutsideTheDesktopAreBlack) {
  SetAnimated(false);
  Paint(0, 0, 1920, 1080, 0x123456);
  Dib d(4, 1);
  // Starts two pixels left of the desktop. The copy still succeeds: the first two pixels come out
  // black and the third is desktop column 0.
  ASSERT_TRUE(gdi32::BitBlt(d.mem, 0, 0, 4, 1, d.screen, -2, 0, SRCCOPY));
  EXPECT_EQ(d.bits[0], 0u);
  EXPECT_EQ(d.bits[1], 0u);
  EXPECT_EQ(d.bits[2], 0x123456u);
  EXPECT_EQ(Pixel(-1, 0), 0u);
  EXPECT_EQ(Pixel(5, 5), 0x123456u);
}

TEST_F(SimTest, SelectedBitmapsCannotBeDeleted) {
  {
    Dib d(2, 2);
    // The bitmap is still selected into d.mem, so the deletion is refused and it goes on counting
    // as live. This is why Dib's destructor selects the old object back before it deletes the
    // bitmap.
    EXPECT_FALSE(gdi32::DeleteObject(d.bmp));
    EXPECT_EQ(Handles().bitmaps, 1);
    HDC other = gdi32::CreateCompatibleDC(0);
    // A bitmap can be in one memory DC at a time; the failed selection returns 0 and leaves it in
    // d.mem.
    EXPECT_EQ(gdi32::SelectObject(other, d.bmp), 0u);  // already selected elsewhere
    gdi32::DeleteDC(other);
  }
  EXPECT_EQ(Handles(), HandleCounts{});
}

TEST_F(SimTest, CursorQueries) {
  SetCursor(300, 200);
  SetCursorShape(CursorShape::IBeam);
  CURSORINFO ci{};
  // The structure's size is checked first, and a wrong one makes the call fail.
  ci.cbSize = 20;
  EXPECT_FALSE(user32::GetCursorInfo(&ci));
  ci.cbSize = sizeof ci;
  ASSERT_TRUE(user32::GetCursorInfo(&ci));
  EXPECT_EQ(ci.flags, CURSOR_SHOWING);
  EXPECT_EQ(ci.ptScreenPos.x, 300);
  ICONINFO ii{};
  ASSERT_TRUE(user32::GetIconInfo(ci.hCursor, &ii));
  // The I-beam's hot spot is at 3,8 inside its image, while ptScreenPos above is where that spot
  // lies on the screen.
  EXPECT_EQ(ii.xHotspot, 3u);
  EXPECT_EQ(ii.yHotspot, 8u);
  EXPECT_EQ(Handles().bitmaps, 2);  // the caller deletes them
  gdi32::DeleteObject(ii.hbmMask);
  gdi32::DeleteObject(ii.hbmColor);
  EXPECT_EQ(Handles().bitmaps, 0);
  EXPECT_FALSE(user32::GetIconInfo(12345, &ii));
  EXPECT_EQ(LastError(), ERROR_INVALID_CURSOR_HANDLE);
}

// Answers WM_USER with the id of the thread it runs on, so a sender can tell where its message was
// handled. Destroying the window posts a quit message with code 7, which ends the owner's message
// loop.
LRESULT recordingProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  static thread_local int dummy;
  (void)dummy;
  if (m == WM_USER) return static_cast<LRESULT>(kernel32::GetCurrentThreadId());
  if (m == WM_DESTROY) user32::PostQuitMessage(7);
  return user32::DefWindowProcW(h, m, wp, lp);
}

TEST_F(SimTest, MessagesRunOnTheOwnerThread) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &recordingProc;
  wc.lpszClassName = u"PruebaWnd";
  ASSERT_NE(user32::RegisterClassExW(&wc), 0);
  // A second registration under the same name is refused and returns 0.
  EXPECT_EQ(user32::RegisterClassExW(&wc), 0);
  EXPECT_EQ(LastError(), ERROR_CLASS_ALREADY_EXISTS);

  std::promise<HWND> made;
  std::promise<DWORD> ownerId;
  std::atomic<int32_t> quitCode{-1};
  // The window belongs to the thread that creates it, so that thread must also run the message
  // loop: SendMessageW from the test thread waits until the owner handles the message.
  std::thread owner([&] {
    ownerId.set_value(kernel32::GetCurrentThreadId());
    // The name differs in case from the registered "PruebaWnd"; class names are matched without
    // regard to case.
    HWND h = user32::CreateWindowExW(0, u"pruebawnd", u"t", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
    made.set_value(h);
    MSG m;
    while (user32::GetMessageW(&m, 0, 0, 0) > 0) user32::DispatchMessageW(&m);
    quitCode = static_cast<int32_t>(m.wParam);
  });
  // Waits until the window exists. The owner's id was set before it, so the next get() returns at
  // once.
  HWND h = made.get_future().get();
  DWORD tid = ownerId.get_future().get();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(user32::SendMessageW(h, WM_USER, 0, 0), LRESULT(tid));
  EXPECT_TRUE(user32::SetWindowTextW(h, u"nuevo"));
  EXPECT_EQ(Windows().back().text, "nuevo");
  EXPECT_FALSE(user32::DestroyWindow(h));  // not from another thread
  EXPECT_EQ(LastError(), ERROR_ACCESS_DENIED);
  // Posting works from any thread. The owner's loop dispatches WM_CLOSE, DefWindowProcW destroys
  // the window, WM_DESTROY posts the quit message, and GetMessageW returns 0 with 7 in wParam.
  ASSERT_TRUE(user32::PostMessageW(h, WM_CLOSE, 0, 0));  // DefWindowProc destroys
  owner.join();
  EXPECT_EQ(quitCode.load(), 7);
  EXPECT_FALSE(user32::IsWindow(h));
  EXPECT_EQ(Handles().windows, 0);
}

TEST_F(SimTest, WindowsOfAnEndedThreadGoAway) {
  HWND h = 0;
  // This thread ends without destroying its window or running a loop. The join also makes h
  // readable here without a lock.
  std::thread([&] {
    h = user32::CreateWindowExW(0, u"STATIC", u"x", 0, 0, 0, 1, 1, 0, 0, 0, nullptr);
  }).join();
  EXPECT_FALSE(user32::IsWindow(h));
  // A message to a window that has gone returns 0 at once and does not wait for the ended thread.
  EXPECT_EQ(user32::SendMessageW(h, WM_SETTEXT, 0, 0), 0);
  // A child window needs a parent, and none is given.
  EXPECT_EQ(user32::CreateWindowExW(0, u"STATIC", u"x", WS_CHILD, 0, 0, 1, 1, 0, 0, 0, nullptr),
            0u);
  EXPECT_EQ(LastError(), ERROR_TLW_WITH_WSCHILD);
  EXPECT_EQ(user32::CreateWindowExW(0, u"NoExiste", u"x", 0, 0, 0, 1, 1, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(LastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

// Injected input reaches an open box as a user's would: the keyboard goes
// to it, Enter or Space press its default button, and a click on a button
// presses that one; the desktop behind gets no keys meanwhile.
TEST_F(SimTest, InjectedInputAnswersAnOpenMessageBox) {
  auto key = [](uint16_t scan, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wScan = scan;
    in.ki.dwFlags = KEYEVENTF_SCANCODE | (up ? KEYEVENTF_KEYUP : 0);
    return in;
  };
  auto ask = [](UINT type) {
    // MessageBoxW blocks until it is answered, so it gets its own thread, and the future carries
    // the button chosen.
    return std::async(std::launch::async,
                      [type] { return user32::MessageBoxW(0, u"¿Seguro?", u"Prueba", type); });
  };
  struct Case {
    const char* name;
    UINT type;
    std::vector<INPUT> input;
    int32_t answer;
  };
  // The first case also types an A before Enter, to show that the box swallows it. The last one
  // sends only the press of Enter, which is enough to answer, and the second button is the default
  // there.
  const Case cases[] = {
      {"enter", MB_YESNO, {key(0x1E, false), key(0x1C, false), key(0x1C, true)}, IDYES},
      {"space", MB_YESNO, {key(0x39, false), key(0x39, true)}, IDYES},
      {"enter, No by default", MB_YESNO | MB_DEFBUTTON2, {key(0x1C, false)}, IDNO},
  };
  for (const auto& c : cases) {
    auto box = ask(c.type);
    // Without this wait the keys could arrive before the box opens and go to the desktop instead.
    ASSERT_TRUE(WaitMessageBoxes(1, 5s)) << c.name;
    ASSERT_EQ(
        user32::SendInput(UINT(c.input.size()), const_cast<INPUT*>(c.input.data()), sizeof(INPUT)),
        c.input.size());
    EXPECT_EQ(box.get(), c.answer) << c.name;
    EXPECT_EQ(TypedText(), "") << c.name;
  }
  // A click on the second button of a box where the system put it.
  auto box = ask(MB_YESNO);
  ASSERT_TRUE(WaitMessageBoxes(1, 5s));
  WindowInfo no{};
  for (const auto& w : Windows())
    if (w.parent == OpenMessageBoxes()[0].hwnd && w.text == "&No") no = w;
  WindowInfo frame{};
  for (const auto& w : Windows())
    if (w.hwnd == OpenMessageBoxes()[0].hwnd) frame = w;
  // A button's position is relative to its box, so the two are added to get screen coordinates;
  // the extra 5 pixels put the pointer inside the button and not on its edge.
  SetCursor(frame.x + no.x + 5, frame.y + no.y + 5);
  INPUT click[2] = {};
  click[0].type = click[1].type = INPUT_MOUSE;
  click[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  click[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  ASSERT_EQ(user32::SendInput(2, click, sizeof(INPUT)), 2u);
  EXPECT_EQ(box.get(), IDNO);
  // With no box open, keys go to the desktop again.
  INPUT a[2] = {key(0x1E, false), key(0x1E, true)};
  // The same A key that the box swallowed in the first case is typed now.
  ASSERT_EQ(user32::SendInput(2, a, sizeof(INPUT)), 2u);
  EXPECT_EQ(TypedText(), "a");
}

TEST_F(SimTest, MessageBoxAnswers) {
  auto ask = [] {
    return std::async(std::launch::async,
                      [] { return user32::MessageBoxW(0, u"¿Seguro?", u"Prueba", MB_YESNO); });
  };
  auto a = ask();
  ASSERT_TRUE(WaitMessageBoxes(1, 5s));
  auto open = OpenMessageBoxes();
  EXPECT_EQ(open[0].text, "¿Seguro?");
  EXPECT_EQ(open[0].caption, "Prueba");
  // A Yes/No box ignores a close request; the answer is a button.
  user32::PostMessageW(open[0].hwnd, WM_CLOSE, 0, 0);
  // Succeeds only while the box is open, so it also shows that the close request did not shut it.
  EXPECT_TRUE(AnswerMessageBox(open[0].id, IDNO));
  EXPECT_EQ(a.get(), IDNO);

  // Scripted answers are used up first and the standing answer serves after them: the first box
  // gets Yes and the second No. Neither has to be waited for.
  ScriptMessageBoxAnswers({IDYES});
  SetMessageBoxAnswer(IDNO);
  EXPECT_EQ(ask().get(), IDYES);
  EXPECT_EQ(ask().get(), IDNO);
  // Takes the standing answer away, so that the next box stays open until the terminal answers it.
  SetMessageBoxAnswer(std::nullopt);

  int fds[2];
  // The pipe plays the part of the terminal's input, and the questions are written to a temporary
  // file.
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = std::tmpfile();
  StartTerminalAnswers(fds[0], out);
  auto b = ask();
  ASSERT_TRUE(WaitMessageBoxes(1, 5s));
  const std::string lines = "quizá\ns\n";  // an unclear answer is asked again
  // Both lines go in together, so the reader has to keep the second one for when it asks again.
  // "s" then counts as yes.
  ASSERT_EQ(write(fds[1], lines.data(), lines.size()), ssize_t(lines.size()));
  EXPECT_EQ(b.get(), IDYES);
  // Stopped before the descriptors are closed, since the answers are read from fds[0].
  StopTerminalAnswers();
  close(fds[0]);
  close(fds[1]);
  std::fclose(out);
  // The box answered by id, the two answered by script and standing answer, and the one answered
  // from the terminal.
  EXPECT_EQ(MessageBoxHistory().size(), 4u);
}

// A COM object with one method after IUnknown.
class Counter : public ComObject {
 public:
  static constexpr GUID kIID{0x12345678, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};
  // Lists the methods in the order of their slots and the interfaces that a query accepts.
  // IUnknown takes slots 0 to 2, so add is called as slot 3.
  Counter() : ComObject({Method<&Counter::add>()}, {kIID}) {}

 private:
  HRESULT add(int32_t n, int32_t* total) {
    // Goes first so that the call is counted under this name and a scripted fault returns before
    // the sum or the output changes.
    if (auto failed = Enter("ICounter::Add")) return *failed;
    sum_ += n;
    *total = sum_;
    return S_OK;
  }
  int32_t sum_ = 0;
};

TEST_F(SimTest, ComObjectsByPosition) {
  // A new object starts with one reference, which belongs to this test.
  void* obj = (new Counter)->Ptr();
  EXPECT_EQ(Handles().comObjects, 1);
  int32_t total = 0;
  EXPECT_EQ(mcall(obj, 3, int32_t{5}, &total), S_OK);
  EXPECT_EQ(mcall(obj, 3, int32_t{2}, &total), S_OK);
  EXPECT_EQ(total, 7);
  void* again = nullptr;
  // A successful query returns the same pointer and adds a reference, which makes two.
  EXPECT_EQ(mcall(obj, kQueryInterface, &Counter::kIID, &again), S_OK);
  EXPECT_EQ(again, obj);
  const GUID other{9, 9, 9, {9}};
  EXPECT_EQ(mcall(obj, kQueryInterface, &other, &again), E_NOINTERFACE);
  // A failed query clears the output and adds no reference, so the two releases below go to 1 and
  // then to 0, where the object goes away.
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(release(obj), 1u);
  EXPECT_EQ(release(obj), 0u);
  EXPECT_EQ(Handles().comObjects, 0);
}

TEST_F(SimTest, ComClassesApartmentsAndMethodFaults) {
  const GUID clsid{0xC0FFEE, 1, 2, {3}};
  void* obj = nullptr;
  // No apartment anywhere in the process yet: the call fails as on Windows.
  ASSERT_EQ(ComApartments(), 0);
  EXPECT_EQ(win::ole32::CoCreateInstance(&clsid, nullptr, win::ole32::CLSCTX_INPROC_SERVER,
                                         &Counter::kIID, &obj),
            win::ole32::CO_E_NOTINITIALIZED);

  // Runs on its own thread so that the test thread itself stays without an apartment until later.
  std::thread([] {
    EXPECT_EQ(win::ole32::CoInitializeEx(nullptr, win::ole32::COINIT_MULTITHREADED), S_OK);
    // A repeated call on the same thread returns S_FALSE and makes no second apartment, but it
    // still needs its own CoUninitialize; hence the two calls below.
    EXPECT_EQ(win::ole32::CoInitializeEx(nullptr, win::ole32::COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(ComApartments(), 1);
    // Another thread of the process may create objects meanwhile.
    std::thread([] {
      const GUID unknown{0xBAD, 0, 0, {0}};
      void* o = nullptr;
      // This thread has not initialised COM. The error is about the unknown class and not about
      // initialisation, so the apartment of the other thread was enough.
      EXPECT_EQ(win::ole32::CoCreateInstance(&unknown, nullptr, win::ole32::CLSCTX_ALL,
                                             &Counter::kIID, &o),
                win::ole32::REGDB_E_CLASSNOTREG);
    }).join();
    win::ole32::CoUninitialize();
    win::ole32::CoUninitialize();
  }).join();
  EXPECT_EQ(ComApartments(), 0);

  ASSERT_EQ(win::ole32::CoInitializeEx(nullptr, win::ole32::COINIT_MULTITHREADED), S_OK);
  // The new Counter holds one reference, the query adds the caller's, and the release drops the
  // first. On success the caller has the only reference; for an interface it does not know, the
  // release destroys the object.
  RegisterComClass(clsid, [](const GUID& iid, void** out) {
    void* p = (new Counter)->Ptr();
    HRESULT hr = mcall(p, kQueryInterface, &iid, out);
    release(p);
    return hr;
  });
  ASSERT_EQ(
      win::ole32::CoCreateInstance(&clsid, nullptr, win::ole32::CLSCTX_ALL, &Counter::kIID, &obj),
      S_OK);
  // Strikes only on the second of the three calls below.
  Fail("ICounter::Add", {.ret = E_FAIL, .skip = 1, .times = 1});
  int32_t total = 0;
  EXPECT_EQ(mcall(obj, 3, int32_t{1}, &total), S_OK);
  EXPECT_EQ(mcall(obj, 3, int32_t{1}, &total), E_FAIL);
  EXPECT_EQ(mcall(obj, 3, int32_t{1}, &total), S_OK);
  // The failed call added nothing, yet the count below includes it.
  EXPECT_EQ(total, 2);
  EXPECT_EQ(Calls("ICounter::Add"), 3u);
  EXPECT_EQ(release(obj), 0u);
  win::ole32::CoUninitialize();

  // A function missing from its DLL must not read as success.
  SetExported("CoInitializeEx", false);
  EXPECT_EQ(win::ole32::CoInitializeEx(nullptr, 0), win::kProcNotFound);
}

}  // namespace
}  // namespace winsim
