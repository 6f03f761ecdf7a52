#include "wincap/capture.h"

#include <gtest/gtest.h>

#include <functional>

#include "winsim/com.h"
#include "winsim/mf.h"
#include "winsim/winsim.h"

namespace agent::wincap {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using screen::Rect;

// Waits for a condition the run brings about in its own time.
bool eventually(const std::function<bool()>& cond) {
  auto deadline = Clock::now() + 20s;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CaptureMathTest, AutoBitrate) {
  struct Case {
    int64_t w, h, f, want;
  } cases[] = {
      {1280, 720, 30, 1'105'920},         {1920, 1080, 30, 2'488'320}, {1920, 1080, 60, 3'000'000},
      {800, 600, 15, 1'000'000},          {0, 0, 30, 1'000'000},       {3840, 2160, 30, 3'000'000},
      {3840, 2160, INT64_MAX, 3'000'000},  // no integer product to overflow
  };
  for (const auto& c : cases) EXPECT_EQ(autoBitrate(c.w, c.h, c.f), c.want) << c.w << "x" << c.h;
}

TEST(CaptureMathTest, LimitBitrate) {
  struct Case {
    int64_t v, ceiling, want;
  } cases[] = {
      {0, 2'000'000, 2'000'000},         {-1, 2'000'000, 2'000'000},
      {2'000'000, 2'000'000, 2'000'000}, {9'000'000, 2'000'000, 2'000'000},
      {1'999'999, 2'000'000, 1'999'999}, {1, 2'000'000, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(limitBitrate(c.v, c.ceiling), c.want) << c.v;
}

TEST(CaptureMathTest, Timer) {
  EXPECT_EQ(framePeriod(30), base::Duration(33'333'333));
  // An absurd rate still gives a period the timer can divide by.
  EXPECT_EQ(framePeriod(1'000'000'000), base::Duration(1));
  EXPECT_EQ(framePeriod(1'000'000'001), base::Duration(1));
  EXPECT_EQ(framePeriod(INT64_MAX), base::Duration(1));
  EXPECT_EQ(Options{}.fps(), 30);
  EXPECT_EQ(Options{.FPS = -2}.fps(), 30);
  EXPECT_EQ(Options{.FPS = 25}.fps(), 25);

  // Ticks every 10 ms; each step takes the pending tick at a given time.
  auto t0 = Clock::time_point{} + 1s;
  struct Step {
    int64_t takenMs, nextMs;
  } steps[] = {
      {10, 20},  // on time
      {35, 40},  // busy past 20 and 30: one tick was pending, the rest dropped
      {40, 50},  // the phase is kept
      {50, 60}, {99, 100}, {100, 110},
  };
  ticker t(t0, 10ms);
  EXPECT_EQ(t.Next(), t0 + 10ms);
  for (const auto& s : steps) {
    t.Took(t0 + std::chrono::milliseconds(s.takenMs));
    EXPECT_EQ(t.Next(), t0 + std::chrono::milliseconds(s.nextMs)) << "taken at " << s.takenMs;
  }
}

TEST(CaptureMathTest, KeyframeSpacing) {
  auto t0 = Clock::time_point{} + 1s;
  auto at = [&](int64_t ms) { return t0 + std::chrono::milliseconds(ms); };
  keyframeGate g;
  EXPECT_FALSE(g.Due(at(0)));  // nothing asked
  // Two requests between the same ticks, the first ever: one replacement.
  g.Request();
  g.Request();
  EXPECT_TRUE(g.Due(at(33)));
  EXPECT_FALSE(g.Due(at(66)));
  // A request 200 ms after the replacement waits for the first tick 500 ms on.
  g.Request();
  EXPECT_FALSE(g.Due(at(266)));
  EXPECT_FALSE(g.Due(at(532)));
  EXPECT_TRUE(g.Pending());
  EXPECT_TRUE(g.Due(at(533)));
  EXPECT_FALSE(g.Pending());
  // Long after: served at once.
  g.Request();
  EXPECT_TRUE(g.Due(at(5000)));
}

class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    winsim::Reset();
    winsim::SetMonitors({{.name = "\\\\.\\DISPLAY1", .w = 320, .h = 240, .primary = true}});
    baseline_ = winsim::Handles();
  }
  void TearDown() override {
    scope_.Cancel();
    EXPECT_EQ(winsim::Handles(), baseline_) << "a run left something open";
  }
  static winsim::H264EncoderInfo encoder() {
    auto list = winsim::H264Encoders();
    return list.empty() ? winsim::H264EncoderInfo{} : list.back();
  }

  base::Scope scope_;
  winsim::HandleCounts baseline_{};
};

TEST_F(CaptureTest, StartSettings) {
  struct Case {
    Options opt;
    uint32_t width, bitrate, gop;
  } cases[] = {
      {{.FPS = 30, .Region = Rect{0, 0, 1920, 1080}}, 1920, 2'488'320, 300},
      {{.FPS = 30, .Region = Rect{0, 0, 1920, 1080}, .BitrateCap = 1'500'000},
       1920,
       1'500'000,
       300},
      {{.FPS = 30, .Region = Rect{0, 0, 1920, 1080}, .BitrateCap = 5'000'000},
       1920,
       2'488'320,
       300},
      {{.FPS = 30, .Region = Rect{0, 0, 1920, 1080}, .Bitrate = 8'000'000}, 1920, 8'000'000, 300},
      {{.FPS = 0, .MaxWidth = 160, .Region = Rect{0, 0, 320, 240}}, 160, 1'000'000, 300},
      {{.FPS = 5, .Region = Rect{0, 0, 320, 240}}, 320, 1'000'000, 50},
      // Past one frame a nanosecond the rate is held there; the group of
      // pictures fits the encoder's 32 bits.
      {{.FPS = INT64_MAX, .Region = Rect{0, 0, 320, 240}}, 320, 3'000'000, UINT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.opt.Region->String() << " cap " << c.opt.BitrateCap);
    auto cap = Start(scope_, c.opt);
    ASSERT_TRUE(cap) << cap.error().Message();
    auto e = encoder();
    EXPECT_EQ(e.width, c.width);
    EXPECT_EQ(e.meanBitrate, c.bitrate);
    EXPECT_EQ(e.avgBitrate, c.bitrate);
    EXPECT_EQ(e.gop, c.gop);
    EXPECT_EQ(e.fpsNum, c.opt.FPS > 0 ? std::min<int64_t>(c.opt.FPS, 1'000'000'000) : 30);
  }
}

TEST_F(CaptureTest, StartFailuresLeaveNothingOpen) {
  auto tiny = Start(scope_, {.Region = Rect{0, 0, 1, 1}});
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().Message(), "wincap: zona demasiado pequeña (0x0)");

  winsim::Fail("CoCreateInstance", {.ret = winsim::kComFail, .times = 1});
  auto noEncoder = Start(scope_, {});
  ASSERT_FALSE(noEncoder);
  EXPECT_EQ(noEncoder.error().Message(), "CoCreateInstance(H264 encoder): 0x80004005");
  EXPECT_EQ(winsim::Handles(), baseline_);
}

TEST_F(CaptureTest, WholeDesktopAsAtStart) {
  auto cap = Start(scope_, {.FPS = 60});
  ASSERT_TRUE(cap) << cap.error().Message();
  winsim::SetMonitors({{.name = "\\\\.\\DISPLAY1", .w = 640, .h = 480, .primary = true}});
  for (int i = 0; i < 3; i++) ASSERT_TRUE(cap->Frames().Take(scope_));
  EXPECT_EQ(encoder().width, 320u);
  EXPECT_EQ(encoder().height, 240u);
}

TEST_F(CaptureTest, BitrateRequests) {
  base::Queue<int64_t> rates(1);
  auto cap = Start(scope_, {.FPS = 30, .Bitrates = rates});
  ASSERT_TRUE(cap) << cap.error().Message();
  // The ceiling of a 320x240 picture at 30 fps is the 1 Mbit/s floor.
  ASSERT_EQ(encoder().meanBitrate, 1'000'000u);
  auto calls = [] { return winsim::Calls("ICodecAPI::SetValue"); };
  auto reaches = [&](uint32_t v) { return eventually([&] { return encoder().meanBitrate == v; }); };
  // Requests are served in order, so the last one reaching the encoder
  // means every earlier one was handled.
  struct Step {
    std::vector<int64_t> requests;
    uint32_t want;
    uint64_t newCalls;
    bool failOnce = false;
  } steps[] = {
      {{600'000}, 600'000, 1},
      {{600'000, 700'000}, 700'000, 1},        // the same rate again makes no call
      {{0}, 1'000'000, 1},                     // 0 asks for the ceiling
      {{5'000'000, 800'000}, 800'000, 1},      // above the ceiling: already there
      {{900'000, 900'000}, 900'000, 2, true},  // a failed change is tried again
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "to " << s.want);
    if (s.failOnce) winsim::Fail("ICodecAPI::SetValue", {.ret = winsim::kComFail, .times = 1});
    uint64_t before = calls();
    for (int64_t r : s.requests) ASSERT_TRUE(rates.Put(scope_, r));
    ASSERT_TRUE(reaches(s.want));
    EXPECT_EQ(calls() - before, s.newCalls);
  }
}

TEST_F(CaptureTest, KeyframeRequestsReplaceTheEncoder) {
  base::Queue<base::Empty> keys(2);
  // Two requests before the first tick, the run's first: one replacement.
  ASSERT_TRUE(keys.TryPut({}));
  ASSERT_TRUE(keys.TryPut({}));
  auto cap = Start(scope_, {.FPS = 60, .Bitrate = 700'000, .Keyframes = keys});
  ASSERT_TRUE(cap) << cap.error().Message();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(cap->Frames().Take(scope_));
  EXPECT_EQ(winsim::Calls("CoCreateInstance"), 2u);
  ASSERT_EQ(winsim::H264Encoders().size(), 1u);  // the old one is gone
  EXPECT_EQ(encoder().meanBitrate, 700'000u);    // at the current bit rate
  EXPECT_EQ(encoder().sampleTimes.front(), 0);   // a new time line

  // A request right after a replacement is served later, not dropped.
  ASSERT_TRUE(keys.TryPut({}));
  ASSERT_TRUE(eventually([&] {
    cap->Frames().TryTake();
    return winsim::Calls("CoCreateInstance") == 3;
  }));

  // A replacement that cannot be made leaves the old encoder going.
  winsim::Fail("CoCreateInstance", {.ret = winsim::kComFail, .times = 1});
  ASSERT_TRUE(keys.TryPut({}));
  ASSERT_TRUE(eventually([&] {
    cap->Frames().TryTake();
    return winsim::Calls("CoCreateInstance") == 4;
  }));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(cap->Frames().Take(scope_));
  EXPECT_EQ(winsim::H264Encoders().size(), 1u);
}

TEST_F(CaptureTest, ReceiverThatStopsReading) {
  auto cap = Start(scope_, {.FPS = 200, .Region = Rect{0, 0, 64, 64}});
  ASSERT_TRUE(cap) << cap.error().Message();
  ASSERT_TRUE(eventually([&] { return cap->Frames().Size() == 8; }));
  base::Error why("fin de la sesión");
  scope_.Cancel(why);
  auto err = cap->Errors().Take(base::Scope());
  ASSERT_TRUE(err && *err);
  EXPECT_TRUE((*err)->Is(why));
  // The queued units stay readable; then the queue reads closed.
  int n = 0;
  while (cap->Frames().Take(base::Scope())) n++;
  EXPECT_EQ(n, 8);
  cap->Wait();
}

TEST_F(CaptureTest, EncodeFailureEndsTheRun) {
  winsim::Fail("IMFTransform::ProcessInput", {.ret = winsim::kComFail, .skip = 2, .times = 1});
  auto cap = Start(scope_, {.FPS = 100});
  ASSERT_TRUE(cap) << cap.error().Message();
  int n = 0;
  while (cap->Frames().Take(scope_)) n++;
  EXPECT_EQ(n, 2);
  // The error is there as soon as the frame queue reads closed.
  auto err = cap->Errors().TryTake();
  ASSERT_TRUE(err && *err);
  EXPECT_EQ((*err)->Message(), "ProcessInput: 0x80004005");
  cap->Wait();
  EXPECT_EQ(winsim::Handles(), baseline_);
}

TEST_F(CaptureTest, DroppingTheCaptureEndsTheRun) {
  base::Queue<base::MaybeError> errors;
  {
    auto cap = Start(scope_, {.FPS = 100});
    ASSERT_TRUE(cap) << cap.error().Message();
    ASSERT_TRUE(cap->Frames().Take(scope_));
    errors = cap->Errors();
  }
  auto err = errors.TryTake();
  ASSERT_TRUE(err && *err);
  EXPECT_TRUE((*err)->Is(base::Scope::Canceled()));
  EXPECT_EQ(winsim::Handles(), baseline_);
}

}  // namespace
}  // namespace agent::wincap
