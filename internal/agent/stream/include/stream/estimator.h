// Measures the path to the receiver from what was sent and what the
// transport-wide feedback says arrived: queuing delay, loss, receive and
// send rates. The rate controller turns them into a target; the estimator
// decides when a new target is worth reporting.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "stream/ratecontroller.h"
#include "stream/twcc.h"

namespace agent::stream {

struct sentPacket {
  base::Duration at{0};  // since start
  int64_t size = 0;
  bool ok = false;
};

struct sample {
  int64_t at = 0;  // microseconds
  int64_t size = 0;
};

// An acknowledged arrival: the receiver's time for it, its size, and when
// (on our clock) the feedback telling of it came.
struct arrival {
  int64_t at = 0;  // microseconds, the receiver's clock
  int64_t size = 0;
  base::Duration seen{0};  // since start
};

struct lossMark {
  base::Duration at{0};
  int64_t lost = 0;
  int64_t all = 0;
};

struct baseSlot {
  int64_t sec = 0;
  int64_t min = 0;
  bool ok = false;
};

class estimator {
 public:
  using clock = std::function<base::Clock::time_point()>;

  // max is the controller's maximum and starting target; onTarget receives
  // reported targets, outside the lock. The clock is the system's unless a
  // test gives one.
  estimator(int64_t max, std::function<void(int64_t)> onTarget, clock now = base::Clock::now);

  void onSent(uint16_t seq, int64_t size);
  void onFeedback(const twccFeedback& packet);

  // For tests and the link simulator.
  base::Duration queue() const;
  size_t sentLogSize() const;
  size_t arrivalLogSize() const;
  int64_t reported() const;

  // The receive and send rates, bits per second; the caller holds the lock
  // (or owns the estimator alone). Both trim their lists.
  int64_t recvRateLocked();
  int64_t sentRateLocked(base::Duration a);

  // Send times older than this cannot count in any send rate, so they are
  // dropped as packets go out, even when no feedback ever comes.
  static constexpr base::Duration kSendWindow = std::chrono::seconds(1);
  // The arrival log is trimmed by the receiver's times, which the peer
  // chooses; our own clock and a count bound it as well. Arrivals reported
  // more than a second ago are past the rate's half-second window for any
  // honest receiver, and 8192 arrivals in that window are over 150 Mbit/s
  // of full-size packets.
  static constexpr base::Duration kArrivalWindow = std::chrono::seconds(1);
  static constexpr size_t kArrivalRoom = 8192;

 private:
  base::Duration since() const { return now_() - start_; }
  double lossLocked(base::Duration a);

  mutable std::mutex mu_;
  clock now_;
  base::Clock::time_point start_;
  std::unique_ptr<std::array<sentPacket, 65536>> sent_;
  rateController ctrl_;
  std::deque<sample> sentLog_;
  std::deque<arrival> arrivals_;
  std::deque<lossMark> lossLog_;
  std::array<baseSlot, 30> base_{};
  base::Duration queue_{0};
  std::function<void(int64_t)> onTarget_;
  int64_t reported_ = 0;
  base::Clock::time_point reportAt_{};
};

// Whether a new target is reported: a first one, a change of more than 5 %
// at once, a smaller change once a second has passed; an unchanged one never.
bool reportDue(int64_t target, int64_t reported, base::Clock::time_point now,
               base::Clock::time_point reportAt);

// newEstimator as the publisher calls it.
std::unique_ptr<estimator> newEstimator(int64_t max, std::function<void(int64_t)> onTarget);

}  // namespace agent::stream
