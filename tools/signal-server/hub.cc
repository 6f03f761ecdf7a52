#include "hub.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "conversation.h"

namespace signalserver {

namespace errors = protocol::errors;

namespace {

// After a connection ends, how long what is queued for it may take to go out.
constexpr auto kFlushTime = std::chrono::seconds(2);

// Clients remembered as refused at one agent, by address and by name each:
// past this, the one whose wait ends first is forgotten first. Refusals
// take a question each, which the user answers, but a hostile agent could
// answer no to everything.
constexpr size_t kRefusedPerCode = 256;

// Whole seconds from now until then, at least 1.
int64_t secondsUntil(Clock::time_point then, Clock::time_point now) {
  auto ms = std::chrono::duration_cast<Millis>(then - now).count();
  return std::max<int64_t>(1, (ms + 999) / 1000);
}

}  // namespace

// ---- codes ----------------------------------------------------------------------

void Hub::Impl::agentGoneLocked(const std::string& code, const std::shared_ptr<Agent>& agent) {
  CodeEntry* e = codes.Find(code);
  if (!e || e->agent != agent) return;
  e->agent.reset();
  e->fingerprints = agent->fingerprints;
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

void Hub::Impl::releaseLocked(std::string code,  // a copy: it may be the key of the entry it erases
                              const std::optional<ServerError>& why) {
  if (auto it = parked.find(code); it != parked.end()) {
    for (auto& t : it->second) {
      stopTimerLocked(*t);
      if (why) {
        t->out->send(protocol::kError, *why);
      } else {
        t->out->send(protocol::kEnded, protocol::Ended{std::string(protocol::kByAgent)});
      }
      t->out->finish();
    }
    parked.erase(it);
  }
  if (auto it = claims.find(code); it != claims.end()) {
    auto back = std::move(it->second);
    claims.erase(it);
    for (auto& a : back) sendAwayLocked(*a);
  }
  refusals.erase(code);
  codes.Erase(code);
  base::Logf("código {} libre", code);
}

// ---- who comes back for a code --------------------------------------------------

void Hub::Impl::claimLocked(const std::shared_ptr<Agent>& agent) {
  agent->proving = true;
  claims[agent->code].push_back(agent);
  if (lim.returnProofTimeout.count() <= 0) return;
  std::weak_ptr<Agent> weak = agent;
  agent->proofTimer = timers.At(Clock::now() + lim.returnProofTimeout, [this, weak] {
    std::lock_guard lock(mu);
    auto a = weak.lock();
    if (!a || !a->proving) return;
    a->proofTimer = 0;
    base::Logf("el agente que volvía por el código {} no ha enviado su oferta a tiempo", a->code);
    notReturningLocked(*a);
  });
}

void Hub::Impl::unclaimLocked(Agent& a) {
  if (!a.proving) return;
  a.proving = false;
  if (a.proofTimer) timers.Cancel(a.proofTimer);
  a.proofTimer = 0;
  if (auto it = claims.find(a.code); it != claims.end()) {
    std::erase_if(it->second, [&](const auto& x) { return x.get() == &a; });
    if (it->second.empty()) claims.erase(it);
  }
}

bool Hub::Impl::proveLocked(Agent& a, const std::shared_ptr<Agent>& owner) {
  unclaimLocked(a);
  CodeEntry* e = codes.Find(a.code);
  // Every fingerprint of the offer must be one the code's agent offered: a
  // browser checks the call against the fingerprint of the section it
  // takes, and an impostor's own beside the real one's would pass.
  bool same = e && !e->agent && !a.fingerprints.empty() &&
              std::includes(e->fingerprints.begin(), e->fingerprints.end(), a.fingerprints.begin(),
                            a.fingerprints.end());
  if (!same) {
    base::Logf(
        "el agente que volvía por el código {} ({}) no es el que lo tenía: la huella DTLS de su "
        "oferta es otra",
        a.code, a.address);
    notReturningLocked(a);
    return false;
  }
  e->agent = owner;
  e->address = a.address;
  e->generation++;
  base::Logf("el agente del código {} ha vuelto: su oferta trae la huella DTLS de antes", a.code);
  if (auto it = parked.find(a.code); it != parked.end()) {
    for (auto& t : it->second) askLocked(a, owner, t);
    parked.erase(it);
  }
  // Whoever else came back for the code is not its agent.
  if (auto it = claims.find(a.code); it != claims.end()) {
    auto others = it->second;
    for (auto& x : others) sendAwayLocked(*x);
  }
  return true;
}

void Hub::Impl::sendAwayLocked(Agent& a) {
  unclaimLocked(a);
  refuse(*a.out, refusal(errors::kNotTheSameAgent,
                         "esta conexión no ha demostrado ser el agente que tenía el código (su "
                         "oferta no trae la huella DTLS de antes): vuelve a registrarte para "
                         "recibir un código nuevo"));
  a.out->finish();
}

void Hub::Impl::notReturningLocked(Agent& a) {
  sendAwayLocked(a);
  CodeEntry* e = codes.Find(a.code);
  if (!e || e->agent || claims.count(a.code)) return;
  releaseLocked(a.code,
                refusal(errors::kNewCodeNeeded,
                        "el equipo se ha vuelto a conectar con un código nuevo: pide al usuario el "
                        "código que muestra ahora"));
}

// ---- refusals ---------------------------------------------------------------------

namespace {

// Forgets the refused whose wait ended long enough ago, and beyond the
// bound, those whose wait ends first.
void forget(std::map<std::string, HeldBack>& table, Clock::time_point now, Millis memory) {
  std::erase_if(table, [&](const auto& kv) { return now >= kv.second.until + memory; });
  while (table.size() >= kRefusedPerCode) {
    auto first = std::min_element(table.begin(), table.end(), [](const auto& x, const auto& y) {
      return x.second.until < y.second.until;
    });
    table.erase(first);
  }
}

}  // namespace

void Hub::Impl::refusedLocked(const std::string& code, const Asker& who) {
  if (lim.refusalHold.first.count() <= 0 || !codes.Find(code)) return;
  auto now = Clock::now();
  auto& r = refusals[code];
  // The name refused is held back at once. Its address only from its
  // second refusal: behind an office's address the next technician asking
  // is most often a colleague, not the one refused under another name, and
  // a client that keeps changing names is held all the same from then on.
  struct Table {
    std::map<std::string, HeldBack>* held;
    const std::string* key;
    int free;  // refusals that do not hold back yet
  };
  for (auto [table, key, free] :
       {Table{&r.byAddress, &who.address, 1}, Table{&r.byName, &who.nameKey, 0}}) {
    if (key->empty()) continue;
    if (!table->count(*key)) forget(*table, now, lim.refusalMemory);
    HeldBack& h = (*table)[*key];
    if (h.refusals > 0 && now >= h.until + lim.refusalMemory) h.refusals = 0;
    h.refusals++;
    if (h.refusals <= free) {
      h.until = now;  // remembered, not held
      continue;
    }
    Millis wait = lim.refusalHold.first;
    Millis most = std::max(lim.refusalHold.most, lim.refusalHold.first);
    for (int i = 1 + free; i < h.refusals && wait < most; i++) wait *= 2;
    h.until = now + std::min(wait, most);
  }
}

int64_t Hub::Impl::heldBackLocked(const std::string& code, const Tech& t, Clock::time_point now) {
  auto it = refusals.find(code);
  if (it == refusals.end()) return 0;
  Clock::time_point until{};
  auto look = [&](const std::map<std::string, HeldBack>& table, const std::string& key) {
    if (auto h = table.find(key); h != table.end()) until = std::max(until, h->second.until);
  };
  look(it->second.byAddress, t.address);
  look(it->second.byName, t.nameKey);
  return until > now ? secondsUntil(until, now) : 0;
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
  a.unanswered[t->requestId] = Asker{t->address, t->nameKey};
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
