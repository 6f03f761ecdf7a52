/*
 * Moves the target bitrate on each feedback packet through one of three exclusive branches:
 * queuing delay first, then loss, then growth; anything in between holds it, and the result is
 * clamped last.
 */
#include "stream/ratecontroller.h"

#include <algorithm>
#include <chrono>

namespace agent::stream {

using namespace std::chrono_literals;

rateController::rateController(int64_t max) : max_(max), target_(max) {}

namespace {
bool passed(const std::optional<base::Clock::time_point>& since, base::Clock::time_point now,
            base::Duration holdOff) {
  return !since || now - *since >= holdOff;
}
double seconds(base::Duration d) {
  return std::chrono::duration<double>(d).count();
}
}  // namespace

int64_t rateController::update(base::Clock::time_point now, base::Duration queue, int64_t recvRate,
                               int64_t sendRate, double loss) {
  base::Duration dt{0};
  // The cap keeps growth after a feedback gap to 5 % at most.
  if (lastUpdate_) dt = std::min<base::Duration>(now - *lastUpdate_, 500ms);
  lastUpdate_ = now;
  const int64_t half = target_ / 2;

  if (queue > 80ms && sendRate >= half && recvRate > 0) {
    if (passed(lastDecrease_, now, 300ms)) {
      // At 400 ms the factor is 0.8; up to 300 ms it stays at 0.85.
      double factor = std::clamp(1 - 0.5 * seconds(queue), 0.5, 0.85);
      target_ = std::min(target_, static_cast<int64_t>(static_cast<double>(recvRate) * factor));
      lastDecrease_ = now;
    }
  } else if (loss > 0.1 && sendRate >= half) {
    if (passed(lastLossDec_, now, 1s)) {
      target_ = static_cast<int64_t>(static_cast<double>(target_) * (1 - 0.5 * loss));
      lastLossDec_ = now;
      // Also holds back growth for a second and a delay cut for 300 ms.
      lastDecrease_ = now;
    }
  } else if (queue < 40ms && loss < 0.02 && passed(lastDecrease_, now, 1s)) {
    // After 100 ms, 2,000,000 grows by 1 % to about 2,020,000.
    target_ = static_cast<int64_t>(static_cast<double>(target_) * (1 + 0.1 * seconds(dt)));
  }

  if (target_ < min_) target_ = min_;
  // Applied last, so a maximum below 300,000 wins over the minimum.
  if (target_ > max_) target_ = max_;
  return target_;
}

int64_t pacingFor(int64_t target) {
  // Compared before multiplying, so that no target overflows.
  if (target <= 2000000 / 8) return 2000000;
  if (target >= 25000000 / 8) return 25000000;
  return std::clamp<int64_t>(8 * target, 2000000, 25000000);
}

}  // namespace agent::stream
