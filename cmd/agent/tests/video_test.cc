// The video orchestrator on a fake capture back end, a made-up clock and
// instant sleeps; the monitors come from the simulated desktop.
#include "video.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "winsim/winsim.h"

namespace cmd::agent {
namespace {

using namespace std::chrono_literals;
using screen::Rect;

const Rect kFirst{0, 0, 1920, 1080};
const Rect kSecond{1920, 0, 1280, 1024};

template <class T>
std::optional<T> next(const base::Queue<T>& q, std::chrono::milliseconds limit = 5s) {
  std::optional<T> v;
  base::Select(base::Recv(q, [&](std::optional<T> got) { v = std::move(got); }),
               base::After(limit));
  return v;
}

// One start of the fake back end, as the orchestrator made it.
struct Started {
  std::optional<Rect> region;
  int64_t brCap = 0;
  size_t pendingKeyframes = 0;  // in kf when the start came
  size_t pendingBitrates = 0;
  base::Queue<base::Empty> kf;
  base::Queue<int64_t> br;
  base::Scope scope;
  FrameQueue frames{8};
  base::Queue<base::MaybeError> errors{1};

  // The capture ends by itself with this error.
  void End(const std::string& why) const {
    errors.TryPut(base::Error(why));
    frames.Close();
  }
};

class Orchestrator : public ::testing::Test {
 protected:
  Orchestrator() {
    winsim::Reset();
    winsim::SetMonitors({{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true},
                         {"\\\\.\\DISPLAY2", 1920, 0, 1280, 1024, false}});
  }
  ~Orchestrator() override {
    session_.Cancel();
    if (runner_.joinable()) runner_.join();
    winsim::Reset();
  }

  // Builds the orchestrator; Run starts with Start, so a test can queue
  // requests before the loop sees them.
  Video& Make(Options opt = {}) {
    v_ = newVideo([this](const protocol::Monitors& m) { reports.TryPut(m); },
                  [this](const std::string& t) { issues.TryPut(t); }, opt);
    v_->with.start = [this](const base::Scope& scope, const std::optional<Rect>& region,
                            const base::Queue<base::Empty>& kf, int64_t brCap,
                            const base::Queue<int64_t>& br,
                            const Options&) -> base::Result<CaptureRun> {
      {
        std::lock_guard lock(mu_);
        if (!failures_.empty()) {
          auto why = failures_.front();
          failures_.pop_front();
          starts.TryPut(nullptr);
          return base::Fail(base::Error(why));
        }
        if (refused_ && region == refused_) {
          starts.TryPut(nullptr);
          return base::Fail(base::Error("el codificador no acepta ese tamaño"));
        }
      }
      auto s =
          std::make_shared<Started>(Started{region, brCap, kf.Size(), br.Size(), kf, br, scope});
      // Like the real back ends: cancelling the capture scope ends the
      // capture with one error, then the frame queue closes.
      auto hook = scope.OnDone([s] {
        s->errors.TryPut(base::Error("cancelada"));
        s->frames.Close();
      });
      starts.TryPut(s);
      return CaptureRun{s->frames, s->errors, hook};
    };
    v_->with.now = [this] { return base::Clock::time_point(base::Duration(clock_.load())); };
    v_->with.sleep = [this](const base::Scope& scope, base::Duration d) {
      sleeps.TryPut(d);
      return !scope.Done();
    };
    // The retry wait as it is, only short.
    v_->with.retryWait = [this](const base::Scope& scope, base::Duration d,
                                const base::Queue<int64_t>& sel, std::optional<int64_t>& got) {
      sleeps.TryPut(d);
      return retryWait(scope, 20ms, sel, got);
    };
    return *v_;
  }
  void Start() {
    runner_ = std::thread([this] {
      v_->Run(session_, [this](std::span<const uint8_t> f, base::Duration d) {
        writes.TryPut({f.data(), d});
      });
      finished.Raise();
    });
  }
  void FailNextStarts(std::vector<std::string> why) {
    std::lock_guard lock(mu_);
    failures_.insert(failures_.end(), why.begin(), why.end());
  }
  void Advance(base::Duration d) { clock_ += d.count(); }
  // Every start on this rectangle fails.
  void Refuse(std::optional<Rect> region) {
    std::lock_guard lock(mu_);
    refused_ = region;
  }

  // Waits until the loop hands frames of this start over, so it has noted
  // when the capture started.
  void Pumping(const Started& s) {
    s.frames.TryPut(std::vector<uint8_t>(10, 1));
    EXPECT_TRUE(next(writes).has_value()) << "no frame handed over";
  }
  // Runs the loop with somebody watching and the second monitor chosen:
  // its capture's start, or null.
  std::shared_ptr<Started> CapturingTheSecondMonitor(Video& v) {
    v.SetWatched(true);
    Start();
    if (!NextStart()) return nullptr;
    v.Select(2);
    auto s = NextStart();
    EXPECT_TRUE(s && s->region == kSecond);
    return s && s->region == kSecond ? s : nullptr;
  }
  std::shared_ptr<Started> NextStart() {
    auto s = next(starts);
    EXPECT_TRUE(s.has_value()) << "no start";
    return s ? *s : nullptr;
  }
  protocol::Monitors NextReport() {
    auto m = next(reports);
    EXPECT_TRUE(m.has_value()) << "no monitors report";
    return m.value_or(protocol::Monitors{});
  }

  base::Queue<protocol::Monitors> reports{64};
  base::Queue<std::string> issues{64};
  base::Queue<std::shared_ptr<Started>> starts{64};  // null: a start that failed
  base::Queue<std::pair<const uint8_t*, base::Duration>> writes{64};
  base::Queue<base::Duration> sleeps{64};
  base::Signal finished;
  base::LogCapture log;
  base::Scope session_;

 private:
  std::unique_ptr<Video> v_;
  std::thread runner_;
  std::mutex mu_;
  std::deque<std::string> failures_;
  std::optional<Rect> refused_;
  std::atomic<int64_t> clock_ = base::Duration(1h).count();
};

TEST(OrchestratorParts, ResolveDescribeAndTheMonitorsRecord) {
  std::vector<screen::Monitor> two = {{1, "\\\\.\\DISPLAY1", kFirst, true},
                                      {2, "\\\\.\\DISPLAY2", kSecond, false}};
  std::vector<screen::Monitor> noPrimary = {{1, "a", kFirst, false}, {2, "b", kSecond, false}};
  struct {
    std::vector<screen::Monitor> list;
    int64_t wanted;
    int64_t number;
    std::optional<Rect> rect;
  } cases[] = {
      {two, -1, 1, kFirst},
      {two, 2, 2, kSecond},
      {two, 0, 0, std::nullopt},
      {two, 7, 1, kFirst},  // gone: the primary instead
      {noPrimary, -1, 0, std::nullopt},
      {noPrimary, 7, 0, std::nullopt},
      {{}, 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [n, r] = resolve(c.list, c.wanted);
    EXPECT_EQ(n, c.number) << c.wanted;
    EXPECT_EQ(r, c.rect) << c.wanted;
  }
  EXPECT_EQ(describe(0), "todos los monitores");
  EXPECT_EQ(describe(2), "la pantalla 2");
  auto msg = monitorsMsg(two, 2);
  EXPECT_EQ(*base::json::Marshal(msg),
            R"({"monitors":[{"id":1,"x":0,"y":0,"width":1920,"height":1080,"primary":true},)"
            R"({"id":2,"x":1920,"y":0,"width":1280,"height":1024}],"current":2})");
  EXPECT_EQ(*base::json::Marshal(monitorsMsg({}, 0)), R"({"monitors":[],"current":0})");
}

TEST_F(Orchestrator, NothingIsCapturedUntilSomebodyWatches) {
  auto& v = Make();
  Start();
  auto first = NextReport();
  ASSERT_EQ(first.Monitors.size(), 2u);
  EXPECT_TRUE(first.Monitors[0].Primary);
  EXPECT_EQ(first.Current, 1);
  EXPECT_EQ(v.Area(), kFirst);
  EXPECT_FALSE(next(starts, 200ms));

  v.SetWatched(true);
  EXPECT_EQ(NextReport().Current, 1);  // every wake-up reports anew
  auto s = NextStart();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->region, kFirst);
  EXPECT_TRUE(log.WaitFor("capturando la pantalla 1: 1920x1080 en (0,0)", 5s));
}

TEST_F(Orchestrator, TheNewestSelectionWins) {
  auto& v = Make();
  v.Select(2);
  v.Select(3);  // before the loop took 2: only 3 is acted on (and falls back)
  Start();
  EXPECT_EQ(NextReport().Current, 1);  // the start, with -1
  EXPECT_EQ(NextReport().Current, 1);  // 3 does not exist: the primary
  EXPECT_FALSE(next(reports, 200ms));
}

TEST_F(Orchestrator, SelectionsRestartTheCaptureOnTheirRectangle) {
  auto& v = Make();
  v.SetWatched(true);
  Start();
  NextReport();
  auto one = NextStart();
  ASSERT_TRUE(one);

  v.Select(2);
  auto two = NextStart();
  ASSERT_TRUE(two);
  EXPECT_TRUE(one->scope.Done());  // the previous capture always ends first
  EXPECT_EQ(two->region, kSecond);
  EXPECT_EQ(NextReport().Current, 2);
  EXPECT_EQ(v.Area(), kSecond);

  v.Select(0);
  auto all = NextStart();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->region, std::nullopt);
  EXPECT_EQ(NextReport().Current, 0);
  EXPECT_EQ(v.Area(), (Rect{0, 0, 3200, 1080}));
  EXPECT_TRUE(log.WaitFor("capturando todos los monitores: 3200x1080 en (0,0)", 5s));
}

TEST_F(Orchestrator, AMonitorThatStopsAtOnceFallsBackToTheWholeDesktop) {
  auto s = CapturingTheSecondMonitor(Make());
  ASSERT_TRUE(s);

  // Ten seconds of capture: the same monitor again.
  Pumping(*s);
  Advance(10s);
  s->End("se fue");
  s = NextStart();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->region, kSecond);
  EXPECT_EQ(next(sleeps), base::Duration(1s));
  EXPECT_TRUE(log.WaitFor("captura terminada: se fue", 5s));
  EXPECT_EQ(log.Count("se pasa al escritorio entero"), 0u);

  // One second of capture: the whole desktop.
  Pumping(*s);
  Advance(1s);
  s->End("se fue otra vez");
  s = NextStart();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->region, std::nullopt);
  EXPECT_EQ(next(sleeps), base::Duration(1s));
  EXPECT_EQ(log.Count("no se pudo capturar la pantalla 2; se pasa al escritorio entero"), 1u);

  // The whole desktop is retried unchanged, however short its run.
  s->End("nada");
  s = NextStart();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->region, std::nullopt);
  EXPECT_EQ(log.Count("se pasa al escritorio entero"), 1u);
}

TEST_F(Orchestrator, FailedStartsAreRetriedAndShownOncePerSeries) {
  auto& v = Make();
  FailNextStarts({"sin pantalla", "sin pantalla"});
  v.SetWatched(true);
  Start();
  EXPECT_EQ(next(starts).value_or(nullptr), nullptr);
  EXPECT_EQ(next(starts).value_or(nullptr), nullptr);
  auto s = NextStart();
  ASSERT_TRUE(s);
  EXPECT_EQ(next(sleeps), base::Duration(3s));
  EXPECT_EQ(next(sleeps), base::Duration(3s));
  EXPECT_EQ(log.Count("captura: sin pantalla; reintento en 3s"), 2u);
  EXPECT_EQ(next(issues), "No se pudo iniciar el vídeo. Reintentando…");
  EXPECT_FALSE(next(issues, 100ms));
  // Every failed start reports the monitors again.
  for (int i = 0; i < 3; i++) NextReport();

  // A success ends the series: the next failure is shown again.
  FailNextStarts({"otra vez"});
  Pumping(*s);
  Advance(10s);
  s->End("fin");
  EXPECT_EQ(next(starts).value_or(nullptr), nullptr);
  EXPECT_EQ(next(issues), "No se pudo iniciar el vídeo. Reintentando…");
  EXPECT_TRUE(NextStart());
}

TEST_F(Orchestrator, PausesWhenNobodyWatchesAndResumes) {
  auto& v = Make();
  v.SetWatched(true);
  Start();
  NextReport();
  auto s = NextStart();
  ASSERT_TRUE(s);

  v.SetWatched(false);
  EXPECT_TRUE(log.WaitFor("ya no hay técnicos; captura en pausa", 5s));
  EXPECT_TRUE(s->scope.Done());
  NextReport();
  EXPECT_FALSE(next(starts, 200ms));
  EXPECT_EQ(log.Count("captura terminada"), 0u);

  v.SetWatched(true);
  EXPECT_TRUE(NextStart());
  session_.Cancel();
  EXPECT_TRUE(base::Select(base::Raised(finished), base::After(5s)) == 0);
}

// The only viewer leaves and another comes in the instant the capture is
// being stopped: a pause, not a capture that failed (which would give up the
// chosen monitor for the whole desktop).
TEST_F(Orchestrator, ALeavingViewerIsNoFailedCaptureWhenAnotherComesAtOnce) {
  auto& v = Make();
  auto s = CapturingTheSecondMonitor(v);
  ASSERT_TRUE(s);
  Pumping(*s);
  Advance(1s);
  auto comesBack = s->scope.OnDone([&v] { v.SetWatched(true); });
  v.SetWatched(false);
  auto again = NextStart();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->region, kSecond);
  EXPECT_EQ(log.Count("ya no hay técnicos; captura en pausa"), 1u);
  EXPECT_EQ(log.Count("captura terminada"), 0u);
  EXPECT_EQ(log.Count("se pasa al escritorio entero"), 0u);
}

// While a monitor cannot be captured, the technician can still choose
// another: the choice ends the wait between attempts.
TEST_F(Orchestrator, ASelectionIsTakenWhileStartsKeepFailing) {
  auto& v = Make();
  Refuse(kSecond);
  v.SetWatched(true);
  Start();
  ASSERT_TRUE(NextStart());
  v.Select(2);
  EXPECT_EQ(next(starts).value_or(nullptr), nullptr);
  EXPECT_EQ(next(starts).value_or(nullptr), nullptr);  // still monitor 2, retried
  v.Select(1);
  std::shared_ptr<Started> s;
  while (!s) {
    auto got = next(starts);
    ASSERT_TRUE(got.has_value()) << "the selection was never taken";
    s = *got;
  }
  EXPECT_EQ(s->region, kFirst);
  EXPECT_TRUE(log.WaitFor("capturando la pantalla 1: 1920x1080 en (0,0)", 5s));
}

TEST_F(Orchestrator, KeyFramesAndBitratesCoalesceAndTheCapCarriesOver) {
  auto& v = Make();
  Start();
  NextReport();
  // Requests while paused are for a picture nobody sees any more.
  v.RequestKeyframe();
  v.SetBitrate(900000);
  v.SetBitrate(600000);
  v.SetWatched(true);
  auto s = NextStart();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->brCap, 600000);
  EXPECT_EQ(s->pendingKeyframes, 0u);
  EXPECT_EQ(s->pendingBitrates, 0u);

  v.RequestKeyframe();
  v.RequestKeyframe();
  EXPECT_EQ(s->kf.Size(), 1u);
  v.SetBitrate(900000);
  v.SetBitrate(600000);
  EXPECT_EQ(s->br.TryTake(), 600000);
  EXPECT_FALSE(s->br.TryTake());

  v.SetBitrate(450000);
  v.Select(2);
  auto again = NextStart();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->brCap, 450000);
}

TEST_F(Orchestrator, FrameDurationsAreMeasuredBetweenHandOvers) {
  Options opt;
  opt.fps = 25;
  auto& v = Make(opt);
  v.SetWatched(true);
  Start();
  auto s = NextStart();
  ASSERT_TRUE(s);
  auto push = [&](base::Duration after) {
    Advance(after);
    std::vector<uint8_t> frame(100, 7);
    const uint8_t* data = frame.data();
    s->frames.TryPut(std::move(frame));
    auto w = next(writes);
    EXPECT_TRUE(w.has_value());
    if (!w) return base::Duration{};
    EXPECT_EQ(w->first, data) << "the frame was copied on its way";
    return w->second;
  };
  EXPECT_EQ(push(0s), base::Duration(40ms));  // the first: 1/fps
  EXPECT_EQ(push(40ms), base::Duration(40ms));
  EXPECT_EQ(push(5s), base::Duration(1s));
  EXPECT_EQ(push(200us), base::Duration(1ms));

  // A new run starts from the standard duration again.
  v.Select(2);
  s = NextStart();
  ASSERT_TRUE(s);
  EXPECT_EQ(push(3s), base::Duration(40ms));
}

TEST_F(Orchestrator, UnreadableMonitorsMeanTheWholeDesktop) {
  winsim::Fail("EnumDisplayMonitors", {.ret = 0});
  auto& v = Make();
  v.SetWatched(true);
  Start();
  auto m = NextReport();
  EXPECT_TRUE(m.Monitors.empty());
  EXPECT_EQ(m.Current, 0);
  auto s = NextStart();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->region, std::nullopt);
  EXPECT_TRUE(log.WaitFor("no se pudieron leer los monitores (", 5s));
  EXPECT_TRUE(log.WaitFor("); se captura el escritorio entero", 5s));
}

// The real back ends behind startCapture.
TEST(StartCapture, ChoosesTheBackEnd) {
  winsim::Reset();
  base::Scope scope;
  base::Queue<base::Empty> kf(1);
  base::Queue<int64_t> br(1);
  Options opt;
  opt.fps = 30;
  opt.maxWidth = 1920;
  opt.video = "ffmpeg";
  opt.ffmpeg = "/nonexistent/ffmpeg";
  auto ff = startCapture(scope.Child(), std::nullopt, kf, 0, br, opt);
  ASSERT_FALSE(ff.has_value());
  EXPECT_NE(ff.error().Message().find("no se pudo arrancar ffmpeg"), std::string::npos)
      << ff.error().Message();

  opt.video = "";
  auto capture = scope.Child();
  auto run = startCapture(capture, Rect{0, 0, 640, 480}, kf, 0, br, opt);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  auto frame = next(run->frames);
  ASSERT_TRUE(frame && frame->size() > 4);
  EXPECT_EQ((std::vector<uint8_t>(frame->begin(), frame->begin() + 3)),
            (std::vector<uint8_t>{0, 0, 0}));
  capture.Cancel();
  while (next(run->frames)) {
  }
  EXPECT_TRUE(run->frames.Closed());
  EXPECT_TRUE(next(run->errors).has_value());
  run->owner.reset();
  winsim::Reset();
}

}  // namespace
}  // namespace cmd::agent
