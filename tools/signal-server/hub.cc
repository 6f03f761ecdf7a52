#include "hub.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include "base/format.h"
#include "base/log.h"

namespace signalserver {

using base::json::F;
using base::json::OmitEmpty;
using Clock = std::chrono::steady_clock;

namespace {

struct Join {
  std::string Code;
  std::string Name;
  std::string Role;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("code", &Join::Code), F("name", &Join::Name), F("role", &Join::Role));
  }
};

struct Accepted {
  std::string Role;
  std::string ID;  // the technician's id, as "participants" names it
  static constexpr auto jsonFields() {
    return std::make_tuple(F("role", &Accepted::Role), F("id", &Accepted::ID));
  }
};

// Why a technician let in has no picture, or waits again.
struct Why {
  std::string Code;
  static constexpr auto jsonFields() { return std::make_tuple(F("code", &Why::Code)); }
};

struct Ended {
  std::string Reason;  // "user": the user ended the assistance; "agent": the agent went away
  static constexpr auto jsonFields() { return std::make_tuple(F("reason", &Ended::Reason)); }
};

// Why the server refuses: a code that pages and programs branch on, and the
// words for the person in front of them.
struct Refusal {
  std::string Code;
  std::string Message;
};

struct ErrorMsg {
  std::string Code;
  std::string Message;
  int64_t RetryAfter = 0;  // seconds, when waiting may help
  static constexpr auto jsonFields() {
    return std::make_tuple(F("code", &ErrorMsg::Code), F("message", &ErrorMsg::Message),
                           F("retryAfter", &ErrorMsg::RetryAfter, OmitEmpty));
  }
};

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

// Register's names longer than any computer or account name.
constexpr size_t kRegisterNameBytes = 1024;
// Support codes are nine digits, the first not 0: enough that guessing one,
// within the budgets of wrong codes, takes far longer than codes live
// (docs/server-limits.md).
constexpr int64_t kCodeFirst = 100000000;
constexpr int64_t kCodeSpace = 900000000;
// After a connection ends, how long what is queued for it may take to go out.
constexpr auto kFlushTime = std::chrono::seconds(2);

// One connection's outgoing side, for as long as the connection is served.
class Peer {
 public:
  enum class Sent { ok, tooLarge, gone };

  // limit: the largest message the other side reads; 0 for any.
  Peer(wsock::Conn& conn, size_t limit) : conn_(&conn), limit_(limit) {}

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

// Callbacks at given times, on one thread of their own.
class Timers {
 public:
  Timers() : thread_([this] { run(); }) {}
  ~Timers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t At(Clock::time_point t, std::function<void()> f) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    byId_[id] = queue_.emplace(t, std::make_pair(id, std::move(f)));
    cv_.notify_all();
    return id;
  }
  // The callback may already be running: callbacks check that what they
  // act on is still as it was.
  void Cancel(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    queue_.erase(it->second);
    byId_.erase(it);
  }

 private:
  using Queue = std::multimap<Clock::time_point, std::pair<uint64_t, std::function<void()>>>;

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::time_point at = first->first; Clock::now() < at) {
        cv_.wait_until(lock, at);  // a copy: the entry may go while we wait
        continue;
      }
      auto f = std::move(first->second.second);
      byId_.erase(first->second.first);
      queue_.erase(first);
      lock.unlock();
      f();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  std::map<uint64_t, Queue::iterator> byId_;
  uint64_t next_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// A budget that comes back over time (a token bucket).
struct Bucket {
  double tokens = -1;  // below 0: full, not yet used
  Clock::time_point at;

  void refill(const Rate& r, Clock::time_point now) {
    if (tokens < 0 || r.every.count() <= 0) {
      tokens = r.burst;
    } else {
      tokens = std::min<double>(r.burst, tokens + std::chrono::duration<double>(now - at) /
                                                      std::chrono::duration<double>(r.every));
    }
    at = now;
  }
  bool full(const Rate& r) const { return tokens < 0 || tokens >= r.burst; }
  // Seconds until one is back; 0 when one is there (or there is no limit).
  int64_t wait(const Rate& r, Clock::time_point now) {
    if (r.burst <= 0) return 0;
    refill(r, now);
    if (tokens >= 1) return 0;
    double s = (1 - tokens) * std::chrono::duration<double>(r.every).count();
    return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(s)));
  }
  void take(const Rate& r, Clock::time_point now) {
    if (r.burst <= 0) return;
    refill(r, now);
    tokens = std::max(0.0, tokens - 1);
  }
};

// The client address that limits count by (an IPv6 /64 as one), from
// "a.b.c.d:port" or "[v6]:port".
std::string addressKey(const std::string& remote) {
  return wsock::ClientKey(std::string_view(remote).substr(0, remote.rfind(':')));
}

// The network around a client address, which one owner may fill with
// addresses: an IPv4 /24, an IPv6 /48 (what a site is given).
std::string networkKey(const std::string& remote) {
  std::string ip = remote.substr(0, remote.rfind(':'));
  if (ip.size() > 1 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  in6_addr a6{};
  in_addr a4{};
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(&a4, &a6.s6_addr[12], 4);
    } else {
      std::fill(std::begin(a6.s6_addr) + 6, std::end(a6.s6_addr), 0);
      inet_ntop(AF_INET6, &a6, text, sizeof text);
      return std::string(text) + "/48";
    }
  } else if (inet_pton(AF_INET, ip.c_str(), &a4) != 1) {
    return ip;
  }
  reinterpret_cast<uint8_t*>(&a4)[3] = 0;
  inet_ntop(AF_INET, &a4, text, sizeof text);
  return std::string(text) + "/24";
}

// Budgets of wrong codes, one per key (an address or a network).
class Budgets {
 public:
  explicit Budgets(const Rate& r) : rate_(r) {}

  // Seconds until a join from this key may be tried; 0: now.
  int64_t wait(const std::string& key, Clock::time_point now) {
    auto it = byKey_.find(key);
    return it == byKey_.end() ? 0 : it->second.wait(rate_, now);
  }
  void take(const std::string& key, Clock::time_point now) {
    if (rate_.burst <= 0) return;
    // Keys whose budget is whole again need no entry. When every entry is
    // still spent in part, a newcomer goes uncounted here rather than
    // share a budget with strangers, which would refuse it for their
    // guesses; the other table still counts it.
    if (byKey_.size() >= kKeys && !byKey_.count(key)) {
      for (auto& [k, b] : byKey_) b.refill(rate_, now);
      std::erase_if(byKey_, [&](const auto& kv) { return kv.second.full(rate_); });
      if (byKey_.size() >= kKeys) return;
    }
    byKey_[key].take(rate_, now);
  }

 private:
  static constexpr size_t kKeys = 1 << 18;
  const Rate& rate_;
  std::map<std::string, Bucket> byKey_;
};

std::string lowerASCII(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Tech;

struct Agent {
  std::shared_ptr<Peer> peer;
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
};

struct Tech {
  std::shared_ptr<Peer> peer;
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

// A support code handed out, with the computer it belongs to.
struct CodeEntry {
  std::string key;               // the computer's name and user
  std::string address;           // of the agent that held it last
  std::shared_ptr<Agent> agent;  // none while the agent is away
  uint64_t generation = 0;       // changes whenever the agent comes or goes
  Clock::time_point goneAt;
};

}  // namespace

struct Hub::Impl {
  Config cfg;
  const Limits& lim = cfg.limits;
  std::mutex mu;
  std::map<std::string, CodeEntry> codes;  // by code
  // Technicians who joined while the agent had no offer left to give; they
  // are asked for again when the agent comes back with a fresh one.
  std::map<std::string, std::vector<std::shared_ptr<Tech>>> parked;  // by code
  Budgets failedJoinsByAddress{lim.failedJoinsPerAddress};
  Budgets failedJoinsByNetwork{lim.failedJoinsPerNetwork};
  Bucket failedJoinsAlarm;
  Clock::time_point alarmedAt;
  bool firstCodeUsed = false;
  std::mt19937_64 rng{std::random_device{}()};
  uint64_t next = 1;
  Timers timers;  // last: it stops first, while everything it touches is alive

  // ---- codes --------------------------------------------------------------

  size_t maxCodes() const {
    return lim.maxCodes == 0 ? kCodeSpace : std::min<size_t>(lim.maxCodes, kCodeSpace);
  }

  std::optional<std::string> newCodeLocked() {
    auto taken = [&](const std::string& c) { return codes.count(c) || parked.count(c); };
    if (!cfg.firstCode.empty() && !firstCodeUsed) {
      firstCodeUsed = true;
      if (!taken(cfg.firstCode)) return cfg.firstCode;
    }
    for (int i = 0; i < 32; i++) {
      std::string c = std::to_string(kCodeFirst + rng() % kCodeSpace);
      if (!taken(c)) return c;
    }
    // Crowded: one walk over all codes from a random point.
    uint64_t start = rng() % kCodeSpace;
    for (int64_t i = 0; i < kCodeSpace; i++) {
      std::string c = std::to_string(kCodeFirst + (start + i) % kCodeSpace);
      if (!taken(c)) return c;
    }
    return std::nullopt;
  }

  // The code of an agent that has been away longest, among those of an
  // address (or all); frees it. False when every one is present.
  bool evictLocked(const std::string* address) {
    auto oldest = codes.end();
    for (auto it = codes.begin(); it != codes.end(); ++it) {
      if (it->second.agent || (address && it->second.address != *address)) continue;
      if (oldest == codes.end() || it->second.goneAt < oldest->second.goneAt) oldest = it;
    }
    if (oldest == codes.end()) return false;
    releaseLocked(oldest->first);
    return true;
  }

  // A fresh code for an agent from an address; or the reason there is none.
  std::variant<std::string, Refusal> reserveLocked(const std::string& address) {
    size_t mine = 0;
    for (const auto& [c, e] : codes) mine += e.address == address;
    if (lim.codesPerAddress && mine >= lim.codesPerAddress && !evictLocked(&address)) {
      return Refusal{"tooManyAgents", "demasiados equipos conectados desde esta dirección"};
    }
    if (codes.size() >= maxCodes() && !evictLocked(nullptr)) {
      return Refusal{"noCodes", "no quedan códigos de soporte libres"};
    }
    auto code = newCodeLocked();
    if (!code) return Refusal{"noCodes", "no quedan códigos de soporte libres"};
    return *code;
  }

  // The agent of a code went away: the code waits for it for a while.
  void agentGoneLocked(const std::string& code, const std::shared_ptr<Agent>& agent) {
    auto it = codes.find(code);
    if (it == codes.end() || it->second.agent != agent) return;
    CodeEntry& e = it->second;
    e.agent.reset();
    e.goneAt = Clock::now();
    uint64_t gen = ++e.generation;
    if (lim.codeHold.count() <= 0) {
      releaseLocked(code);
      return;
    }
    timers.At(e.goneAt + lim.codeHold, [this, code, gen] {
      std::lock_guard lock(mu);
      auto it = codes.find(code);
      if (it != codes.end() && it->second.generation == gen) releaseLocked(code);
    });
  }

  // Frees a code whose agent is away; whoever waits for it hears that the
  // agent has gone.
  void releaseLocked(std::string code) {  // a copy: it may be the key of the entry it erases
    if (auto it = parked.find(code); it != parked.end()) {
      for (auto& t : it->second) {
        t->peer->send("ended", Ended{"agent"});
        t->peer->finish();
      }
      parked.erase(it);
    }
    codes.erase(code);
    base::Logf("código {} libre", code);
  }

  // ---- technicians ----------------------------------------------------------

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
  std::optional<Refusal> refusalLocked(const std::string& code, const Agent* a, const Tech& t) {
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
      return Refusal{"agentFull", "el equipo ya tiene el máximo de técnicos"};
    }
    if (open >= lim.openRequestsPerAgent) {
      return Refusal{"tooManyRequests",
                     "el equipo tiene demasiadas solicitudes sin responder; inténtalo más tarde"};
    }
    size_t mine = 0;
    for (const Tech* x : there) {
      if (x->nameKey == t.nameKey) {
        return Refusal{"nameTaken",
                       "ya hay en este equipo un técnico con ese nombre o con uno que se "
                       "confunde con él"};
      }
      mine += !x->accepted && x->address == t.address;
    }
    if (mine >= lim.pendingPerAddress) {
      return Refusal{"alreadyWaiting", "ya hay una solicitud tuya esperando en este equipo"};
    }
    // Only the holder of the call controls (its input channels go with it):
    // a request for control that cannot be granted is not put to the user.
    if (t.role == "control" && a && a->media) {
      return Refusal{"controlTaken",
                     "otro técnico tiene la imagen de este equipo: solo él puede controlarlo"};
    }
    return std::nullopt;
  }

  // The technician's request reached its time limit unanswered.
  void expireLocked(const std::shared_ptr<Tech>& t) {
    if (t->accepted || t->timer == 0) return;
    t->timer = 0;
    t->peer->send("error", ErrorMsg{"noAnswer", "el usuario no ha respondido a tiempo"});
    // The rest (the agent's accessCancel) follows when the connection ends.
    t->peer->finish();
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

  // ---- the conversation ---------------------------------------------------------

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
    if (a.peer->send(protocol::kParticipants, p) == Peer::Sent::tooLarge) {
      base::Logf("participants del código {} demasiado grande para el agente", a.code);
    }
    for (auto& [id, t] : a.techs) {
      if (t->accepted) t->peer->send(protocol::kParticipants, p);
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
    a.peer->send(protocol::kAccessRequest,
                 protocol::AccessRequest{t->requestId, t->id, t->name, t->role});
  }

  // The offer went to a technician who has left: end the agent's
  // connection so that it comes back (with the same code, which waits for it)
  // with a fresh offer, and ask for this technician then.
  void parkLocked(Agent& a, const std::shared_ptr<Agent>& owner, const std::shared_ptr<Tech>& t) {
    parked[a.code].push_back(t);
    agentGoneLocked(a.code, owner);
    a.peer->finish();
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
      t->peer->send("waiting", Why{"newCall"});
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
    a.peer->finish();
  }

  void refuseTech(Peer& peer, const Refusal& why, int64_t retryAfter = 0) {
    peer.send("error", ErrorMsg{why.Code, why.Message, retryAfter});
  }

  // The holder of the call answered the agent's offer.
  void relayAnswerLocked(Agent& a, Tech& t, const protocol::Envelope& msg) {
    protocol::Signal sig;
    protocol::SessionDescription desc;
    if (!protocol::Decode(msg, sig) || sig.SDP.empty() ||
        !base::json::Unmarshal(sig.SDP.text, desc)) {
      refuseTech(*t.peer, {"badAnswer", "answer no válido"});
      t.peer->finish();
      return;
    }
    if (a.peer->send(protocol::kAnswer, AnswerToAgent{desc, t.id}) == Peer::Sent::tooLarge) {
      refuseTech(*t.peer, {"answerTooLarge",
                           fmt::format("answer demasiado grande: el agente lee hasta {} bytes",
                                       lim.agentReadLimit)});
      t.peer->finish();
    }
  }

  base::Result<std::string> readFirst(wsock::Conn& conn, const base::Scope& scope) {
    if (lim.firstMessageTimeout.count() <= 0) return conn.Read(scope);
    base::Scope limit = scope.Child();
    uint64_t id = timers.At(Clock::now() + lim.firstMessageTimeout, [limit] { limit.Cancel(); });
    auto first = conn.Read(limit);
    timers.Cancel(id);
    return first;
  }

  void serveAgent(wsock::Conn& conn, const std::shared_ptr<Peer>& peer, const base::Scope& scope);
  void serveTech(wsock::Conn& conn, const std::shared_ptr<Peer>& peer, const base::Scope& scope);
};

Hub::Hub(Config cfg) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(cfg);
}
Hub::~Hub() = default;

void Hub::Impl::serveAgent(wsock::Conn& conn, const std::shared_ptr<Peer>& peer,
                           const base::Scope& scope) {
  auto first = readFirst(conn, scope);
  if (!first) return;
  auto env = protocol::ReadEnvelope(*first);
  protocol::Register reg;
  if (!env || env->Type != protocol::kRegister || !protocol::Decode(*env, reg)) {
    peer->send("error", ErrorMsg{"badRequest", "se esperaba register"});
    return;
  }
  if (reg.Name.size() > kRegisterNameBytes || reg.User.size() > kRegisterNameBytes) {
    peer->send("error", ErrorMsg{"badRequest", "register no válido: nombre demasiado largo"});
    return;
  }
  auto agent = std::make_shared<Agent>();
  agent->peer = peer;
  agent->address = addressKey(conn.RemoteAddress());
  {
    std::lock_guard lock(mu);
    std::string key = reg.Name + "\n" + reg.User;
    // The same computer and user, back from where it was, gets its code
    // back; anybody else who gives those names gets a code of its own (the
    // names are no secret, and the code's technicians are waiting for
    // the real one).
    for (const auto& [c, e] : codes) {
      if (!e.agent && e.key == key && e.address == agent->address) {
        agent->code = c;
        break;
      }
    }
    if (agent->code.empty()) {
      auto got = reserveLocked(agent->address);
      if (got.index() == 1) {
        base::Logf("agente {} ({}) rechazado: {}", base::Quote(reg.Name), conn.RemoteAddress(),
                   std::get<1>(got).Message);
        peer->send("error", ErrorMsg{std::get<1>(got).Code, std::get<1>(got).Message});
        return;
      }
      agent->code = std::get<0>(got);
    }
    CodeEntry& e = codes[agent->code];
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
    peer->send(protocol::kRegistered,
               protocol::Registered{agent->sessionId, agent->code, cfg.iceServers});
    if (auto it = parked.find(agent->code); it != parked.end()) {
      for (auto& t : it->second) askLocked(*agent, agent, t);
      parked.erase(it);
    }
  }

  bool endedByUser = false;
  for (;;) {
    auto text = conn.Read(scope);
    if (!text) break;
    auto msg = protocol::ReadEnvelope(*text);
    if (!msg) continue;
    std::lock_guard lock(mu);
    Agent& a = *agent;
    if (msg->Type == protocol::kOffer) {
      a.offer = msg->Data;
      if (a.media) a.media->peer->sendRaw(protocol::kOffer, a.offer);
    } else if (msg->Type == protocol::kMonitors) {
      for (auto& [id, t] : a.techs) {
        if (t->accepted) t->peer->sendRaw(protocol::kMonitors, msg->Data);
      }
    } else if (msg->Type == protocol::kAccessResponse) {
      protocol::AccessResponse r;
      if (!protocol::Decode(*msg, r)) continue;
      a.unanswered.erase(r.RequestID);
      auto it = a.pending.find(r.RequestID);
      if (it == a.pending.end()) continue;
      auto t = it->second;
      a.pending.erase(it);
      stopTimerLocked(*t);
      if (!r.Accept) {
        t->peer->send("refused", protocol::EmptyPayload{});
        t->peer->finish();
        a.techs.erase(t->id);
        continue;
      }
      if (!a.media && a.offerUsed) {
        // Nothing left to show this technician on this connection: ask again
        // when the agent is back with a fresh offer.
        a.techs.erase(t->id);
        t->agent.reset();
        parkLocked(a, agent, t);
        continue;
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
      t->peer->send("accepted", Accepted{t->role, t->id});
      if (!a.media) {
        a.media = t;
        if (!a.offer.empty()) t->peer->sendRaw(protocol::kOffer, a.offer);
      } else {
        t->peer->send("noPicture", Why{"heldByOther"});
      }
      announceLocked(a);
    } else if (msg->Type == protocol::kRevokeControl) {
      if (a.controller.empty()) continue;
      auto t = a.techs[a.controller];
      a.viewers.insert(a.viewers.begin(), a.controller);
      a.controller.clear();
      t->role = "view";
      t->peer->send("revoked", protocol::EmptyPayload{});
      announceLocked(a);
    } else if (msg->Type == protocol::kEndSession) {
      base::Logf("el usuario del código {} terminó la asistencia", a.code);
      endedByUser = true;
      break;
    }
  }

  std::lock_guard lock(mu);
  agentGoneLocked(agent->code, agent);
  for (auto& [id, t] : agent->techs) {
    stopTimerLocked(*t);
    t->peer->send("ended", Ended{endedByUser ? "user" : "agent"});
    t->peer->finish();
  }
  agent->techs.clear();
  agent->pending.clear();
  agent->media.reset();
  base::Logf("agente del código {} desconectado", agent->code);
}

void Hub::Impl::serveTech(wsock::Conn& conn, const std::shared_ptr<Peer>& peer,
                          const base::Scope& scope) {
  auto first = readFirst(conn, scope);
  if (!first) return;
  auto env = protocol::ReadEnvelope(*first);
  Join join;
  if (!env || env->Type != "join" || !protocol::Decode(*env, join)) {
    peer->send("error", ErrorMsg{"badRequest", "se esperaba join"});
    return;
  }
  auto tech = std::make_shared<Tech>();
  tech->peer = peer;
  tech->name = CleanName(join.Name, lim.nameChars);
  if (tech->name.empty()) tech->name = "Técnico";
  tech->nameKey = NameSkeleton(tech->name);
  tech->role = join.Role == "view" ? "view" : "control";
  tech->asked = tech->role;
  tech->address = addressKey(conn.RemoteAddress());
  tech->network = networkKey(conn.RemoteAddress());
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
      refuseTech(*peer,
                 {"tooManyAttempts",
                  fmt::format("demasiados intentos con códigos equivocados; espera {} s", wait)},
                 wait);
      return;
    }
    auto entry = codes.find(join.Code);
    std::shared_ptr<Agent> agent = entry == codes.end() ? nullptr : entry->second.agent;
    if (entry == codes.end() || (!agent && !parked.count(join.Code))) {
      // Only a code that nobody holds is a miss: one whose agent is on its
      // way back is what a technician's page retries while it reconnects,
      // and the answer is the same either way.
      if (entry == codes.end()) failedJoinLocked(*tech, now);
      refuseTech(*peer, {"unknownCode", "código desconocido"});
      return;
    }
    if (auto why = refusalLocked(join.Code, agent.get(), *tech)) {
      base::Logf("técnico {} rechazado en el código {}: {}", base::Quote(tech->name), code,
                 why->Message);
      refuseTech(*peer, *why);
      return;
    }
    tech->id = "t" + std::to_string(next++);
    tech->requestId = "r" + std::to_string(next++);
    peer->send("waiting", protocol::EmptyPayload{});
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

  for (;;) {
    auto text = conn.Read(scope);
    if (!text) break;
    auto msg = protocol::ReadEnvelope(*text);
    if (!msg) continue;
    std::lock_guard lock(mu);
    if (msg->Type == "join") {
      // One request per connection: another would be a second question
      // on the user's screen from the same technician.
      refuseTech(*peer, {"alreadyAsked", "esta conexión ya ha pedido acceso"});
      break;
    }
    auto a = tech->agent.lock();
    if (!a) {
      if (msg->Type == "cancel") break;
      continue;  // parked until the agent is back
    }
    if (msg->Type == protocol::kAnswer && a->media == tech) {
      relayAnswerLocked(*a, *tech, *msg);
    } else if (msg->Type == protocol::kSelectMonitor && tech->accepted) {
      // The monitor shown is where the controller's clicks land: it is the
      // controller's to choose, or with nobody controlling, the call
      // holder's.
      bool mayChoose = a->controller.empty() ? a->media == tech : a->controller == tech->id;
      protocol::SelectMonitor sel;
      if (mayChoose && protocol::Decode(*msg, sel)) {
        a->peer->send(protocol::kSelectMonitor, protocol::SelectMonitor{"", sel.ID});
      }
    } else if (msg->Type == "cancel" && a->pending.erase(tech->requestId)) {
      a->peer->send(protocol::kAccessCancel, RequestRef{tech->requestId});
      break;
    }
  }

  std::lock_guard lock(mu);
  stopTimerLocked(*tech);
  for (auto it = parked.begin(); it != parked.end();) {
    std::erase(it->second, tech);
    it = it->second.empty() ? parked.erase(it) : std::next(it);
  }
  auto a = tech->agent.lock();
  if (!a) return;
  if (a->pending.erase(tech->requestId)) {
    a->peer->send(protocol::kAccessCancel, RequestRef{tech->requestId});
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

void Hub::Serve(wsock::Conn& conn, const std::string& path) {
  const Limits& lim = impl_->lim;
  std::string p = path.substr(0, path.find('?'));
  bool agent = p == "/ws/agent";
  auto peer = std::make_shared<Peer>(conn, agent ? lim.agentReadLimit : 0);
  base::Scope scope;
  if (agent) {
    impl_->serveAgent(conn, peer, scope);
  } else if (p == "/ws/tech") {
    if (lim.techReadLimit) conn.SetReadLimit(lim.techReadLimit);
    impl_->serveTech(conn, peer, scope);
  } else {
    peer->send("error", ErrorMsg{"badRequest", "ruta desconocida"});
  }
  // What is queued (an error, "ended") still goes out, for a while.
  base::Scope flush = scope.Child();
  uint64_t id = impl_->timers.At(Clock::now() + kFlushTime, [flush] { flush.Cancel(); });
  (void)conn.Flush(flush);
  impl_->timers.Cancel(id);
  peer->detach();
}

// ---- names ----------------------------------------------------------------------

namespace {

bool isLineOrSpace(int32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Characters that would let a name pass for another or break the text
// around it on the user's screen.
bool isDropped(int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;  // control
  // Nothing to see, whatever the font (soft hyphens, joiners, variation
  // selectors, tags, Hangul fillers, ...): Unicode's own list, so that new
  // ones come with the library.
  if (u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  switch (cp) {
    case 0xAB:
    case 0xBB:  // « », which frame names in the agent's texts
    case 0x061C:
    case 0x200E:
    case 0x200F:  // bidirectional marks
    case 0x200B:
    case 0x200C:
    case 0x200D:
    case 0x2060:
    case 0xFEFF:
    case 0x180E:  // zero width
      return true;
    default:
      return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);  // overrides
  }
}

void appendUTF8(std::string& out, int32_t cp) {
  auto u = static_cast<uint32_t>(cp);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

}  // namespace

std::string CleanName(std::string_view name, size_t maxChars) {
  std::string out;
  size_t chars = 0;
  bool space = false;
  for (size_t i = 0; i < name.size() && chars < maxChars;) {
    auto r = base::DecodeRune(name, i);
    i += r.len;
    int32_t cp = r.cp < 0 ? 0xFFFD : r.cp;
    if (isLineOrSpace(cp)) {
      space = !out.empty();
      continue;
    }
    if (isDropped(cp)) continue;
    if (space) {
      out += ' ';
      space = false;
      if (++chars == maxChars) break;
    }
    appendUTF8(out, cp);
    chars++;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string NameSkeleton(std::string_view name) {
  // A checker once configured is safe to use from several threads.
  static const USpoofChecker* checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* c = uspoof_open(&status);
    return U_SUCCESS(status) ? c : nullptr;
  }();
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
  if (!checker) return lowerASCII(std::string(name));
  // Letters that look alike whatever their case ("I" and "l"), then case
  // (which the skeleton keeps), then look-alikes of what folding made.
  auto skeleton = [&](const icu::UnicodeString& in) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    uspoof_getSkeletonUnicodeString(checker, 0, in, out, &status);
    return U_SUCCESS(status) ? out : in;
  };
  std::string out;
  skeleton(skeleton(text).foldCase()).toUTF8String(out);
  return out;
}

// ---- files ----------------------------------------------------------------------

namespace {

// %XX escapes decoded; none for a malformed one.
std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace

wsock::HttpResponse ServeFile(const std::string& root, const std::string& target) {
  namespace fs = std::filesystem;
  wsock::HttpResponse r;
  // A path from the root, nothing else ("index.html" would be read as
  // root + "index.html", beside the folder rather than in it).
  if (target.empty() || target[0] != '/') return r;
  auto decoded = percentDecoded(target.substr(0, target.find_first_of("?#")));
  if (!decoded) return r;
  std::string path = *decoded == "/" ? "/index.html" : *decoded;
  // Plain names: no "." or ".." steps, no hidden files, no Windows
  // separators, no NUL.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos ||
      path.find("/.") != std::string::npos) {
    return r;
  }
  // And what the name resolves to, links followed, must be in the folder.
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return r;
  fs::path file = fs::canonical(base / fs::path(path).relative_path(), ec);
  if (ec) return r;
  const std::string& b = base.native();
  const std::string& f = file.native();
  bool inside =
      b == "/" ? f.size() > 1
               : f.size() > b.size() + 1 && f.compare(0, b.size(), b) == 0 && f[b.size()] == '/';
  if (!inside || !fs::is_regular_file(file, ec)) return r;
  // A link may lead to a hidden file or into a hidden folder (".git")
  // under a plain name: the steps of where it lands count, not only those
  // asked for.
  for (const auto& step : file.lexically_relative(base)) {
    if (step.native().starts_with('.')) return r;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return r;
  std::stringstream ss;
  ss << in.rdbuf();
  r.status = 200;
  r.body = ss.str();
  auto ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  static const std::map<std::string, std::string> types = {{"html", "text/html; charset=utf-8"},
                                                           {"js", "text/javascript; charset=utf-8"},
                                                           {"css", "text/css; charset=utf-8"},
                                                           {"json", "application/json"},
                                                           {"png", "image/png"},
                                                           {"svg", "image/svg+xml"}};
  auto it = types.find(ext);
  r.contentType = it == types.end() ? "application/octet-stream" : it->second;
  r.headers["Cache-Control"] = "no-store";
  return r;
}

}  // namespace signalserver
