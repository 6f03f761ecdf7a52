// Time as the packet stages see it: the monotonic time, the wall time that
// reports carry, and timers. Stages take a clock so that tests move time by
// hand instead of waiting for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rtc {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Stops its timer when destroyed; a run under way is finished first.
  class Timer {
   public:
    virtual ~Timer() = default;
  };

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Runs f every `every`, first after one interval, until the timer is gone.
  virtual std::unique_ptr<Timer> Every(std::chrono::milliseconds every,
                                       std::function<void()> f) = 0;
};

// The real time; its timers share one thread.
std::shared_ptr<Clock> SystemClock();

// Time that moves only with Advance, which runs the timers that fall due on
// the caller's thread, in order. Made with std::make_shared.
class ManualClock : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  // Starts at the real time of its creation, so wall times look plausible.
  ManualClock();
  TimePoint Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  std::unique_ptr<Timer> Every(std::chrono::milliseconds every, std::function<void()> f) override;
  void Advance(Duration d);
  // How many timers are running.
  size_t Timers() const;

 private:
  struct Entry {
    Duration every;
    TimePoint due;
    std::function<void()> f;
    bool stopped = false;
  };
  class Handle;

  mutable std::mutex mu_;
  TimePoint now_;
  std::chrono::system_clock::time_point wallStart_;
  TimePoint start_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace rtc
