#include "stream/ratecontroller.h"

#include <gtest/gtest.h>

namespace agent::stream {
namespace {

using namespace std::chrono_literals;
using base::Clock;

const Clock::time_point T0 = Clock::time_point() + 1000s;

TEST(RateController, DelayCuts) {
  struct Case {
    base::Duration queue;
    int64_t want;
  };
  const Case cases[] = {{200ms, 1275000}, {600ms, 1050000}, {1500ms, 750000}, {81ms, 1275000}};
  for (const auto& c : cases) {
    rateController rc(2000000);
    EXPECT_EQ(rc.update(T0, c.queue, 1500000, 1800000, 0), c.want) << c.queue.count();
  }
}

TEST(RateController, HoldOffsAndTheDecisionTable) {
  rateController rc(2000000);
  // A cut that would raise the target keeps it, but still counts as a cut.
  EXPECT_EQ(rc.update(T0, 200ms, 5000000, 1800000, 0), 2000000);
  EXPECT_EQ(rc.update(T0 + 500ms, 0ms, 0, 0, 0), 2000000);  // clear, but within 1 s of the cut
  EXPECT_EQ(rc.update(T0 + 600ms, 200ms, 1500000, 1800000, 0), 1275000);
  EXPECT_EQ(rc.update(T0 + 800ms, 200ms, 1000000, 1800000, 0), 1275000);  // 200 ms later: held
  EXPECT_EQ(rc.update(T0 + 900ms, 200ms, 1000000, 1800000, 0), 850000);   // 300 ms later: cut
  // Sending less than half the target: no cut for delay or loss, and no increase.
  EXPECT_EQ(rc.update(T0 + 5s, 200ms, 1000000, 400000, 0.5), 850000);
  // Nothing measured to arrive: holds.
  EXPECT_EQ(rc.update(T0 + 6s, 200ms, 0, 850000, 0), 850000);
  // Loss cuts by half the ratio, once a second.
  EXPECT_EQ(rc.update(T0 + 7s, 0ms, 0, 850000, 0.2), 765000);
  EXPECT_EQ(rc.update(T0 + 7500ms, 0ms, 0, 850000, 0.2), 765000);
  EXPECT_EQ(rc.update(T0 + 8s, 0ms, 0, 850000, 0.2), 688500);
  // Between the thresholds the target holds.
  EXPECT_EQ(rc.update(T0 + 10s, 60ms, 0, 0, 0), 688500);
  EXPECT_EQ(rc.update(T0 + 11s, 0ms, 0, 0, 0.05), 688500);
}

TEST(RateController, ClearPathGrowth) {
  rateController rc(3000000);
  // Start from a cut so there is room to grow.
  rc.update(T0, 0ms, 0, 3000000, 0.5);  // 3,000,000 * 0.75
  ASSERT_EQ(rc.target(), 2250000);
  EXPECT_EQ(rc.update(T0 + 1s, 0ms, 0, 0, 0), 2250000 * 105 / 100);  // dt capped at 500 ms
  int64_t t = rc.target();
  EXPECT_EQ(rc.update(T0 + 1200ms, 0ms, 0, 0, 0), static_cast<int64_t>(t * 1.02));
  for (int i = 0; i < 100; i++) rc.update(T0 + 2s + i * 1s, 0ms, 0, 0, 0);
  EXPECT_EQ(rc.target(), 3000000);

  rateController first(3000000);
  EXPECT_EQ(first.update(T0, 0ms, 0, 0, 0), 3000000);  // dt 0 on the first update
  rateController small(100000);
  EXPECT_EQ(small.update(T0, 500ms, 1000, 100000, 0), 100000);  // max below min wins
  EXPECT_EQ(small.update(T0 + 2s, 0ms, 0, 0, 0), 100000);
}

TEST(RateController, PacingFor) {
  struct Case {
    int64_t target, want;
  };
  const Case cases[] = {{100000, 2000000},  {250000, 2000000},   {1000000, 8000000},
                        {1234567, 9876536}, {3000000, 24000000}, {5000000, 25000000},
                        {0, 2000000},       {-5, 2000000},       {INT64_MAX, 25000000}};
  for (const auto& c : cases) EXPECT_EQ(pacingFor(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace agent::stream
