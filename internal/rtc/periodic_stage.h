// A stage that sends RTCP at a fixed interval about the streams it keeps.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/clock.h"
#include "rtc/interceptor.h"
#include "stage.h"

namespace rtc {

// State is what the stage keeps, free of threads and locks: the stage holds
// it under one lock shared with the wrappers of the bound streams, which may
// outlive the stage. The timer starts once there is both a writer and a
// stream to report on, so a connection that only sends runs no timer for the
// stages that report on what it receives.
template <class State>
class PeriodicStage : public Interceptor {
 public:
  // The compounds to send now, each written on its own.
  using Report = std::vector<std::vector<rtcp::Packet>> (*)(State&, const Clock&);

  ~PeriodicStage() override { stop(); }

  std::shared_ptr<RtcpWriter> BindRTCPWriter(std::shared_ptr<RtcpWriter> w) final {
    std::lock_guard lock(shared_->mu);
    writer_ = w;
    startLocked();
    return w;
  }
  base::MaybeError Close() final {
    stop();
    std::lock_guard lock(shared_->mu);
    writer_.reset();
    shared_->state = State{};
    return std::nullopt;
  }

 protected:
  struct Shared {
    std::mutex mu;
    State state;
  };

  PeriodicStage(std::shared_ptr<Clock> clock, std::chrono::milliseconds every, Report report)
      : clock_(std::move(clock)), every_(every), report_(report) {}

  // Changes the state; the stage now has something to report on.
  template <class F>
  void keep(F f) {
    std::lock_guard lock(shared_->mu);
    f(shared_->state);
    wanted_ = true;
    startLocked();
  }
  template <class F>
  void edit(F f) {
    std::lock_guard lock(shared_->mu);
    f(shared_->state);
  }
  // Shows f(state, header, size) every packet read through r, under the lock.
  template <class F>
  std::shared_ptr<RtpReader> watchReads(std::shared_ptr<RtpReader> r, F f) {
    return WatchRtp(std::move(r), [sh = shared_, f](const RtpHeader& h, size_t n) {
      std::lock_guard lock(sh->mu);
      f(sh->state, h, n);
    });
  }
  // Shows f(state, header, payload) every packet written through w, under the lock.
  template <class F>
  std::shared_ptr<RtpWriter> watchWrites(std::shared_ptr<RtpWriter> w, F f) {
    return WatchRtpWrites(std::move(w),
                          [sh = shared_, f](const RtpHeader& h, std::span<const uint8_t> p) {
                            std::lock_guard lock(sh->mu);
                            f(sh->state, h, p);
                          });
  }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  void startLocked() {
    if (timer_ || closed_ || !wanted_ || !writer_) return;
    timer_ = clock_->Every(every_, [this] { tick(); });
  }
  // The timer is destroyed outside the lock: its last run may be waiting for it.
  void stop() {
    std::unique_ptr<Clock::Timer> t;
    {
      std::lock_guard lock(shared_->mu);
      closed_ = true;
      t = std::move(timer_);
    }
  }
  void tick() {
    std::shared_ptr<RtcpWriter> w;
    std::vector<std::vector<rtcp::Packet>> out;
    {
      std::lock_guard lock(shared_->mu);
      w = writer_;
      out = report_(shared_->state, *clock_);
    }
    if (!w) return;
    for (const auto& compound : out) {
      Attributes a;
      (void)w->Write(compound, a);
    }
  }

  std::shared_ptr<Clock> clock_;
  std::chrono::milliseconds every_;
  Report report_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<RtcpWriter> writer_;
  std::unique_ptr<Clock::Timer> timer_;
  bool wanted_ = false, closed_ = false;
};

}  // namespace rtc
