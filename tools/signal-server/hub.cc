#include "hub.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "conversation.h"

namespace signalserver {

namespace errors = protocol::errors;

namespace {

// After a connection ends, how long what is queued for it may take to go out.
constexpr auto kFlushTime = std::chrono::seconds(2);

}  // namespace

// ---- codes ----------------------------------------------------------------------

void Hub::Impl::agentGoneLocked(const std::string& code, const std::shared_ptr<Agent>& agent) {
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

void Hub::Impl::releaseLocked(
    std::string code) {  // a copy: it may be the key of the entry it erases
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

// ---- questions and their time limits --------------------------------------------

void Hub::Impl::expireLocked(const std::shared_ptr<Tech>& t) {
  if (t->accepted || t->timer == 0) return;
  t->timer = 0;
  t->out->send(protocol::kError,
               refusal(errors::kNoAnswer, "el usuario no ha respondido a tiempo"));
  // The rest (the agent's accessCancel) follows when the connection ends.
  t->out->finish();
}

void Hub::Impl::startTimerLocked(const std::shared_ptr<Tech>& t) {
  if (lim.requestTimeout.count() <= 0) return;
  std::weak_ptr<Tech> weak = t;
  t->timer = timers.At(Clock::now() + lim.requestTimeout, [this, weak] {
    std::lock_guard lock(mu);
    if (auto t = weak.lock()) expireLocked(t);
  });
}

void Hub::Impl::stopTimerLocked(Tech& t) {
  if (t.timer) timers.Cancel(t.timer);
  t.timer = 0;
}

// ---- the conversation -----------------------------------------------------------

protocol::Participants Hub::Impl::participantsLocked(const Agent& a) {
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

void Hub::Impl::announceLocked(Agent& a) {
  auto p = participantsLocked(a);
  if (a.out->send(protocol::kParticipants, p) == Outbox::Sent::tooLarge) {
    base::Logf("participants del código {} demasiado grande para el agente", a.code);
  }
  for (auto& [id, t] : a.techs) {
    if (t->accepted) t->out->send(protocol::kParticipants, p);
  }
}

void Hub::Impl::dropTechLocked(Agent& a, const std::string& id) {
  if (a.controller == id) a.controller.clear();
  std::erase(a.viewers, id);
}

void Hub::Impl::askLocked(Agent& a, const std::shared_ptr<Agent>& owner,
                          const std::shared_ptr<Tech>& t) {
  t->agent = owner;
  a.techs[t->id] = t;
  a.pending[t->requestId] = t;
  a.unanswered.insert(t->requestId);
  a.out->send(protocol::kAccessRequest,
              protocol::AccessRequest{t->requestId, t->id, t->name, t->role});
}

void Hub::Impl::parkLocked(Agent& a, const std::shared_ptr<Agent>& owner,
                           const std::shared_ptr<Tech>& t) {
  parked[a.code].push_back(t);
  agentGoneLocked(a.code, owner);
  a.out->finish();
}

void Hub::Impl::moveCallLocked(Agent& a, const std::shared_ptr<Agent>& owner) {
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

base::Result<std::string> Hub::Impl::readFirst(wsock::Conn& conn, const base::Scope& scope) {
  if (lim.firstMessageTimeout.count() <= 0) return conn.Read(scope);
  base::Scope limit = scope.Child();
  uint64_t id = timers.At(Clock::now() + lim.firstMessageTimeout, [limit] { limit.Cancel(); });
  auto first = conn.Read(limit);
  timers.Cancel(id);
  return first;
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
