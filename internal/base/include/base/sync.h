// The task kit: cancellation scopes, raise-once signals, bounded queues with
// close, a select over any of them plus timers, task groups and once-guards.
// Scope, Signal and Queue are handles: copies refer to the same object, so
// they can be handed to tasks by value.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// One waiting thread inside Select or a blocking call.
class Waiter {
 public:
  void Notify();
  // Waits for a notification or the deadline; clears the notification.
  void Wait(std::optional<Clock::time_point> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// The set of waiters that a waitable object wakes on every change.
class Notifier {
 public:
  void Add(Waiter* w);
  void Remove(Waiter* w);
  void NotifyAll();

 private:
  std::mutex mu_;
  std::vector<Waiter*> waiters_;
};

namespace detail {
// Raised-once state shared by Scope and Signal.
struct EventState {
  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
  uint64_t nextHook = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks;
  std::thread::id hookRunner;  // the thread running the hooks, while it does
  std::condition_variable hooksDone;
  Notifier notifier;
  std::shared_ptr<void> parentHook;  // keeps the registration with the parent alive

  // Returns false when already raised.
  bool raise(std::optional<Error> why);
  uint64_t addHook(std::function<void()> f);  // runs f now (returns 0) when done
  void removeHook(uint64_t id);
};
}  // namespace detail

// A nestable cancellation token. Cancelling a scope cancels its children;
// cancelling twice does nothing; the first reason is kept.
class Scope {
 public:
  Scope();  // a root that ends only when cancelled

  Scope Child() const;
  void Cancel() const;
  void Cancel(Error why) const;

  bool Done() const;
  MaybeError Err() const;  // why it ended; none while alive
  void Wait() const;
  bool WaitFor(Duration d) const;  // true when the scope has ended

  // Runs f once when the scope ends (at once when it already has), on the
  // cancelling thread, so f must be short and must not block. The hook is
  // removed when the returned handle is destroyed; once that has returned, f
  // is not running and will not run.
  [[nodiscard]] std::shared_ptr<void> OnDone(std::function<void()> f) const;

  Notifier& notifier() const { return s_->notifier; }
  bool ready() const { return Done(); }

  // The reason of a plain Cancel().
  static const Error& Canceled();

 private:
  std::shared_ptr<detail::EventState> s_;
};

// Raised once, stays raised; every waiter sees it.
class Signal {
 public:
  Signal();
  void Raise() const;
  bool Raised() const;
  void Wait() const;
  Notifier& notifier() const { return s_->notifier; }
  bool ready() const { return Raised(); }

 private:
  std::shared_ptr<detail::EventState> s_;
};

// A first-in-first-out queue with fixed room, closable. A closed queue hands
// out what it still holds, then reports closed; puts into it fail.
template <class T>
class Queue {
 public:
  explicit Queue(size_t room = 1) : s_(std::make_shared<State>()) { s_->room = room; }

  // Waits for room; false when the scope ended first or the queue is closed.
  bool Put(const Scope& scope, T v) const {
    Waiter w;
    s_->notifier.Add(&w);
    scope.notifier().Add(&w);
    bool ok = false;
    for (;;) {
      if (scope.Done()) break;
      if (TryPutInto(v, ok)) break;
      w.Wait(std::nullopt);
    }
    scope.notifier().Remove(&w);
    s_->notifier.Remove(&w);
    return ok;
  }

  bool TryPut(T v) const {
    bool ok = false;
    TryPutInto(v, ok);
    return ok;
  }

  // Waits for an element; none when the queue is closed and empty, or the
  // scope ended first.
  std::optional<T> Take(const Scope& scope) const {
    Waiter w;
    s_->notifier.Add(&w);
    scope.notifier().Add(&w);
    std::optional<T> out;
    for (;;) {
      bool closed = false;
      out = TakeOrClosed(closed);
      if (out || closed || scope.Done()) break;
      w.Wait(std::nullopt);
    }
    scope.notifier().Remove(&w);
    s_->notifier.Remove(&w);
    return out;
  }

  std::optional<T> TryTake() const {
    bool closed;
    return TakeOrClosed(closed);
  }

  void Close() const {
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
    }
    s_->notifier.NotifyAll();
  }

  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }
  size_t Room() const { return s_->room; }

  // For Select: an element is available or the queue is closed.
  std::optional<T> TakeOrClosed(bool& closed) const {
    std::optional<T> out;
    {
      std::lock_guard lock(s_->mu);
      closed = false;
      if (!s_->items.empty()) {
        out.emplace(std::move(s_->items.front()));
        s_->items.pop_front();
      } else {
        closed = s_->closed;
        return out;
      }
    }
    s_->notifier.NotifyAll();  // room for a waiting writer
    return out;
  }
  Notifier& notifier() const { return s_->notifier; }

 private:
  bool TryPutInto(T& v, bool& ok) const {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) {
        ok = false;
        return true;
      }
      if (s_->items.size() >= s_->room) return false;
      s_->items.push_back(std::move(v));
    }
    ok = true;
    s_->notifier.NotifyAll();
    return true;
  }

  struct State {
    std::mutex mu;
    std::deque<T> items;
    size_t room = 1;
    bool closed = false;
    Notifier notifier;
  };
  std::shared_ptr<State> s_;
};

// An empty notification or request, for queues that only count.
struct Empty {};

// ---- Select -------------------------------------------------------------
// Waits until one case is ready and runs its handler (after the wait has
// ended, outside any lock). Cases are tried in order, so an earlier case wins
// when several are ready at once. Returns the index of the case that ran.

template <class T, class F>
struct RecvCase {
  Queue<T> q;
  F f;
  std::optional<T> v;
  bool closed = false;
  void subscribe(Waiter* w) { q.notifier().Add(w); }
  void unsubscribe(Waiter* w) { q.notifier().Remove(w); }
  std::optional<Clock::time_point> deadline() const { return std::nullopt; }
  bool tryFire() {
    v = q.TakeOrClosed(closed);
    return v.has_value() || closed;
  }
  void run() { f(std::move(v)); }  // none: the queue is closed
};

template <class E, class F>
struct EventCase {
  E e;
  F f;
  void subscribe(Waiter* w) { e.notifier().Add(w); }
  void unsubscribe(Waiter* w) { e.notifier().Remove(w); }
  std::optional<Clock::time_point> deadline() const { return std::nullopt; }
  bool tryFire() { return e.ready(); }
  void run() { f(); }
};

template <class F>
struct TimerCase {
  Clock::time_point at;
  F f;
  void subscribe(Waiter*) {}
  void unsubscribe(Waiter*) {}
  std::optional<Clock::time_point> deadline() const { return at; }
  bool tryFire() { return Clock::now() >= at; }
  void run() { f(); }
};

inline constexpr auto noop = [] {};

template <class T, class F>
RecvCase<T, F> Recv(const Queue<T>& q, F f) {
  return RecvCase<T, F>{q, std::move(f), std::nullopt};
}
template <class F = decltype(noop)>
EventCase<Scope, F> Ended(const Scope& s, F f = noop) {
  return EventCase<Scope, F>{s, std::move(f)};
}
template <class F = decltype(noop)>
EventCase<Signal, F> Raised(const Signal& s, F f = noop) {
  return EventCase<Signal, F>{s, std::move(f)};
}
template <class F = decltype(noop)>
TimerCase<F> At(Clock::time_point t, F f = noop) {
  return TimerCase<F>{t, std::move(f)};
}
template <class F = decltype(noop)>
TimerCase<F> After(Duration d, F f = noop) {
  return TimerCase<F>{Clock::now() + d, std::move(f)};
}

template <class... Cases>
size_t Select(Cases&&... cases) {
  constexpr size_t none = std::numeric_limits<size_t>::max();
  Waiter w;
  (cases.subscribe(&w), ...);
  std::optional<Clock::time_point> deadline;
  auto earliest = [&](std::optional<Clock::time_point> d) {
    if (d && (!deadline || *d < *deadline)) deadline = d;
  };
  (earliest(cases.deadline()), ...);
  size_t fired = none;
  for (;;) {
    size_t i = 0;
    ((fired == none && cases.tryFire() ? (fired = i) : 0, ++i), ...);
    if (fired != none) break;
    w.Wait(deadline);
  }
  (cases.unsubscribe(&w), ...);
  size_t i = 0;
  ((i++ == fired ? (cases.run(), 0) : 0), ...);
  return fired;
}

// Waits for d to pass (true) or the scope to end first (false).
bool Sleep(const Scope& scope, Duration d);

// ---- Tasks --------------------------------------------------------------
// Threads owned by a group: Wait() and the destructor join them all, so no
// task outlives its owner. Finished threads are reaped as new ones start.
class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Go(std::function<void()> f);
  void Wait();
  size_t Running() const;

 private:
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::vector<Task> tasks_;
};

// A value computed once, by the first caller; later callers get the same
// outcome (success or failure) without running it again.
template <class T>
class OnceValue {
 public:
  template <class F>
  const T& Get(F&& f) {
    std::call_once(flag_, [&] { v_.emplace(std::forward<F>(f)()); });
    return *v_;
  }

 private:
  std::once_flag flag_;
  std::optional<T> v_;
};

}  // namespace base
