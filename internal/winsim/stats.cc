// Where the simulated desktop's own processor time goes (painting the
// screen, the stand-in H.264 encoder), so that benchmarks can tell it apart
// from the agent's own work.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal.h"
#include "winsim/winsim.h"

namespace winsim::detail {

namespace {

struct Stats {
  std::mutex mu;
  std::string file;
  std::atomic<int64_t> encoderNs = 0;
  std::atomic<int64_t> frames = 0;
  std::atomic<int64_t> desktopNs = 0;
  std::atomic<int64_t> desktopBytes = 0;
  std::atomic<int64_t> mouseInputs = 0;
  std::atomic<int64_t> keyboardInputs = 0;
  // Kept until the next write of the stats, so that injecting stays free of
  // file writes.
  std::string keyTimesFile;
  std::vector<int64_t> keyTimes;
};

Stats& stats() {
  static auto* s = new Stats;
  return *s;
}

void writeStats() {
  Stats& s = stats();
  std::lock_guard lock(s.mu);
  if (!s.keyTimesFile.empty() && !s.keyTimes.empty()) {
    if (FILE* f = std::fopen(s.keyTimesFile.c_str(), "a")) {
      for (int64_t t : s.keyTimes) fmt::print(f, "{}\n", t);
      std::fclose(f);
    }
    s.keyTimes.clear();
  }
  if (s.file.empty()) return;
  std::string tmp = s.file + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  fmt::print(f,
             R"({{"encoderCpuNs":{},"encodedFrames":{},"desktopCpuNs":{},"desktopBytes":{},)"
             R"("mouseInputs":{},"keyboardInputs":{}}})"
             "\n",
             s.encoderNs.load(), s.frames.load(), s.desktopNs.load(), s.desktopBytes.load(),
             s.mouseInputs.load(), s.keyboardInputs.load());
  if (std::fclose(f) == 0) std::rename(tmp.c_str(), s.file.c_str());
}

}  // namespace

int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void countEncoderCpu(int64_t ns) {
  stats().encoderNs += ns;
  // Every second or so of video, not at every frame.
  if (++stats().frames % 30 == 0) writeStats();
}

void countDesktopCpu(int64_t ns) {
  stats().desktopNs += ns;
}

void countInput(bool keyboard) {
  Stats& s = stats();
  if (keyboard) {
    std::lock_guard lock(s.mu);
    if (!s.keyTimesFile.empty())
      s.keyTimes.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
  }
  (keyboard ? s.keyboardInputs : s.mouseInputs)++;
}

void countDesktopBytes(int64_t bytes) {
  stats().desktopBytes = bytes;
}

}  // namespace winsim::detail

namespace winsim {

void WriteStatsTo(std::string path) {
  {
    std::lock_guard lock(detail::stats().mu);
    detail::stats().file = std::move(path);
  }
  detail::writeStats();
}

void WriteKeyTimesTo(std::string path) {
  std::lock_guard lock(detail::stats().mu);
  detail::stats().keyTimesFile = std::move(path);
  detail::stats().keyTimes.clear();
}

}  // namespace winsim
