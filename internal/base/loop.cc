#include "base/loop.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#ifdef __linux__
#include <pthread.h>
#endif

namespace base {

struct Loop::State {
  struct Timer {
    TimerId id;
    Clock::duration every;  // zero: once
    std::function<void()> f;
  };
  // Ordered by due time, then by when they were set.
  using Key = std::pair<Clock::time_point, uint64_t>;

  std::mutex mu;
  std::condition_variable wake;  // the loop: work or a nearer deadline
  std::condition_variable ran;   // Cancel: the timer under way has returned
  std::deque<std::function<void()>> posts;
  std::map<Key, Timer> timers;
  std::unordered_map<TimerId, Key> byId;
  uint64_t seq = 0;
  TimerId nextId = 0;
  TimerId running = 0;  // the timer whose function is running
  bool runningCancelled = false;
  bool stopping = false, finishing = false;
  std::thread::id loopThread;

  std::mutex joinMu;
  std::thread thread;

  void schedule(Clock::time_point at, Timer t) {
    Key k{at, ++seq};
    byId[t.id] = k;
    bool first = timers.empty() || k < timers.begin()->first;
    timers.emplace(k, std::move(t));
    if (first) wake.notify_one();
  }

  void run(const std::string& name) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
    (void)name;
#endif
    std::unique_lock lock(mu);
    bool timerTurn = true;  // alternate, so neither kind starves the other
    for (;;) {
      if (stopping) return;
      auto now = Clock::now();
      bool timerDue = !timers.empty() && timers.begin()->first.first <= now;
      if (timerDue && (timerTurn || posts.empty())) {
        timerTurn = false;
        auto node = timers.extract(timers.begin());
        Timer t = std::move(node.mapped());
        byId.erase(t.id);
        running = t.id;
        runningCancelled = false;
        lock.unlock();
        t.f();
        lock.lock();
        running = 0;
        ran.notify_all();
        if (t.every.count() > 0 && !runningCancelled && !stopping && !finishing) {
          auto next = node.key().first + t.every;
          if (auto after = Clock::now(); next <= after) next = after + t.every;
          schedule(next, std::move(t));
        } else {
          // Whatever the function holds goes without the lock held.
          lock.unlock();
          t.f = nullptr;
          lock.lock();
        }
        continue;
      }
      if (!posts.empty()) {
        timerTurn = true;
        auto f = std::move(posts.front());
        posts.pop_front();
        lock.unlock();
        f();
        f = nullptr;
        lock.lock();
        continue;
      }
      if (finishing) return;
      if (timers.empty()) {
        wake.wait(lock);
      } else {
        auto due = timers.begin()->first.first;  // a copy: the timer may go while we wait
        wake.wait_until(lock, due);
      }
    }
  }

  // Marks the loop as ending and hands back what will never run, to be
  // destroyed without the lock.
  void end(bool drainPosts, std::deque<std::function<void()>>& droppedPosts,
           std::map<Key, Timer>& droppedTimers) {
    if (drainPosts)
      finishing = true;
    else {
      stopping = true;
      droppedPosts.swap(posts);
    }
    droppedTimers.swap(timers);
    byId.clear();
    wake.notify_all();
  }
};

namespace {
// Works on a copy of the state: dropping what is queued may destroy the Loop
// itself (a queued function can hold its owner's last reference).
void end(std::shared_ptr<Loop::State> s, bool drain) {
  std::deque<std::function<void()>> posts;
  std::map<Loop::State::Key, Loop::State::Timer> timers;
  bool own;
  {
    std::lock_guard lock(s->mu);
    own = std::this_thread::get_id() == s->loopThread;
    if (!s->stopping) s->end(drain && !own, posts, timers);
  }
  posts.clear();
  timers.clear();
  if (own) return;
  std::lock_guard lock(s->joinMu);
  if (s->thread.joinable()) s->thread.join();
}
void cancel(const std::shared_ptr<Loop::State>& s, Loop::TimerId id, bool wait) {
  if (!id) return;
  std::function<void()> dropped;
  std::unique_lock lock(s->mu);
  if (auto it = s->byId.find(id); it != s->byId.end()) {
    auto node = s->timers.extract(it->second);
    dropped = std::move(node.mapped().f);
    s->byId.erase(it);
  } else if (s->running == id) {
    s->runningCancelled = true;
    if (wait && std::this_thread::get_id() != s->loopThread)
      s->ran.wait(lock, [&] { return s->running != id; });
  }
  lock.unlock();
}
}  // namespace

Loop::Loop(std::string name) : s_(std::make_shared<State>()) {
  std::lock_guard lock(s_->joinMu);
  s_->thread = std::thread([s = s_, name = std::move(name)] { s->run(name); });
  std::lock_guard l(s_->mu);
  s_->loopThread = s_->thread.get_id();
}

Loop::~Loop() {
  auto s = s_;
  end(s, false);
  std::lock_guard lock(s->joinMu);
  if (s->thread.joinable()) s->thread.detach();  // only when destroyed on its own thread
}

bool Loop::Post(std::function<void()> f) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping || s_->finishing) return false;
    s_->posts.push_back(std::move(f));
  }
  s_->wake.notify_one();
  return true;
}

Loop::TimerId Loop::At(Clock::time_point t, std::function<void()> f) {
  std::lock_guard lock(s_->mu);
  if (s_->stopping || s_->finishing) return 0;
  TimerId id = ++s_->nextId;
  s_->schedule(t, {id, Clock::duration::zero(), std::move(f)});
  return id;
}

Loop::TimerId Loop::Every(Clock::duration every, std::function<void()> f) {
  every = std::max<Clock::duration>(every, std::chrono::milliseconds(1));
  std::lock_guard lock(s_->mu);
  if (s_->stopping || s_->finishing) return 0;
  TimerId id = ++s_->nextId;
  s_->schedule(Clock::now() + every, {id, every, std::move(f)});
  return id;
}

void Loop::Cancel(TimerId id) {
  cancel(s_, id, false);
}

void Loop::CancelAndWait(TimerId id) {
  cancel(s_, id, true);
}

void Loop::Stop() {
  end(s_, false);
}

void Loop::Finish() {
  end(s_, true);
}

bool Loop::OnLoop() const {
  std::lock_guard lock(s_->mu);
  return std::this_thread::get_id() == s_->loopThread;
}

}  // namespace base
