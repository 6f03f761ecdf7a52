// The system-sound chain of agent.exe from the hand-over of the playback
// mix on, for Wine, whose WASAPI has no loopback capture: a 440 Hz tone in
// the mix format Windows gives (48 kHz, stereo, 32-bit float) goes through
// the agent's own PCM pipe into ffmpeg.exe with the agent's own command
// line; the agent's own Ogg reader takes the Opus packets out, and libopus
// decodes them so that the tone can be found again.
//
//   sound-chain <ffmpeg.exe> [seconds]
//
// Prints one JSON record: packets, how many of them last exactly 20 ms, the
// loudest frequency (Hz) and its level (dBFS) in the decoded
// sound, and ffmpeg's outcome. Exits 0 when the chain ran to its end.
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "base/process.h"

namespace {

using agent::audio::Sample;

constexpr int kRate = 48000;
constexpr double kTone = 440.0;

// The power of one frequency in the samples (Goertzel).
double power(const std::vector<float>& x, double hz) {
  double w = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    double s = v + w * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - w * s1 * s2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: sound-chain <ffmpeg.exe> [segundos]\n");
    return 2;
  }
  const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 3;
  base::Scope scope;
  agent::audio::Options opt{argv[1]};
  auto pipe = base::NewPipe();
  if (!pipe) return std::fprintf(stderr, "%s\n", pipe.error().Message().c_str()), 1;
  agent::audio::pcmPipe pcm(std::move(pipe->w));
  base::Command cmd(scope, opt.ffmpeg(), agent::audio::ffmpegArgs(opt, {kRate, 2, true}));
  cmd.SetStdin(std::move(pipe->r));
  auto out = cmd.StdoutPipe();
  auto err = cmd.StderrPipe();
  if (!out || !err) return std::fprintf(stderr, "no pipes\n"), 1;
  if (auto st = cmd.Start(); !st) {
    std::fprintf(stderr, "no se pudo arrancar ffmpeg: %s\n", st.error().Message().c_str());
    return 1;
  }
  base::LogPump pump;
  pump.Start(std::move(*err), "[ffmpeg-audio] ");

  // The mix as the loopback task hands it on: 10 ms at a time.
  std::thread feeder([&] {
    std::vector<float> chunk(kRate / 100 * 2);
    for (int64_t n = 0, end = int64_t(seconds) * kRate; n < end;) {
      for (size_t i = 0; i < chunk.size(); i += 2, n++)
        chunk[i] = chunk[i + 1] =
            0.25f * float(std::sin(2 * std::numbers::pi * kTone * double(n) / kRate));
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size() * 4);
      if (!pcm.Write(scope, bytes)) break;
    }
    pcm.CloseWithError(std::nullopt);
  });

  base::Queue<Sample> packets(64);
  base::PipeReader reader(std::move(*out));
  base::Error readEnd = base::EndOfStream();
  std::thread readerTask([&] {
    readEnd = agent::audio::readOpus(scope, reader, packets);
    packets.Close();
  });

  int opusErr = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 2, &opusErr);
  std::vector<float> mono;
  std::vector<float> pcmOut(5760 * 2);
  int count = 0, of20ms = 0;
  while (auto s = packets.Take(scope)) {
    count++;
    if (s->duration == std::chrono::milliseconds(20)) of20ms++;
    int n = opus_decode_float(dec, s->data.data(), int32_t(s->data.size()), pcmOut.data(), 5760, 0);
    for (int i = 0; i < n; i++) mono.push_back((pcmOut[2 * i] + pcmOut[2 * i + 1]) / 2);
  }
  opus_decoder_destroy(dec);
  readerTask.join();
  feeder.join();
  base::MaybeError exit = cmd.Wait();
  pump.Stop();

  // One second from the middle, past the encoder's start.
  double peakHz = 0, level = -200;
  if (mono.size() >= size_t(kRate) * 2) {
    std::vector<float> window(mono.begin() + kRate / 2, mono.begin() + kRate / 2 + kRate);
    double best = -1;
    for (double hz = 50; hz <= 4000; hz += 1) {
      double p = power(window, hz);
      if (p > best) best = p, peakHz = hz;
    }
    double sum = 0;
    for (float v : window) sum += double(v) * v;
    level = 10 * std::log10(sum / double(window.size()) + 1e-20);
  }
  bool ended = readEnd.Is(base::EndOfStream());
  std::printf(
      "{\"packets\":%d,\"of20ms\":%d,\"peakHz\":%.0f,\"levelDb\":%.1f,"
      "\"readerEnded\":%s,\"ffmpegOk\":%s}\n",
      count, of20ms, peakHz, level, ended ? "true" : "false", exit ? "false" : "true");
  if (exit) std::fprintf(stderr, "ffmpeg: %s\n", exit->Message().c_str());
  if (!ended) std::fprintf(stderr, "lector: %s\n", readEnd.Message().c_str());
  return ended && !exit ? 0 : 1;
}
