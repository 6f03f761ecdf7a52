/*
 * Gives the time and periodic callbacks in two forms. The system clock reads the real clocks and
 * runs callbacks on one shared loop; the manual clock stands still until Advance moves it, and
 * runs the callbacks that fall due on the calling thread. In both, a timer lasts as long as the
 * handle that Every returns.
 */
#include "rtc/clock.h"

#include <algorithm>

#include "base/loop.h"

namespace rtc {

namespace {

// Every periodic stage of every connection shares one thread: their work is
// a report now and then, and a thread each sat idle almost all the time.
base::Loop& timerLoop() {
  static auto* loop = new base::Loop("rtc-timers");  // never destroyed: timers may outlive statics
  return *loop;
}

class LoopTimer : public Clock::Timer {
 public:
  LoopTimer(std::chrono::milliseconds every, std::function<void()> f)
      : id_(timerLoop().Every(every, std::move(f))) {}
  ~LoopTimer() override { timerLoop().CancelAndWait(id_); }

 private:
  base::Loop::TimerId id_;
};

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  std::unique_ptr<Timer> Every(std::chrono::milliseconds every, std::function<void()> f) override {
    return std::make_unique<LoopTimer>(every, std::move(f));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

class ManualClock::Handle : public Clock::Timer {
 public:
  Handle(std::weak_ptr<ManualClock> clock, std::shared_ptr<Entry> e)
      : clock_(std::move(clock)), entry_(std::move(e)) {}
  // The clock is held weakly, so a handle may outlive it and then has nothing to remove.
  ~Handle() override {
    auto c = clock_.lock();
    if (!c) return;
    std::lock_guard lock(c->mu_);
    entry_->stopped = true;
    std::erase(c->entries_, entry_);
  }

 private:
  std::weak_ptr<ManualClock> clock_;
  std::shared_ptr<Entry> entry_;
};

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::now()),
      wallStart_(std::chrono::system_clock::now()),
      start_(now_) {}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}
std::chrono::system_clock::time_point ManualClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wallStart_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

std::unique_ptr<Clock::Timer> ManualClock::Every(std::chrono::milliseconds every,
                                                 std::function<void()> f) {
  auto e = std::make_shared<Entry>();
  {
    std::lock_guard lock(mu_);
    // A period of zero would leave the timer due at the same instant for ever, and Advance would
    // never finish.
    e->every = std::max<Duration>(every, std::chrono::milliseconds(1));
    e->due = now_ + e->every;
    e->f = std::move(f);
    entries_.push_back(e);
  }
  // weak_from_this works only when a shared_ptr owns the clock; otherwise the handle could not
  // find it to remove its entry.
  return std::make_unique<Handle>(weak_from_this(), e);
}

// With a 10 ms timer, Advance(25 ms) runs it at +10 and +20 and leaves the clock at +25, with the
// next run due at +30. The earliest timer is looked up afresh each round, because a callback may
// add or remove timers.
void ManualClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const TimePoint end = now_ + d;
  for (;;) {
    auto next = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& a, const auto& b) { return a->due < b->due; });
    if (next == entries_.end() || (*next)->due > end) break;
    // This copy keeps the entry alive if its callback destroys its own handle.
    auto e = *next;
    now_ = e->due;
    e->due += e->every;
    // Unlocked, so that the callback may read the time or stop timers.
    lock.unlock();
    e->f();
    lock.lock();
  }
  now_ = end;
}

size_t ManualClock::Timers() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace rtc
