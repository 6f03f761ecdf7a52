#include "stream/estimator.h"

#include <gtest/gtest.h>

namespace agent::stream {
namespace {

using namespace std::chrono_literals;
using base::Clock;

// An estimator on a clock the test moves.
struct Fixture {
  Clock::time_point now = Clock::time_point() + 1000s;
  std::vector<int64_t> targets;
  estimator est{3000000, [this](int64_t t) { targets.push_back(t); }, [this] { return now; }};
};

// Feedback acknowledging seq.. as received with the given arrival times
// (microseconds; the reference time is 0).
twccFeedback received(uint16_t base, const std::vector<int64_t>& arrivals) {
  twccFeedback fb;
  fb.baseSeq = base;
  fb.statusCount = static_cast<uint16_t>(arrivals.size());
  statusVectorChunk v;
  int64_t t = 0;
  for (int64_t a : arrivals) {
    v.symbols.push_back(2);
    fb.deltas.push_back(a - t);
    t = a;
  }
  fb.chunks.push_back(v);
  return fb;
}

twccFeedback lost(uint16_t base, uint16_t count) {
  twccFeedback fb;
  fb.baseSeq = base;
  fb.statusCount = count;
  fb.chunks.push_back(runLengthChunk{0, count});
  return fb;
}

TEST(Estimator, UnknownAndStaleAcknowledgementsCountNowhere) {
  Fixture f;
  f.est.onSent(1, 1000);
  f.now += 11s;
  f.est.onFeedback(received(1, {5000, 6000}));  // 1 is 11 s old, 2 was never sent
  EXPECT_EQ(f.est.queue(), 0ns);
  EXPECT_EQ(f.est.recvRateLocked(), 0);
  // The controller still ran: the first target is reported.
  EXPECT_EQ(f.targets, std::vector<int64_t>{3000000});
}

TEST(Estimator, MedianAboveTheBaseDelay) {
  Fixture f;
  for (uint16_t s = 0; s < 4; s++) f.est.onSent(s, 1200);
  f.est.onFeedback(received(0, {5000, 5200, 5400, 9000}));
  EXPECT_EQ(f.est.queue(), 400us);  // the upper middle of four, above the lowest
}

TEST(Estimator, SequenceNumbersWrapToTheLatestSend) {
  Fixture f;
  f.est.onSent(7, 100);
  f.est.onFeedback(received(7, {1000}));  // base delay 1 ms
  f.now += 1s;
  for (int i = 0; i < 65536; i++) f.est.onSent(static_cast<uint16_t>(8 + i), 100);
  // Sequence 7 was sent again just now, 1 s after its first send: its
  // one-way sample is 21 ms above the first one's only if matched to the
  // new send (arrival 1,022,000 µs minus send at 1,000,000 µs).
  f.est.onFeedback(received(7, {1022000}));
  EXPECT_EQ(f.est.queue(), 21ms);
}

TEST(Estimator, AllLostLeavesTheQueueAndCutsForLoss) {
  Fixture f;
  for (uint16_t s = 0; s < 100; s++) f.est.onSent(s, 1200);
  f.est.onFeedback(received(0, {5000}));
  f.now += 10ms;
  base::Duration before = f.est.queue();
  f.est.onFeedback(lost(1, 99));
  EXPECT_EQ(f.est.queue(), before);
  // 99 of 100 lost within the last second, sending well over half of the
  // target: a loss cut of about half (3,000,000 × (1 − 0.5 × 0.99)).
  ASSERT_EQ(f.targets.size(), 2u);
  EXPECT_EQ(f.targets[1], 1515000);
}

TEST(Estimator, BaseDelayWindowIsThirtySeconds) {
  struct Case {
    base::Duration later;
    base::Duration queue;
  };
  const Case cases[] = {{29s, 4ms}, {31s, 0ms}};
  for (const auto& c : cases) {
    Fixture f;
    f.est.onSent(0, 100);
    f.est.onFeedback(received(0, {1000}));  // lowest sample 1 ms, second 0
    f.now += c.later;
    f.est.onSent(1, 100);
    // Sent at `later`, arriving 5 ms after it on the receiver's clock.
    int64_t sentUs = std::chrono::duration_cast<std::chrono::microseconds>(c.later).count();
    f.est.onFeedback(received(1, {sentUs + 5000}));
    EXPECT_EQ(f.est.queue(), c.queue) << c.later.count();
  }
}

TEST(Estimator, ReportRule) {
  const Clock::time_point T = Clock::time_point() + 100s;
  struct Case {
    int64_t target;
    base::Duration after;
    bool want;
  };
  const Case cases[] = {
      {1040000, 500ms, false}, {1050000, 500ms, false}, {1060000, 500ms, true},
      {940000, 500ms, true},   {1040000, 1s, true},     {1000000, 5s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportDue(c.target, 1000000, T + c.after, T), c.want) << c.target;
  }
  EXPECT_TRUE(reportDue(5, 0, T, Clock::time_point()));
}

TEST(Estimator, UnchangedTargetsAreNotReportedAgain) {
  Fixture f;
  for (int i = 0; i < 10; i++) {
    f.est.onSent(static_cast<uint16_t>(i), 1000);
    f.est.onFeedback(received(static_cast<uint16_t>(i), {1000 + i * 1000}));
    f.now += 2s;
  }
  EXPECT_EQ(f.targets, std::vector<int64_t>{3000000});  // at the maximum all along
}

TEST(Estimator, Rates) {
  Fixture f;
  // 30,000 bytes sent in the first 0.3 s, the first packet at the start.
  for (int i = 0; i < 30; i++) {
    f.est.onSent(static_cast<uint16_t>(i), 1000);
    if (i < 29) f.now += 300ms / 29;
  }
  f.now = Clock::time_point() + 1000s + 300ms;
  EXPECT_EQ(f.est.sentRateLocked(300ms), 800000);
  // 10,000 bytes arriving within 50 ms: the span is raised to 100 ms.
  std::vector<int64_t> arrivals;
  for (int i = 0; i < 10; i++) arrivals.push_back(100000 + i * 5000);
  f.est.onFeedback(received(0, arrivals));
  EXPECT_EQ(f.est.recvRateLocked(), 800000);
}

TEST(Estimator, SendLogStaysBoundedWithoutFeedback) {
  Fixture f;
  // Ten minutes at 1,000 packets a second with no feedback at all.
  for (int i = 0; i < 600 * 1000; i++) {
    f.est.onSent(static_cast<uint16_t>(i), 1200);
    f.now += 1ms;
  }
  EXPECT_LE(f.est.sentLogSize(), 1001u);
  EXPECT_TRUE(f.targets.empty());
}

// A peer that acknowledges the same packets over and over with arrival
// times that never move on cannot grow the arrival log: our clock and a
// count bound it.
TEST(Estimator, ArrivalLogStaysBoundedAgainstRepeatedFeedback) {
  Fixture f;
  for (uint16_t s = 0; s < 100; s++) f.est.onSent(s, 1200);
  std::vector<int64_t> same(100, 5000);  // zero deltas
  for (int i = 0; i < 2000; i++) {
    f.est.onFeedback(received(0, same));
    f.now += 100us;
    ASSERT_LE(f.est.arrivalLogSize(), estimator::kArrivalRoom);
  }
  // Once the feedback stops, a second of our time clears what it left.
  f.now += 1001ms;
  f.est.onFeedback(received(0, {}));
  EXPECT_EQ(f.est.arrivalLogSize(), 0u);
}

}  // namespace
}  // namespace agent::stream
