/*
 * Drives a real Window from the outside: the tests find it by class and title, press its buttons
 * with messages, and compare what Win32 reports with what the object's methods, queue and signal
 * say. The window and its questions run on other threads, so effects that are not immediate are
 * awaited with bounded polling or a timed wait. Consent is checked from both ends, the text shown
 * and the value Confirm returns. The tests at the end inject failures or script answers, which
 * needs the simulated Windows.
 */
#include "ui/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "win/api.h"
#include "win/error.h"
#include "win/text.h"

// These tests drive the window through Win32 itself (FindWindowW,
// SendMessageW, GetWindowTextW, ...), so they run unchanged on the simulated
// Windows and under Wine. Checked only on the simulated Windows, because
// they need fault injection or the recorded MessageBoxW call: failures of
// RegisterClassExW, CreateWindowExW, GetMessageW, GetStockObject and
// MessageBoxW, and the exact message box type flags.
#ifndef _WIN32
#include "winsim/winsim.h"
#endif

namespace agent::ui {
namespace {

using namespace std::chrono_literals;
using namespace win;

class WindowTest : public testing::Test {
 protected:
  // The simulated Windows is shared by the whole process, so each test starts by resetting it.
  void SetUp() override {
#ifndef _WIN32
    winsim::Reset();
#endif
  }
};

HWND mainWindow() {
  return user32::FindWindowW(u"ZelfoSoporteWnd", u"Soporte remoto Zelfo");
}

// The buffer starts zeroed, so a failed read gives an empty text; texts of 512 units or more come
// back cut.
std::string textOf(HWND h) {
  char16_t buf[512] = {};
  user32::GetWindowTextW(h, buf, 512);
  return Utf8(buf, 512);
}

// The callback must be a plain function pointer and cannot capture, so the vector's address
// travels in the LPARAM. That is sound because the enumeration ends before this function returns.
std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  user32::EnumChildWindows(
      parent,
      [](HWND h, LPARAM lp) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(lp)->push_back(h);
        return 1;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

HWND childWithId(HWND parent, int32_t id) {
  for (HWND c : children(parent))
    if (user32::GetDlgCtrlID(c) == id) return c;
  return 0;
}

// Select gives the index of the case that fired: 0 is the signal, so a timeout reads as false.
bool raisedWithin(const base::Signal& s, std::chrono::milliseconds d) {
  return base::Select(base::Raised(s), base::After(d)) == 0;
}

// The open consent question's box, once it shows.
HWND waitForBox() {
  // Polls for about 5 s (500 times 10 ms), since the box is opened by another thread. #32770 is
  // the window class of Windows dialogs, message boxes included.
  for (int i = 0; i < 500; i++) {
    if (HWND h = user32::FindWindowW(u"#32770", u"Soporte remoto Zelfo")) return h;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// SendMessageW returns only after the window procedure has handled the command, so callers can
// check the effect at once. The message goes to the parent, not the button, so a disabled button
// does not stop it. An id with no child sends a null control handle.
void press(HWND main, WORD id) {
  user32::SendMessageW(main, WM_COMMAND, MakeWParam(id, BN_CLICKED), childWithId(main, id));
}

TEST_F(WindowTest, OpensWithItsControls) {
  auto w = Window::Start();
  ASSERT_TRUE(w) << w.error().Message();
  HWND main = mainWindow();
  ASSERT_NE(main, 0u);
  EXPECT_TRUE(user32::GetWindowLongPtrW(main, user32::GWL_EXSTYLE) & WS_EX_TOPMOST);
  // The label is recognised by its initial text, and its handle is kept because SetStatus changes
  // that text later.
  HWND label = 0;
  for (HWND c : children(main))
    if (textOf(c) == "Iniciando…") label = c;
  ASSERT_NE(label, 0u);
  HWND revoke = childWithId(main, 101), end = childWithId(main, 102);
  ASSERT_NE(revoke, 0u);
  ASSERT_NE(end, 0u);
  EXPECT_EQ(textOf(revoke), "Quitar el control");
  EXPECT_EQ(textOf(end), "Terminar asistencia");
  EXPECT_FALSE(user32::IsWindowEnabled(revoke));
  EXPECT_TRUE(user32::IsWindowEnabled(end));

  (*w)->SetControlled(true);
  EXPECT_TRUE(user32::IsWindowEnabled(revoke));
  (*w)->SetControlled(false);
  EXPECT_FALSE(user32::IsWindowEnabled(revoke));

  (*w)->SetStatus("Técnico «Ana» conectado.\nControl remoto activo.");
  EXPECT_EQ(textOf(label), "Técnico «Ana» conectado.\nControl remoto activo.");
  (*w)->SetStatus(std::string("a\0b", 3));  // a text Windows cannot take whole
  // The text is refused as a whole: the label becomes empty instead of showing the "a" before the
  // NUL.
  EXPECT_EQ(textOf(label), "");
  EXPECT_FALSE((*w)->Terminated().Raised());
}

TEST_F(WindowTest, RevokeNotificationsCoalesce) {
  auto w = Window::Start();
  ASSERT_TRUE(w);
  HWND main = mainWindow();
  (*w)->SetControlled(true);
  auto q = (*w)->Revoked();
  press(main, 101);
  press(main, 101);
  // The second press finds the single slot taken and is dropped without blocking the window
  // thread, which would hang the sending test.
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_TRUE(q.TryTake());
  EXPECT_FALSE(q.TryTake());
  // Taking the notification freed the slot, so a new press is reported again.
  press(main, 101);
  EXPECT_TRUE(q.TryTake());
  // Other command ids do nothing.
  press(main, 555);
  EXPECT_FALSE(q.TryTake());
  EXPECT_FALSE((*w)->Terminated().Raised());
}

// One way per test: on Windows the window class stays registered for the
// life of the process, so each process opens one window.
enum class Way { Close, EndButton, CloseBox, CloseTwice };

// Indexed by the enum's value, so the names must keep its order. They also become the test name
// suffixes through wayName.
void PrintTo(Way w, std::ostream* os) {
  static const char* const names[] = {"Close", "EndButton", "CloseBox", "CloseTwice"};
  *os << names[static_cast<int>(w)];
}

class WayOutTest : public WindowTest, public testing::WithParamInterface<Way> {};

TEST_P(WayOutTest, Terminates) {
  auto w = Window::Start();
  ASSERT_TRUE(w) << w.error().Message();
  HWND main = mainWindow();
  ASSERT_NE(main, 0u);
  auto term = (*w)->Terminated();
  switch (GetParam()) {
    case Way::Close:
      (*w)->Close();
      break;
    case Way::EndButton:
      press(main, 102);
      break;
    case Way::CloseBox:
      // Asks for what the title bar's close box does; posted, so it returns before the window
      // reacts.
      user32::PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
      break;
    case Way::CloseTwice:
      (*w)->Close();
      (*w)->Close();
      break;
  }
  ASSERT_TRUE(raisedWithin(term, 5s));
  // The signal alone does not prove that the handle is gone, so the window's disappearance is
  // awaited separately, for about 5 s.
  for (int i = 0; i < 500 && user32::IsWindow(main); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(user32::IsWindow(main));
  // After the end the window stays a harmless value.
  (*w)->SetStatus("x");
  (*w)->SetControlled(true);
  (*w)->Close();
  EXPECT_TRUE((*w)->Terminated().Raised());
  w->reset();  // joins the window thread
}

std::string wayName(const testing::TestParamInfo<Way>& i) {
  return testing::PrintToString(i.param);
}

INSTANTIATE_TEST_SUITE_P(Ways, WayOutTest,
                         testing::Values(Way::Close, Way::EndButton, Way::CloseBox,
                                         Way::CloseTwice),
                         wayName);

TEST_F(WindowTest, SecondStartFails) {
  auto w = Window::Start();
  ASSERT_TRUE(w);
  // The first window is still open and its class registered, so the second start fails at
  // registration, before any window is made.
  auto again = Window::Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "RegisterClassEx: " + ErrorText(ERROR_CLASS_ALREADY_EXISTS));
}

TEST_F(WindowTest, ConsentQuestion) {
  auto w = Window::Start();
  ASSERT_TRUE(w);
  struct Case {
    bool view;
    const char* name;
    int32_t answer;
    bool want;
    const char* text;
  } cases[] = {
      {true, "Ana", IDYES, true, "«Ana» quiere ver tu pantalla.\n\n¿Quieres permitirlo?"},
      {false, "Luis Peña", IDYES, true,
       "«Luis Peña» quiere controlar tu equipo (mover el ratón y escribir).\n\n¿Quieres "
       "permitirlo?"},
      {true, "Ana", IDNO, false, "«Ana» quiere ver tu pantalla.\n\n¿Quieres permitirlo?"},
  };
  for (const auto& c : cases) {
    // Confirm blocks until answered, so it runs on its own thread while the test plays the user.
    // The captured case outlives the call, because the answer is collected within the same
    // iteration.
    auto answer = std::async(std::launch::async, [&] { return (*w)->Confirm(c.view, c.name); });
    HWND box = waitForBox();
    ASSERT_NE(box, 0u);
    // 0xFFFF is the control id under which the box holds its message text.
    EXPECT_EQ(textOf(childWithId(box, 0xFFFF)), c.text);
    EXPECT_TRUE(user32::GetWindowLongPtrW(box, user32::GWL_EXSTYLE) & WS_EX_TOPMOST);
    // The status window keeps working while the question is open.
    (*w)->SetStatus("esperando");
    user32::PostMessageW(box, WM_COMMAND, MakeWParam(WORD(c.answer), BN_CLICKED), 0);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.want);
    // The next iteration finds its box by the same class and title, so this one must be gone first
    // or it could be taken for the new one.
    for (int i = 0; i < 200 && user32::IsWindow(box); i++) std::this_thread::sleep_for(5ms);
  }
#ifndef _WIN32
  auto boxes = winsim::MessageBoxHistory();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].caption, "Soporte remoto Zelfo");
  EXPECT_EQ(boxes[0].type, 0x51124u);  // MB_DEFBUTTON2 among them
  // A message box disables its owner while open; without one, the status window stays usable
  // during the question.
  EXPECT_EQ(boxes[0].owner, 0u);
#endif
}

TEST_F(WindowTest, CloseDismissesOpenQuestionsAndRefusesNewOnes) {
  auto w = Window::Start();
  ASSERT_TRUE(w);
  auto a = std::async(std::launch::async, [&] { return (*w)->Confirm(true, "Ana"); });
  auto b = std::async(std::launch::async, [&] { return (*w)->Confirm(false, "Luis"); });
  // Only one box is sure to be showing here. The other question may be open or still on its way
  // when Close comes, and it must end as a refusal either way.
  ASSERT_NE(waitForBox(), 0u);
  (*w)->Close();
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  // Called on the test's own thread with nobody to answer: it returns only because a closed window
  // refuses without asking.
  EXPECT_FALSE((*w)->Confirm(true, "Eva"));
  EXPECT_TRUE(raisedWithin((*w)->Terminated(), 5s));
}

#ifndef _WIN32

TEST_F(WindowTest, StartFailures) {
  struct Case {
    const char* function;
    uint32_t err;
    std::string want;
  } cases[] = {
      {"RegisterClassExW", 8, "RegisterClassEx: " + ErrorText(8)},
      {"CreateWindowExW", 1158, "CreateWindowEx: " + ErrorText(1158)},
  };
  for (const auto& c : cases) {
    // Clears the previous case's fault, so that the second case gets past registration and fails
    // at window creation.
    winsim::Reset();
    winsim::Fail(c.function, {.ret = 0, .err = c.err});
    auto w = Window::Start();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), c.want);
    // A failed start must leave no window behind.
    EXPECT_EQ(winsim::Handles().windows, 0);
  }
}

TEST_F(WindowTest, WorksWithoutAControlOrTheFont) {
  // The label (the second window made) fails; no stock font either.
  winsim::Fail("CreateWindowExW", {.ret = 0, .err = 1158, .skip = 1, .times = 1});
  winsim::Fail("GetStockObject", {.ret = 0, .err = 0});
  auto w = Window::Start();
  ASSERT_TRUE(w) << w.error().Message();
  (*w)->SetStatus("sin etiqueta");
  (*w)->SetControlled(true);
  // Stays false if the button is missing as well as if it is disabled, so the last check covers
  // both: losing the label must not cost the user the revoke button.
  bool sawRevoke = false;
  for (const auto& info : winsim::Windows()) {
    EXPECT_NE(info.text, "sin etiqueta");
    EXPECT_EQ(info.font, 0u);
    if (info.text == "Quitar el control") sawRevoke = info.enabled;
  }
  EXPECT_TRUE(sawRevoke);
}

TEST_F(WindowTest, ButtonsAsTheUserPressesThem) {
  auto w = Window::Start();
  ASSERT_TRUE(w);
  // A disabled button cannot be pressed.
  EXPECT_FALSE(winsim::PressButton("Quitar el control"));
  (*w)->SetControlled(true);
  ASSERT_TRUE(winsim::PressButton("Quitar el control"));
  auto got = (*w)->Revoked().Take(base::Scope());
  EXPECT_TRUE(got);
  ASSERT_TRUE(winsim::PressButton("Terminar asistencia"));
  EXPECT_TRUE(raisedWithin((*w)->Terminated(), 5s));
}

TEST_F(WindowTest, ShowsOnTheSimulatedScreen) {
  winsim::SetAnimated(false);
  // Sampled before the window opens, when its position is not yet known. The later comparisons
  // rely on the desktop having this same colour where the title bar will be.
  const uint32_t before = winsim::Pixel(130, 125);
  auto w = Window::Start();
  ASSERT_TRUE(w);
  auto info = winsim::Windows().front();
  // The title bar is drawn where the window is.
  EXPECT_NE(winsim::Pixel(info.x + 4, info.y + 2), before);
  (*w)->Close();
  ASSERT_TRUE(raisedWithin((*w)->Terminated(), 5s));
  for (int i = 0; i < 500 && winsim::Handles().windows > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(winsim::Pixel(info.x + 4, info.y + 2), before);
}

TEST_F(WindowTest, FailingMessageLoopTerminates) {
  auto w = Window::Start();
  ASSERT_TRUE(w);
  // GetMessageW returns -1 on error and 0 only for WM_QUIT, so a loop that merely tests for
  // nonzero would carry on after a failure. The window must end and raise its signal instead.
  winsim::Fail("GetMessageW", {.ret = -1, .err = 6});
  // Wake the loop so that its next GetMessageW fails.
  user32::PostMessageW(mainWindow(), WM_NULL, 0, 0);
  EXPECT_TRUE(raisedWithin((*w)->Terminated(), 5s));
  winsim::ClearFaults();
}

TEST_F(WindowTest, AFailingMessageBoxRefuses) {
  auto w = Window::Start();
  ASSERT_TRUE(w);
  // MessageBoxW returns 0 when it cannot show the box. That is not IDYES, so a question the user
  // never saw counts as a refusal.
  winsim::Fail("MessageBoxW", {.ret = 0, .err = 8});
  EXPECT_FALSE((*w)->Confirm(true, "Ana"));
  winsim::ClearFaults();
  // The answers are used in order, one per question, which also shows that the earlier failure
  // does not stick.
  winsim::ScriptMessageBoxAnswers({IDYES, IDNO});
  EXPECT_TRUE((*w)->Confirm(true, "Ana"));
  EXPECT_FALSE((*w)->Confirm(true, "Ana"));
}

TEST_F(WindowTest, CallsFromManyTasks) {
  auto w = Window::Start();
  ASSERT_TRUE(w);
  // Answers each box by itself, so the Confirm calls below do not wait for a user.
  winsim::SetMessageBoxAnswer(IDYES);
  std::vector<std::thread> ts;
  std::atomic<int> yes{0};
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        (*w)->SetStatus(fmt::format("estado {} {}", t, i));
        (*w)->SetControlled(i % 2 == 0);
        if (i % 10 == 0) yes += (*w)->Confirm(true, "Ana");
      }
    });
  for (auto& t : ts) t.join();
  // Each thread asks when i is 0, 10, 20, 30 and 40, so 4 threads times 5 questions give 20; a
  // lost or mixed-up answer would lower the sum.
  EXPECT_EQ(yes.load(), 20);
  (*w)->Close();
  EXPECT_TRUE(raisedWithin((*w)->Terminated(), 5s));
}

#endif

}  // namespace
}  // namespace agent::ui
