/*
 * Provides one-shot events, cancellation built on them, and a set of joinable threads. Scope and
 * Signal are handles to a shared EventState that goes from pending to done once and never back.
 * That change wakes the registered waiters first and then runs the hooks, on the thread that
 * raised it. A HookHandle ties a hook to its owner: destroying the handle removes the hook.
 */
#include "base/sync.h"

#include <algorithm>

namespace base {

void Waiter::Notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

// A notification is remembered, so one that comes before the wait makes it return at once, and
// several merge into one. Nothing tells a timeout from a wake-up; the caller must check its
// condition again.
void Waiter::Wait(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  if (deadline) {
    cv_.wait_until(lock, *deadline, [&] { return notified_; });
  } else {
    cv_.wait(lock, [&] { return notified_; });
  }
  notified_ = false;
}

void Notifier::Add(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void Notifier::Remove(Waiter* w) {
  std::lock_guard lock(mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

// The lock is held throughout, so a waiter is not touched again once Remove has taken it out.
void Notifier::NotifyAll() {
  std::lock_guard lock(mu_);
  for (Waiter* w : waiters_) w->Notify();
}

namespace detail {

// The first call wins; later ones return false and leave err alone. Hooks run without the lock, so
// they may call Done or Err on the same state.
bool EventState::raise(std::optional<Error> why) {
  std::vector<std::pair<uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mu);
    if (done) return false;
    done = true;
    err = std::move(why);
    run.swap(hooks);
    hookRunner = std::this_thread::get_id();
  }
  notifier.NotifyAll();
  for (auto& [id, f] : run) f();
  {
    std::lock_guard lock(mu);
    hookRunner = {};
  }
  hooksDone.notify_all();
  return true;
}

// Runs f at once, on the calling thread, if the event is already done. The 0 returned then tells
// HookHandle there is nothing to remove.
uint64_t EventState::addHook(std::function<void()> f) {
  {
    std::lock_guard lock(mu);
    if (!done) {
      hooks.emplace_back(++nextHook, std::move(f));
      return nextHook;
    }
  }
  f();
  return 0;
}

// After this returns, the hook is not running on another thread. A hook that removes itself is not
// made to wait, since it would wait for its own end.
void EventState::removeHook(uint64_t id) {
  std::unique_lock lock(mu);
  std::erase_if(hooks, [&](const auto& h) { return h.first == id; });
  // A hook being run by another thread finishes before its owner goes on.
  if (hookRunner != std::thread::id() && hookRunner != std::this_thread::get_id()) {
    hooksDone.wait(lock, [&] { return hookRunner == std::thread::id(); });
  }
}

}  // namespace detail

namespace {
struct HookHandle {
  HookHandle(std::weak_ptr<detail::EventState> o, uint64_t i) : owner(std::move(o)), id(i) {}
  HookHandle(const HookHandle&) = delete;
  HookHandle& operator=(const HookHandle&) = delete;
  std::weak_ptr<detail::EventState> owner;
  uint64_t id;
  ~HookHandle() {
    if (auto s = owner.lock(); s && id != 0) s->removeHook(id);
  }
};
}  // namespace

Scope::Scope() : s_(std::make_shared<detail::EventState>()) {}

const Error& Scope::Canceled() {
  static const Error e("context canceled");
  return e;
}

// Ending the parent ends the child with the same error, but not the reverse. The hook holds weak
// pointers, so the parent does not keep its children alive.
Scope Scope::Child() const {
  Scope child;
  std::weak_ptr<detail::EventState> weakChild = child.s_;
  std::weak_ptr<detail::EventState> parent = s_;
  uint64_t id = s_->addHook([weakChild, parent] {
    auto c = weakChild.lock();
    auto p = parent.lock();
    if (c) c->raise(p && p->err ? p->err : std::optional<Error>(Canceled()));
  });
  child.s_->parentHook = std::make_shared<HookHandle>(s_, id);
  return child;
}

void Scope::Cancel() const {
  s_->raise(Canceled());
}
void Scope::Cancel(Error why) const {
  s_->raise(std::move(why));
}

bool Scope::Done() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}

MaybeError Scope::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

void Scope::Wait() const {
  Select(Ended(*this));
}

bool Scope::WaitFor(Duration d) const {
  // Done covers the case where the time runs out just as the scope ends.
  return Select(After(d), Ended(*this)) == 1 || Done();
}

std::shared_ptr<void> Scope::OnDone(std::function<void()> f) const {
  uint64_t id = s_->addHook(std::move(f));
  return std::make_shared<HookHandle>(s_, id);
}

Signal::Signal() : s_(std::make_shared<detail::EventState>()) {}
void Signal::Raise() const {
  s_->raise(std::nullopt);
}
bool Signal::Raised() const {
  std::lock_guard lock(s_->mu);
  return s_->done;
}
void Signal::Wait() const {
  Select(base::Raised(*this));
}

bool Sleep(const Scope& scope, Duration d) {
  return Select(Ended(scope), After(d)) == 1;
}

void Tasks::Go(std::function<void()> f) {
  std::vector<std::thread> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(it->t));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    // The function (and whatever it holds) is destroyed before the task
    // counts as done: a finished task is joined by the next Go, and a
    // capture whose destructor waits on that caller would never let it.
    tasks_.push_back(Task{std::thread([f = std::move(f), done]() mutable {
                            f();
                            f = nullptr;
                            done->store(true);
                          }),
                          done});
  }
  // Joined outside the lock, so other callers are not held up while these threads exit.
  for (auto& t : finished) t.join();
}

void Tasks::Wait() {
  // A task may call Go while it is being joined, so the list is taken again until it is empty. A
  // task must not call this on its own set, as it would join itself.
  for (;;) {
    std::vector<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) t.t.join();
  }
}

size_t Tasks::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += !t.done->load();
  return n;
}

}  // namespace base
