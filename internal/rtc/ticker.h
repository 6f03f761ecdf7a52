// A thread that runs a function at a fixed interval until stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace rtc {

// Runs a function on a thread of its own, first after one full interval and then one interval
// after each call returns. It starts at most once, and not at all after Stop.
class Ticker {
 public:
  ~Ticker() { Stop(); }
  void Start(std::chrono::milliseconds every, std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (started_ || stop_) return;
    started_ = true;
    thread_ = std::thread([this, every, f = std::move(f)] {
      std::unique_lock l(mu_);
      while (!cv_.wait_for(l, every, [&] { return stop_; })) {
        // Unlocked during the call, so f may call Stop, which takes the same mutex.
        l.unlock();
        f();
        l.lock();
      }
    });
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // A thread cannot join itself, so Stop called from inside f only sets the flag.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace rtc
