/*
 * Tests the capture from the inside out: the argument list as text, the cutting of hand-built
 * streams, and whole runs of Start against scripts that stand in for ffmpeg or wrap an encoder.
 * The stream tests build input with stream() and the expected pictures with unit() and cat(), then
 * compare them with what cut() collects. The process tests read a run with drain(), which also
 * checks that the outcome was queued by the time the frame queue closed, and then check that the
 * process group is gone.
 */
#include "capture/ffmpeg.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "proctable.h"

namespace agent::capture {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Joins with single spaces, so a whole command line can be compared as one string. The first
// argument gets no space in front.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST(Args, CommandLines) {
  struct Case {
    const char* name;
    Options opt;
    std::string want;
  };
  const std::string enc =
      " -c:v libx264 -profile:v baseline -preset ultrafast -tune zerolatency -bf 0";
  const std::string tail =
      " -sc_threshold 0 -x264-params repeat-headers=1:aud=1 -an -f h264 pipe:1";
  const Case cases[] = {
      {"area and width limit",
       {.FFmpeg = "C:\\ff\\ffmpeg.exe",
        .FPS = 15,
        .MaxWidth = 1280,
        .Area = screen::Rect{-1920, 0, 1920, 1080}},
       "-hide_banner -loglevel warning -f gdigrab -framerate 15 -draw_mouse 1 -offset_x -1920 "
       "-offset_y 0 -video_size 1920x1080 -i desktop -vf "
       "scale=w='trunc(min(1280,iw)/2)*2':h=-2,format=yuv420p" +
           enc + " -g 15 -keyint_min 15" + tail},
      {"defaults",
       {},
       "-hide_banner -loglevel warning -f gdigrab -framerate 30 -draw_mouse 1 -i desktop -vf "
       "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p" +
           enc + " -g 30 -keyint_min 30" + tail},
      {"negative rate and width",
       {.FPS = -4, .MaxWidth = -1, .Area = screen::Rect{10, -20, 801, 601}},
       "-hide_banner -loglevel warning -f gdigrab -framerate 30 -draw_mouse 1 -offset_x 10 "
       "-offset_y -20 -video_size 801x601 -i desktop -vf "
       "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p" +
           enc + " -g 30 -keyint_min 30" + tail},
  };
  // The input part has to follow the three general arguments directly, which puts its options
  // ahead of the encoder's.
  for (const auto& c : cases) {
    EXPECT_EQ(joined(ffmpegArgs(c.opt)), c.want) << c.name;
    auto in = joined(inputArgs(c.opt));
    EXPECT_EQ(in.rfind("-f gdigrab", 0), 0u) << c.name;
    EXPECT_EQ(joined(ffmpegArgs(c.opt)).find(in),
              std::string("-hide_banner -loglevel warning ").size())
        << c.name;
  }
  // One argument each, with nothing to be split or quoted by a shell.
  auto args = ffmpegArgs({.MaxWidth = 1280});
  // encodeArgs returns 24 entries, so its first, -vf, is 24 from the end and the filter follows as
  // one entry, quotes included.
  EXPECT_EQ(args[args.size() - 24], "-vf");
  EXPECT_EQ(args[args.size() - 23], "scale=w='trunc(min(1280,iw)/2)*2':h=-2,format=yuv420p");
  EXPECT_EQ(Options{}.ffmpeg(), "ffmpeg");
}

// ---- cutting the stream --------------------------------------------------------

struct Nal {
  // The low five bits are the unit type: 0x67 gives 7 and 0x65 gives 5.
  uint8_t header;
  Bytes body;
  bool shortCode = false;  // 00 00 01 in front
};
// Writes the units in Annex B form. The leading zero is what makes a start code four bytes long,
// and shortCode leaves it out.
Bytes stream(const std::vector<Nal>& nals) {
  Bytes out;
  for (const auto& n : nals) {
    if (!n.shortCode) out.push_back(0);
    out.insert(out.end(), {0, 0, 1, n.header});
    out.insert(out.end(), n.body.begin(), n.body.end());
  }
  return out;
}
// The form readFrames gives a unit: a four-byte start code whatever the input used, then the
// header and body.
Bytes unit(uint8_t header, Bytes body) {
  Bytes out = {0, 0, 0, 1, header};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes cat(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One sample per unit type the cutter meets: delimiter (9), sequence and picture parameter sets (7
// and 8), SEI (6), key frame slice (5) and ordinary slice (1).
const Nal aud{0x09, {0xF0}};
const Nal sps{0x67, {0x42, 0xC0, 0x1F}};
const Nal pps{0x68, {0xCE, 0x3C, 0x80}};
const Nal sei{0x06, {0x05, 0x01, 0x80}};
const Nal idr{0x65, {0x88, 0x84, 0x00, 0x21}};  // 00 inside a unit stays
const Nal slice{0x41, {0x9A, 0x02}};

struct Cut {
  std::vector<Bytes> frames;
  base::Error err;
};
// Reads on the calling thread and takes the frames only afterwards, so a stream of more than 64
// pictures would block in Put for good. The cases here give two at most.
Cut cut(Bytes data, size_t chunk) {
  base::Scope scope;
  base::Queue<Frame> q(64);
  base::BytesReader r(std::move(data), chunk);
  Cut out{{}, readFrames(scope, r, q)};
  while (auto f = q.TryTake()) out.frames.push_back(std::move(*f));
  return out;
}

TEST(ReadFrames, CutsPictures) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> want;
  };
  // In the second case the first idr goes out at the next delimiter, the delimiter after that
  // finds nothing collected and is skipped, and the slice goes out at the last one. No empty
  // picture may appear in between.
  const Case cases[] = {
      {"delimiters cut, SEI dropped",
       stream({aud, sps, pps, sei, idr, aud, slice}),
       {cat({unit(0x67, sps.body), unit(0x68, pps.body), unit(0x65, idr.body)}),
        unit(0x41, slice.body)}},
      {"two delimiters in a row",
       stream({aud, idr, aud, aud, slice, aud}),
       {unit(0x65, idr.body), unit(0x41, slice.body)}},
      {"three-byte start codes become four",
       stream({{0x09, {0xF0}, true}, {0x67, {0x42}, true}, {0x65, {0x88}, true}}),
       {cat({unit(0x67, {0x42}), unit(0x65, {0x88})})}},
      {"trailing zeros are not part of a unit",
       cat({stream({aud, idr}), {0, 0}}),
       {unit(0x65, idr.body)}},
      {"empty stream", {}, {}},
      {"only delimiters", stream({aud, aud}), {}},
  };
  for (const auto& c : cases) {
    // Byte by byte too: start codes straddle the reads.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      auto got = cut(c.in, chunk);
      // Running out of data is the normal end even for an empty stream, so every case expects
      // EndOfStream.
      EXPECT_TRUE(got.err.Is(base::EndOfStream())) << c.name << ": " << got.err.Message();
      EXPECT_EQ(got.frames, c.want) << c.name << " chunk " << chunk;
    }
  }
}

TEST(ReadFrames, StreamWithoutStartCodeFails) {
  // A unit without a start code, a near miss with 02 in third place, and two bytes that are too
  // few for any start code. The last must fail too: only a stream of no bytes at all counts as a
  // plain end.
  for (Bytes in : {Bytes{0x65, 0, 0, 1, 0x41}, Bytes{0, 0, 2, 1, 0x65}, Bytes{0, 1}}) {
    auto got = cut(in, 4096);
    EXPECT_TRUE(got.frames.empty());
    EXPECT_FALSE(got.err.Is(base::EndOfStream()));
    EXPECT_EQ(got.err.Message(), "h264: el flujo no empieza con un código de inicio");
  }
}

TEST(ReadFrames, CancelWhileQueueFull) {
  base::Scope scope;
  base::Queue<Frame> q(1);
  // The first picture goes in at the second delimiter and fills the queue. The Put at the third
  // delimiter then has no room, and nobody takes.
  base::BytesReader r(stream({aud, idr, aud, slice, aud, slice}));
  base::Tasks t;
  base::Error err("none");
  base::Signal done;
  t.Go([&] {
    err = readFrames(scope, r, q);
    done.Raise();
  });
  while (q.Size() < 1) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(done.Raised());
  scope.Cancel();
  t.Wait();
  EXPECT_TRUE(err.Is(base::Scope::Canceled())) << err.Message();
  // The blocked picture was given up, and the one queued before the cancel is still there.
  EXPECT_EQ(q.Size(), 1u);
}

// ---- running ffmpeg --------------------------------------------------------------

std::string fake(const char* name) {
  return std::string(FAKES_DIR) + "/" + name;
}

// Signal 0 is not delivered and only checks that the process exists. A failure other than ESRCH,
// such as missing permission, still means that it does.
bool alive(int64_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}
// The frames until the queue closes, then the one outcome.
struct Run {
  std::vector<Frame> frames;
  base::MaybeError err;
  bool errorBeforeClose = true;
};
// Takes until the queue closes or the scope ends. The outcome is then read without waiting,
// because the reader task must have posted it before closing the frames.
Run drain(Capture& c, const base::Scope& scope) {
  Run run;
  for (;;) {
    auto f = c.Frames().Take(scope);
    if (!f) break;
    run.frames.push_back(std::move(*f));
  }
  auto e = c.Errors().TryTake();
  // Closed() also rules out that the loop stopped because of the scope.
  run.errorBeforeClose = e.has_value() && c.Frames().Closed();
  if (e) run.err = *e;
  return run;
}

TEST(Start, ProgramMissing) {
  base::Scope scope;
  auto c = Start(scope, {.FFmpeg = "/nonexistent/ffmpeg"});
  ASSERT_FALSE(c);
  // Only the beginning is compared, since the rest is the system's own text. The errno is found on
  // the cause, below the message that Start wraps around it.
  EXPECT_EQ(c.error().Message().rfind("no se pudo arrancar ffmpeg (/nonexistent/ffmpeg): ", 0), 0u)
      << c.error().Message();
  EXPECT_EQ(c.error().Cause()->Code("errno"), ENOENT);
}

TEST(Start, FakePrograms) {
  struct Case {
    const char* program;
    std::string wantErr;
    size_t wantFrames;
  };
  const Case cases[] = {
      {"fails.sh", "exit status 3", 0},
      {"garbage.sh", "h264: el flujo no empieza con un código de inicio", 0},
      {"chatty.sh", "<nil>", 2},
  };
  for (const auto& c : cases) {
    base::LogCapture log;
    base::Scope scope;
    auto cap = Start(scope, {.FFmpeg = fake(c.program)});
    ASSERT_TRUE(cap) << cap.error().Message();
    auto run = drain(*cap, scope);
    EXPECT_TRUE(run.errorBeforeClose) << c.program;
    // "<nil>" is how an empty outcome prints, so chatty.sh has to end without error.
    EXPECT_EQ(fmt::format("{}", run.err), c.wantErr) << c.program;
    EXPECT_EQ(run.frames.size(), c.wantFrames) << c.program;
    // Read before the move, because a moved-from capture gives 0. The block after it destroys the
    // capture, which ends the run and waits for its tasks.
    int64_t pid = cap->Pid();
    { auto done = std::move(*cap); }
    EXPECT_TRUE(base::test::GroupGone(pid)) << c.program;
    if (std::string(c.program) == "fails.sh") {
      EXPECT_EQ(log.Count("[ffmpeg] desktop: no se puede capturar"), 1u);
    }
    if (std::string(c.program) == "chatty.sh") {
      EXPECT_EQ(run.frames[0], cat({unit(0x67, {0x42}), unit(0x65, {0x88})}));
      EXPECT_EQ(run.frames[1], unit(0x41, {0x9A}));
      EXPECT_EQ(log.Count("[ffmpeg] frame=2999"), 1u);
      EXPECT_EQ(log.Count("\r"), 0u);
      EXPECT_EQ(log.Count("[ffmpeg] fin"), 1u);
      // The long line arrives in pieces of at most 64 KiB.
      size_t longest = 0, xs = 0;
      for (const auto& l : log.Lines()) {
        if (l.find("xxxx") == std::string::npos) continue;
        longest = std::max(longest, l.size());
        xs += static_cast<size_t>(std::count(l.begin(), l.end(), 'x'));
      }
      // The prefix has 9 characters, so the bound is 9 + 65536 + 1 = 65546.
      EXPECT_LE(longest, std::string("[ffmpeg] ").size() + 64 * 1024 + 1);
      // 70000 characters do not fit one piece of 65536, so the line has to arrive split. The sum
      // over the pieces shows that none was lost or repeated.
      EXPECT_EQ(xs, 70000u);
    }
  }
}

TEST(Start, CancelKillsEverythingItStarted) {
  base::Scope parent;
  base::Scope scope = parent.Child();
  auto cap = Start(scope, {.FFmpeg = fake("hangs.sh")});
  ASSERT_TRUE(cap);
  int64_t pid = cap->Pid();
  EXPECT_TRUE(alive(pid));
  // Cancels the parent only; the scope given to Start is its child and must follow.
  parent.Cancel();
  // A fresh scope for draining, as taking with the cancelled one could stop before the queue
  // closes.
  base::Scope wait;
  auto run = drain(*cap, wait);
  EXPECT_TRUE(run.errorBeforeClose);
  // A cancel counts as a normal end of the stream, so the outcome is the exit status of the killed
  // process.
  EXPECT_EQ(fmt::format("{}", run.err), "signal: killed");
  EXPECT_TRUE(base::test::GroupGone(pid));  // the shell's own child too
}

// ---- the real encoder ------------------------------------------------------------

TEST(RealFFmpeg, DelimitedPictures) {
  // The area is 321 wide and the limit is 200, so the filter has to scale down from an odd width.
  base::Scope scope;
  auto cap = Start(scope, {.FFmpeg = fake("grab-ffmpeg-short.sh"),
                           .FPS = 10,
                           .MaxWidth = 200,
                           .Area = screen::Rect{-320, 0, 321, 240}});
  ASSERT_TRUE(cap) << cap.error().Message();
  auto run = drain(*cap, scope);
  EXPECT_TRUE(run.errorBeforeClose);
  EXPECT_FALSE(run.err) << run.err->Message();
  ASSERT_EQ(run.frames.size(), 10u);  // one second at 10 per second
  for (size_t i = 0; i < run.frames.size(); i++) {
    const auto& f = run.frames[i];
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), Bytes({0, 0, 0, 1}));
    // Units of this picture: parameter sets and a key frame at the start of
    // every second, never a delimiter or SEI.
    std::vector<int> types;
    // The picture is itself an Annex B stream that begins with a start code, so the same reader
    // can take it apart again.
    base::BytesReader r(f);
    AnnexBReader units(r);
    base::Scope s;
    while (auto u = units.Next(s)) types.push_back((*u)[0] & 0x1F);
    for (int t : types) {
      EXPECT_NE(t, 9);
      EXPECT_NE(t, 6);
    }
    // One picture may have several slices (x264's sliced threads).
    ASSERT_FALSE(types.empty());
    // A decoder can start with the first picture only if both parameter sets come ahead of its key
    // frame slices.
    if (i == 0) {
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7);
      EXPECT_EQ(types[1], 8);
      for (size_t k = 2; k < types.size(); k++) EXPECT_EQ(types[k], 5);
    } else {
      // At a rate of 10 the key frame distance is 10 pictures, so the next one would be the
      // eleventh and these nine hold ordinary slices.
      for (int t : types) EXPECT_EQ(t, 1) << i;
    }
  }
}

TEST(RealFFmpeg, CancelWithFullQueue) {
  base::Scope scope;
  auto cap = Start(scope, {.FFmpeg = fake("grab-ffmpeg.sh"), .FPS = 100, .MaxWidth = 160});
  ASSERT_TRUE(cap) << cap.error().Message();
  int64_t pid = cap->Pid();
  while (cap->Frames().Size() < 16) std::this_thread::sleep_for(5ms);
  // Back-pressure: the queue never holds more than its room.
  std::this_thread::sleep_for(100ms);
  // 16 is the room of the capture's frame queue. The reader waits in Put while it is full.
  EXPECT_EQ(cap->Frames().Size(), 16u);
  scope.Cancel();
  base::Scope wait;
  // Empties what was queued before the cancel; the loop ends once the reader has closed the queue.
  while (cap->Frames().Take(wait)) {
  }
  auto err = cap->Errors().TryTake();
  ASSERT_TRUE(err);
  EXPECT_EQ(fmt::format("{}", *err), "signal: killed");
  EXPECT_TRUE(base::test::GroupGone(pid));
}

}  // namespace
}  // namespace agent::capture
