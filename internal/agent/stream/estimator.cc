/*
 * Turns records of sent packets and the receiver's feedback into a target bit rate. onSent stores
 * each packet under its sequence number; onFeedback looks the acknowledged ones up, derives
 * queuing delay, loss, receive rate and send rate, and passes them to the controller. The target
 * goes to the callback when reportDue agrees. The state is guarded by mu_, which callers of the
 * Locked helpers must already hold.
 */
#include "stream/estimator.h"

#include <algorithm>

namespace agent::stream {

using namespace std::chrono_literals;

// start_ reads the clock through now_, so now_ must be declared before it in the class: members
// are initialised in declaration order. The table has one slot for each 16-bit sequence number.
estimator::estimator(int64_t max, std::function<void(int64_t)> onTarget, clock now)
    : now_(std::move(now)),
      start_(now_()),
      sent_(std::make_unique<std::array<sentPacket, 65536>>()),
      ctrl_(max),
      onTarget_(std::move(onTarget)) {}

std::unique_ptr<estimator> newEstimator(int64_t max, std::function<void(int64_t)> onTarget) {
  return std::make_unique<estimator>(max, std::move(onTarget));
}

void estimator::onSent(uint16_t seq, int64_t size) {
  std::lock_guard lock(mu_);
  base::Duration a = since();
  (*sent_)[seq] = sentPacket{a, size, true};
  int64_t atUs = a.count() / 1000;
  // The same cut sentRateLocked makes at the next feedback; made here too
  // so that a receiver that never sends feedback cannot grow the log.
  int64_t cutoff = (a - kSendWindow).count() / 1000;
  while (!sentLog_.empty() && sentLog_.front().at <= cutoff) sentLog_.pop_front();
  sentLog_.push_back(sample{atUs, size});
}

void estimator::onFeedback(const twccFeedback& packet) {
  std::vector<twccAck> acks = parseTWCC(packet);
  int64_t target = 0;
  bool report = false;
  {
    std::lock_guard lock(mu_);
    base::Duration a = since();
    int64_t lost = 0, all = 0;
    std::vector<int64_t> delays;
    while (!arrivals_.empty() && a - arrivals_.front().seen > kArrivalWindow) arrivals_.pop_front();
    for (const auto& ack : acks) {
      const sentPacket& slot = (*sent_)[ack.seq];
      // Sequence numbers wrap after 65,536 packets, so an old slot may belong to an earlier round.
      // Such packets, and ones never sent, count neither as lost nor as received.
      if (!slot.ok || a - slot.at > 10s) continue;
      all++;
      if (!ack.received) {
        lost++;
      } else if (ack.hasTime) {
        if (arrivals_.size() == kArrivalRoom) arrivals_.pop_front();
        arrivals_.push_back(arrival{ack.at, slot.size, a});
        // The two times come from different clocks, so this value alone means nothing. The unknown
        // offset cancels when the base delay is subtracted below.
        delays.push_back(ack.at - slot.at.count() / 1000);
      }
    }
    if (all > 0) lossLog_.push_back(lossMark{a, lost, all});

    if (!delays.empty()) {
      std::sort(delays.begin(), delays.end());
      int64_t d = delays.front();
      int64_t sec = a / 1s;
      // Each slot keeps the lowest delay of one second, and second 65 reuses slot 5 from second
      // 35. The base can thus rise again once an old minimum is 30 s past.
      baseSlot& slot = base_[static_cast<size_t>(sec % 30)];
      if (slot.ok && slot.sec == sec) {
        slot.min = std::min(slot.min, d);
      } else {
        slot = baseSlot{sec, d, true};
      }
      int64_t baseDelay = d;
      for (const auto& b : base_) {
        if (b.ok && sec - b.sec < 30) baseDelay = std::min(baseDelay, b.min);
      }
      // The median resists single late packets. Delays of 40, 42 and 50 ms over a base of 38 ms
      // give 4 ms. The base is at most the smallest delay, so the result is not negative.
      queue_ = std::chrono::microseconds(delays[delays.size() / 2] - baseDelay);
    }

    double loss = lossLocked(a);
    int64_t recvRate = recvRateLocked();
    int64_t sendRate = sentRateLocked(a);
    base::Clock::time_point now = now_();
    target = ctrl_.update(now, queue_, recvRate, sendRate, loss);

    if (onTarget_ && reportDue(target, reported_, now, reportAt_)) {
      reported_ = target;
      reportAt_ = now;
      report = true;
    }
  }
  // Called after the lock is released, so that the callback may use the estimator's own methods.
  if (report) onTarget_(target);
}

bool reportDue(int64_t target, int64_t reported, base::Clock::time_point now,
               base::Clock::time_point reportAt) {
  auto absDiff = [](int64_t x, int64_t y) { return x > y ? x - y : y - x; };
  // A change of more than 5 % is due at once, a smaller one after a second. From 1,000,000, a
  // target of 1,050,000 waits but 1,050,001 does not. A reported value of 0 makes the first target
  // due immediately.
  return target != reported &&
         (reported == 0 || 20 * absDiff(target, reported) > reported || now - reportAt >= 1s);
}

// Counts are summed before dividing, so large reports weigh more: 5 lost of 10 and 0 of 90 give
// 0.05, not 0.25.
double estimator::lossLocked(base::Duration a) {
  while (!lossLog_.empty() && a - lossLog_.front().at > 1s) lossLog_.pop_front();
  int64_t lost = 0, all = 0;
  for (const auto& m : lossLog_) {
    lost += m.lost;
    all += m.all;
  }
  return all == 0 ? 0 : static_cast<double>(lost) / static_cast<double>(all);
}

// Works on the receiver's times, which may be out of order, hence the searches for latest and
// first. The span is at least 100 ms, so three 1,200-byte packets within 10 ms read as 288,000
// bit/s, not ten times that.
int64_t estimator::recvRateLocked() {
  if (arrivals_.empty()) return 0;
  int64_t latest = arrivals_.front().at;
  for (const auto& s : arrivals_) latest = std::max(latest, s.at);
  std::erase_if(arrivals_, [&](const arrival& s) { return s.at <= latest - 500000; });
  int64_t first = latest, bytes = 0;
  for (const auto& s : arrivals_) {
    first = std::min(first, s.at);
    bytes += s.size;
  }
  base::Duration span =
      std::clamp<base::Duration>(std::chrono::microseconds(latest - first), 100ms, 500ms);
  return static_cast<int64_t>(static_cast<double>(bytes) * 8 /
                              std::chrono::duration<double>(span).count());
}

int64_t estimator::sentRateLocked(base::Duration a) {
  int64_t cutoff = (a - 1s).count() / 1000;
  while (!sentLog_.empty() && sentLog_.front().at <= cutoff) sentLog_.pop_front();
  if (sentLog_.empty()) return 0;
  int64_t bytes = 0;
  for (const auto& s : sentLog_) bytes += s.size;
  // The span runs up to now rather than to the last packet, so a pause in sending lowers the rate.
  base::Duration span =
      std::clamp<base::Duration>(a - std::chrono::microseconds(sentLog_.front().at), 100ms, 1s);
  return static_cast<int64_t>(static_cast<double>(bytes) * 8 /
                              std::chrono::duration<double>(span).count());
}

base::Duration estimator::queue() const {
  std::lock_guard lock(mu_);
  return queue_;
}

size_t estimator::sentLogSize() const {
  std::lock_guard lock(mu_);
  return sentLog_.size();
}

size_t estimator::arrivalLogSize() const {
  std::lock_guard lock(mu_);
  return arrivals_.size();
}

int64_t estimator::reported() const {
  std::lock_guard lock(mu_);
  return reported_;
}

}  // namespace agent::stream
