// One signaling session: the WebSocket connection to the support server and
// everything built for it, from the dial until the connection fails.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "consent.h"
#include "options.h"
#include "protocol/messages.h"
#include "routing.h"
#include "rtc/transport.h"

namespace cmd::agent {

// What every session shares with the process.
struct ProcessState {
  base::Scope scope;               // ends with the interrupt signal or the user's termination
  std::atomic<bool> stop = false;  // the user ended the assistance; never set back
  Consenter* consent = nullptr;
  // The same back end, when it tells the sessions that a question is open
  // (the agent's always does; tests may leave it out).
  GuardedConsent* guard = nullptr;
  std::function<void()> cancel;  // cancels the process scope
  // The DTLS certificate of every call of the process: a server that saw
  // its fingerprint can tell this agent, coming back after a lost
  // connection, from another program that registers under its name.
  std::shared_ptr<rtc::Certificate> certificate;
  // How many questions may still reach the user's screen, when a window
  // asks them (unattended, nobody is asked).
  std::unique_ptr<QuestionBudget> budget;
  // Consent questions may outlive their session (the user answers late), so
  // they belong to the process; their answers are dropped with the session.
  base::Tasks questions;
};

using OutgoingQueue = base::Queue<protocol::Envelope>;

// Encodes the payload and queues it, waiting for room; dropped when the
// scope ends first or the payload cannot be encoded.
template <class T>
void wsend(const base::Scope& scope, const OutgoingQueue& q, std::string_view type,
           const T& payload) {
  auto env = protocol::Encode(type, payload);
  if (!env) return;
  q.Put(scope, std::move(*env));
}

// The ICE servers as the WebRTC stack takes them: the credential is set
// only when the server gave one.
std::vector<rtc::ICEServer> toICEServers(const std::vector<protocol::ICEServer>& list);

// Puts every "turns:" relay behind a TLS tunnel of its own: the WebRTC stack
// reaches it as TURN over TCP at "turn:127.0.0.1:<port>?transport=tcp",
// where open(host, port) returns the tunnel's local port. The tunnels are
// opened all at once (each open is bounded in time, so the whole is), at
// most kMaxTunnels of them. A relay whose tunnel cannot be opened, or that
// asks for TLS over UDP, and a URL that cannot be read are left out (and
// logged), as is everything past the first kMaxICEURLs URLs; the rest is
// kept as it is. A server left with no URL is dropped.
inline constexpr size_t kMaxTunnels = 4;
inline constexpr size_t kMaxICEURLs = 16;
using TunnelOpener = std::function<base::Result<uint16_t>(const std::string& host, uint16_t port)>;
std::vector<rtc::ICEServer> throughTunnels(std::vector<rtc::ICEServer> servers,
                                           const TunnelOpener& open);

// Logs each STUN server and plain "turn:" relay for which the environment
// (getenv) has a proxy in effect: they speak UDP, or TURN over TCP of their
// own, which an HTTP proxy does not carry, so they are tried directly, and on
// a network whose only way out is the proxy they give no candidate. Only
// "turns:" relays go through the proxy (their tunnels, at 127.0.0.1, are not
// named).
void noteWhatMissesTheProxy(const std::vector<rtc::ICEServer>& servers,
                            const std::function<std::string(const char*)>& getenv);

// The state of one connection.
struct Session {
  Session(base::Scope sc, Options o, Consenter& c, InputGate::ApplyFunc inject)
      : scope(std::move(sc)), opt(std::move(o)), consent(c), gate(std::move(inject)) {}

  base::Scope scope;
  Options opt;
  Consenter& consent;
  OutgoingQueue outgoing{16};
  std::string code;  // empty when the server gave none that reads as a code
  bool codeInvalid = false;
  std::vector<rtc::ICEServer> iceServers;
  // Whether the technician on the call controls, and what their events
  // hold pressed; released on every way out of the session.
  InputGate gate;
  std::atomic<bool> watched = false;
  // What the user allowed on this connection; shared with the questions,
  // which may be answered after the session is gone.
  std::shared_ptr<ConsentBook> book = std::make_shared<ConsentBook>();
  // The last "participants", kept to those the user allowed.
  ConsentBook::Admitted present;
  // The technician whose browser answered the offer (from the answer), and
  // whether they have been among the participants yet; once they have left,
  // the call is closed for good.
  std::string answerer;
  bool answererSeen = false;
  bool callClosed = false;

  // Filled by the media side of the session as it is set up.
  std::function<void(bool)> setWatched;
  std::function<void(int64_t)> selectMonitor;
  std::function<base::Status(const protocol::SessionDescription&)> setAnswer;
  std::function<void()> closeCall;
};

// Runs one session; returns the error that ended it.
base::MaybeError run(ProcessState& process, Options opt);

// The session's message handlers and watchers.
void dispatch(Session& s, ProcessState& process, const protocol::Envelope& env);
void handleParticipants(Session& s, protocol::Participants p);
void handleAccessRequest(Session& s, ProcessState& process, const protocol::AccessRequest& req);
// The user's revoke takes control away here first (gate, and the control
// the user had allowed), then tells the server.
void revokeWatcher(const base::Scope& scope, Consenter& consent, const OutgoingQueue& out,
                   InputGate& gate, ConsentBook& book);
void terminateWatcher(const base::Scope& scope, Consenter& consent, const OutgoingQueue& out,
                      std::atomic<bool>& stop, const std::function<void()>& cancelProcess,
                      const std::function<void()>& cancelSession);

}  // namespace cmd::agent
