// One connection's outgoing side: what the server's conversation uses to
// speak.
#pragma once

#include <mutex>
#include <string_view>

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

}  // namespace signalserver
