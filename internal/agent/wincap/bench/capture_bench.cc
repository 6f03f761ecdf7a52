// Grab + convert + encode on the simulated desktop at 720p and 1080p: CPU
// milliseconds per frame for each stage when frames run back to back, the
// frame rate that pace would sustain, and a real paced run of the capture
// loop at 30 fps with the share of one core it used.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "mfenc/encoder.h"
#include "wincap/capture.h"
#include "wincap/grabber.h"
#include "wincap/nv12.h"
#include "winsim/winsim.h"

namespace {

using agent::wincap::bgraToNV12;
using Wall = std::chrono::steady_clock;

// CPU time of the whole process: the conversion spreads over worker threads.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double wallMs(Wall::time_point since) {
  return std::chrono::duration<double, std::milli>(Wall::now() - since).count();
}

void stages(int32_t w, int32_t h, int frames) {
  winsim::Reset();
  winsim::SetMonitors({{.name = "\\\\.\\DISPLAY1", .w = w, .h = h, .primary = true}});
  auto g = agent::wincap::newGrabber({0, 0, w, h}, 0);
  auto e = agent::mfenc::New(w, h, 30, agent::wincap::autoBitrate(w, h, 30), 300);
  if (!g || !e) {
    std::printf("%dx%d: cannot start\n", w, h);
    return;
  }
  std::vector<uint8_t> frame(size_t(w) * h * 3 / 2);
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  for (size_t i = 0; i < bgra.size(); i++) bgra[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  std::vector<uint8_t> converted;
  // Warm up: first frame of x264, first framebuffer composition.
  g->grab(frame.data());
  (void)(*e)->Encode(frame);

  double grabCpu = 0, convertCpu = 0, encodeCpu = 0, wall = 0;
  size_t bytes = 0;
  for (int i = 0; i < frames; i++) {
    auto t0 = Wall::now();
    double c0 = cpuMs();
    g->grab(frame.data());  // copy, cursor and conversion
    double c1 = cpuMs();
    auto units = (*e)->Encode(frame);
    double c2 = cpuMs();
    wall += wallMs(t0);
    converted = bgraToNV12(bgra.data(), w, h, std::move(converted));
    double c3 = cpuMs();
    grabCpu += c1 - c0;
    encodeCpu += c2 - c1;
    convertCpu += c3 - c2;
    if (units)
      for (auto& u : *units) bytes += u.size();
  }
  double n = frames;
  double grabOnly = grabCpu / n - convertCpu / n;
  std::printf(
      "%dx%d back to back, %d frames: grab %.2f ms, convert %.2f ms, encode %.2f ms CPU per "
      "frame; %.2f ms wall per frame = %.0f fps sustainable; %.0f kbit/s at 30 fps\n",
      w, h, frames, grabOnly, convertCpu / n, encodeCpu / n, wall / n, 1000.0 / (wall / n),
      bytes * 8.0 / n * 30 / 1000);
  (*e)->Close();
  g->close();
}

void paced(int32_t w, int32_t h, double seconds) {
  winsim::Reset();
  winsim::SetMonitors({{.name = "\\\\.\\DISPLAY1", .w = w, .h = h, .primary = true}});
  base::Scope scope;
  double c0 = cpuMs();
  auto t0 = Wall::now();
  auto cap = agent::wincap::Start(scope, {.FPS = 30});
  if (!cap) {
    std::printf("%dx%d: %s\n", w, h, cap.error().Message().c_str());
    return;
  }
  int frames = 0;
  size_t bytes = 0;
  auto until = t0 + std::chrono::duration<double>(seconds);
  while (Wall::now() < until) {
    auto f = cap->Frames().Take(scope);
    if (!f) break;
    frames++;
    bytes += f->size();
  }
  double wall = wallMs(t0), cpu = cpuMs() - c0;
  scope.Cancel();
  cap->Wait();
  std::printf(
      "%dx%d capture loop at 30 fps for %.1f s: %.1f fps delivered, %.1f%% of one core "
      "(%.2f ms CPU per frame), %.0f kbit/s\n",
      w, h, wall / 1000, frames / (wall / 1000), cpu / wall * 100, cpu / frames,
      bytes * 8.0 / (wall / 1000) / 1000);
}

}  // namespace

// An argument "--quick" runs a few frames of each instead: enough to show
// that the pipeline still runs, not to measure it.
int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  stages(1280, 720, quick ? 3 : 90);
  stages(1920, 1080, quick ? 3 : 90);
  paced(1280, 720, quick ? 0.2 : 4);
  paced(1920, 1080, quick ? 0.2 : 4);
  return 0;
}
