#include <deque>

#include "base/loop.h"
#include "rtc/stages.h"

namespace rtc {

// The budget is counted in bits. It refills continuously at the set rate and
// holds at most kBurst worth of sending, so an idle pacer does not release a
// long backlog at line speed afterwards.
class PacerFactory::Stage : public Interceptor, public std::enable_shared_from_this<Stage> {
 public:
  explicit Stage(int64_t rate) : rate_(rate), last_(Clock::now()) {}
  ~Stage() override { Close(); }

  void SetRate(int64_t bps) {
    std::lock_guard lock(mu_);
    rate_ = std::max<int64_t>(bps, 1);
  }
  int64_t Rate() {
    std::lock_guard lock(mu_);
    return rate_;
  }

  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo&,
                                             std::shared_ptr<RtpWriter> w) override {
    return MakeRtpWriter([self = weak_from_this(), w](const RtpHeader& h,
                                                      std::span<const uint8_t> p,
                                                      Attributes&) -> base::Result<size_t> {
      auto s = self.lock();
      if (!s) return base::Fail(base::Error("pacer: cerrado"));
      return s->enqueue(w, h, p);
    });
  }

  base::Result<size_t> enqueue(const std::shared_ptr<RtpWriter>& w, const RtpHeader& h,
                               std::span<const uint8_t> p) {
    size_t n = h.MarshalSize() + p.size();
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(base::Error("pacer: cerrado"));
      if (queue_.size() >= kMaxQueue) return base::Fail(base::Error("pacer: cola llena"));
      queue_.push_back({w, h, Bytes(p.begin(), p.end())});
      // A release already under way or waiting for budget takes this one too.
      if (scheduled_) return n;
      scheduled_ = true;
    }
    loop_.Post([self = weak_from_this()] {
      if (auto s = self.lock()) s->release();
    });
    return n;
  }

  base::MaybeError Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::nullopt;
      closed_ = true;
      queue_.clear();
    }
    loop_.Stop();
    return std::nullopt;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxQueue = 20000;
  static constexpr auto kInterval = std::chrono::milliseconds(5);
  static constexpr double kBurstSeconds = 0.02;
  struct Item {
    std::shared_ptr<RtpWriter> w;
    RtpHeader h;
    Bytes payload;
  };

  // On the loop: sends what the budget allows, then comes back for the rest
  // once the budget has had time to refill.
  void release() {
    std::unique_lock lock(mu_);
    auto now = Clock::now();
    double rate = double(rate_);
    // Time spent idle earns at most one burst.
    budget_ = std::min(budget_ + rate * std::chrono::duration<double>(now - last_).count(),
                       std::max(rate * kBurstSeconds, 8.0 * 1500));
    last_ = now;
    while (!closed_ && !queue_.empty() && budget_ > 0) {
      Item it = std::move(queue_.front());
      queue_.pop_front();
      budget_ -= 8.0 * double(it.h.MarshalSize() + it.payload.size());
      lock.unlock();
      Attributes a;
      (void)it.w->Write(it.h, it.payload, a);
      lock.lock();
    }
    if (closed_ || queue_.empty()) {
      scheduled_ = false;
      return;
    }
    loop_.After(kInterval, [self = weak_from_this()] {
      if (auto s = self.lock()) s->release();
    });
  }

  std::mutex mu_;
  std::deque<Item> queue_;
  int64_t rate_;
  double budget_ = 0;  // bits; only the loop touches it and last_
  Clock::time_point last_;
  bool scheduled_ = false;  // a release is posted or waiting for budget
  bool closed_ = false;
  base::Loop loop_{"rtc-pacer"};
};

PacerFactory::PacerFactory(int64_t initial) : initial_(initial) {}

base::Result<std::shared_ptr<Interceptor>> PacerFactory::NewInterceptor(const std::string& id) {
  auto s = std::make_shared<Stage>(initial_);
  std::lock_guard lock(mu_);
  for (auto it = stages_.begin(); it != stages_.end();)
    it = it->second.expired() ? stages_.erase(it) : std::next(it);
  stages_[id] = s;
  return s;
}

bool PacerFactory::SetRate(const std::string& id, int64_t bps) {
  std::shared_ptr<Stage> s;
  {
    std::lock_guard lock(mu_);
    auto it = stages_.find(id);
    if (it == stages_.end()) return false;
    s = it->second.lock();
  }
  if (!s) return false;
  s->SetRate(bps);
  return true;
}

std::optional<int64_t> PacerFactory::Rate(const std::string& id) const {
  std::shared_ptr<Stage> s;
  {
    std::lock_guard lock(mu_);
    auto it = stages_.find(id);
    if (it == stages_.end()) return std::nullopt;
    s = it->second.lock();
  }
  if (!s) return std::nullopt;
  return s->Rate();
}

}  // namespace rtc
