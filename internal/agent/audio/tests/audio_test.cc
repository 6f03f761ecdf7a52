/*
 * Tests the audio path in pieces and then as a whole: the ffmpeg argument list, the Ogg reader on
 * streams built with libogg, the loopback capture on the simulated Windows audio of winsim, and
 * finally a real ffmpeg whose packets are decoded with libopus. Between these, scripts take
 * ffmpeg's place to provoke failures and blocked input. The simulator's state is shared by the
 * whole process, so the fixture resets it around each test and checks that COM objects and
 * apartments are gone. A failed start lets its capture thread go without joining it, so such tests
 * may have to wait for that thread before they end.
 */
#include "audio/audio.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "base/log.h"
#include "winsim/audio.h"
#include "winsim/com.h"
#include "winsim/winsim.h"

namespace agent::audio {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Options ahead of -i describe the raw input and those after it the output, so six channels go in
// and two still come out. Bitrates of 0 and -5 both fall back to 96.
TEST(Args, MixFormatsAndBitrates) {
  struct Case {
    format f;
    int64_t bitrate;
    std::string in, rate;
  };
  const Case cases[] = {
      {{48000, 2, true}, 0, "-f f32le -ar 48000 -ac 2", "96k"},
      {{44100, 2, false}, -5, "-f s16le -ar 44100 -ac 2", "96k"},
      {{48000, 6, true}, 64, "-f f32le -ar 48000 -ac 6", "64k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(ffmpegArgs({.Bitrate = c.bitrate}, c.f)),
              "-hide_banner -loglevel warning " + c.in + " -i pipe:0 -c:a libopus -b:a " + c.rate +
                  " -ar 48000 -ac 2 -application audio -frame_duration 20 -page_duration 20000 "
                  "-f ogg pipe:1");
  }
}

// ---- Ogg ---------------------------------------------------------------------

// An Ogg Opus stream as ffmpeg writes it: the two header pages, then one
// packet per page.
Bytes oggStream(const std::vector<std::pair<Bytes, int64_t>>& pages, bool opusHead = true) {
  ogg_stream_state os;
  ogg_stream_init(&os, 1234);
  Bytes out;
  int64_t packetno = 0;
  // Each packet gets a page of its own, because readOpus takes a whole page body as one packet.
  // The granule is the stream position at the packet's end, in 48 kHz samples.
  auto put = [&](Bytes data, int64_t granule, bool bos) {
    ogg_packet p{};
    p.packet = data.data();
    p.bytes = static_cast<long>(data.size());
    p.b_o_s = bos;
    p.granulepos = granule;
    p.packetno = packetno++;
    ogg_stream_packetin(&os, &p);
    ogg_page page;
    // Flushing forces the page out now; libogg would otherwise gather several small packets into
    // one.
    while (ogg_stream_flush(&os, &page)) {
      out.insert(out.end(), page.header, page.header + page.header_len);
      out.insert(out.end(), page.body, page.body + page.body_len);
    }
  };
  Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0};
  Bytes tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};
  // Without opusHead the first page is still well formed and marked as the beginning of the
  // stream, so only the check of its name can reject it.
  put(opusHead ? head : tags, 0, true);
  // Granule 0 makes readOpus skip this page.
  put(tags, 0, false);
  for (auto& [data, granule] : pages) put(data, granule, false);
  ogg_stream_clear(&os);
  return out;
}

struct Read {
  std::vector<Sample> samples;
  base::Error err;
};
// Reads the whole stream before taking anything out, on one thread and with a scope that never
// ends. More than 64 packets would therefore block in Put for ever.
Read readAll(Bytes data, size_t chunk = 4096) {
  base::Scope scope;
  base::Queue<Sample> q(64);
  base::BytesReader r(std::move(data), chunk);
  Read out{{}, readOpus(scope, r, q)};
  while (auto s = q.TryTake()) out.samples.push_back(std::move(*s));
  return out;
}

TEST(ReadOpus, Pages) {
  const Bytes a = {0xFC, 1, 2}, b = {0xFC, 3}, c = {0xFC, 4, 5, 6};
  // Granules 960 apart give 960 / 48,000 s, which is 20 ms for each packet. The result must be the
  // same whatever the reader's chunk size.
  auto good = oggStream({{a, 960}, {b, 1920}, {c, 2880}});
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    auto got = readAll(good, chunk);
    EXPECT_TRUE(got.err.Is(base::EndOfStream())) << got.err.Message();
    ASSERT_EQ(got.samples.size(), 3u);
    EXPECT_EQ(got.samples[0].data, a);
    EXPECT_EQ(got.samples[2].data, c);
    for (const auto& s : got.samples) EXPECT_EQ(s.duration, 20ms);
  }
  // The first packet counts from granule 0 (its pre-skip included).
  auto first = readAll(oggStream({{a, 1272}, {b, 2232}}));
  // 1,272 samples from granule 0 are 26.5 ms; the next packet spans 2,232 - 1,272 = 960 samples.
  ASSERT_EQ(first.samples.size(), 2u);
  EXPECT_EQ(first.samples[0].duration.count(), 26'500'000);
  EXPECT_EQ(first.samples[1].duration, 20ms);
  // A granule that goes backwards gives a huge duration, never an overflow.
  auto back = readAll(oggStream({{a, 1920}, {b, 960}}));
  // 960 - 1,920 wraps round in unsigned arithmetic to nearly 2^64 samples. In nanoseconds that
  // exceeds the int64 range, so granuleDuration returns the maximum.
  ASSERT_EQ(back.samples.size(), 2u);
  EXPECT_EQ(back.samples[1].duration, base::Duration::max());
}

TEST(ReadOpus, BadStreams) {
  auto good = oggStream({{{0xFC, 1}, 960}, {{0xFC, 2}, 1920}});
  Bytes badCrc = good;
  // The first packet's page is intact, so one sample comes out before the error.
  badCrc[badCrc.size() - 1] ^= 0x40;  // the last page's payload
  // One byte short, the last page never completes: the input ends with bytes still buffered, which
  // tells a cut stream from a clean end.
  Bytes cut(good.begin(), good.end() - 1);
  Bytes garbage = good;
  garbage.insert(garbage.begin(), {'x', 'y'});
  struct Case {
    const char* name;
    Bytes in;
    std::string err;
    size_t samples;
  };
  const Case cases[] = {
      {"corrupted CRC", badCrc, "ogg: la suma de control de la página no coincide", 1},
      {"truncated page", cut, "ogg: página incompleta", 1},
      {"first page not OpusHead", oggStream({{{0xFC, 1}, 960}}, false),
       "ogg: la primera página no es la cabecera OpusHead", 0},
      {"no capture pattern", garbage, "ogg: falta el patrón de captura de página", 0},
      {"no data", {}, "EOF", 0},
  };
  for (const auto& c : cases) {
    auto got = readAll(c.in);
    EXPECT_EQ(got.err.Message(), c.err) << c.name;
    EXPECT_EQ(got.samples.size(), c.samples) << c.name;
  }
}

// ---- the loopback capture -------------------------------------------------------

class Loopback : public ::testing::Test {
 protected:
  // The count of live objects is taken after the reset and compared with at the end, so objects
  // the simulator itself keeps do not count as leaks.
  void SetUp() override {
    winsim::Reset();
    baseline_ = winsim::LiveComObjects();
  }
  // A loopback task let go by a failed start ends on its own; waits for it.
  void Settle() {
    // Gives up after about 10 seconds without failing; the checks in TearDown then report what is
    // left.
    for (int i = 0;
         i < 1000 && (winsim::ComApartments() != 0 || winsim::LiveComObjects() != baseline_); i++) {
      std::this_thread::sleep_for(10ms);
    }
  }
  void TearDown() override {
    EXPECT_EQ(winsim::LiveComObjects(), baseline_);
    EXPECT_EQ(winsim::ComApartments(), 0);
    winsim::Reset();
  }
  int64_t baseline_ = 0;
};

// What the capture client handed out, as the bytes ffmpeg should get.
Bytes expectedPcm(const winsim::PlaybackDevice& dev) {
  // Rebuilds the sound from each packet's first frame number, interleaved by channel, rather than
  // from the bytes handed over, so that a wrong copy shows up.
  Bytes out;
  for (const auto& p : winsim::CapturedPackets()) {
    for (uint32_t i = 0; i < p.frames; i++) {
      for (uint16_t ch = 0; ch < dev.channels; ch++) {
        float v = p.silent ? 0 : winsim::DesktopSound(p.firstFrame + i, dev.rate, ch);
        if (dev.bits == 32) {
          uint8_t b[4];
          std::memcpy(b, &v, 4);
          out.insert(out.end(), b, b + 4);
        } else {
          // Full scale is 32,767: a value of 0.5 gives 16,383.5 and rounds to 16,384.
          auto x = static_cast<int16_t>(std::lround(v * 32767.0f));
          uint8_t b[2];
          std::memcpy(b, &x, 2);
          out.insert(out.end(), b, b + 2);
        }
      }
    }
  }
  return out;
}

TEST_F(Loopback, HandsOverWhatThePlaybackDevicePlays) {
  const winsim::PlaybackDevice devices[] = {
      {.rate = 48000, .channels = 2, .bits = 32, .emptyPacketEvery = 7},
      {.rate = 44100, .channels = 2, .bits = 16},
  };
  for (const auto& dev : devices) {
    // The packet list and call counts checked below must belong to this device alone.
    winsim::Reset();
    winsim::SetPlaybackDevice(dev);
    auto p = base::NewPipe();
    ASSERT_TRUE(p);
    pcmPipe pcm(std::move(p->w));
    formatQueue formats(1);
    base::Scope scope;
    base::Tasks t;
    t.Go([&] { captureLoopback(scope, pcm, formats); });
    auto f = formats.Take(scope);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rate, dev.rate);
    EXPECT_EQ(f->channels, 2);
    EXPECT_EQ(f->isFloat, dev.bits == 32);

    // 300 ms of sound: past the first rest between notes (200 to 250 ms).
    const size_t want = size_t{dev.rate} * 3 / 10 * dev.channels * dev.bits / 8;
    // 115,200 bytes for the 48 kHz float device (14,400 frames of 8 bytes) and 52,920 for the
    // 16-bit one (13,230 frames of 4). A read may return less, hence the loop.
    Bytes got(want);
    size_t have = 0;
    while (have < want) {
      auto n = p->r.Read(scope, std::span(got).subspan(have));
      ASSERT_TRUE(n && *n > 0);
      have += *n;
    }
    // The scope has to end before the read end closes: a write that fails while the scope still
    // runs would be recorded as the pipe's error.
    scope.Cancel();
    p->r.Close();
    t.Wait();
    EXPECT_FALSE(pcm.Err());

    auto packets = winsim::CapturedPackets();
    size_t silent = 0, empty = 0;
    for (const auto& pk : packets) {
      silent += pk.silent;
      empty += pk.frames == 0;
    }
    EXPECT_GE(silent, 5u);  // a whole rest
    EXPECT_EQ(empty > 0, dev.emptyPacketEvery > 0);
    // Silent packets as zeros of full length (the device's buffer held
    // something else), empty packets as nothing, the rest as played.
    Bytes expected = expectedPcm(dev);
    // The device may have handed out more than was read, so only the first bytes, as many as were
    // read, are compared.
    ASSERT_GE(expected.size(), want);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << dev.rate;
    EXPECT_EQ(winsim::Calls("IAudioClient::Stop"), 1u);
  }
}

TEST_F(Loopback, NoPlaybackDevice) {
  winsim::SetPlaybackDevice({.present = false});
  base::LogCapture log;
  base::Scope scope;
  auto start = std::chrono::steady_clock::now();
  auto c = Start(scope, {.FFmpeg = "/nonexistent"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "captura de audio no disponible");
  // Below the 5-second format wait, so it was the closed queue that ended the start and not the
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The line can be counted at once, because a start whose capture gave up waits for the thread to
  // finish before it cancels the scope.
  EXPECT_EQ(log.Count("captura de audio: "), 1u);
  EXPECT_EQ(log.Count("captura de audio: GetDefaultAudioEndpoint: 0x80070490"), 1u);
}

TEST_F(Loopback, StartFailures) {
  struct Case {
    const char* name;
    const char* fault;
    std::string err;
    std::string logged;  // empty: nothing
  };
  // In the last case the capture works and only launching ffmpeg fails. The scope is then
  // cancelled, so the capture ends without a log line.
  const Case cases[] = {
      {"no COM", "CoInitializeEx", "captura de audio no disponible",
       "captura de audio: CoInitializeEx: 0x80004005"},
      {"no enumerator", "CoCreateInstance", "captura de audio no disponible",
       "captura de audio: CoCreateInstance: 0x80004005"},
      {"activation", "IMMDevice::Activate", "captura de audio no disponible",
       "captura de audio: Activate: 0x80004005"},
      {"mix format", "IAudioClient::GetMixFormat", "captura de audio no disponible",
       "captura de audio: GetMixFormat: 0x80004005"},
      {"ffmpeg missing", nullptr, "no se pudo arrancar ffmpeg (audio): exec /nonexistent: ", ""},
  };
  for (const auto& c : cases) {
    winsim::Reset();
    if (c.fault) winsim::Fail(c.fault, {.ret = static_cast<int32_t>(0x80004005)});
    base::LogCapture log;
    base::Scope scope;
    auto got = Start(scope, {.FFmpeg = "/nonexistent"});
    ASSERT_FALSE(got) << c.name;
    // Only the beginning is compared, as the message goes on with the system's own text.
    EXPECT_EQ(got.error().Message().substr(0, c.err.size()), c.err) << c.name;
    EXPECT_EQ(log.Count("captura de audio: "), c.logged.empty() ? 0u : 1u) << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(log.Count(c.logged), 1u) << c.name;
    }
    // Nothing keeps running: the device is let go. Start does not wait for
    // the capture thread (a hung device must not hold it up), so the thread
    // may still be leaving its apartment when Start returns.
    for (int i = 0; i < 500 && winsim::ComApartments() != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(winsim::ComApartments(), 0) << c.name;
  }
}

TEST_F(Loopback, FormatLateOrScopeEnded) {
  // The format comes after 600 ms, later than both the 150 ms bound and the cancellation at 50 ms
  // below.
  winsim::SetPlaybackDevice({.formatDelay = 600ms});
  {
    base::Scope scope;
    auto c = startWithin(scope, {.FFmpeg = "/nonexistent"}, 150ms);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "sin formato de audio");
  }
  {
    base::Scope parent;
    base::Scope scope = parent.Child();
    base::Tasks t;
    t.Go([&] {
      std::this_thread::sleep_for(50ms);
      // The reason given to the parent has to come back as the start's error, through the child
      // scope.
      parent.Cancel(base::Error("sesión terminada"));
    });
    auto c = Start(scope, {.FFmpeg = "/nonexistent"});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "sesión terminada");
  }
  // Both captures may still be inside the delayed call, holding COM objects that TearDown would
  // count.
  Settle();
}

// A mix format that hangs (here for 4 s) holds the loopback task, never the
// start: it gives up within its bound and nothing waits for the task.
TEST_F(Loopback, StartKeepsItsBoundWhileTheDeviceHangs) {
  winsim::SetPlaybackDevice({.formatDelay = 4s});
  base::Scope scope;
  auto t0 = std::chrono::steady_clock::now();
  auto c = startWithin(scope, {.FFmpeg = "/nonexistent"}, 150ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "sin formato de audio");
  // Two seconds lies between the 150 ms bound and the 4-second hang, so a start that waited for
  // the call would fail here.
  EXPECT_LT(took, 2s) << "Start waited for the hung call";
  Settle();
}

std::string fake(const char* name) {
  return std::string(FAKES_DIR) + "/" + name;
}

// The capture fails once ffmpeg runs: ffmpeg sees the end of its input and
// exits cleanly, and the capture's error is the outcome.
TEST_F(Loopback, CaptureFailsWhileRunning) {
  struct Case {
    const char* fault;
    int32_t skip;
    std::string err;
  };
  // All these calls come after the format has been handed over, so Start succeeds and the failure
  // can only arrive through the error queue.
  const Case cases[] = {
      {"IAudioClient::Initialize", 0, "Initialize: 0x88890008"},
      {"IAudioClient::GetService", 0, "GetService: 0x88890008"},
      {"IAudioClient::Start", 0, "Start: 0x88890008"},
      {"IAudioCaptureClient::GetNextPacketSize", 3, "GetNextPacketSize: 0x88890008"},
      {"IAudioCaptureClient::GetBuffer", 2, "GetBuffer: 0x88890008"},
      {"IAudioCaptureClient::ReleaseBuffer", 2, "ReleaseBuffer: 0x88890008"},
  };
  for (const auto& c : cases) {
    winsim::Reset();
    winsim::Fail(c.fault, {.ret = static_cast<int32_t>(0x88890008), .skip = c.skip});
    base::LogCapture log;
    base::Scope scope;
    auto cap = Start(scope, {.FFmpeg = fake("drains.sh")});
    ASSERT_TRUE(cap) << c.fault << ": " << cap.error().Message();
    base::Scope wait;
    // Returns empty once the packet queue is closed. The outcome is queued before that, so the
    // TryTake below needs no waiting.
    EXPECT_FALSE(cap->Packets().Take(wait));
    auto err = cap->Errors().TryTake();
    ASSERT_TRUE(err && *err) << c.fault;
    // The script exits cleanly, so the reason left in the pipe becomes the outcome.
    EXPECT_EQ((**err).Message(), c.err);
    EXPECT_EQ(log.Count("captura de audio: " + c.err), 1u) << c.fault;
  }
}

// ffmpeg does not take its input: the hand-over waits, and the scope's end
// releases it without a word in the log.
TEST_F(Loopback, ScopeEndsDuringHandOver) {
  base::LogCapture log;
  base::Scope scope;
  auto cap = Start(scope, {.FFmpeg = fake("deaf.sh")});
  ASSERT_TRUE(cap);
  // The pipe holds about 85 ms of this sound; the hand-over then waits.
  while (winsim::CapturedPackets().size() < 5) std::this_thread::sleep_for(10ms);
  // Leaves the capture time to fill the pipe and get stuck in its write before the scope ends.
  std::this_thread::sleep_for(200ms);
  scope.Cancel();
  // A scope of its own, since the cancelled one could end the wait before the queue is closed.
  base::Scope wait;
  EXPECT_FALSE(cap->Packets().Take(wait));
  auto err = cap->Errors().TryTake();
  ASSERT_TRUE(err && *err);
  // The scope's end kills the process, and an exit error takes precedence over whatever the pipe
  // holds.
  EXPECT_EQ((**err).Message(), "signal: killed");
  { auto done = std::move(*cap); }
  // Destroying the capture above joined its thread, so no late line can follow this count.
  EXPECT_EQ(log.Count("captura de audio"), 0u);
}

// ---- the real encoder ------------------------------------------------------------

class RealFFmpeg : public Loopback {};

TEST_F(RealFFmpeg, EncodesTheDesktopSound) {
  base::Scope scope;
  auto cap = Start(scope, {.FFmpeg = "/usr/bin/ffmpeg"});
  ASSERT_TRUE(cap) << cap.error().Message();
  int64_t pid = cap->Pid();

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  // Room for 120 ms in stereo, the longest an Opus packet can be.
  std::vector<int16_t> pcm(5760 * 2);
  double energy = 0;
  const int packets = 20;  // 400 ms: notes and a rest
  for (int i = 0; i < packets; i++) {
    auto s = cap->Packets().Take(scope);
    ASSERT_TRUE(s) << i;
    int n =
        opus_decode(dec, s->data.data(), static_cast<int32_t>(s->data.size()), pcm.data(), 5760, 0);
    EXPECT_EQ(n, 960) << i;  // 20 ms at 48 kHz
    // The first duration also counts the encoder's pre-skip, so it is left out.
    if (i > 0) {
      EXPECT_EQ(s->duration, 20ms) << i;
    }
    for (int k = 0; k < n * 2; k++) energy += std::abs(pcm[static_cast<size_t>(k)]);
  }
  opus_decoder_destroy(dec);
  // The mean absolute amplitude over 20 * 960 * 2 = 38,400 samples.
  EXPECT_GT(energy / (packets * 960 * 2), 500.0);  // a tune, not silence

  scope.Cancel();
  base::Scope wait;
  // Takes out packets still queued until the queue closes; by then the outcome is in place.
  while (cap->Packets().Take(wait)) {
  }
  auto e = cap->Errors().TryTake();
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((**e).Message(), "signal: killed");
  { auto done = std::move(*cap); }
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for would
  // still be found, so ESRCH shows that it was reaped too.
  EXPECT_FALSE(::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

}  // namespace
}  // namespace agent::audio
