/*
 * Keeps a screen capture running while somebody watches and hands its frames to a writer. Run is
 * the loop: each pass reads the monitors again, resolves the wanted one, reports the list, then
 * waits, or starts a capture and stays in pump until something ends it. The setters don't touch
 * the capture themselves; they leave values in atomics and queues that Run, pump or the back end
 * pick up. What ended pump decides whether the next pass changes monitor, pauses or retries.
 */
#include "video.h"

#include <algorithm>

#include "base/log.h"
#include "capture/ffmpeg.h"
#include "stream/publisher.h"
#include "wincap/capture.h"

namespace cmd::agent {

using namespace std::chrono_literals;

namespace {

// Puts v into a queue of room 1, replacing a value nobody has taken yet.
template <class T>
void putNewest(const base::Queue<T>& q, T v) {
  while (!q.TryPut(v)) q.TryTake();
}

template <class Capture>
CaptureRun running(Capture c) {
  // The queues are fetched before c is moved into the owner, which then keeps the capture alive as
  // long as the run.
  CaptureRun run{c.Frames(), c.Errors(), nullptr};
  run.owner = std::make_shared<Capture>(std::move(c));
  return run;
}

}  // namespace

base::Result<CaptureRun> startCapture(const base::Scope& capture,
                                      const std::optional<screen::Rect>& region,
                                      const base::Queue<base::Empty>& kf, int64_t brCap,
                                      const base::Queue<int64_t>& br, const Options& opt) {
  if (opt.video == "ffmpeg") {
    // ffmpeg takes neither key-frame requests nor bitrates: they wait in
    // their queues and are thrown away before the next start.
    ::agent::capture::Options o;
    o.FFmpeg = opt.ffmpeg;
    o.FPS = opt.fps;
    o.MaxWidth = opt.maxWidth;
    o.Area = region;
    auto c = ::agent::capture::Start(capture, std::move(o));
    if (!c) return base::Fail(c.error());
    return running(std::move(*c));
  }
  ::agent::wincap::Options o;
  // Any video setting other than exactly "ffmpeg", the empty one included, ends up here.
  o.FPS = opt.fps;
  o.MaxWidth = opt.maxWidth;
  o.Region = region;
  o.Bitrate = opt.bitrate;
  o.Keyframes = kf;
  o.BitrateCap = brCap;
  o.Bitrates = br;
  auto c = ::agent::wincap::Start(capture, std::move(o));
  if (!c) return base::Fail(c.error());
  return running(std::move(*c));
}

// Number 0 with no rectangle means the whole desktop. With monitors 1 (primary) and 2, wanted 2
// gives 2, -1 gives 1, and 7 matches nothing and falls back to 1.
std::pair<int64_t, std::optional<screen::Rect>> resolve(const std::vector<screen::Monitor>& list,
                                                        int64_t wanted) {
  if (wanted == 0 || list.empty()) return {0, std::nullopt};
  for (const auto& m : list)
    if (m.ID == wanted || (wanted == -1 && m.Primary)) return {m.ID, m.Bounds};
  // Recurses once at most, since the second call has -1; a list without a primary then gives the
  // whole desktop.
  if (wanted != -1) return resolve(list, -1);
  return {0, std::nullopt};
}

protocol::Monitors monitorsMsg(const std::vector<screen::Monitor>& list, int64_t current) {
  protocol::Monitors msg;
  msg.Monitors.reserve(list.size());
  for (const auto& m : list)
    msg.Monitors.push_back({m.ID, m.Bounds.X, m.Bounds.Y, m.Bounds.W, m.Bounds.H, m.Primary});
  msg.Current = current;
  return msg;
}

std::string describe(int64_t number) {
  return number == 0 ? "todos los monitores" : "la pantalla " + std::to_string(number);
}

bool sleep(const base::Scope& scope, base::Duration d) {
  return base::Sleep(scope, d);
}

// False only when the scope ended. A timeout returns true and leaves selected untouched, so the
// caller can tell it from a choice.
bool retryWait(const base::Scope& scope, base::Duration d, const base::Queue<int64_t>& sel,
               std::optional<int64_t>& selected) {
  bool alive = true;
  base::Select(base::Ended(scope, [&] { alive = false; }),
               base::Recv(sel, [&](std::optional<int64_t> id) { selected = id; }), base::After(d));
  return alive;
}

Video::Video(ReportFunc report, IssueFunc onIssue, Options opt)
    : opt_(std::move(opt)),
      report_(std::move(report)),
      onIssue_(std::move(onIssue)),
      area_(std::make_shared<const screen::Rect>(screen::Virtual())) {}

std::unique_ptr<Video> newVideo(Video::ReportFunc report, Video::IssueFunc onIssue, Options opt) {
  return std::make_unique<Video>(std::move(report), std::move(onIssue), std::move(opt));
}

void Video::Select(int64_t id) {
  putNewest(sel_, id);
}

void Video::SetWatched(bool value) {
  // Only a change wakes the loop, and the flag is already set when the signal arrives, so the loop
  // reads the new value.
  if (watched_.exchange(value) != value) watch_.TryPut({});
}

void Video::RequestKeyframe() {
  kf_.TryPut({});  // one pending request stands for any number
}

void Video::SetBitrate(int64_t bitrate) {
  // The cap is stored before the queue is filled: Run empties the queue and then loads the cap, so
  // a value it throws away still reaches the next capture.
  brCap_ = bitrate;
  putNewest(br_, bitrate);
}

screen::Rect Video::Area() const {
  return *area_.load();
}

void Video::Run(const base::Scope& session, ::agent::stream::Publisher& publisher) {
  Run(session, [&publisher](std::span<const uint8_t> frame, base::Duration d) {
    publisher.WriteVideo(frame, d);
  });
}

void Video::Run(const base::Scope& session, const VideoWriter& write) {
  int64_t wanted = -1;
  for (;;) {
    if (session.Done()) return;
    std::vector<screen::Monitor> list;
    if (auto ms = screen::Monitors()) {
      list = std::move(*ms);
    } else {
      base::Logf("no se pudieron leer los monitores ({}); se captura el escritorio entero",
                 ms.error());
    }
    // wanted is not overwritten by the fallback, so a monitor that disappeared is chosen again
    // once a later pass finds it in the list.
    auto [current, region] = resolve(list, wanted);
    auto shown = std::make_shared<const screen::Rect>(region ? *region : screen::Virtual());
    // The rectangle is replaced as a whole and never modified, so Area() can be called from
    // another thread.
    area_.store(shown);
    report_(monitorsMsg(list, current));

    // Any wake-up goes back to the top, where the monitors and the flag are read afresh; the
    // signal itself carries nothing.
    if (!watched_) {
      bool ended = false;
      base::Select(base::Ended(session, [&] { ended = true; }),
                   base::Recv(watch_, [](std::optional<base::Empty>) {}),
                   base::Recv(sel_, [&](std::optional<int64_t> id) {
                     if (id) wanted = *id;
                   }));
      if (ended) return;
      continue;
    }

    // Requests made while nothing ran are for a picture that no longer
    // exists; a new capture starts with a key frame anyway.
    kf_.TryTake();
    br_.TryTake();
    base::Scope capture = session.Child();
    auto run = with.start(capture, region, kf_, brCap_.load(), br_, opt_);
    if (!run) {
      capture.Cancel();
      base::Logf("captura: {}; reintento en 3s", run.error());
      if (onIssue_ && !warned_) {
        warned_ = true;
        onIssue_("No se pudo iniciar el vídeo. Reintentando…");
      }
      // The technician may pick another monitor rather than wait for this
      // one: that choice is taken now, not after the retries.
      std::optional<int64_t> selection;
      if (!with.retryWait(session, 3s, sel_, selection)) return;
      if (selection) wanted = *selection;
      continue;
    }
    // A successful start ends the series of failures, so the next failure is shown to the user
    // again.
    warned_ = false;
    base::Logf("capturando {}: {}", describe(current), *shown);
    auto started = with.now();
    auto [end, selection] = pump(session, write, run->frames);
    // Whatever ended pump, this capture is cancelled before another one can start.
    capture.Cancel();
    if (end == PumpEnd::selected) {
      wanted = selection;
      continue;
    }
    // Ending the session also ends the child capture, so pump may report captureEnded first; hence
    // the second check.
    if (end == PumpEnd::sessionEnded || session.Done()) return;
    // Only a capture that ended while somebody watched ended by itself. One
    // stopped because nobody watched is no failure, even when somebody
    // watches again by now.
    if (end == PumpEnd::captureEnded && watched_) {
      // Waits for the reason the capture ended, but no longer than the session lasts.
      auto err = run->errors.Take(session);
      if (session.Done()) return;
      base::Logf("captura terminada: {}", err.value_or(base::MaybeError{}));
      // A monitor that ran for 1s is given up for the whole desktop; after 10s the same one is
      // tried again. The whole desktop has no further fallback and is simply retried.
      if (current != 0 && with.now() - started < 3s) {
        base::Logf("no se pudo capturar {}; se pasa al escritorio entero", describe(current));
        wanted = 0;
      }
      if (!with.sleep(session, 1s)) return;
      continue;
    }
    base::LogLine("ya no hay técnicos; captura en pausa");
  }
}

// Blocks until the session ends, a monitor is selected, nobody watches or the frame queue closes.
// The number returned means something only with selected.
std::pair<Video::PumpEnd, int64_t> Video::pump(const base::Scope& session, const VideoWriter& write,
                                               const FrameQueue& frames) {
  // 25 fps gives 40ms; zero or a negative rate counts as 30, which also avoids dividing by zero.
  const base::Duration standard =
      base::Duration(std::chrono::seconds(1)) / (opt_.fps > 0 ? opt_.fps : 30);
  std::optional<base::Clock::time_point> previous;
  for (;;) {
    std::optional<std::pair<PumpEnd, int64_t>> out;
    base::Select(base::Ended(session, [&] { out.emplace(PumpEnd::sessionEnded, 0); }),
                 base::Recv(sel_,
                            [&](std::optional<int64_t> id) {
                              out.emplace(PumpEnd::selected, id.value_or(0));
                            }),
                 base::Recv(watch_,
                            [&](std::optional<base::Empty>) {
                              // If somebody is watching again by the time the signal is taken, the
                              // capture just goes on.
                              if (!watched_) out.emplace(PumpEnd::unwatched, 0);
                            }),
                 base::Recv(frames, [&](std::optional<std::vector<uint8_t>> frame) {
                   if (!frame) {
                     out.emplace(PumpEnd::captureEnded, 0);
                     return;
                   }
                   auto now = with.now();
                   base::Duration d = standard;
                   // The gap since the previous hand-over, kept within bounds: 200us becomes 1ms
                   // and 5s becomes 1s. The first frame has no predecessor and gets the standard
                   // duration.
                   if (previous) d = std::clamp<base::Duration>(now - *previous, 1ms, 1s);
                   // The writer gets a view of a frame that is freed when this callback returns.
                   write(*frame, d);
                   previous = now;
                 }));
    if (out) return *out;
  }
}

}  // namespace cmd::agent
