#include "hub.h"

#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "codes.h"
#include "names.h"
#include "outbox.h"
#include "protocol/technician.h"

namespace signalserver {

using base::json::F;
using base::json::OmitEmpty;
using protocol::Envelope;
using protocol::ServerError;
namespace errors = protocol::errors;

namespace {

// "accessCancel" as the server writes it.
struct RequestRef {
  std::string RequestID;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("requestId", &RequestRef::RequestID, OmitEmpty));
  }
};

// The technician's answer as the agent gets it: the session description
// alone, and who sent it, so that the agent can hold it against the
// controller that "participants" names.
struct AnswerToAgent {
  protocol::SessionDescription SDP;
  std::string TechID;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("sdp", &AnswerToAgent::SDP), F("techId", &AnswerToAgent::TechID));
  }
};

ServerError refusal(std::string_view code, std::string message, int64_t retryAfter = 0) {
  return ServerError{std::string(code), std::move(message), retryAfter};
}

// Register's names longer than any computer or account name.
constexpr size_t kRegisterNameBytes = 1024;
// After a connection ends, how long what is queued for it may take to go out.
constexpr auto kFlushTime = std::chrono::seconds(2);

}  // namespace

struct Tech;

struct Agent {
  std::shared_ptr<Outbox> out;
  std::string code;
  std::string sessionId;
  std::string address;
  base::json::Raw offer;                                 // the agent's Signal, as it sent it
  std::map<std::string, std::shared_ptr<Tech>> techs;    // by id: asked for, or let in
  std::map<std::string, std::shared_ptr<Tech>> pending;  // by request id
  // Questions put to the agent that it has not answered, withdrawn ones
  // included: the agent leaves them on the screen until the user answers.
  std::set<std::string> unanswered;
  std::string controller;            // tech id; only ever the holder of the call
  std::vector<std::string> viewers;  // tech ids, in order
  std::shared_ptr<Tech> media;       // the one who got the offer: holds the call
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
  Budgets failedJoinsByAddress{lim.failedJoinsPerAddress};
  Budgets failedJoinsByNetwork{lim.failedJoinsPerNetwork};
  Bucket failedJoinsAlarm;
  Clock::time_point alarmedAt;
  uint64_t next = 1;
  Timers timers;  // last: it stops first, while everything it touches is alive

  // What one message does; false ends the connection.
  using AgentHandler = bool (Impl::*)(Agent&, const std::shared_ptr<Agent>&, const Envelope&);
  using TechHandler = bool (Impl::*)(const std::shared_ptr<Tech>&, const std::shared_ptr<Agent>&,
                                     const Envelope&);
  static const std::map<std::string_view, AgentHandler> kAgentHandlers;
  static const std::map<std::string_view, TechHandler> kTechHandlers;

  // ---- codes ------------------------------------------------------------------

  // The agent of a code went away: the code waits for it for a while.
  void agentGoneLocked(const std::string& code, const std::shared_ptr<Agent>& agent) {
    CodeEntry* e = codes.Find(code);
    if (!e || e->agent != agent) return;
    e->agent.reset();
    e->goneAt = Clock::now();
    uint64_t gen = ++e->generation;
    if (lim.codeHold.count() <= 0) {
      releaseLocked(code);
      return;
    }
    timers.At(e->goneAt + lim.codeHold, [this, code, gen] {
      std::lock_guard lock(mu);
      CodeEntry* e = codes.Find(code);
      if (e && e->generation == gen) releaseLocked(code);
    });
  }

  // Frees a code whose agent is away; whoever waits for it hears that the
  // agent has gone.
  void releaseLocked(std::string code) {  // a copy: it may be the key of the entry it erases
    if (auto it = parked.find(code); it != parked.end()) {
      for (auto& t : it->second) {
        t->out->send(protocol::kEnded, protocol::Ended{std::string(protocol::kByAgent)});
        t->out->finish();
      }
      parked.erase(it);
    }
    codes.Erase(code);
    base::Logf("código {} libre", code);
  }

  // ---- technicians --------------------------------------------------------------

  // Seconds until a join from this address may be tried; 0: now. Only the
  // wrong codes of this address and of its network count: the guesses of
  // others never keep a technician with the right code out.
  int64_t joinWaitLocked(const Tech& t, Clock::time_point now) {
    return std::max(failedJoinsByAddress.wait(t.address, now),
                    failedJoinsByNetwork.wait(t.network, now));
  }

  void failedJoinLocked(const Tech& t, Clock::time_point now) {
    failedJoinsByAddress.take(t.address, now);
    failedJoinsByNetwork.take(t.network, now);
    // Many wrong codes from everywhere at once: somebody may be trying
    // codes from many networks. Said, not acted on.
    failedJoinsAlarm.take(lim.failedJoinsAlarm, now);
    if (lim.failedJoinsAlarm.burst > 0 && failedJoinsAlarm.tokens < 1 &&
        now - alarmedAt >= std::chrono::minutes(1)) {
      alarmedAt = now;
      base::Logf(
          "aviso: más de {} códigos equivocados seguidos desde todas las direcciones; "
          "¿alguien está probando códigos?",
          lim.failedJoinsAlarm.burst);
    }
  }

  // Why a technician may not join this agent (or wait for it); none when it
  // may.
  std::optional<ServerError> refusalLocked(const std::string& code, const Agent* a, const Tech& t) {
    std::vector<const Tech*> there;
    if (a) {
      for (const auto& [id, x] : a->techs) there.push_back(x.get());
    }
    size_t open = a ? a->unanswered.size() : 0;
    if (auto it = parked.find(code); it != parked.end()) {
      for (const auto& x : it->second) there.push_back(x.get());
      open += it->second.size();  // each will be a question when the agent is back
    }
    if (there.size() >= lim.techsPerAgent) {
      return refusal(errors::kAgentFull, "el equipo ya tiene el máximo de técnicos");
    }
    if (open >= lim.openRequestsPerAgent) {
      return refusal(errors::kTooManyRequests,
                     "el equipo tiene demasiadas solicitudes sin responder; inténtalo más tarde");
    }
    size_t mine = 0;
    for (const Tech* x : there) {
      if (x->nameKey == t.nameKey) {
        return refusal(errors::kNameTaken,
                       "ya hay en este equipo un técnico con ese nombre o con uno que se "
                       "confunde con él");
      }
      mine += !x->accepted && x->address == t.address;
    }
    if (mine >= lim.pendingPerAddress) {
      return refusal(errors::kAlreadyWaiting, "ya hay una solicitud tuya esperando en este equipo");
    }
    // Only the holder of the call controls (its input channels go with it):
    // a request for control that cannot be granted is not put to the user.
    if (t.role == "control" && a && a->media) {
      return refusal(errors::kControlTaken,
                     "otro técnico tiene la imagen de este equipo: solo él puede controlarlo");
    }
    return std::nullopt;
  }

  // The technician's request reached its time limit unanswered.
  void expireLocked(const std::shared_ptr<Tech>& t) {
    if (t->accepted || t->timer == 0) return;
    t->timer = 0;
    t->out->send(protocol::kError,
                 refusal(errors::kNoAnswer, "el usuario no ha respondido a tiempo"));
    // The rest (the agent's accessCancel) follows when the connection ends.
    t->out->finish();
  }

  void startTimerLocked(const std::shared_ptr<Tech>& t) {
    if (lim.requestTimeout.count() <= 0) return;
    std::weak_ptr<Tech> weak = t;
    t->timer = timers.At(Clock::now() + lim.requestTimeout, [this, weak] {
      std::lock_guard lock(mu);
      if (auto t = weak.lock()) expireLocked(t);
    });
  }
  void stopTimerLocked(Tech& t) {
    if (t.timer) timers.Cancel(t.timer);
    t.timer = 0;
  }

  // ---- the conversation -----------------------------------------------------------

  protocol::Participants participantsLocked(const Agent& a) {
    protocol::Participants p;
    p.SessionID = a.sessionId;
    if (auto it = a.techs.find(a.controller); it != a.techs.end()) {
      p.Controller = protocol::ParticipantInfo{it->second->id, it->second->name};
    }
    for (const auto& id : a.viewers) {
      if (auto it = a.techs.find(id); it != a.techs.end()) {
        p.Viewers.push_back({it->second->id, it->second->name});
      }
    }
    return p;
  }

  void announceLocked(Agent& a) {
    auto p = participantsLocked(a);
    if (a.out->send(protocol::kParticipants, p) == Outbox::Sent::tooLarge) {
      base::Logf("participants del código {} demasiado grande para el agente", a.code);
    }
    for (auto& [id, t] : a.techs) {
      if (t->accepted) t->out->send(protocol::kParticipants, p);
    }
  }

  void dropTechLocked(Agent& a, const std::string& id) {
    if (a.controller == id) a.controller.clear();
    std::erase(a.viewers, id);
  }

  // Puts the technician's request to the agent.
  void askLocked(Agent& a, const std::shared_ptr<Agent>& owner, const std::shared_ptr<Tech>& t) {
    t->agent = owner;
    a.techs[t->id] = t;
    a.pending[t->requestId] = t;
    a.unanswered.insert(t->requestId);
    a.out->send(protocol::kAccessRequest,
                protocol::AccessRequest{t->requestId, t->id, t->name, t->role});
  }

  // The offer went to a technician who has left: end the agent's
  // connection so that it comes back (with the same code, which waits for it)
  // with a fresh offer, and ask for this technician then.
  void parkLocked(Agent& a, const std::shared_ptr<Agent>& owner, const std::shared_ptr<Tech>& t) {
    parked[a.code].push_back(t);
    agentGoneLocked(a.code, owner);
    a.out->finish();
  }

  // The holder of the call has left and others are still there: the agent
  // ends this connection and comes back with a fresh offer (its code waits
  // for it), the others wait meanwhile, knowing why, and each is asked for
  // again on the new connection, under the same id, for what it asked
  // first. The agent takes consent per connection: nobody is named to it
  // before it has let them in again.
  void moveCallLocked(Agent& a, const std::shared_ptr<Agent>& owner) {
    auto& waiting = parked[a.code];
    for (auto& [id, t] : a.techs) {
      stopTimerLocked(*t);
      t->accepted = false;
      t->role = t->asked;
      t->requestId = "r" + std::to_string(next++);
      t->agent.reset();
      t->out->send(protocol::kWaiting, protocol::Why{std::string(protocol::kNewCall)});
      waiting.push_back(t);
      startTimerLocked(t);
    }
    base::Logf(
        "el técnico con la imagen del código {} se ha ido: el agente se reconecta para {} "
        "técnico(s) más",
        a.code, a.techs.size());
    a.techs.clear();
    a.pending.clear();
    a.controller.clear();
    a.viewers.clear();
    agentGoneLocked(a.code, owner);
    a.out->finish();
  }

  void refuse(Outbox& out, const ServerError& why) { out.send(protocol::kError, why); }

  base::Result<std::string> readFirst(wsock::Conn& conn, const base::Scope& scope) {
    if (lim.firstMessageTimeout.count() <= 0) return conn.Read(scope);
    base::Scope limit = scope.Child();
    uint64_t id = timers.At(Clock::now() + lim.firstMessageTimeout, [limit] { limit.Cancel(); });
    auto first = conn.Read(limit);
    timers.Cancel(id);
    return first;
  }

  // ---- an agent's connection ---------------------------------------------------

  // Registers the agent with a code (its own, when it comes back); none
  // when it is refused.
  std::shared_ptr<Agent> registerAgent(wsock::Conn& conn, const std::shared_ptr<Outbox>& out,
                                       const base::Scope& scope);

  // The agent's offer, kept for whoever holds the call, now or later.
  bool onOffer(Agent& a, const std::shared_ptr<Agent>&, const Envelope& msg) {
    a.offer = msg.Data;
    if (a.media) a.media->out->sendRaw(protocol::kOffer, a.offer);
    return true;
  }

  bool onMonitors(Agent& a, const std::shared_ptr<Agent>&, const Envelope& msg) {
    for (auto& [id, t] : a.techs) {
      if (t->accepted) t->out->sendRaw(protocol::kMonitors, msg.Data);
    }
    return true;
  }

  // The user's answer to a technician's request.
  bool onAccessResponse(Agent& a, const std::shared_ptr<Agent>& agent, const Envelope& msg) {
    protocol::AccessResponse r;
    if (!protocol::Decode(msg, r)) return true;
    a.unanswered.erase(r.RequestID);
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
    if (!a.media && a.offerUsed) {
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
    if (a.media && a.media != t) t->role = "view";
    if (t->role == "view") {
      a.viewers.push_back(t->id);
    } else {
      a.controller = t->id;
    }
    t->out->send(protocol::kAccepted, protocol::Accepted{t->role, t->id});
    if (!a.media) {
      a.media = t;
      if (!a.offer.empty()) t->out->sendRaw(protocol::kOffer, a.offer);
    } else {
      t->out->send(protocol::kNoPicture, protocol::Why{std::string(protocol::kHeldByOther)});
    }
    announceLocked(a);
    return true;
  }

  bool onRevokeControl(Agent& a, const std::shared_ptr<Agent>&, const Envelope&) {
    if (a.controller.empty()) return true;
    auto t = a.techs[a.controller];
    a.viewers.insert(a.viewers.begin(), a.controller);
    a.controller.clear();
    t->role = "view";
    t->out->send(protocol::kRevoked, protocol::EmptyPayload{});
    announceLocked(a);
    return true;
  }

  bool onEndSession(Agent& a, const std::shared_ptr<Agent>&, const Envelope&) {
    base::Logf("el usuario del código {} terminó la asistencia", a.code);
    a.endedByUser = true;
    return false;
  }

  void agentLeftLocked(const std::shared_ptr<Agent>& agent) {
    agentGoneLocked(agent->code, agent);
    for (auto& [id, t] : agent->techs) {
      stopTimerLocked(*t);
      t->out->send(protocol::kEnded,
                   protocol::Ended{
                       std::string(agent->endedByUser ? protocol::kByUser : protocol::kByAgent)});
      t->out->finish();
    }
    agent->techs.clear();
    agent->pending.clear();
    agent->media.reset();
    base::Logf("agente del código {} desconectado", agent->code);
  }

  void serveAgent(wsock::Conn& conn, const std::shared_ptr<Outbox>& out, const base::Scope& scope) {
    auto agent = registerAgent(conn, out, scope);
    if (!agent) return;
    for (;;) {
      auto text = conn.Read(scope);
      if (!text) break;
      auto msg = protocol::ReadEnvelope(*text);
      if (!msg) continue;
      auto handler = kAgentHandlers.find(msg->Type);
      if (handler == kAgentHandlers.end()) continue;
      std::lock_guard lock(mu);
      if (!(this->*handler->second)(*agent, agent, *msg)) break;
    }
    std::lock_guard lock(mu);
    agentLeftLocked(agent);
  }

  // ---- a technician's connection -------------------------------------------------

  // Takes the technician's "join": puts the request to the agent, or parks
  // it until the agent is back; none when it is refused.
  std::shared_ptr<Tech> join(wsock::Conn& conn, const std::shared_ptr<Outbox>& out,
                             const base::Scope& scope);

  // One request per connection: another would be a second question on the
  // user's screen from the same technician.
  bool onJoinAgain(const std::shared_ptr<Tech>& tech, const std::shared_ptr<Agent>&,
                   const Envelope&) {
    refuse(*tech->out, refusal(errors::kAlreadyAsked, "esta conexión ya ha pedido acceso"));
    return false;
  }

  // The holder of the call answered the agent's offer.
  bool onAnswer(const std::shared_ptr<Tech>& t, const std::shared_ptr<Agent>& a,
                const Envelope& msg) {
    if (!a || a->media != t) return true;
    protocol::Signal sig;
    protocol::SessionDescription desc;
    if (!protocol::Decode(msg, sig) || sig.SDP.empty() ||
        !base::json::Unmarshal(sig.SDP.text, desc)) {
      refuse(*t->out, refusal(errors::kBadAnswer, "answer no válido"));
      t->out->finish();
      return true;
    }
    if (a->out->send(protocol::kAnswer, AnswerToAgent{desc, t->id}) == Outbox::Sent::tooLarge) {
      refuse(*t->out, refusal(errors::kAnswerTooLarge,
                              fmt::format("answer demasiado grande: el agente lee hasta {} bytes",
                                          lim.agentReadLimit)));
      t->out->finish();
    }
    return true;
  }

  // The monitor shown is where the controller's clicks land: it is the
  // controller's to choose, or with nobody controlling, the call holder's.
  bool onSelectMonitor(const std::shared_ptr<Tech>& t, const std::shared_ptr<Agent>& a,
                       const Envelope& msg) {
    if (!a || !t->accepted) return true;
    bool mayChoose = a->controller.empty() ? a->media == t : a->controller == t->id;
    protocol::SelectMonitor sel;
    if (mayChoose && protocol::Decode(msg, sel)) {
      a->out->send(protocol::kSelectMonitor, protocol::SelectMonitor{"", sel.ID});
    }
    return true;
  }

  // A request withdrawn; one parked until the agent is back goes with the
  // connection.
  bool onCancel(const std::shared_ptr<Tech>& t, const std::shared_ptr<Agent>& a, const Envelope&) {
    if (!a) return false;
    if (!a->pending.erase(t->requestId)) return true;
    a->out->send(protocol::kAccessCancel, RequestRef{t->requestId});
    return false;
  }

  void techLeftLocked(const std::shared_ptr<Tech>& tech) {
    stopTimerLocked(*tech);
    for (auto it = parked.begin(); it != parked.end();) {
      std::erase(it->second, tech);
      it = it->second.empty() ? parked.erase(it) : std::next(it);
    }
    auto a = tech->agent.lock();
    if (!a) return;
    if (a->pending.erase(tech->requestId)) {
      a->out->send(protocol::kAccessCancel, RequestRef{tech->requestId});
    }
    a->techs.erase(tech->id);
    bool wasParticipant = tech->accepted;
    dropTechLocked(*a, tech->id);
    if (wasParticipant) announceLocked(*a);
    if (a->media == tech) {
      // The agent's offer was answered by this technician and cannot serve
      // another. With nobody else there, the agent stays connected (and
      // pauses its capture) until somebody asks.
      a->media.reset();
      a->offerUsed = true;
      if (!a->techs.empty()) moveCallLocked(*a, a);
    }
  }

  void serveTech(wsock::Conn& conn, const std::shared_ptr<Outbox>& out, const base::Scope& scope) {
    auto tech = join(conn, out, scope);
    if (!tech) return;
    for (;;) {
      auto text = conn.Read(scope);
      if (!text) break;
      auto msg = protocol::ReadEnvelope(*text);
      if (!msg) continue;
      auto handler = kTechHandlers.find(msg->Type);
      if (handler == kTechHandlers.end()) continue;
      std::lock_guard lock(mu);
      // None while parked until the agent is back.
      auto a = tech->agent.lock();
      if (!(this->*handler->second)(tech, a, *msg)) break;
    }
    std::lock_guard lock(mu);
    techLeftLocked(tech);
  }
};

const std::map<std::string_view, Hub::Impl::AgentHandler> Hub::Impl::kAgentHandlers = {
    {protocol::kOffer, &Impl::onOffer},
    {protocol::kMonitors, &Impl::onMonitors},
    {protocol::kAccessResponse, &Impl::onAccessResponse},
    {protocol::kRevokeControl, &Impl::onRevokeControl},
    {protocol::kEndSession, &Impl::onEndSession},
};

const std::map<std::string_view, Hub::Impl::TechHandler> Hub::Impl::kTechHandlers = {
    {protocol::kJoin, &Impl::onJoinAgain},
    {protocol::kAnswer, &Impl::onAnswer},
    {protocol::kSelectMonitor, &Impl::onSelectMonitor},
    {protocol::kCancel, &Impl::onCancel},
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
  // The same computer and user, back from where it was, gets its code
  // back; anybody else who gives those names gets a code of its own (the
  // names are no secret, and the code's technicians are waiting for the
  // real one).
  agent->code = codes.Returning(key, agent->address);
  if (agent->code.empty()) {
    Reservation got = codes.Reserve(agent->address);
    if (got.refused) {
      base::Logf("agente {} ({}) rechazado: {}", base::Quote(reg.Name), conn.RemoteAddress(),
                 got.refused->Message);
      refuse(*out, *got.refused);
      return nullptr;
    }
    agent->code = got.code;
  }
  CodeEntry& e = codes.Hold(agent->code);
  e.key = key;
  e.address = agent->address;
  e.agent = agent;
  e.generation++;
  agent->sessionId = "s" + std::to_string(next++);
  base::Logf("agente {} ({}) registrado con el código {}", base::Quote(reg.Name),
             conn.RemoteAddress(), agent->code);
  // Queued under the same lock that makes the agent findable: a
  // technician's request must never reach the agent before its
  // registration does (it reads the first message as that).
  out->send(protocol::kRegistered,
            protocol::Registered{agent->sessionId, agent->code, cfg.iceServers});
  if (auto it = parked.find(agent->code); it != parked.end()) {
    for (auto& t : it->second) askLocked(*agent, agent, t);
    parked.erase(it);
  }
  return agent;
}

std::shared_ptr<Tech> Hub::Impl::join(wsock::Conn& conn, const std::shared_ptr<Outbox>& out,
                                      const base::Scope& scope) {
  auto first = readFirst(conn, scope);
  if (!first) return nullptr;
  auto env = protocol::ReadEnvelope(*first);
  protocol::Join join;
  if (!env || env->Type != protocol::kJoin || !protocol::Decode(*env, join)) {
    refuse(*out, refusal(errors::kBadRequest, "se esperaba join"));
    return nullptr;
  }
  auto tech = std::make_shared<Tech>();
  tech->out = out;
  tech->name = CleanName(join.Name, lim.nameChars);
  if (tech->name.empty()) tech->name = "Técnico";
  tech->nameKey = NameSkeleton(tech->name);
  tech->role = join.Role == "view" ? "view" : "control";
  tech->asked = tech->role;
  tech->address = AddressKey(conn.RemoteAddress());
  tech->network = NetworkKey(conn.RemoteAddress());
  // For the log: codes are nine digits, and what a technician typed is
  // quoted there.
  std::string code = base::Quote(join.Code.substr(0, 16));
  // What was asked, as asked: the role may change under the lock once the
  // agent answers.
  const char* asked = tech->role == "view" ? "ver" : "controlar";
  {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    if (int64_t wait = joinWaitLocked(*tech, now)) {
      refuse(*out,
             refusal(errors::kTooManyAttempts,
                     fmt::format("demasiados intentos con códigos equivocados; espera {} s", wait),
                     wait));
      return nullptr;
    }
    CodeEntry* entry = codes.Find(join.Code);
    std::shared_ptr<Agent> agent = entry ? entry->agent : nullptr;
    if (!entry || (!agent && !parked.count(join.Code))) {
      // Only a code that nobody holds is a miss: one whose agent is on its
      // way back is what a technician's page retries while it reconnects,
      // and the answer is the same either way.
      if (!entry) failedJoinLocked(*tech, now);
      refuse(*out, refusal(errors::kUnknownCode, "código desconocido"));
      return nullptr;
    }
    if (auto why = refusalLocked(join.Code, agent.get(), *tech)) {
      base::Logf("técnico {} rechazado en el código {}: {}", base::Quote(tech->name), code,
                 why->Message);
      refuse(*out, *why);
      return nullptr;
    }
    tech->id = "t" + std::to_string(next++);
    tech->requestId = "r" + std::to_string(next++);
    out->send(protocol::kWaiting, protocol::EmptyPayload{});
    if (!agent) {
      parked[join.Code].push_back(tech);  // the agent is on its way back
    } else if (agent->offerUsed && !agent->media) {
      parkLocked(*agent, agent, tech);
    } else {
      askLocked(*agent, agent, tech);
    }
    startTimerLocked(tech);
  }
  base::Logf("técnico {} pide {} al código {}", base::Quote(tech->name), asked, code);
  return tech;
}

Hub::Hub(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
Hub::~Hub() = default;

void Hub::Serve(wsock::Conn& conn, const std::string& path) {
  const Limits& lim = impl_->lim;
  std::string p = path.substr(0, path.find('?'));
  bool agent = p == "/ws/agent";
  auto out = std::make_shared<Outbox>(conn, agent ? lim.agentReadLimit : 0);
  base::Scope scope;
  if (agent) {
    impl_->serveAgent(conn, out, scope);
  } else if (p == "/ws/tech") {
    if (lim.techReadLimit) conn.SetReadLimit(lim.techReadLimit);
    impl_->serveTech(conn, out, scope);
  } else {
    impl_->refuse(*out, refusal(errors::kBadRequest, "ruta desconocida"));
  }
  // What is queued (an error, "ended") still goes out, for a while.
  base::Scope flush = scope.Child();
  uint64_t id = impl_->timers.At(Clock::now() + kFlushTime, [flush] { flush.Cancel(); });
  (void)conn.Flush(flush);
  impl_->timers.Cancel(id);
  out->detach();
}

}  // namespace signalserver
