// Remote input routing by mode, and the gate that decides who may inject and
// lets go of what was pressed, on the simulated desktop.
#include "routing.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "input/input.h"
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

protocol::Input button(std::string t, int64_t b, double x, double y) {
  protocol::Input e = move(x, y);
  e.T = std::move(t);
  e.B = b;
  return e;
}

protocol::Input key(std::string code, bool down) {
  protocol::Input e;
  e.T = "key";
  e.Code = std::move(code);
  e.Down = down;
  return e;
}

class Routing : public ::testing::Test {
 protected:
  Routing() { winsim::Reset(); }
  ~Routing() override { winsim::Reset(); }
  std::function<Rect()> area = [] { return Rect{0, 0, 1920, 1080}; };
  InputGate gate{::agent::input::Apply};
  base::LogCapture log;
};

bool nothingPressed() {
  auto b = winsim::ButtonsDown();
  return !b.left && !b.right && !b.middle && winsim::KeysDown().empty();
}

TEST_F(Routing, ModesAndControl) {
  struct {
    std::string mode;
    bool controlled;
    size_t injected;
    size_t logged;
  } cases[] = {
      {"log", false, 0, 1},  // only described, never gated
      {"log", true, 0, 1},  {"off", true, 0, 0},
      {"on", false, 0, 0},                       // nobody controls: dropped without a word
      {"on", true, 1, 0},   {"ON", true, 1, 0},  // anything else injects
      {"", true, 1, 0},
  };
  for (const auto& c : cases) {
    winsim::Reset();
    base::LogCapture lines;
    InputGate g{::agent::input::Apply};
    if (c.controlled) g.SetController("t1");
    inputHandler(c.mode, area, g)(move(0.25, 0.5));
    EXPECT_EQ(winsim::Injected().size(), c.injected) << c.mode << " " << c.controlled;
    EXPECT_EQ(lines.Count("[input] move 0.250,0.500"), c.logged) << c.mode;
    EXPECT_EQ(lines.Lines().size(), c.logged) << c.mode;
  }
}

// Who may inject, after each sequence of what the server says, which
// technician's browser holds the call, and what the user does.
TEST_F(Routing, OnlyTheControllerOnTheCallInjects) {
  enum Op { controller, nobody, answerer, revoke, hold, unhold, close };
  struct Step {
    Op what;
    std::string id;
  };
  struct {
    std::string name;
    std::vector<Step> steps;
    bool injects;
  } cases[] = {
      {"nobody said anything", {}, false},
      {"a controller, the call's technician unknown", {{controller, "t1"}}, true},
      {"the controller holds the call", {{answerer, "t1"}, {controller, "t1"}}, true},
      {"the same, the answer after", {{controller, "t1"}, {answerer, "t1"}}, true},
      // A viewer holds the call while someone else is given control: the
      // viewer's browser must not move the mouse.
      {"someone else controls", {{answerer, "t1"}, {controller, "t2"}}, false},
      {"someone else, the answer after", {{controller, "t2"}, {answerer, "t1"}}, false},
      {"viewers only", {{controller, "t1"}, {nobody, ""}}, false},
      {"the user revoked", {{controller, "t1"}, {revoke, ""}}, false},
      // (Whether the server's later account may give control back is the
      // session's to decide, from what the user allowed.)
      {"revoked with nobody in control", {{revoke, ""}, {controller, "t1"}}, true},
      {"a question is open", {{controller, "t1"}, {hold, ""}}, false},
      {"asked before control", {{hold, ""}, {controller, "t1"}}, false},
      {"the question answered", {{controller, "t1"}, {hold, ""}, {unhold, ""}}, true},
      {"the channel closed", {{controller, "t1"}, {close, ""}}, false},
      {"closed, then named again", {{controller, "t1"}, {close, ""}, {controller, "t2"}}, false},
  };
  for (const auto& c : cases) {
    winsim::Reset();
    InputGate g{::agent::input::Apply};
    for (const auto& s : c.steps) {
      switch (s.what) {
        case controller:
          g.SetController(s.id);
          break;
        case nobody:
          g.SetController(std::nullopt);
          break;
        case answerer:
          g.SetAnswerer(s.id);
          break;
        case revoke:
          g.Revoke();
          break;
        case hold:
          g.Hold(true);
          break;
        case unhold:
          g.Hold(false);
          break;
        case close:
          g.Close();
          break;
      }
    }
    EXPECT_EQ(g.Controlled(), c.injects) << c.name;
    inputHandler("on", area, g)(move(0.5, 0.5));
    EXPECT_EQ(winsim::Injected().size(), c.injects ? 1u : 0u) << c.name;
  }
}

// Whatever ends control, the keys and buttons the technician held go up, at
// the pointer's last position, and nothing after that gets in.
TEST_F(Routing, WhateverEndsControlReleasesWhatIsPressed) {
  struct {
    std::string name;
    std::function<void(InputGate&)> end;
    bool stillControlled;
  } cases[] = {
      {"the user revokes", [](InputGate& g) { g.Revoke(); }, false},
      {"the server names nobody", [](InputGate& g) { g.SetController(std::nullopt); }, false},
      {"the server names another", [](InputGate& g) { g.SetController("t2"); }, true},
      {"another answered the call", [](InputGate& g) { g.SetAnswerer("t9"); }, false},
      {"the call hiccups", [](InputGate& g) { g.Release(); }, true},
      {"the channel or the call is gone", [](InputGate& g) { g.Close(); }, false},
      {"the user is asked something", [](InputGate& g) { g.Hold(true); }, false},
  };
  for (const auto& c : cases) {
    winsim::Reset();
    InputGate g{::agent::input::Apply};
    g.SetController("t1");
    auto handle = inputHandler("on", area, g);
    handle(key("ControlLeft", true));
    handle(key("ShiftLeft", true));
    handle(key("ShiftLeft", false));
    handle(key("ArrowRight", true));  // extended
    handle(button("down", 0, 0.25, 0.25));
    handle(button("down", 2, 0.25, 0.25));
    handle(move(0.5, 0.5));  // a drag
    ASSERT_FALSE(nothingPressed()) << c.name;
    c.end(g);
    EXPECT_TRUE(nothingPressed()) << c.name;
    EXPECT_EQ(winsim::CursorPos().x, 960) << c.name << ": released where the pointer was";
    EXPECT_EQ(winsim::CursorPos().y, 540) << c.name;
    EXPECT_EQ(g.Controlled(), c.stillControlled) << c.name;
    // Releasing twice presses nothing again.
    size_t injected = winsim::Injected().size();
    g.Release();
    EXPECT_EQ(winsim::Injected().size(), injected) << c.name;
  }
}

TEST_F(Routing, TheSessionsEndReleasesToo) {
  {
    InputGate g{::agent::input::Apply};
    g.SetController("t1");
    inputHandler("on", area, g)(key("AltLeft", true));
    inputHandler("on", area, g)(button("down", 1, 0.1, 0.1));
    ASSERT_FALSE(nothingPressed());
  }
  EXPECT_TRUE(nothingPressed());
}

TEST_F(Routing, OnlyKeysThatReachWindowsAreHeld) {
  std::vector<std::string> released;
  InputGate g{[&](const protocol::Input& ev, const Rect&) {
    if (ev.T == "key" && !ev.Down) released.push_back(ev.Code);
    return base::MaybeError{};
  }};
  g.SetController("t1");
  for (int i = 0; i < 1000; i++) g.Inject(key("NoSuchKey" + std::to_string(i), true), {});
  g.Inject(key("KeyA", true), {});
  g.Inject(key("KeyB", true), {});
  g.Inject(key("KeyB", false), {});
  released.clear();
  g.Revoke();
  EXPECT_EQ(released, std::vector<std::string>{"KeyA"});
}

TEST_F(Routing, EventsMapOntoTheAreaShownNow) {
  winsim::SetMonitors({{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true},
                       {"\\\\.\\DISPLAY2", 1920, 0, 1280, 1024, false}});
  Rect shown{1920, 0, 1280, 1024};
  gate.SetController("t1");
  auto handle = inputHandler(
      "on", [&] { return shown; }, gate);
  handle(move(0.5, 0.5));
  EXPECT_EQ(winsim::CursorPos().x, 1920 + 640);
  EXPECT_EQ(winsim::CursorPos().y, 512);
  shown = Rect{0, 0, 3200, 1080};  // the technician switched to the whole desktop
  handle(move(0.5, 0.5));
  EXPECT_EQ(winsim::CursorPos().x, 1600);
  EXPECT_EQ(winsim::CursorPos().y, 540);
}

TEST_F(Routing, ARefusedEventIsLoggedAndTheNextGoesThrough) {
  gate.SetController("t1");
  winsim::Fail("SendInput", {.ret = 0, .err = 5, .skip = 0, .times = 1});
  auto handle = inputHandler("on", area, gate);
  handle(move(0.5, 0.5));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("input: ", 0), 0u) << log.Lines()[0];
  handle(move(0.25, 0.25));
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(winsim::CursorPos().x, 480);
}

}  // namespace
}  // namespace cmd::agent
