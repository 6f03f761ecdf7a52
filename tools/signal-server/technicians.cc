// A technician's connection: the join and its messages.
#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "conversation.h"
#include "names.h"

namespace signalserver {

using base::json::F;
using base::json::OmitEmpty;
using protocol::Envelope;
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

}  // namespace

const std::map<std::string_view, Hub::Impl::TechHandler> Hub::Impl::kTechHandlers = {
    {protocol::kJoin, &Impl::onJoinAgain},
    {protocol::kAnswer, &Impl::onAnswer},
    {protocol::kSelectMonitor, &Impl::onSelectMonitor},
    {protocol::kCancel, &Impl::onCancel},
};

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
    } else if (agent->offerUsed && !agent->callHolder) {
      parkLocked(*agent, agent, tech);
    } else {
      askLocked(*agent, agent, tech);
    }
    startTimerLocked(tech);
  }
  base::Logf("técnico {} pide {} al código {}", base::Quote(tech->name), asked, code);
  return tech;
}

int64_t Hub::Impl::joinWaitLocked(const Tech& t, Clock::time_point now) {
  return std::max(failedJoinsByAddress.wait(t.address, now),
                  failedJoinsByNetwork.wait(t.network, now));
}

void Hub::Impl::failedJoinLocked(const Tech& t, Clock::time_point now) {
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

std::optional<ServerError> Hub::Impl::refusalLocked(const std::string& code, const Agent* a,
                                                    const Tech& t) {
  // The user said no to this address or this name a short while ago: not
  // another question so soon.
  if (int64_t wait = heldBackLocked(code, t, Clock::now())) {
    return refusal(errors::kRefusedRecently,
                   fmt::format("el usuario de este equipo ha rechazado hace poco una solicitud "
                               "desde tu dirección o con ese nombre; espera {} s",
                               wait),
                   wait);
  }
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
  for (const Tech* x : there) {
    if (x->nameKey == t.nameKey) {
      return refusal(errors::kNameTaken,
                     "ya hay en este equipo un técnico con ese nombre o con uno que se "
                     "confunde con él");
    }
  }
  // This address's questions on the user's screen, withdrawn ones
  // included (the agent keeps those up until the user answers), and its
  // requests waiting for the agent's return.
  size_t mine = 0;
  if (a) {
    for (const auto& [request, who] : a->unanswered) mine += who.address == t.address;
  }
  if (auto it = parked.find(code); it != parked.end()) {
    for (const auto& x : it->second) mine += x->address == t.address;
  }
  if (mine >= lim.pendingPerAddress) {
    return refusal(errors::kAlreadyWaiting, "ya hay una solicitud tuya esperando en este equipo");
  }
  // Only the holder of the call controls (its input channels go with it):
  // a request for control that cannot be granted is not put to the user.
  if (t.role == "control" && a && a->callHolder) {
    return refusal(errors::kControlTaken,
                   "otro técnico tiene la imagen de este equipo: solo él puede controlarlo");
  }
  return std::nullopt;
}

bool Hub::Impl::onJoinAgain(const std::shared_ptr<Tech>& tech, const std::shared_ptr<Agent>&,
                            const Envelope&) {
  refuse(*tech->out, refusal(errors::kAlreadyAsked, "esta conexión ya ha pedido acceso"));
  return false;
}

bool Hub::Impl::onAnswer(const std::shared_ptr<Tech>& t, const std::shared_ptr<Agent>& a,
                         const Envelope& msg) {
  if (!a || a->callHolder != t) return true;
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

bool Hub::Impl::onSelectMonitor(const std::shared_ptr<Tech>& t, const std::shared_ptr<Agent>& a,
                                const Envelope& msg) {
  if (!a || !t->accepted) return true;
  bool mayChoose = a->controller.empty() ? a->callHolder == t : a->controller == t->id;
  protocol::SelectMonitor sel;
  if (mayChoose && protocol::Decode(msg, sel)) {
    a->out->send(protocol::kSelectMonitor, protocol::SelectMonitor{"", sel.ID});
  }
  return true;
}

bool Hub::Impl::onCancel(const std::shared_ptr<Tech>& t, const std::shared_ptr<Agent>& a,
                         const Envelope&) {
  if (!a) return false;
  if (!a->pending.erase(t->requestId)) return true;
  a->out->send(protocol::kAccessCancel, RequestRef{t->requestId});
  return false;
}

void Hub::Impl::techLeftLocked(const std::shared_ptr<Tech>& tech) {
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
  if (a->callHolder == tech) {
    // The agent's offer was answered by this technician and cannot serve
    // another. With nobody else there, the agent stays connected (and
    // pauses its capture) until somebody asks.
    a->callHolder.reset();
    a->offerUsed = true;
    if (!a->techs.empty()) moveCallLocked(*a, a);
  }
}

void Hub::Impl::serveTech(wsock::Conn& conn, const std::shared_ptr<Outbox>& out,
                          const base::Scope& scope) {
  auto tech = join(conn, out, scope);
  if (!tech) return;
  readMessages(conn, scope, kTechHandlers, [&](TechHandler handler, const Envelope& msg) {
    // None while parked until the agent is back.
    auto a = tech->agent.lock();
    return (this->*handler)(tech, a, msg);
  });
  std::lock_guard lock(mu);
  techLeftLocked(tech);
}

}  // namespace signalserver
