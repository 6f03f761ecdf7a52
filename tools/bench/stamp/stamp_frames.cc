// Writes raw BGRA pictures of W x H to standard output at a steady rate, each
// with the latency stamp of the moment it is written in its top-left corner
// and a square that moves, until the reader goes away. The benchmark puts it
// in front of ffmpeg where the agent's command line has gdigrab: what the
// stamp then measures is ffmpeg's part and the agent's, as on Windows.
//
//   stamp-frames W H FPS
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "winsim/latcode.h"

namespace {

bool writeAll(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "uso: stamp-frames ANCHO ALTO FPS\n");
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]), fps = std::atoi(argv[3]);
  namespace latcode = winsim::latcode;
  if (w < latcode::kWidth || h < latcode::kHeight || w > 8192 || h > 8192 || fps < 1 || fps > 240) {
    std::fprintf(stderr, "stamp-frames: tamaño o ritmo no válido\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);  // the reader's end shows as a failed write
  std::vector<uint32_t> picture(static_cast<size_t>(w) * h, 0xFF404040);
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  auto next = std::chrono::steady_clock::now();
  const int side = h / 8;
  for (int64_t n = 0;; n++) {
    // The square moves, so that every picture differs as a screen's would.
    int x0 = static_cast<int>((n * 8) % (w - side)), y0 = h / 2;
    for (int y = y0; y < y0 + side; y++) {
      for (int x = 0; x < w; x++) {
        picture[static_cast<size_t>(y) * w + x] =
            x >= x0 && x < x0 + side ? 0xFFE0A020 : 0xFF404040;
      }
    }
    // The stamp last, just before the picture goes out: it says when the
    // screen was read.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    auto v = static_cast<uint32_t>(ms);
    for (int y = 0; y < latcode::kHeight; y++) {
      for (int x = 0; x < latcode::kWidth; x++) {
        picture[static_cast<size_t>(y) * w + x] = 0xFF000000 | latcode::Color(v, x, y);
      }
    }
    if (!writeAll(reinterpret_cast<const uint8_t*>(picture.data()), picture.size() * 4)) return 0;
    next += interval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // late: no burst to catch up, as a grabber would not
    std::this_thread::sleep_until(next);
  }
}
