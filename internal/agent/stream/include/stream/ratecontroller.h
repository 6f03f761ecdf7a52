// Decides the video's target bitrate from the estimator's measurements: cut
// on queuing delay or loss, slow growth on a clear path, hold in between.
#pragma once

#include <cstdint>
#include <optional>

#include "base/sync.h"

namespace agent::stream {

class rateController {
 public:
  explicit rateController(int64_t max);

  // Called once per feedback packet, under the estimator's lock.
  int64_t update(base::Clock::time_point now, base::Duration queue, int64_t recvRate,
                 int64_t sendRate, double loss);

  int64_t min() const { return min_; }
  int64_t max() const { return max_; }
  int64_t target() const { return target_; }

 private:
  int64_t min_ = 300000;
  int64_t max_;
  int64_t target_;
  // Empty until the first event: no hold-off applies before it.
  std::optional<base::Clock::time_point> lastUpdate_;
  std::optional<base::Clock::time_point> lastDecrease_;
  std::optional<base::Clock::time_point> lastLossDec_;
};

inline rateController newRateController(int64_t max) {
  return rateController(max);
}

// The pacer's rate for a target: eight times it, within 2 to 25 Mbit/s.
int64_t pacingFor(int64_t target);

}  // namespace agent::stream
