// An agent's connection: its registration and its messages.
#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "conversation.h"
#include "fingerprints.h"

namespace signalserver {

using protocol::Envelope;
namespace errors = protocol::errors;

namespace {

// Register's names longer than any computer or account name.
constexpr size_t kRegisterNameBytes = 1024;

}  // namespace

const std::map<std::string_view, Hub::Impl::AgentHandler> Hub::Impl::kAgentHandlers = {
    {protocol::kOffer, &Impl::onOffer},
    {protocol::kMonitors, &Impl::onMonitors},
    {protocol::kAccessResponse, &Impl::onAccessResponse},
    {protocol::kRevokeControl, &Impl::onRevokeControl},
    {protocol::kEndSession, &Impl::onEndSession},
};

std::shared_ptr<Agent> Hub::Impl::registerAgent(wsock::Conn& conn,
                                                const std::shared_ptr<Outbox>& out,
                                                const base::Scope& scope) {
  auto first = readFirst(conn, scope);
  if (!first) return nullptr;
  auto env = protocol::ReadEnvelope(*first);
  protocol::Register reg;
  if (!env || env->Type != protocol::kRegister || !protocol::Decode(*env, reg)) {
    refuse(*out, refusal(errors::kBadRequest, "se esperaba register"));
    return nullptr;
  }
  if (reg.Name.size() > kRegisterNameBytes || reg.User.size() > kRegisterNameBytes) {
    refuse(*out, refusal(errors::kBadRequest, "register no válido: nombre demasiado largo"));
    return nullptr;
  }
  auto agent = std::make_shared<Agent>();
  agent->out = out;
  agent->address = AddressKey(conn.RemoteAddress());
  std::lock_guard lock(mu);
  std::string key = reg.Name + "\n" + reg.User;
  // The same computer and user, back from where it was, gets its code back
  // (told in "registered"), and the technicians waiting for it once its
  // offer carries the DTLS fingerprints of the agent that held it: the
  // names and the address are no secret (another program of that network
  // can give them), a certificate's key is. Anybody else who gives those
  // names gets a code of its own.
  agent->code = codes.Returning(key, agent->address);
  if (!agent->code.empty()) {
    claimLocked(agent);
  } else {
    Reservation got = codes.Reserve(agent->address);
    if (got.refused) {
      base::Logf("agente {} ({}) rechazado: {}", base::Quote(reg.Name), conn.RemoteAddress(),
                 got.refused->Message);
      refuse(*out, *got.refused);
      return nullptr;
    }
    agent->code = got.code;
    CodeEntry& e = codes.Hold(agent->code);
    e.key = key;
    e.address = agent->address;
    e.agent = agent;
    e.generation++;
  }
  agent->sessionId = "s" + std::to_string(next++);
  base::Logf("agente {} ({}) registrado con el código {}{}", base::Quote(reg.Name),
             conn.RemoteAddress(), agent->code,
             agent->proving ? " (vuelve: su oferta dirá si es el agente que lo tenía)" : "");
  // Queued under the same lock that makes the agent findable: a
  // technician's request must never reach the agent before its
  // registration does (it reads the first message as that). One that comes
  // back has nobody to ask for until its offer has proved it.
  out->send(protocol::kRegistered,
            protocol::Registered{agent->sessionId, agent->code, cfg.iceServers});
  return agent;
}

namespace {

// The fingerprints of the offer in an agent's "offer" (a Signal whose "sdp"
// is a session description); none when it is not one.
std::set<std::string> fingerprintsOf(const base::json::Raw& data) {
  protocol::Signal sig;
  protocol::SessionDescription desc;
  if (!base::json::Unmarshal(data.text, sig) || sig.SDP.empty() ||
      !base::json::Unmarshal(sig.SDP.text, desc)) {
    return {};
  }
  return OfferFingerprints(desc.SDP);
}

}  // namespace

bool Hub::Impl::onOffer(Agent& a, const std::shared_ptr<Agent>& owner, const Envelope& msg) {
  a.offer = msg.Data;
  a.fingerprints = fingerprintsOf(msg.Data);
  if (a.proving) return proveLocked(a, owner);
  if (a.callHolder) a.callHolder->out->sendRaw(protocol::kOffer, a.offer);
  return true;
}

bool Hub::Impl::onMonitors(Agent& a, const std::shared_ptr<Agent>&, const Envelope& msg) {
  for (auto& [id, t] : a.techs) {
    if (t->accepted) t->out->sendRaw(protocol::kMonitors, msg.Data);
  }
  return true;
}

bool Hub::Impl::onAccessResponse(Agent& a, const std::shared_ptr<Agent>& agent,
                                 const Envelope& msg) {
  protocol::AccessResponse r;
  if (!protocol::Decode(msg, r)) return true;
  if (auto asked = a.unanswered.find(r.RequestID); asked != a.unanswered.end()) {
    // Withdrawn or not, a "no" holds back who asked.
    if (!r.Accept) refusedLocked(a.code, asked->second);
    a.unanswered.erase(asked);
  }
  auto it = a.pending.find(r.RequestID);
  if (it == a.pending.end()) return true;
  auto t = it->second;
  a.pending.erase(it);
  stopTimerLocked(*t);
  if (!r.Accept) {
    t->out->send(protocol::kRefused, protocol::EmptyPayload{});
    t->out->finish();
    a.techs.erase(t->id);
    return true;
  }
  if (!a.callHolder && a.offerUsed) {
    // Nothing left to show this technician on this connection: ask again
    // when the agent is back with a fresh offer.
    a.techs.erase(t->id);
    t->agent.reset();
    parkLocked(a, agent, t);
    return true;
  }
  t->accepted = true;
  // Another technician took the call while the user was deciding: this
  // one watches.
  if (a.callHolder && a.callHolder != t) t->role = "view";
  if (t->role == "view") {
    a.viewers.push_back(t->id);
  } else {
    a.controller = t->id;
  }
  t->out->send(protocol::kAccepted, protocol::Accepted{t->role, t->id});
  if (!a.callHolder) {
    a.callHolder = t;
    if (!a.offer.empty()) t->out->sendRaw(protocol::kOffer, a.offer);
  } else {
    t->out->send(protocol::kNoPicture, protocol::Why{std::string(protocol::kHeldByOther)});
  }
  announceLocked(a);
  return true;
}

bool Hub::Impl::onRevokeControl(Agent& a, const std::shared_ptr<Agent>&, const Envelope&) {
  if (a.controller.empty()) return true;
  auto t = a.techs[a.controller];
  a.viewers.insert(a.viewers.begin(), a.controller);
  a.controller.clear();
  t->role = "view";
  t->out->send(protocol::kRevoked, protocol::EmptyPayload{});
  announceLocked(a);
  return true;
}

bool Hub::Impl::onEndSession(Agent& a, const std::shared_ptr<Agent>&, const Envelope&) {
  base::Logf("el usuario del código {} terminó la asistencia", a.code);
  a.endedByUser = true;
  return false;
}

void Hub::Impl::agentLeftLocked(const std::shared_ptr<Agent>& agent) {
  // One that came back for a code and leaves before proving it is the
  // code's agent: the code goes on waiting for that agent.
  unclaimLocked(*agent);
  agentGoneLocked(agent->code, agent);
  for (auto& [id, t] : agent->techs) {
    stopTimerLocked(*t);
    t->out->send(
        protocol::kEnded,
        protocol::Ended{std::string(agent->endedByUser ? protocol::kByUser : protocol::kByAgent)});
    t->out->finish();
  }
  agent->techs.clear();
  agent->pending.clear();
  agent->callHolder.reset();
  base::Logf("agente del código {} desconectado", agent->code);
}

void Hub::Impl::serveAgent(wsock::Conn& conn, const std::shared_ptr<Outbox>& out,
                           const base::Scope& scope) {
  auto agent = registerAgent(conn, out, scope);
  if (!agent) return;
  readMessages(conn, scope, kAgentHandlers, [&](AgentHandler handler, const Envelope& msg) {
    return (this->*handler)(*agent, agent, msg);
  });
  std::lock_guard lock(mu);
  agentLeftLocked(agent);
}

}  // namespace signalserver
