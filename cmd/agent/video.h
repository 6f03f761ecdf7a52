// The video orchestrator: for one session it decides what the technician
// sees. It tells the server which monitors exist and which one is shown,
// runs one capture back end at a time for the chosen rectangle, hands the
// encoded frames to the publisher with their measured durations, restarts the
// capture when it ends or the selection changes, pauses it while nobody
// watches, and passes key-frame requests and target bitrates on to the
// back end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "options.h"
#include "protocol/messages.h"
#include "screen/screen.h"

namespace agent::stream {
class Publisher;
}

namespace cmd::agent {

namespace screen = ::agent::screen;

using FrameQueue = base::Queue<std::vector<uint8_t>>;

// A running capture back end as the orchestrator sees it: the frame queue
// (closed when the capture has ended), the error queue (exactly one value
// before that), and the back end itself, which ends and joins its tasks when
// dropped.
struct CaptureRun {
  FrameQueue frames;
  base::Queue<base::MaybeError> errors;
  std::shared_ptr<void> owner;
};

// Starts the Windows capture loop, or ffmpeg when the video option says so.
base::Result<CaptureRun> startCapture(const base::Scope& capture,
                                      const std::optional<screen::Rect>& region,
                                      const base::Queue<base::Empty>& kf, int64_t brCap,
                                      const base::Queue<int64_t>& br, const Options& opt);

// The monitor shown for a wanted selection (0 the whole desktop, -1 the
// primary monitor, otherwise a monitor number): its number and bounds, or 0
// and no rectangle for the whole desktop.
std::pair<int64_t, std::optional<screen::Rect>> resolve(const std::vector<screen::Monitor>& list,
                                                        int64_t wanted);
protocol::Monitors monitorsMsg(const std::vector<screen::Monitor>& list, int64_t current);
// "todos los monitores", or "la pantalla N".
std::string describe(int64_t number);
// Waits for d (true) or the end of the scope (false).
bool sleep(const base::Scope& scope, base::Duration d);
// The same, cut short by a value in sel, which is taken into selected.
bool retryWait(const base::Scope& scope, base::Duration d, const base::Queue<int64_t>& sel,
               std::optional<int64_t>& selected);

// Where the frames go: the publisher's video track.
using VideoWriter = std::function<void(std::span<const uint8_t>, base::Duration)>;

class Video {
 public:
  using ReportFunc = std::function<void(const protocol::Monitors&)>;
  using IssueFunc = std::function<void(const std::string&)>;

  Video(ReportFunc report, IssueFunc onIssue, Options opt);

  // The orchestrator loop; returns when the session scope ends.
  void Run(const base::Scope& session, ::agent::stream::Publisher& publisher);
  void Run(const base::Scope& session, const VideoWriter& write);

  // Called from other tasks and the network threads; none of them blocks.
  void Select(int64_t id);
  void SetWatched(bool value);
  void RequestKeyframe();
  void SetBitrate(int64_t bitrate);
  // The rectangle of the desktop being shown, in virtual-desktop pixels.
  screen::Rect Area() const;

  // What the loop runs on, replaceable for tests.
  struct Seams {
    std::function<base::Result<CaptureRun>(const base::Scope&, const std::optional<screen::Rect>&,
                                           const base::Queue<base::Empty>&, int64_t,
                                           const base::Queue<int64_t>&, const Options&)>
        start = startCapture;
    std::function<base::Clock::time_point()> now = base::Clock::now;
    std::function<bool(const base::Scope&, base::Duration)> sleep = cmd::agent::sleep;
    // The wait before another start after one failed; a selection made
    // meanwhile ends it and is returned. False: the scope ended.
    std::function<bool(const base::Scope&, base::Duration, const base::Queue<int64_t>&,
                       std::optional<int64_t>&)>
        retryWait = cmd::agent::retryWait;
  };
  Seams with;

 private:
  // Why pump returned.
  enum class PumpEnd { captureEnded, unwatched, selected, sessionEnded };
  // Hands frames to the writer until the capture ends, nobody watches any
  // more, a selection arrives (returned with it) or the session ends.
  std::pair<PumpEnd, int64_t> pump(const base::Scope& session, const VideoWriter& write,
                                   const FrameQueue& frames);

  Options opt_;
  ReportFunc report_;
  IssueFunc onIssue_;
  base::Queue<int64_t> sel_{1};
  base::Queue<base::Empty> kf_{1};
  base::Queue<int64_t> br_{1};
  std::atomic<int64_t> brCap_ = 0;
  base::Queue<base::Empty> watch_{1};
  std::atomic<bool> watched_ = false;
  std::atomic<std::shared_ptr<const screen::Rect>> area_;
  bool warned_ = false;
};

std::unique_ptr<Video> newVideo(Video::ReportFunc report, Video::IssueFunc onIssue, Options opt);

}  // namespace cmd::agent
