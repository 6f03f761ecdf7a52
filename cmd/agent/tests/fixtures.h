// Test doubles for the agent's sessions: a scripted signaling server and a
// scripted consent back end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "consent.h"
#include "protocol/messages.h"
#include "wsock/wsock.h"

namespace cmd::agent::testing {

using namespace std::chrono_literals;

// One agent connection as the server sees it.
class ServerPeer {
 public:
  std::string path;
  base::Queue<std::string> in{1024};  // messages from the agent; closed when it goes
  base::Scope hold;                   // cancel to drop the connection

  // Writes while the connection lasts; a no-op once the agent has gone.
  void Send(const std::string& text);
  template <class T>
  void Send(std::string_view type, const T& payload) {
    Send(*protocol::WireText(*protocol::Encode(type, payload)));
  }
  // The next message from the agent, as an envelope; none on time-out or close.
  std::optional<protocol::Envelope> Next(std::chrono::milliseconds timeout = 5s);
  // Skips messages until one of the type arrives.
  std::optional<protocol::Envelope> NextOf(std::string_view type,
                                           std::chrono::milliseconds timeout = 5s);
  // Waits until the agent's side has gone.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);

  // The server's side of the connection, while it lasts.
  void attach(wsock::Conn* c);
  void detach();

 private:
  std::mutex mu_;
  wsock::Conn* conn_ = nullptr;
};

class ScriptedServer {
 public:
  // TLS with a self-signed certificate for "localhost" when tls is set.
  explicit ScriptedServer(bool tls = false);
  ~ScriptedServer();
  std::string URL() const;  // ws://127.0.0.1:port or wss://localhost:port
  uint16_t Port() const { return server_->Port(); }
  // The next connection; none on time-out.
  std::shared_ptr<ServerPeer> Accept(std::chrono::milliseconds timeout = 5s);
  // Accepts, reads "register" and answers "registered" with the code.
  std::shared_ptr<ServerPeer> AcceptRegistered(const std::string& code,
                                               std::chrono::milliseconds timeout = 5s);
  size_t Accepted() const { return count_; }

 private:
  bool tls_;
  std::string certFile_, keyFile_;
  base::Queue<std::shared_ptr<ServerPeer>> accepted_{64};
  std::atomic<size_t> count_ = 0;
  std::unique_ptr<wsock::Server> server_;
};

// A consent back end driven by the test.
class ScriptedConsent final : public Consenter {
 public:
  struct Question {
    bool viewOnly;
    std::string name;
  };
  bool Confirm(bool viewOnly, const std::string& techName) override;
  base::Queue<base::Empty> Revoked() override { return revoked; }
  void SetControlled(bool c) override;
  void SetStatus(const std::string& text) override;
  base::Signal Terminated() override { return terminated; }

  std::vector<std::string> Statuses() const;
  std::vector<bool> Controlled() const;
  std::vector<Question> Questions() const;
  bool WaitStatus(const std::string& text, std::chrono::milliseconds timeout = 5s) const;

  base::Queue<bool> answers{16};  // the user's answers, in order
  base::Queue<base::Empty> revoked{1};
  base::Signal terminated;
  base::Scope closed;  // cancel to make open questions return false

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> statuses_;
  std::vector<bool> controlled_;
  std::vector<Question> questions_;
};

// Polls done until it holds or the timeout passes; whether it held.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s);

}  // namespace cmd::agent::testing
