#include "input/input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "win/api.h"
#include "win/error.h"

// Under Wine only what reaches the real pointer can be checked: the
// position a move lands on (GetCursorPos). Wine 8 does not type characters
// for KEYEVENTF_SCANCODE with wVk 0, and the records themselves and
// SendInput failures need the simulated Windows.
#ifndef _WIN32
#include "winsim/winsim.h"
#endif

namespace agent::input {
namespace {

using screen::Rect;

protocol::Input ev(std::string t) {
  protocol::Input e;
  e.T = std::move(t);
  return e;
}
protocol::Input at(std::string t, double x, double y, int64_t b = 0) {
  auto e = ev(std::move(t));
  e.X = x;
  e.Y = y;
  e.B = b;
  return e;
}
protocol::Input wheel(double dx, double dy) {
  auto e = ev("wheel");
  e.DX = dx;
  e.DY = dy;
  return e;
}
protocol::Input key(std::string code, bool down) {
  auto e = ev("key");
  e.Code = std::move(code);
  e.Down = down;
  return e;
}

TEST(DescribeTest, Texts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  (void)nan;
  struct Case {
    protocol::Input e;
    const char* want;
  } cases[] = {
      {at("move", 0.25, 0.5), "move 0.250,0.500"},
      {at("down", 0.25, 0.5), "down botón0 @ 0.250,0.500"},
      {at("up", 1, 0.0004, 2), "up botón2 @ 1.000,0.000"},
      {wheel(60, -120), "wheel dx=60 dy=-120"},
      {wheel(0.4, 2.6), "wheel dx=0 dy=3"},
      {key("KeyA", true), "key down KeyA -> scan 0x1E ext=false"},
      {key("AltRight", false), "key up AltRight -> scan 0x38 ext=true"},
      {key("Escape", true), "key down Escape -> scan 0x01 ext=false"},
      {key("altright", true), "key down \"altright\" (sin mapear)"},
      {key("PrintScreen", false), "key up \"PrintScreen\" (sin mapear)"},
      // A code that would forge a line of the log stays on its own.
      {key("X\n2026/12/18 10:00:00 agente detenido", false),
       "key up \"X\\n2026/12/18 10:00:00 agente detenido\" (sin mapear)"},
      {ev("click"), "evento desconocido"},
      {ev(""), "evento desconocido"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.e), c.want);
}

// Holds on Windows, Wine and the simulation: a move lands on the pixel.
TEST(ApplyTest, MoveReachesThePixel) {
  Rect v = screen::Virtual();
  ASSERT_GT(v.W, 100);
  ASSERT_GT(v.H, 100);
  Rect area{v.X + 10, v.Y + 20, 80, 60};
  struct Case {
    double x, y;
    int64_t px, py;
  } cases[] = {{0, 0, 10, 20}, {1, 1, 89, 79}, {0.5, 0.5, 50, 50}, {-0.2, 7, 10, 79}};
  for (const auto& c : cases) {
    ASSERT_EQ(Apply(at("move", c.x, c.y), area), std::nullopt);
    win::POINT p{};
    ASSERT_TRUE(win::user32::GetCursorPos(&p));
    EXPECT_EQ(p.x, v.X + c.px) << c.x;
    EXPECT_EQ(p.y, v.Y + c.py) << c.y;
  }
}

#ifndef _WIN32

class InjectTest : public testing::Test {
 protected:
  void SetUp() override { winsim::Reset(); }
  // The records of the last SendInput calls since the mark.
  std::vector<win::INPUT> since(size_t mark) {
    auto all = winsim::Injected();
    return {all.begin() + static_cast<ptrdiff_t>(mark), all.end()};
  }
};

TEST_F(InjectTest, AbsoluteCoordinates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<winsim::Display> layout;
    Rect area;
    double x, y;
    int32_t dx, dy;
  } cases[] = {
      {"second monitor centre",
       {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}, {"\\\\.\\DISPLAY2", 1920, 0, 1920, 1080}},
       {1920, 0, 1920, 1080},
       0.5,
       0.5,
       49160,
       32798},
      {"top-left pixel",
       {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}},
       {0, 0, 1920, 1080},
       0,
       0,
       17,
       30},
      {"bottom-right pixel, not beyond",
       {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}},
       {0, 0, 1920, 1080},
       1,
       1,
       65518,
       65505},
      {"clamped to the area",
       {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}},
       {0, 0, 1920, 1080},
       -0.2,
       7,
       17,
       65505},
      {"NaN and infinity give the area's origin",
       {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}},
       {100, 100, 200, 200},
       nan,
       inf,
       3430,
       6098},
      {"negative desktop origin",
       {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}, {"\\\\.\\DISPLAY2", -1280, -200, 1280, 1024}},
       {-1280, -200, 1280, 1024},
       0,
       0,
       10,
       25},
      {"area outside the desktop clamps to its edge",
       {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}},
       {5000, -500, 100, 100},
       0,
       0,
       65535,
       0},
      {"zero-size desktop", {}, {0, 0, 1920, 1080}, 0.5, 0.5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    winsim::SetMonitors(c.layout);
    size_t mark = winsim::Injected().size();
    ASSERT_EQ(Apply(at("move", c.x, c.y), c.area), std::nullopt);
    auto got = since(mark);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, win::INPUT_MOUSE);
    EXPECT_EQ(got[0].mi.dwFlags, 0xC001u);
    EXPECT_EQ(got[0].mi.dx, c.dx);
    EXPECT_EQ(got[0].mi.dy, c.dy);
    EXPECT_EQ(got[0].mi.mouseData, 0u);
  }
}

TEST_F(InjectTest, Buttons) {
  struct Case {
    const char* t;
    int64_t b;
    uint32_t flags;
  } cases[] = {
      {"down", 1, 0xC021}, {"up", 1, 0xC041}, {"down", 2, 0xC009}, {"up", 2, 0xC011},
      {"down", 0, 0xC003}, {"up", 0, 0xC005}, {"down", 5, 0xC003}, {"up", -1, 0xC005},
  };
  const Rect area{0, 0, 1920, 1080};
  for (const auto& c : cases) {
    size_t mark = winsim::Injected().size();
    ASSERT_EQ(Apply(at(c.t, 0.5, 0.5, c.b), area), std::nullopt);
    auto got = since(mark);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mi.dwFlags, c.flags) << c.t << " " << c.b;
    EXPECT_EQ(got[0].mi.dx, 32785);  // the centre pixel, 960
  }
  // The desktop saw a right click and the pointer moved there.
  EXPECT_EQ(winsim::CursorPos().x, 960);
  EXPECT_FALSE(winsim::ButtonsDown().right);
}

TEST_F(InjectTest, Wheel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double dx, dy;
    std::vector<std::pair<uint32_t, int32_t>> want;  // flags, mouseData
  } cases[] = {
      {0, 120, {{0x0800, -120}}},
      {60, -120, {{0x0800, 120}, {0x1000, 60}}},
      {0, 0.5, {{0x0800, -1}}},
      {0, -0.5, {{0x0800, 1}}},
      {0, 0.4, {{0x0800, 0}}},
      {-2.5, 0, {{0x1000, -3}}},
      // Programs read the amount as 16 bits: larger ones saturate there
      // rather than wrap into the other direction.
      {0, 1e12, {{0x0800, -32767}}},
      {0, -32768, {{0x0800, 32767}}},
      {40000, 0, {{0x1000, 32767}}},
      {-32767, 0, {{0x1000, -32767}}},
      {0, nan, {{0x0800, 0}}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dx " << c.dx << " dy " << c.dy);
    size_t mark = winsim::Injected().size();
    uint64_t calls = winsim::Calls("SendInput");
    ASSERT_EQ(Apply(wheel(c.dx, c.dy), {0, 0, 100, 100}), std::nullopt);
    auto got = since(mark);
    ASSERT_EQ(got.size(), c.want.size());
    // Both records go to Windows in one call; none means no call at all.
    EXPECT_EQ(winsim::Calls("SendInput") - calls, c.want.empty() ? 0u : 1u);
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].mi.dwFlags, c.want[i].first);
      EXPECT_EQ(static_cast<int32_t>(got[i].mi.mouseData), c.want[i].second);
      EXPECT_EQ(got[i].mi.dx, 0);
      EXPECT_EQ(got[i].mi.dy, 0);
    }
  }
}

TEST_F(InjectTest, Keys) {
  struct Case {
    const char* code;
    bool down;
    uint16_t scan;
    uint32_t flags;
  } cases[] = {
      {"AltRight", true, 0x38, 9},     {"AltRight", false, 0x38, 11},
      {"KeyA", true, 0x1E, 8},         {"KeyA", false, 0x1E, 10},
      {"NumLock", true, 0x45, 8},      {"NumpadEnter", true, 0x1C, 9},
      {"ScrollLock", false, 0x46, 10}, {"MetaLeft", true, 0x5B, 9},
      {"F11", true, 0x57, 8},
  };
  for (const auto& c : cases) {
    size_t mark = winsim::Injected().size();
    ASSERT_EQ(Apply(key(c.code, c.down), {}), std::nullopt);
    auto got = since(mark);
    ASSERT_EQ(got.size(), 1u) << c.code;
    EXPECT_EQ(got[0].type, win::INPUT_KEYBOARD);
    EXPECT_EQ(got[0].ki.wVk, 0);
    EXPECT_EQ(got[0].ki.wScan, c.scan) << c.code;
    EXPECT_EQ(got[0].ki.dwFlags, c.flags) << c.code << " " << c.down;
  }
  // Unknown keys and kinds inject nothing and are no error.
  uint64_t calls = winsim::Calls("SendInput");
  EXPECT_EQ(Apply(key("altright", true), {}), std::nullopt);
  EXPECT_EQ(Apply(key("PrintScreen", true), {}), std::nullopt);
  EXPECT_EQ(Apply(ev("click"), {}), std::nullopt);
  EXPECT_EQ(winsim::Calls("SendInput"), calls);
}

TEST_F(InjectTest, TypedKeysShowOnTheDesktop) {
  for (auto [code, down] : std::vector<std::pair<const char*, bool>>{{"ShiftLeft", true},
                                                                     {"KeyH", true},
                                                                     {"KeyH", false},
                                                                     {"ShiftLeft", false},
                                                                     {"KeyO", true},
                                                                     {"KeyO", false},
                                                                     {"KeyL", true},
                                                                     {"KeyA", true},
                                                                     {"Digit1", true}})
    ASSERT_EQ(Apply(key(code, down), {}), std::nullopt);
  EXPECT_EQ(winsim::TypedText(), "Hola1");
}

TEST_F(InjectTest, PartialSendInputIsAnError) {
  winsim::Fail("SendInput", {.ret = 1, .err = win::ERROR_ACCESS_DENIED});
  auto err = Apply(wheel(60, -120), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "SendInput inyectó 1 de 2 eventos: Access is denied.");
  EXPECT_EQ(err->Code(win::kErrno), win::ERROR_ACCESS_DENIED);

  winsim::Fail("SendInput", {.ret = 0, .err = 0});
  err = Apply(at("move", 0.5, 0.5), {0, 0, 10, 10});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "SendInput inyectó 0 de 1 eventos: The operation completed successfully.");
}

TEST_F(InjectTest, LayoutChangesTakeEffectAtTheNextEvent) {
  const Rect area{0, 0, 100, 100};
  ASSERT_EQ(Apply(at("move", 0, 0), area), std::nullopt);
  winsim::SetMonitors(
      {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true}, {"\\\\.\\DISPLAY2", -1920, 0, 1920, 1080}});
  size_t mark = winsim::Injected().size();
  ASSERT_EQ(Apply(at("move", 0, 0), area), std::nullopt);
  EXPECT_EQ(since(mark)[0].mi.dx, 32776);  // pixel 0 is now the middle of the desktop
}

#endif

}  // namespace
}  // namespace agent::input
