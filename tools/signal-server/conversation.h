// The development server's conversation between agents and technicians:
// who is where, under one lock. hub.cc has what both sides share (codes
// coming and going, questions put to the agent, the call moving on),
// agents.cc an agent's connection and technicians.cc a technician's.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/loop.h"
#include "codes.h"
#include "hub.h"
#include "outbox.h"
#include "protocol/technician.h"
#include "server_limits.h"

namespace signalserver {

using protocol::ServerError;

inline ServerError refusal(std::string_view code, std::string message, int64_t retryAfter = 0) {
  return ServerError{std::string(code), std::move(message), retryAfter};
}

struct Tech;

// Who put a question to an agent.
struct Asker {
  std::string address;  // AddressKey
  std::string nameKey;  // NameSkeleton
};

struct Agent {
  std::shared_ptr<Outbox> out;
  std::string code;
  std::string sessionId;
  std::string address;
  base::json::Raw offer;               // the agent's Signal, as it sent it
  std::set<std::string> fingerprints;  // of that offer (OfferFingerprints)
  // Back for a code that an agent with its names held from its address:
  // it has been told the code, but the code's technicians wait until its
  // offer proves it is that agent (same DTLS fingerprints). Meanwhile it is
  // not the code's agent: no technician is asked for it, nothing a
  // technician sends reaches it.
  bool proving = false;
  uint64_t proofTimer = 0;
  std::map<std::string, std::shared_ptr<Tech>> techs;    // by id: asked for, or let in
  std::map<std::string, std::shared_ptr<Tech>> pending;  // by request id
  // Questions put to the agent that it has not answered, withdrawn ones
  // included: the agent leaves them on the screen until the user answers.
  // By request id, with who asked: each counts as its address's waiting
  // request until then, and a "no" to it holds back who asked.
  std::map<std::string, Asker> unanswered;
  std::string controller;            // tech id; only ever the holder of the call
  std::vector<std::string> viewers;  // tech ids, in order
  std::shared_ptr<Tech> callHolder;  // the one who got the offer, and the call with it
  bool offerUsed = false;            // answered by a technician who has left since
  bool endedByUser = false;
};

struct Tech {
  std::shared_ptr<Outbox> out;
  std::string id;
  std::string name;
  std::string nameKey;  // for telling names apart
  std::string role;
  std::string asked;  // the role asked for, which the user is asked again
  std::string requestId;
  std::string address;
  std::string network;
  bool accepted = false;
  std::weak_ptr<Agent> agent;  // while asked for or let in; empty while parked
  uint64_t timer = 0;          // the time limit of its request, while it waits
};

// How long a client the user refused is held back at one agent.
struct HeldBack {
  int refusals = 0;
  Clock::time_point until;
};

// The refusals at one agent (its code): by client address and by name.
struct Refusals {
  std::map<std::string, HeldBack> byAddress;  // AddressKey
  std::map<std::string, HeldBack> byName;     // NameSkeleton
};

struct Hub::Impl {
  explicit Impl(Config c)
      : cfg(std::move(c)),
        codes(cfg.limits, cfg.firstCode, [this](const std::string& code) { releaseLocked(code); }) {
  }

  Config cfg;
  const Limits& lim = cfg.limits;
  std::mutex mu;
  CodeTable codes;
  // Technicians who joined while the agent had no offer left to give; they
  // are asked for again when the agent comes back with a fresh one. Only
  // codes in the table have an entry.
  std::map<std::string, std::vector<std::shared_ptr<Tech>>> parked;  // by code
  // Agents back for a code, each yet to prove with its offer that it is the
  // agent that held it (Agent::proving). Only codes in the table, and only
  // while their agent is away, have an entry.
  std::map<std::string, std::vector<std::shared_ptr<Agent>>> claims;  // by code
  // Whom the user of each code's agent refused, and until when they are
  // held back there. Only codes in the table have an entry.
  std::map<std::string, Refusals> refusals;  // by code
  Budgets failedJoinsByAddress{lim.failedJoinsPerAddress};
  Budgets failedJoinsByNetwork{lim.failedJoinsPerNetwork};
  Bucket failedJoinsAlarm;
  Clock::time_point alarmedAt;
  uint64_t next = 1;
  // Time limits. Last: it stops first, while everything its callbacks touch
  // is alive.
  base::Loop timers{"hub-timers"};

  // What one message does; false ends the connection.
  using AgentHandler = bool (Impl::*)(Agent&, const std::shared_ptr<Agent>&,
                                      const protocol::Envelope&);
  using TechHandler = bool (Impl::*)(const std::shared_ptr<Tech>&, const std::shared_ptr<Agent>&,
                                     const protocol::Envelope&);
  static const std::map<std::string_view, AgentHandler> kAgentHandlers;
  static const std::map<std::string_view, TechHandler> kTechHandlers;

  // Reads a connection's messages until it ends or a handler returns false;
  // each handler runs under the lock (call runs it), other types are ignored.
  template <class Handler, class Call>
  void readMessages(wsock::Conn& conn, const base::Scope& scope,
                    const std::map<std::string_view, Handler>& handlers, const Call& call) {
    for (;;) {
      auto text = conn.Read(scope);
      if (!text) return;
      auto msg = protocol::ReadEnvelope(*text);
      if (!msg) continue;
      auto handler = handlers.find(msg->Type);
      if (handler == handlers.end()) continue;
      std::lock_guard lock(mu);
      if (!call(handler->second, *msg)) return;
    }
  }

  // ---- codes ------------------------------------------------------------------

  // The agent of a code went away: the code waits for it for a while.
  void agentGoneLocked(const std::string& code, const std::shared_ptr<Agent>& agent);

  // Frees a code whose agent is away; whoever waits for it hears that the
  // agent has gone (or why, when given), and whoever came back for it is
  // sent away.
  void releaseLocked(std::string code,  // a copy: it may be the key of the entry it erases
                     const std::optional<ServerError>& why = std::nullopt);

  // ---- who comes back for a code --------------------------------------------------

  // The agent registered as coming back for its code: it has the time limit
  // to prove it with its offer.
  void claimLocked(const std::shared_ptr<Agent>& agent);
  // The agent is no longer trying to prove it is the code's.
  void unclaimLocked(Agent& a);
  // The agent's offer came: with the fingerprints of the code's last agent,
  // the code and its waiting technicians are its own; otherwise it is sent
  // away. False when it is.
  bool proveLocked(Agent& a, const std::shared_ptr<Agent>& owner);
  // Tells an agent that came back for a code that it is not given it, and
  // ends its connection: it registers again, and gets a new code.
  void sendAwayLocked(Agent& a);
  // The agent could not prove it is the code's (its offer did not match,
  // or none came in time). With nobody else trying, the computer is back
  // as another run of the agent (or another program): it will show a new
  // code, and the code's technicians are told to ask for it.
  void notReturningLocked(Agent& a);

  // ---- refusals ------------------------------------------------------------------

  // The user of the code's agent said no to a question of this asker.
  void refusedLocked(const std::string& code, const Asker& who);
  // Seconds the technician is still held back at this code; 0: none.
  int64_t heldBackLocked(const std::string& code, const Tech& t, Clock::time_point now);

  // ---- technicians --------------------------------------------------------------

  // Seconds until a join from this address may be tried; 0: now. Only the
  // wrong codes of this address and of its network count: the guesses of
  // others never keep a technician with the right code out.
  int64_t joinWaitLocked(const Tech& t, Clock::time_point now);

  void failedJoinLocked(const Tech& t, Clock::time_point now);

  // Why a technician may not join this agent (or wait for it); none when it
  // may.
  std::optional<ServerError> refusalLocked(const std::string& code, const Agent* a, const Tech& t);

  // The technician's request reached its time limit unanswered.
  void expireLocked(const std::shared_ptr<Tech>& t);

  void startTimerLocked(const std::shared_ptr<Tech>& t);
  void stopTimerLocked(Tech& t);

  // ---- the conversation -----------------------------------------------------------

  protocol::Participants participantsLocked(const Agent& a);

  void announceLocked(Agent& a);

  void dropTechLocked(Agent& a, const std::string& id);

  // Puts the technician's request to the agent.
  void askLocked(Agent& a, const std::shared_ptr<Agent>& owner, const std::shared_ptr<Tech>& t);

  // The offer went to a technician who has left: end the agent's
  // connection so that it comes back (with the same code, which waits for it)
  // with a fresh offer, and ask for this technician then.
  void parkLocked(Agent& a, const std::shared_ptr<Agent>& owner, const std::shared_ptr<Tech>& t);

  // The holder of the call has left and others are still there: the agent
  // ends this connection and comes back with a fresh offer (its code waits
  // for it), the others wait meanwhile, knowing why, and each is asked for
  // again on the new connection, under the same id, for what it asked
  // first. The agent takes consent per connection: nobody is named to it
  // before it has let them in again.
  void moveCallLocked(Agent& a, const std::shared_ptr<Agent>& owner);

  void refuse(Outbox& out, const ServerError& why) { out.send(protocol::kError, why); }

  base::Result<std::string> readFirst(wsock::Conn& conn, const base::Scope& scope);

  // ---- an agent's connection ---------------------------------------------------

  // Registers the agent with a code (its own, when it comes back); none
  // when it is refused.
  std::shared_ptr<Agent> registerAgent(wsock::Conn& conn, const std::shared_ptr<Outbox>& out,
                                       const base::Scope& scope);

  // The agent's offer, kept for whoever holds the call, now or later.
  bool onOffer(Agent& a, const std::shared_ptr<Agent>&, const protocol::Envelope& msg);

  bool onMonitors(Agent& a, const std::shared_ptr<Agent>&, const protocol::Envelope& msg);

  // The user's answer to a technician's request.
  bool onAccessResponse(Agent& a, const std::shared_ptr<Agent>& agent,
                        const protocol::Envelope& msg);

  bool onRevokeControl(Agent& a, const std::shared_ptr<Agent>&, const protocol::Envelope&);

  bool onEndSession(Agent& a, const std::shared_ptr<Agent>&, const protocol::Envelope&);

  void agentLeftLocked(const std::shared_ptr<Agent>& agent);

  void serveAgent(wsock::Conn& conn, const std::shared_ptr<Outbox>& out, const base::Scope& scope);

  // ---- a technician's connection -------------------------------------------------

  // Takes the technician's "join": puts the request to the agent, or parks
  // it until the agent is back; none when it is refused.
  std::shared_ptr<Tech> join(wsock::Conn& conn, const std::shared_ptr<Outbox>& out,
                             const base::Scope& scope);

  // One request per connection: another would be a second question on the
  // user's screen from the same technician.
  bool onJoinAgain(const std::shared_ptr<Tech>& tech, const std::shared_ptr<Agent>&,
                   const protocol::Envelope&);

  // The holder of the call answered the agent's offer.
  bool onAnswer(const std::shared_ptr<Tech>& t, const std::shared_ptr<Agent>& a,
                const protocol::Envelope& msg);

  // The monitor shown is where the controller's clicks land: it is the
  // controller's to choose, or with nobody controlling, the call holder's.
  bool onSelectMonitor(const std::shared_ptr<Tech>& t, const std::shared_ptr<Agent>& a,
                       const protocol::Envelope& msg);

  // A request withdrawn; one parked until the agent is back goes with the
  // connection.
  bool onCancel(const std::shared_ptr<Tech>& t, const std::shared_ptr<Agent>& a,
                const protocol::Envelope&);

  void techLeftLocked(const std::shared_ptr<Tech>& tech);

  void serveTech(wsock::Conn& conn, const std::shared_ptr<Outbox>& out, const base::Scope& scope);
};

}  // namespace signalserver
