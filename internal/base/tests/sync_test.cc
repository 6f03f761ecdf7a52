#include "base/sync.h"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Scope, CancellingAParentEndsChildrenWithItsReasonOnce) {
  Scope root;
  Scope mid = root.Child();
  Scope leaf = mid.Child();
  Scope sibling = root.Child();
  EXPECT_FALSE(leaf.Done());
  EXPECT_EQ(leaf.Err(), std::nullopt);

  const Error why("señal de interrupción");
  mid.Cancel(why);
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(leaf.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(leaf.Err().has_value());
  EXPECT_TRUE(leaf.Err()->Is(why));

  mid.Cancel();  // the first reason stays
  EXPECT_TRUE(mid.Err()->Is(why));

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(sibling.Err()->Is(Scope::Canceled()));
  // A child of an ended scope is born ended.
  EXPECT_TRUE(root.Child().Done());
}

TEST(Scope, HooksRunOnceAndCanBeWithdrawn) {
  Scope s;
  int ran = 0, withdrawn = 0;
  auto keep = s.OnDone([&] { ran++; });
  {
    auto gone = s.OnDone([&] { withdrawn++; });
  }
  s.Cancel();
  s.Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 0);
  int late = 0;
  auto h = s.OnDone([&] { late++; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Scope, ManyShortLivedChildrenDoNotAccumulate) {
  Scope root;
  for (int i = 0; i < 10000; i++) {
    Scope c = root.Child();
    c.Cancel();
  }
  // Were the parent keeping every child's hook, this would run them all.
  int ran = 0;
  auto h = root.OnDone([&] { ran++; });
  root.Cancel();
  EXPECT_EQ(ran, 1);
}

TEST(Scope, WaitForAndCancelFromAnotherThread) {
  Scope s;
  EXPECT_FALSE(s.WaitFor(10ms));
  std::thread t([&] { s.Cancel(); });
  s.Wait();
  t.join();
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(Signal, RaisedOnceAndSeenByEveryWaiter) {
  Signal sig;
  std::atomic<int> woke = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      sig.Wait();
      woke++;
    });
  sig.Raise();
  sig.Raise();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(sig.Raised());
}

TEST(Queue, PutWaitsForRoomOrTheScope) {
  Scope s;
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));

  std::atomic<bool> put = false;
  std::thread writer([&] { put = q.Put(s, 3); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(put);
  EXPECT_EQ(q.Take(s), 1);
  writer.join();
  EXPECT_TRUE(put);

  Scope ending;
  std::thread blocked([&] { put = q.Put(ending, 4); });
  ending.Cancel();
  blocked.join();
  EXPECT_FALSE(put);
  EXPECT_EQ(q.Size(), 2u);
}

TEST(Queue, CloseDrainsThenReportsClosed) {
  Scope s;
  Queue<std::string> q(4);
  q.TryPut("a");
  q.TryPut("b");
  q.Close();
  EXPECT_FALSE(q.TryPut("c"));
  EXPECT_FALSE(q.Put(s, "c"));
  EXPECT_EQ(q.Take(s), "a");
  EXPECT_EQ(q.TryTake(), "b");
  EXPECT_EQ(q.Take(s), std::nullopt);
  EXPECT_TRUE(q.Closed());
}

TEST(Queue, TakeEndsWithTheScopeOrClose) {
  Queue<int> q(1);
  Scope s;
  std::optional<int> got = 5;
  std::thread t([&] { got = q.Take(s); });
  s.Cancel();
  t.join();
  EXPECT_EQ(got, std::nullopt);

  Scope alive;
  got = 5;
  std::thread t2([&] { got = q.Take(alive); });
  std::this_thread::sleep_for(5ms);
  q.Close();
  t2.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Select, TriesCasesInOrderAndRunsOnlyTheWinner) {
  Queue<int> a(1), b(1);
  Scope s;
  a.TryPut(1);
  b.TryPut(2);
  int fromA = 0, fromB = 0;
  size_t i = Select(Recv(a, [&](std::optional<int> v) { fromA = *v; }),
                    Recv(b, [&](std::optional<int> v) { fromB = *v; }), Ended(s));
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(fromA, 1);
  EXPECT_EQ(fromB, 0);
  EXPECT_EQ(b.Size(), 1u);  // the losing case took nothing

  s.Cancel();
  i = Select(Ended(s), Recv(b, [&](std::optional<int> v) { fromB = *v; }));
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(b.Size(), 1u);
}

TEST(Select, ClosedQueueTimersAndSignals) {
  Queue<int> q(1);
  q.Close();
  bool closed = false;
  EXPECT_EQ(Select(Recv(q, [&](std::optional<int> v) { closed = !v; })), 0u);
  EXPECT_TRUE(closed);

  Queue<int> never(1);
  Scope s;
  auto start = Clock::now();
  size_t i = Select(Recv(never, [](std::optional<int>) {}), Ended(s), After(30ms));
  EXPECT_EQ(i, 2u);
  EXPECT_GE(Clock::now() - start, 30ms);
  // The earlier deadline wins between two timers.
  EXPECT_EQ(Select(After(1h), After(1ms)), 1u);

  Signal sig;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    sig.Raise();
  });
  EXPECT_EQ(Select(Recv(never, [](std::optional<int>) {}), Raised(sig)), 1u);
  t.join();
}

TEST(Sleep, EndsEarlyWithTheScope) {
  Scope s;
  EXPECT_TRUE(Sleep(s, 1ms));
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    s.Cancel();
  });
  EXPECT_FALSE(Sleep(s, 1h));
  t.join();
}

// Many writers and readers through a small queue, with select on both sides:
// nothing is lost or duplicated, and everyone ends when the queue closes.
TEST(Queue, StressManyProducersAndConsumers) {
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  Queue<int> q(3);
  Scope s;
  std::mutex mu;
  std::multiset<int> seen;
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; c++) {
    consumers.emplace_back([&] {
      for (bool open = true; open;) {
        Select(Ended(s, [&] { open = false; }), Recv(q, [&](std::optional<int> v) {
                 if (!v) {
                   open = false;
                   return;
                 }
                 std::lock_guard lock(mu);
                 seen.insert(*v);
               }));
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) ASSERT_TRUE(q.Put(s, p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  ASSERT_EQ(seen.size(), size_t(kProducers * kPerProducer));
  int expect = 0;
  for (int v : seen) EXPECT_EQ(v, expect++);
}

TEST(Tasks, JoinsEverythingAndReapsFinishedThreads) {
  std::atomic<int> ran = 0;
  {
    Tasks tasks;
    for (int i = 0; i < 50; i++) tasks.Go([&] { ran++; });
    Scope s;
    tasks.Go([s] { s.Wait(); });
    EXPECT_GE(tasks.Running(), 1u);
    s.Cancel();
    tasks.Wait();
    EXPECT_EQ(tasks.Running(), 0u);
    // A task may start another one in the same group while Wait runs.
    tasks.Go([&] { tasks.Go([&] { ran++; }); });
  }
  EXPECT_EQ(ran, 51);
}

// A task's function may hold something whose destructor waits for the
// thread that starts the next task (a connection that closes on its I/O
// thread, which is also where the next connection's task is started). That
// task must not count as finished, and be joined there, before what it held
// is gone.
TEST(Tasks, ATaskCountsAsDoneOnlyOnceWhatItHeldIsGone) {
  Signal inDestructor, serviced;
  std::atomic<bool> gaveUp = false;
  struct holder {
    Signal& in;
    Signal& serviced;
    std::atomic<bool>& gaveUp;
    ~holder() {
      in.Raise();
      if (Select(Raised(serviced), After(5s)) != 0) gaveUp = true;
    }
  };
  Tasks tasks;
  tasks.Go([h = std::make_shared<holder>(inDestructor, serviced, gaveUp)] {});
  ASSERT_EQ(Select(Raised(inDestructor), After(10s)), 0);
  tasks.Go([] {});  // must not wait for the task still letting go
  serviced.Raise();
  tasks.Wait();
  EXPECT_FALSE(gaveUp);
}

TEST(OnceValue, RemembersTheFirstOutcome) {
  OnceValue<Status> once;
  std::atomic<int> calls = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      const Status& st = once.Get([&]() -> Status {
        calls++;
        return Fail(Error("MFStartup: 0x80004005"));
      });
      EXPECT_FALSE(st.has_value());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace base
