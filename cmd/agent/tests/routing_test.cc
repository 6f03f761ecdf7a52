// Remote input routing by mode and controlled flag, on the simulated
// desktop.
#include "routing.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "winsim/winsim.h"

namespace cmd::agent {
namespace {

using screen::Rect;

protocol::Input move(double x, double y) {
  protocol::Input e;
  e.T = "move";
  e.X = x;
  e.Y = y;
  return e;
}

class Routing : public ::testing::Test {
 protected:
  Routing() { winsim::Reset(); }
  ~Routing() override { winsim::Reset(); }
  std::function<Rect()> area = [] { return Rect{0, 0, 1920, 1080}; };
  std::atomic<bool> controlled = false;
  base::LogCapture log;
};

TEST_F(Routing, ModesAndTheControlledFlag) {
  struct {
    std::string mode;
    bool controlled;
    size_t injected;
    size_t logged;
  } cases[] = {
      {"log", false, 0, 1},  // only described, never gated
      {"log", true, 0, 1},    {"off", true, 0, 0},
      {"on", false, 0, 0},    // nobody controls: dropped without a word
      {"on", true, 1, 0},     {"ON", true, 1, 0},  // anything else injects
      {"", true, 1, 0},
  };
  for (const auto& c : cases) {
    winsim::Reset();
    base::LogCapture lines;
    controlled = c.controlled;
    inputHandler(c.mode, area, controlled)(move(0.25, 0.5));
    EXPECT_EQ(winsim::Injected().size(), c.injected) << c.mode << " " << c.controlled;
    EXPECT_EQ(lines.Count("[input] move 0.250,0.500"), c.logged) << c.mode;
    EXPECT_EQ(lines.Lines().size(), c.logged) << c.mode;
  }
}

TEST_F(Routing, TheFlagIsReadForEveryEvent) {
  auto handle = inputHandler("on", area, controlled);
  handle(move(0.5, 0.5));
  EXPECT_TRUE(winsim::Injected().empty());
  controlled = true;
  handle(move(0.5, 0.5));
  EXPECT_EQ(winsim::Injected().size(), 1u);
  controlled = false;
  handle(move(0.1, 0.1));
  EXPECT_EQ(winsim::Injected().size(), 1u);
}

TEST_F(Routing, EventsMapOntoTheAreaShownNow) {
  winsim::SetMonitors({{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true},
                       {"\\\\.\\DISPLAY2", 1920, 0, 1280, 1024, false}});
  Rect shown{1920, 0, 1280, 1024};
  controlled = true;
  auto handle = inputHandler("on", [&] { return shown; }, controlled);
  handle(move(0.5, 0.5));
  EXPECT_EQ(winsim::CursorPos().x, 1920 + 640);
  EXPECT_EQ(winsim::CursorPos().y, 512);
  shown = Rect{0, 0, 3200, 1080};  // the technician switched to the whole desktop
  handle(move(0.5, 0.5));
  EXPECT_EQ(winsim::CursorPos().x, 1600);
  EXPECT_EQ(winsim::CursorPos().y, 540);
}

TEST_F(Routing, ARefusedEventIsLoggedAndTheNextGoesThrough) {
  controlled = true;
  winsim::Fail("SendInput", {.ret = 0, .err = 5, .skip = 0, .times = 1});
  auto handle = inputHandler("on", area, controlled);
  handle(move(0.5, 0.5));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("input: ", 0), 0u) << log.Lines()[0];
  handle(move(0.25, 0.25));
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(winsim::CursorPos().x, 480);
}

}  // namespace
}  // namespace cmd::agent
