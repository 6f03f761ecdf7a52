// One connection's outgoing side, and callbacks at given times: what the
// server's conversation uses to speak and to keep time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "protocol/messages.h"
#include "server_limits.h"
#include "wsock/wsock.h"

namespace signalserver {

// One connection's outgoing side, for as long as the connection is served.
class Outbox {
 public:
  enum class Sent { ok, tooLarge, gone };

  // limit: the largest message the other side reads; 0 for any.
  Outbox(wsock::Conn& conn, size_t limit) : conn_(&conn), limit_(limit) {}

  template <class T>
  Sent send(std::string_view type, const T& payload) {
    auto env = protocol::Encode(type, payload);
    if (!env) return Sent::gone;
    return sendEnvelope(*env);
  }
  Sent sendRaw(std::string_view type, const base::json::Raw& data) {
    return sendEnvelope(protocol::Envelope{std::string(type), data});
  }
  // Sends what is queued, then closes the connection.
  void finish() {
    std::lock_guard lock(mu_);
    if (conn_) conn_->Finish();
  }
  // The connection's Serve is returning: nothing more goes to it.
  void detach() {
    std::lock_guard lock(mu_);
    conn_ = nullptr;
  }

 private:
  Sent sendEnvelope(const protocol::Envelope& env) {
    auto text = protocol::WireText(env);
    if (!text) return Sent::gone;
    // Never hand a peer what its reader refuses: the agent would end its
    // session (and with it the call) over one message.
    if (limit_ && text->size() > limit_) return Sent::tooLarge;
    std::lock_guard lock(mu_);
    // A peer that does not keep up is cut by the connection itself.
    return conn_ && conn_->Send(std::move(*text)) ? Sent::ok : Sent::gone;
  }

  std::mutex mu_;
  wsock::Conn* conn_;
  size_t limit_;
};

// Callbacks at given times, on one thread of their own.
class Timers {
 public:
  Timers() : thread_([this] { run(); }) {}
  ~Timers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t At(Clock::time_point t, std::function<void()> f) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    byId_[id] = queue_.emplace(t, std::make_pair(id, std::move(f)));
    cv_.notify_all();
    return id;
  }
  // The callback may already be running: callbacks check that what they
  // act on is still as it was.
  void Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    queue_.erase(it->second);
    byId_.erase(it);
  }

 private:
  using Queue = std::multimap<Clock::time_point, std::pair<uint64_t, std::function<void()>>>;

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::time_point at = first->first; Clock::now() < at) {
        cv_.wait_until(lock, at);  // a copy: the entry may go while we wait
        continue;
      }
      auto f = std::move(first->second.second);
      byId_.erase(first->second.first);
      queue_.erase(first);
      lock.unlock();
      f();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  std::map<uint64_t, Queue::iterator> byId_;
  uint64_t next_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace signalserver
