#include <condition_variable>
#include <deque>
#include <thread>

#include "rtc/stages.h"

namespace rtc {

// The budget is counted in bits. It refills continuously at the set rate and
// holds at most kBurst worth of sending, so an idle pacer does not release a
// long backlog at line speed afterwards.
class PacerFactory::Stage : public Interceptor, public std::enable_shared_from_this<Stage> {
 public:
  explicit Stage(int64_t rate) : rate_(rate) {
    thread_ = std::thread([this] { run(); });
  }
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
    }
    cv_.notify_one();
    return n;
  }

  base::MaybeError Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return std::nullopt;
      closed_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return std::nullopt;
  }

 private:
  static constexpr size_t kMaxQueue = 20000;
  static constexpr auto kInterval = std::chrono::milliseconds(5);
  static constexpr double kBurstSeconds = 0.02;
  struct Item {
    std::shared_ptr<RtpWriter> w;
    RtpHeader h;
    Bytes payload;
  };

  void run() {
    using clock = std::chrono::steady_clock;
    double budget = 0;
    auto last = clock::now();
    std::unique_lock lock(mu_);
    while (!closed_) {
      auto now = clock::now();
      double rate = double(rate_);
      budget += rate * std::chrono::duration<double>(now - last).count();
      budget = std::min(budget, std::max(rate * kBurstSeconds, 8.0 * 1500));
      last = now;
      while (!closed_ && !queue_.empty() && budget > 0) {
        Item it = std::move(queue_.front());
        queue_.pop_front();
        budget -= 8.0 * double(it.h.MarshalSize() + it.payload.size());
        lock.unlock();
        Attributes a;
        (void)it.w->Write(it.h, it.payload, a);
        lock.lock();
      }
      if (queue_.empty()) {
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        // Time spent idle earns at most one burst.
        auto now2 = clock::now();
        budget = std::min(budget + rate * std::chrono::duration<double>(now2 - last).count(),
                          std::max(double(rate_) * kBurstSeconds, 8.0 * 1500));
        last = now2;
      } else {
        cv_.wait_for(lock, kInterval, [&] { return closed_; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  int64_t rate_;
  bool closed_ = false;
  std::thread thread_;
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
