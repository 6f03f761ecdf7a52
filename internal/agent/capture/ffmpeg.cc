/*
 * Builds ffmpeg's argument list, starts the process and turns its standard output into queued
 * pictures. Start launches the command under a child scope and gives the pipe to a reader task,
 * which runs readFrames until the stream ends, then waits for the process, posts the outcome and
 * closes the frame queue, in that order. readFrames joins the units from AnnexBReader until the
 * next access unit delimiter, so the cutting depends on encodeArgs asking for delimiters.
 */
#include "capture/ffmpeg.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace agent::capture {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint8_t kNalSEI = 6;
constexpr uint8_t kNalAUD = 9;

}  // namespace

std::vector<std::string> inputArgs(const Options& opt) {
  std::string rate = std::to_string(opt.fps());
  std::vector<std::string> a = {"-f", "gdigrab", "-framerate", rate, "-draw_mouse", "1"};
  if (opt.Area) {
    const auto& r = *opt.Area;
    a.insert(a.end(), {"-offset_x", std::to_string(r.X), "-offset_y", std::to_string(r.Y),
                       "-video_size", fmt::format("{}x{}", r.W, r.H)});
  }
  a.insert(a.end(), {"-i", "desktop"});
  return a;
}

std::vector<std::string> encodeArgs(const Options& opt) {
  std::string rate = std::to_string(opt.fps());
  // yuv420p needs even sides, hence the rounding: 801x601 becomes 800x600. With a limit of 1280, a
  // 1920x1080 grab becomes 1280x720, -2 choosing an even height that keeps the shape. The quotes
  // keep the comma inside min() from ending the filter.
  std::string filter =
      opt.MaxWidth > 0
          ? fmt::format("scale=w='trunc(min({},iw)/2)*2':h=-2,format=yuv420p", opt.MaxWidth)
          : "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p";
  // Equal -g and -keyint_min with scene cuts off give one key frame per second. repeat-headers
  // puts the parameter sets before each of them, and aud=1 writes the delimiters that readFrames
  // cuts at.
  return {"-vf",
          filter,
          "-c:v",
          "libx264",
          "-profile:v",
          "baseline",
          "-preset",
          "ultrafast",
          "-tune",
          "zerolatency",
          "-bf",
          "0",
          "-g",
          rate,
          "-keyint_min",
          rate,
          "-sc_threshold",
          "0",
          "-x264-params",
          "repeat-headers=1:aud=1",
          "-an",
          "-f",
          "h264",
          "pipe:1"};
}

std::vector<std::string> ffmpegArgs(const Options& opt) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "warning"};
  auto in = inputArgs(opt);
  auto enc = encodeArgs(opt);
  a.insert(a.end(), in.begin(), in.end());
  a.insert(a.end(), enc.begin(), enc.end());
  return a;
}

// ---- Annex B ----------------------------------------------------------------

base::Status AnnexBReader::fill(const base::Scope& scope) {
  // Moving the unread bytes to the front invalidates spans returned earlier. scan_ is never below
  // pos_, so neither subtraction can wrap.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    scan_ -= pos_;
    pos_ = 0;
  }
  // The buffer only grows: a read costs no clearing of memory.
  if (buf_.size() < end_ + kReadChunk) buf_.resize(end_ + kReadChunk);
  auto n = r_.Read(scope, std::span(buf_).subspan(end_, kReadChunk));
  if (!n) return base::Fail(n.error());
  // The end only sets a flag and fill still succeeds, because the last unit may be waiting in the
  // buffer.
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

base::Result<std::span<const uint8_t>> AnnexBReader::nextUnit(const base::Scope& scope) {
  if (!started_) {
    // Four bytes are enough to tell both start code forms apart. A stream that ends sooner is
    // judged by what it has, and an empty one is a plain end.
    while (!eof_ && end_ < 4)
      if (auto st = fill(scope); !st) return base::Fail(st.error());
    if (end_ == 0) return base::Fail(base::EndOfStream());
    if (end_ >= 3 && buf_[0] == 0 && buf_[1] == 0 && buf_[2] == 1) {
      pos_ = 3;
    } else if (end_ >= 4 && buf_[0] == 0 && buf_[1] == 0 && buf_[2] == 0 && buf_[3] == 1) {
      pos_ = 4;
    } else {
      return base::Fail(base::Error("h264: el flujo no empieza con un código de inicio"));
    }
    scan_ = pos_;
    started_ = true;
  }
  for (;;) {
    // The next 00 00 01 ends the current unit; zeros before it belong to a
    // four-byte start code or are trailing padding.
    const uint8_t* data = buf_.data();
    size_t end = end_;
    size_t i = scan_;
    while (i + 2 < end) {
      // Looks for the 01 and then checks the two bytes before it: in 65 88 00 00 01 the search
      // starts at index 2, finds index 4 and sets i to 2.
      const void* z = std::memchr(data + i + 2, 1, end - i - 2);
      if (!z) {
        i = end;
        break;
      }
      size_t one = static_cast<size_t>(static_cast<const uint8_t*>(z) - data);
      if (data[one - 1] == 0 && data[one - 2] == 0) {
        i = one - 2;
        break;
      }
      // The next candidate is one + 1 at the earliest, and the search starts at i + 2.
      i = one - 1;
    }
    if (i + 2 < end) {
      size_t stop = i;
      while (stop > pos_ && data[stop - 1] == 0) stop--;
      std::span<const uint8_t> unit(data + pos_, stop - pos_);
      // The span stays valid because the buffer is not touched before the next call.
      pos_ = scan_ = i + 3;
      return unit;
    }
    if (eof_) {
      if (pos_ >= end) return base::Fail(base::EndOfStream());
      size_t stop = end;
      while (stop > pos_ && data[stop - 1] == 0) stop--;
      std::span<const uint8_t> unit(data + pos_, stop - pos_);
      pos_ = scan_ = end;
      return unit;
    }
    // Look again at the last two bytes once more data is in: a start code
    // may straddle the reads.
    scan_ = std::max(pos_, end >= 2 ? end - 2 : 0);
    if (auto st = fill(scope); !st) return base::Fail(st.error());
  }
}

base::Result<std::span<const uint8_t>> AnnexBReader::Next(const base::Scope& scope) {
  for (;;) {
    auto u = nextUnit(scope);
    if (!u) return u;
    if (u->empty() || ((*u)[0] & 0x1F) == kNalSEI) continue;
    return u;
  }
}

base::Error readFrames(const base::Scope& scope, base::Reader& out,
                       const base::Queue<Frame>& frames) {
  AnnexBReader reader(out);
  Frame cur;
  auto cancelled = [&] { return scope.Err().value_or(base::Scope::Canceled()); };
  for (;;) {
    auto unit = reader.Next(scope);
    if (!unit) {
      // The last picture has no delimiter after it, so it goes out here.
      if (!cur.empty()) frames.Put(scope, std::move(cur));
      return unit.error();
    }
    if (((*unit)[0] & 0x1F) == kNalAUD) {
      if (cur.empty()) continue;
      if (!frames.Put(scope, std::move(cur))) return cancelled();
      cur = Frame();
      continue;
    }
    cur.insert(cur.end(), std::begin(kStartCode), std::end(kStartCode));
    cur.insert(cur.end(), unit->begin(), unit->end());
  }
}

// ---- the capture --------------------------------------------------------------

struct Capture::running {
  base::Scope scope;
  int64_t pid = 0;
  base::Tasks reader;
  base::LogPump pump;

  ~running() {
    // Cancelling comes first, since the reader may be blocked on a full queue and Wait would then
    // never return.
    scope.Cancel();
    reader.Wait();
    pump.Stop();
  }
};

Capture::Capture() : run_(std::make_unique<running>()) {}
Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&&) noexcept = default;
Capture::~Capture() = default;

int64_t Capture::Pid() const {
  // A moved-from capture has no run.
  return run_ ? run_->pid : 0;
}

base::Result<Capture> Start(const base::Scope& scope, Options opt) {
  Capture c;
  Capture::running& run = *c.run_;
  run.scope = scope.Child();
  auto cmd = std::make_shared<base::Command>(run.scope, opt.ffmpeg(), ffmpegArgs(opt));
  auto out = cmd->StdoutPipe();
  if (!out) return base::Fail(out.error());
  auto errPipe = cmd->StderrPipe();
  if (!errPipe) return base::Fail(errPipe.error());
  if (auto st = cmd->Start(); !st)
    return base::Fail(
        base::Errorf("no se pudo arrancar ffmpeg ({}): {}", opt.ffmpeg(), st.error()));
  run.pid = cmd->Pid();

  run.pump.Start(std::move(*errPipe), "[ffmpeg] ");
  // The task holds its own copies and never refers to c, which is moved out to the caller while
  // the task runs.
  run.reader.Go([sc = run.scope, cmd, frames = c.frames_, errors = c.errors_,
                 r = std::make_shared<base::PipeReader>(std::move(*out))] {
    base::Error err = readFrames(sc, *r, frames);
    // A stream we cannot read is of no use: do not wait for ffmpeg to notice.
    if (!base::StreamEnded(err, sc)) cmd->Kill();
    // Closed before Wait, so that a process still writing gets an error instead of blocking on a
    // full pipe.
    r->Close();
    base::MaybeError exit = cmd->Wait();
    // After a normal end or a cancel the exit status is the outcome. Otherwise the read error is,
    // as the status would only show our own Kill.
    errors.TryPut(base::StreamEnded(err, sc) ? exit : base::MaybeError(err));
    // Closed last: a consumer that sees the end of the frames finds the outcome already queued.
    frames.Close();
  });
  return c;
}

}  // namespace agent::capture
