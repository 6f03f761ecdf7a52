/*
 * Checks the text form of rectangles, the listing of monitors, the bounds of the virtual desktop
 * and the switch to DPI awareness. One test compares the monitor list with the virtual desktop on
 * whatever Win32 implementation is present. The tests that need the simulation install a layout or
 * a fault in it, call the code and compare the result. That simulated desktop is shared by them,
 * so each resets it before its own setup.
 */
#include "screen/screen.h"

#include <gtest/gtest.h>

#include <thread>

#include "win/api.h"
#include "win/error.h"

// Under Wine the tests meet a real, independent Win32 implementation, so the
// layouts below cannot be set up there. Not reproduced by Wine 8 and so
// checked only on the simulated Windows:
// - monitor layouts, names and failures (need the simulated desktop);
// - SetProcessDpiAwarenessContext(-4): Wine returns FALSE, so only the
//   fallback to SetProcessDPIAware runs there.
#ifdef _WIN32
#define SIM_ONLY() GTEST_SKIP() << "needs the simulated desktop"
#else
#include "winsim/winsim.h"
#define SIM_ONLY() winsim::Reset()
#endif

namespace agent::screen {
namespace {

// Width and height are printed first, then the origin, while the fields stand in the order X, Y,
// W, H. Negative origins are normal: they lie left of or above the primary monitor.
TEST(RectTest, String) {
  EXPECT_EQ((Rect{-1920, 0, 1920, 1080}).String(), "1920x1080 en (-1920,0)");
  EXPECT_EQ((Rect{0, -5, 7, 3}).String(), "7x3 en (0,-5)");
  EXPECT_EQ(fmt::format("{}", Rect{1, 2, 3, 4}), "3x4 en (1,2)");
}

// Holds on Windows, Wine and the simulation alike.
TEST(ScreenTest, MonitorsCoverTheVirtualDesktop) {
  // The two readings below are compared with each other, so the awareness is set before either is
  // taken; a change in between could give them different scales.
  EnableDPIAwareness();
  auto list = Monitors();
  ASSERT_TRUE(list) << list.error().Message();
  // This has to stop the test: with no monitors the extremes below would keep their starting
  // values, and right - left would overflow.
  ASSERT_FALSE(list->empty());
  Rect v = Virtual();
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  int primaries = 0;
  for (const auto& m : *list) {
    left = std::min(left, m.Bounds.X);
    top = std::min(top, m.Bounds.Y);
    right = std::max(right, m.Bounds.X + m.Bounds.W);
    bottom = std::max(bottom, m.Bounds.Y + m.Bounds.H);
    primaries += m.Primary;
    EXPECT_GE(m.ID, 1);
  }
  EXPECT_EQ(primaries, 1);
  // The virtual desktop is the smallest rectangle around all monitors, including any gaps that
  // their layout leaves.
  EXPECT_EQ(v, (Rect{left, top, right - left, bottom - top}));
}

#ifndef _WIN32

// The order of want matters, because the vectors are compared element by element.
struct LayoutCase {
  const char* what;
  std::vector<winsim::Display> layout;
  std::vector<Monitor> want;
};

const char* kD1 = "\\\\.\\DISPLAY1";
const char* kD2 = "\\\\.\\DISPLAY2";
const char* kD3 = "\\\\.\\DISPLAY3";

// Fixes two rules. The list is sorted by X and then Y, whatever the order of enumeration. IDs come
// from the number after the device prefix only if every name gives a distinct number of at least
// 1; otherwise the whole list is numbered from 1 by position. So DISPLAY2, DISPLAY and DISPLAY1,
// from left to right, become 1, 2 and 3, although two of them have usable numbers.
TEST(MonitorsTest, Layouts) {
  const std::vector<LayoutCase> cases = {
      {"one monitor", {{kD1, 0, 0, 1920, 1080, true}}, {{1, kD1, {0, 0, 1920, 1080}, true}}},
      {"left of the primary keeps device numbers",
       {{kD1, 0, 0, 1920, 1080, true}, {kD2, -1920, 0, 1920, 1080, false}},
       {{2, kD2, {-1920, 0, 1920, 1080}, false}, {1, kD1, {0, 0, 1920, 1080}, true}}},
      {"equal X sorts by Y",
       {{kD1, 0, 1080, 1920, 1080, true}, {kD2, 0, 0, 1920, 1080, false}},
       {{2, kD2, {0, 0, 1920, 1080}, false}, {1, kD1, {0, 1080, 1920, 1080}, true}}},
      {"duplicate names number by position",
       {{kD3, 0, 0, 800, 600, true}, {kD3, 800, 0, 800, 600, false}},
       {{1, kD3, {0, 0, 800, 600}, true}, {2, kD3, {800, 0, 800, 600}, false}}},
      {"DISPLAY0 renumbers the whole list",
       {{"\\\\.\\DISPLAY5", 0, 0, 800, 600, true}, {"\\\\.\\DISPLAY0", 800, 0, 800, 600, false}},
       {{1, "\\\\.\\DISPLAY5", {0, 0, 800, 600}, true},
        {2, "\\\\.\\DISPLAY0", {800, 0, 800, 600}, false}}},
      {"prefix without number",
       {{kD2, 0, 0, 800, 600, true},
        {"\\\\.\\DISPLAY", 800, 0, 800, 600, false},
        {kD1, 1600, 0, 800, 600, false}},
       {{1, kD2, {0, 0, 800, 600}, true},
        {2, "\\\\.\\DISPLAY", {800, 0, 800, 600}, false},
        {3, kD1, {1600, 0, 800, 600}, false}}},
      {"a name without the prefix",
       {{"Monitor externo", 0, 0, 800, 600, true}, {kD2, 800, 0, 800, 600, false}},
       {{1, "Monitor externo", {0, 0, 800, 600}, true}, {2, kD2, {800, 0, 800, 600}, false}}},
      {"the prefix is case-sensitive",
       {{"\\\\.\\display4", 0, 0, 800, 600, true}},
       {{1, "\\\\.\\display4", {0, 0, 800, 600}, true}}},
      {"numbers need not start at 1 or be contiguous",
       {{"\\\\.\\DISPLAY9", 800, 0, 800, 600, false}, {"\\\\.\\DISPLAY5", 0, 0, 800, 600, true}},
       {{5, "\\\\.\\DISPLAY5", {0, 0, 800, 600}, true},
        {9, "\\\\.\\DISPLAY9", {800, 0, 800, 600}, false}}},
      {"a plus sign parses, a minus sign gives a number below 1",
       {{"\\\\.\\DISPLAY+7", 0, 0, 800, 600, true}, {"\\\\.\\DISPLAY-1", 800, 0, 800, 600, false}},
       {{1, "\\\\.\\DISPLAY+7", {0, 0, 800, 600}, true},
        {2, "\\\\.\\DISPLAY-1", {800, 0, 800, 600}, false}}},
      {"non-ASCII device names convert from UTF-16",
       {{"\\\\.\\DISPLAY2", 0, 0, 800, 600, true}, {"Pantalla «ñ»", -800, -600, 800, 600, false}},
       {{1, "Pantalla «ñ»", {-800, -600, 800, 600}, false}, {2, kD2, {0, 0, 800, 600}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    winsim::Reset();
    winsim::SetMonitors(c.layout);
    auto got = Monitors();
    // A failure here ends the whole test, while a mismatch on the next line lets the remaining
    // cases run.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Clones share their bounds, so position cannot tell them apart. The test asks only that both are
// present with different IDs, not which comes first.
TEST(MonitorsTest, ClonedDisplaysBothListed) {
  winsim::Reset();
  winsim::SetMonitors({{kD1, 0, 0, 1920, 1080, true}, {kD2, 0, 0, 1920, 1080, false}});
  auto got = Monitors();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Bounds, (*got)[1].Bounds);
  EXPECT_NE((*got)[0].ID, (*got)[1].ID);
}

TEST(MonitorsTest, EnumerationFailsWithSystemText) {
  winsim::Reset();
  winsim::Fail("EnumDisplayMonitors", {.ret = 0, .err = win::ERROR_ACCESS_DENIED});
  auto got = Monitors();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "EnumDisplayMonitors: Access is denied.");
  // The system error stays available as a number next to the text, so callers need not parse the
  // message.
  EXPECT_EQ(got.error().Code(win::kErrno), win::ERROR_ACCESS_DENIED);
}

// A monitor whose query fails is dropped, and only an empty result is an error. The fault with
// skip 1 and times 1 lets the first query pass, fails the second and lets the third pass.
TEST(MonitorsTest, GetMonitorInfoFailures) {
  winsim::Reset();
  winsim::SetMonitors({{kD1, 0, 0, 800, 600, true},
                       {kD2, 800, 0, 800, 600, false},
                       {kD3, 1600, 0, 800, 600, false}});
  // The second monitor's query fails: it is left out silently.
  winsim::Fail("GetMonitorInfoW", {.ret = 0, .err = 1461, .skip = 1, .times = 1});
  auto got = Monitors();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, kD1);
  EXPECT_EQ((*got)[1].Name, kD3);
  // The gap left by the dropped monitor does not cause renumbering: 1 and 3 are still distinct and
  // positive.
  EXPECT_EQ((*got)[1].ID, 3);

  // Without skip or times the fault hits every query, so no monitor is left to return.
  winsim::Fail("GetMonitorInfoW", {.ret = 0, .err = 1461});
  got = Monitors();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no se ha encontrado ningún monitor");

  // The same message is expected again, so the faults are removed first to leave the empty layout
  // as its only cause.
  winsim::ClearFaults();
  winsim::SetMonitors({});
  got = Monitors();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no se ha encontrado ningún monitor");
}

TEST(VirtualTest, FollowsTheLayout) {
  winsim::Reset();
  winsim::SetMonitors({{kD1, 0, 0, 1920, 1080, true}, {kD2, -1280, 200, 1280, 1024, false}});
  // The right edge is 1920 and the left -1280, which gives a width of 3200. The second monitor
  // ends at 200 + 1024 = 1224, below the primary's 1080, and so sets the height.
  EXPECT_EQ(Virtual(), (Rect{-1280, 0, 3200, 1224}));
  // Nothing is cached: a new layout shows at the next call.
  winsim::SetMonitors({{kD1, 0, 0, 1366, 768, true}});
  EXPECT_EQ(Virtual(), (Rect{0, 0, 1366, 768}));
  winsim::SetMonitors({});
  EXPECT_EQ(Virtual(), (Rect{}));
  // A failing metric reads 0 in its own field only.
  winsim::SetMonitors({{kD1, 100, 50, 800, 600, true}});
  // Skipping one call makes the second metric fail. The expected Y of 0 instead of 50 therefore
  // relies on Virtual asking for Y right after X.
  winsim::Fail("GetSystemMetrics", {.ret = 0, .err = 87, .skip = 1, .times = 1});
  EXPECT_EQ(Virtual(), (Rect{100, 0, 800, 600}));
}

// The fallback must run exactly once when the newer function is absent or fails, and not at all
// when it succeeds.
TEST(DpiTest, PerMonitorWhenAvailableElseSystem) {
  struct Case {
    const char* what;
    bool exported;
    bool contextFails;
    winsim::DpiAwareness want;
    uint64_t fallbackCalls;
  } cases[] = {
      {"per-monitor v2", true, false, winsim::DpiAwareness::PerMonitorV2, 0},
      {"older Windows without the function", false, false, winsim::DpiAwareness::System, 1},
      {"the call returns 0", true, true, winsim::DpiAwareness::System, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The call counts must start from zero in each case, or the second fallback would be counted
    // as 2.
    winsim::Reset();
    winsim::SetExported("SetProcessDpiAwarenessContext", c.exported);
    if (c.contextFails)
      winsim::Fail("SetProcessDpiAwarenessContext", {.ret = 0, .err = win::ERROR_ACCESS_DENIED});
    EnableDPIAwareness();
    EXPECT_EQ(winsim::Awareness(), c.want);
    EXPECT_EQ(winsim::Calls("SetProcessDPIAware"), c.fallbackCalls);
  }
}

TEST(DpiTest, AwarenessGivesPhysicalPixels) {
  winsim::Reset();
  // At a scale of 150 %, 2880x1620 physical pixels appear as 1920x1080 to an unaware process.
  winsim::SetMonitors({{kD1, 0, 0, 2880, 1620, true, 150}});
  EXPECT_EQ(Virtual(), (Rect{0, 0, 1920, 1080}));  // scaled for an unaware process
  EnableDPIAwareness();
  EXPECT_EQ(Virtual(), (Rect{0, 0, 2880, 1620}));
  auto got = Monitors();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Bounds, (Rect{0, 0, 2880, 1620}));
}

// Each call must collect into a list of its own; entries mixed between threads would show as a
// size other than 3.
TEST(MonitorsTest, ConcurrentCallsEachSeeTheWholeList) {
  winsim::Reset();
  winsim::SetMonitors({{kD1, 0, 0, 800, 600, true},
                       {kD2, 800, 0, 800, 600, false},
                       {kD3, -800, 0, 800, 600, false}});
  // The threads only count failures, and the check is made once after the joins, when no thread
  // uses these locals any more.
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        auto got = Monitors();
        if (!got || got->size() != 3) bad++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

#endif

}  // namespace
}  // namespace agent::screen
