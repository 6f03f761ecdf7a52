#include "base/loop.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// What ran, in order, from whichever thread.
struct Trace {
  std::mutex mu;
  std::vector<int> seen;
  void add(int n) {
    std::lock_guard lock(mu);
    seen.push_back(n);
  }
  std::vector<int> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(Loop, RunsPostsInOrderAndTimersByDueTimeOnItsThread) {
  Loop loop("test");
  Trace t;
  std::atomic<bool> onLoop{true};
  auto now = Loop::Clock::now();
  std::promise<void> last;
  // Set out of order; equal due times keep the order they were set in.
  loop.At(now + 30ms, [&] {
    t.add(4);
    last.set_value();
  });
  loop.At(now + 10ms, [&] { t.add(2); });
  loop.At(now + 10ms, [&] { t.add(3); });
  loop.At(now - 1s, [&] { t.add(1); });  // already due: runs at once
  for (int i = 0; i < 3; i++)
    loop.Post([&, i] {
      t.add(10 + i);
      if (!loop.OnLoop()) onLoop = false;
    });
  last.get_future().wait();
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(loop.OnLoop());
  auto seen = t.get();
  std::vector<int> timers, posts;
  for (int n : seen) (n >= 10 ? posts : timers).push_back(n);
  EXPECT_EQ(timers, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(posts, (std::vector<int>{10, 11, 12}));
  EXPECT_GE(Loop::Clock::now() - now, 30ms) << "a timer ran before it was due";
}

TEST(Loop, EveryRepeatsUntilCancelledEvenFromItsOwnRun) {
  Loop loop("test");
  std::atomic<int> runs{0};
  std::promise<void> third;
  Loop::TimerId id = 0;
  std::mutex idMu;
  {
    std::lock_guard lock(idMu);
    id = loop.Every(1ms, [&] {
      if (++runs == 3) {
        std::lock_guard lock(idMu);
        loop.CancelAndWait(id);  // on the loop's own thread: must not wait for itself
        third.set_value();
      }
    });
  }
  third.get_future().wait();
  // A run already scheduled would be seen after one more interval at most.
  std::promise<void> later;
  loop.At(Loop::Clock::now() + 20ms, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_EQ(runs, 3);
  loop.Cancel(id);  // already gone: nothing happens
  loop.Cancel(12345);
}

TEST(Loop, ATimerCancelledWhileTheLoopWaitsForItNeverRuns) {
  Loop loop("test");
  std::atomic<bool> ran{false};
  auto far = loop.After(1h, [&] { ran = true; });
  auto near = loop.After(1ms, [&] { ran = true; });
  loop.Cancel(near);
  loop.Cancel(far);  // the loop sleeps until this one's time
  std::promise<void> done;
  loop.After(5ms, [&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_FALSE(ran);
}

TEST(Loop, CancelAndWaitWaitsForARunUnderWayOnAnotherThread) {
  Loop loop("test");
  std::promise<void> started, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> cancelReturned{false}, sawReturn{false};
  auto id = loop.After(0ms, [&] {
    started.set_value();
    releaseFuture.wait();
    // Whatever the canceller has done by now, it cannot have returned.
    sawReturn = cancelReturned.load();
  });
  started.get_future().wait();
  std::thread canceller([&] {
    loop.CancelAndWait(id);
    cancelReturned = true;
  });
  release.set_value();
  canceller.join();
  EXPECT_FALSE(sawReturn);
  EXPECT_TRUE(cancelReturned);
}

TEST(Loop, StopDropsWhatIsQueuedAndFinishRunsPostsFirst) {
  struct Case {
    const char* name;
    bool finish;
    std::vector<int> want;
  };
  for (const Case& c : {Case{"stop", false, {1}}, Case{"finish", true, {1, 2, 3}}}) {
    SCOPED_TRACE(c.name);
    Loop loop("test");
    Trace t;
    std::promise<void> started, release;
    auto gate = release.get_future().share();
    loop.Post([&] {
      t.add(1);
      started.set_value();
      gate.wait();
    });
    started.get_future().wait();
    loop.Post([&] { t.add(2); });
    loop.Post([&] { t.add(3); });
    loop.After(0ms, [&] { t.add(99); });  // timers never outlive either
    std::thread ender([&] { c.finish ? loop.Finish() : loop.Stop(); });
    // Let the ender mark the loop before the running function returns.
    while (loop.Post([] {})) std::this_thread::yield();
    release.set_value();
    ender.join();
    EXPECT_EQ(t.get(), c.want);
    EXPECT_FALSE(loop.Post([&] { t.add(4); }));
    EXPECT_EQ(loop.At(Loop::Clock::now(), [] {}), 0u);
    loop.Stop();  // again: nothing
  }
}

TEST(Loop, MayBeDestroyedFromItsOwnThread) {
  auto loop = std::make_unique<Loop>("test");
  auto* raw = loop.get();
  std::promise<void> queued, destroyed;
  auto gate = queued.get_future();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The loop is destroyed only once both are queued: posting to it after
  // that would be the test's own use after free.
  raw->Post([&] {
    gate.wait();
    loop.reset();
    destroyed.set_value();
  });
  raw->Post([flag] { *flag = true; });
  queued.set_value();
  destroyed.get_future().wait();
  // What was queued behind the destruction never runs; the thread ends on its own.
  EXPECT_FALSE(loop);
  EXPECT_EQ(flag.use_count(), 1) << "the queued function was not dropped";
  EXPECT_FALSE(*flag);
}

}  // namespace
}  // namespace base
