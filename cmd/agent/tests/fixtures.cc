/*
 * Runs a WebSocket server and a consent back end inside the test process, both steered by the
 * test. The server's connection handler wraps a connection in a ServerPeer, queues it for Accept,
 * then pumps incoming messages into the peer's queue until reading fails. Tests take messages from
 * that queue, while replies go straight to the connection under the peer's mutex. ScriptedConsent
 * records what it is told and blocks Confirm until an answer is queued or its scope is cancelled.
 */
#include "fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace cmd::agent::testing {

void ServerPeer::Send(const std::string& text) {
  std::lock_guard lock(mu_);
  if (conn_) (void)conn_->Write(hold, text);
}

void ServerPeer::attach(wsock::Conn* c) {
  std::lock_guard lock(mu_);
  conn_ = c;
}

void ServerPeer::detach() {
  // Waits for a Send in progress: the connection goes when this returns.
  std::lock_guard lock(mu_);
  conn_ = nullptr;
}

std::optional<protocol::Envelope> ServerPeer::Next(std::chrono::milliseconds timeout) {
  std::optional<std::string> text;
  base::Select(base::Recv(in, [&](std::optional<std::string> t) { text = std::move(t); }),
               base::After(timeout));
  // Time-out and a closed queue both leave text empty.
  if (!text) return std::nullopt;
  auto env = protocol::ReadEnvelope(*text);
  if (!env) return std::nullopt;
  return *env;
}

std::optional<protocol::Envelope> ServerPeer::NextOf(std::string_view type,
                                                     std::chrono::milliseconds timeout) {
  // One deadline covers all skipped messages: with 5s, a mismatch after 2s leaves about 3s for the
  // next read.
  auto deadline = base::Clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    if (left <= 0ms) return std::nullopt;
    auto env = Next(left);
    // An unreadable message also ends the search, even with time left.
    if (!env) return std::nullopt;
    if (env->Type == type) return env;
  }
}

bool ServerPeer::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = base::Clock::now() + timeout;
  while (base::Clock::now() < deadline) {
    bool closed = false;
    // Discards messages still queued, so read the ones that matter first.
    base::Select(base::Recv(in, [&](std::optional<std::string> t) { closed = !t; }),
                 base::At(deadline));
    if (closed) return true;
  }
  return false;
}

ScriptedServer::ScriptedServer(bool tls) : tls_(tls) {
  wsock::Server::Options o;
  if (tls) {
    auto pair = wsock::MakeSelfSigned("localhost");
    // mkstemp replaces the X's in place, so these must be writable arrays; afterwards they hold
    // the real file names.
    char c[] = "/tmp/agentcertXXXXXX", k[] = "/tmp/agentkeyXXXXXX";
    int cf = mkstemp(c), kf = mkstemp(k);
    (void)!write(cf, pair->certPem.data(), pair->certPem.size());
    (void)!write(kf, pair->keyPem.data(), pair->keyPem.size());
    close(cf);
    close(kf);
    certFile_ = o.certFile = c;
    keyFile_ = o.keyFile = k;
  }
  o.onConn = [this](wsock::Conn& conn, const std::string& path) {
    auto peer = std::make_shared<ServerPeer>();
    // Attached before it is queued, so a test can Send as soon as Accept returns.
    peer->attach(&conn);
    peer->path = path;
    count_++;
    accepted_.TryPut(peer);
    for (;;) {
      auto m = conn.Read(peer->hold);
      if (!m) break;
      peer->in.TryPut(std::move(*m));
    }
    peer->in.Close();
    peer->detach();
  };
  server_ = std::move(*wsock::Server::Listen(o));
}

ScriptedServer::~ScriptedServer() {
  // Handlers reach accepted_ and count_ through this, so the server stops before the members go.
  server_->Stop();
  if (!certFile_.empty()) std::remove(certFile_.c_str());
  if (!keyFile_.empty()) std::remove(keyFile_.c_str());
}

std::string ScriptedServer::URL() const {
  return tls_ ? "wss://localhost:" + std::to_string(Port())
              : "ws://127.0.0.1:" + std::to_string(Port());
}

std::shared_ptr<ServerPeer> ScriptedServer::Accept(std::chrono::milliseconds timeout) {
  std::shared_ptr<ServerPeer> peer;
  base::Select(base::Recv(accepted_, [&](auto p) { peer = p ? *p : nullptr; }),
               base::After(timeout));
  return peer;
}

std::shared_ptr<ServerPeer> ScriptedServer::AcceptRegistered(const std::string& code,
                                                             std::chrono::milliseconds timeout) {
  auto peer = Accept(timeout);
  if (!peer) return nullptr;
  // The timeout applies afresh here, so 5s can mean nearly 10s in all. A different first message
  // gives null rather than being skipped.
  auto reg = peer->Next(timeout);
  if (!reg || reg->Type != "register") return nullptr;
  peer->Send("registered", protocol::Registered{"s1", code, {}});
  return peer;
}

bool ScriptedConsent::Confirm(bool viewOnly, const std::string& techName) {
  {
    // Recorded before blocking, so a test can see the question and then answer it; the lock is
    // released first to keep Questions() usable meanwhile.
    std::lock_guard lock(mu_);
    questions_.push_back({viewOnly, techName});
  }
  cv_.notify_all();
  auto a = answers.Take(closed);
  return a.value_or(false);
}

void ScriptedConsent::SetControlled(bool c) {
  std::lock_guard lock(mu_);
  controlled_.push_back(c);
}

void ScriptedConsent::SetStatus(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    statuses_.push_back(text);
  }
  cv_.notify_all();
}

std::vector<std::string> ScriptedConsent::Statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

std::vector<bool> ScriptedConsent::Controlled() const {
  std::lock_guard lock(mu_);
  return controlled_;
}

std::vector<ScriptedConsent::Question> ScriptedConsent::Questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

bool ScriptedConsent::WaitStatus(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Matches the latest status alone: if "a" is replaced by "b" before this wakes, waiting for "a"
  // times out.
  return cv_.wait_for(lock, timeout,
                      [&] { return !statuses_.empty() && statuses_.back() == text; });
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(2ms))
    if (done()) return true;
  // A last check catches a condition that came true during the final sleep, and makes a zero
  // timeout test once.
  return done();
}

}  // namespace cmd::agent::testing
