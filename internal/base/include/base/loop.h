// A thread that runs functions one at a time, in order: functions posted to
// it, and timers. Whatever runs on a loop needs no lock against the rest of
// what runs there, and may block only at the cost of what comes after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace base {

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;

  // name: the thread's name as tools show it (at most 15 characters).
  explicit Loop(std::string name);
  // Stops the loop. Destroying it from its own thread is allowed: the thread
  // then ends once the running function returns.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs f after everything posted before it. False (and f is dropped) once
  // the loop is stopping.
  bool Post(std::function<void()> f);
  // Runs f at t, or as soon as it can once t has passed; timers due at the
  // same time run in the order they were set. Returns 0 once stopping.
  TimerId At(Clock::time_point t, std::function<void()> f);
  TimerId After(Clock::duration d, std::function<void()> f) {
    return At(Clock::now() + d, std::move(f));
  }
  // Runs f every `every`, first after one interval. A run that takes longer
  // than the interval delays the next; missed runs are not caught up.
  TimerId Every(Clock::duration every, std::function<void()> f);
  // Once Cancel returns, the timer's function does not start again; a run
  // already under way on the loop may still be finishing, so the function
  // checks that what it acts on is still there. An id that already ran, or
  // is unknown, is fine.
  void Cancel(TimerId id);
  // Cancel, and also wait for a run under way, so that what the function
  // uses may go once it returns. Never call it holding a lock the function
  // takes. From the loop's own thread it does not wait.
  void CancelAndWait(TimerId id);

  // Ends the loop: once it returns, no function starts. What is queued is
  // dropped; a function running on the loop is waited for. From the loop's
  // own thread it cannot wait: the loop ends when the running function
  // returns. Idempotent.
  void Stop();
  // Like Stop, but everything posted before it runs first (timers do not).
  // From the loop's own thread it is Stop: the queue cannot run after the
  // caller has been told the loop is finished.
  void Finish();

  // Whether the caller is running on this loop's thread.
  bool OnLoop() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace base
