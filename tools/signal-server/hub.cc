#include "hub.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "base/format.h"
#include "base/log.h"

namespace signalserver {

using base::json::F;
using base::json::OmitEmpty;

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

struct Ended {
  std::string Reason;  // "user": the user ended the assistance; "agent": the agent went away
  static constexpr auto jsonFields() { return std::make_tuple(F("reason", &Ended::Reason)); }
};

struct ErrorMsg {
  std::string Message;
  static constexpr auto jsonFields() { return std::make_tuple(F("message", &ErrorMsg::Message)); }
};

struct RequestRef {
  std::string RequestID;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("requestId", &RequestRef::RequestID, OmitEmpty));
  }
};

// One connection's outgoing side: a queue that its writer drains.
struct Peer {
  base::Queue<std::string> out{256};

  template <class T>
  void send(std::string_view type, const T& payload) {
    auto env = protocol::Encode(type, payload);
    if (!env) return;
    if (auto text = protocol::WireText(*env)) out.TryPut(std::move(*text));
  }
  void sendRaw(std::string_view type, const base::json::Raw& data) {
    protocol::Envelope env{std::string(type), data};
    if (auto text = protocol::WireText(env)) out.TryPut(std::move(*text));
  }
  // Sends what is queued, then closes the connection.
  void finish() { out.Close(); }
};

struct Tech;

struct Agent {
  std::shared_ptr<Peer> peer;
  std::string code;
  std::string sessionId;
  base::json::Raw offer;  // the agent's Signal, as it sent it
  std::map<std::string, std::shared_ptr<Tech>> techs;         // by id
  std::map<std::string, std::shared_ptr<Tech>> pending;       // by request id
  std::string controller;                                     // tech id
  std::vector<std::string> viewers;                           // tech ids, in order
  std::shared_ptr<Tech> media;                                // the one who got the offer
  bool offerUsed = false;  // answered by a technician who has left since
};

struct Tech {
  std::shared_ptr<Peer> peer;
  std::string id;
  std::string name;
  std::string role;
  std::string requestId;
  bool accepted = false;
  std::weak_ptr<Agent> agent;
};

}  // namespace

struct Hub::Impl {
  Config cfg;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Agent>> byCode;
  std::map<std::string, std::string> codeOf;  // agent name + user -> code, stable across reconnects
  // Technicians who joined while the agent had no offer left to give; they
  // are asked for again when the agent comes back with a fresh one.
  std::map<std::string, std::vector<std::shared_ptr<Tech>>> parked;  // by code
  std::mt19937_64 rng{std::random_device{}()};
  uint64_t next = 1;

  std::string newCodeLocked() {
    if (!cfg.firstCode.empty() && !byCode.count(cfg.firstCode) && codeOf.empty()) {
      return cfg.firstCode;
    }
    for (;;) {
      std::string c = std::to_string(100000 + rng() % 900000);
      bool used = byCode.count(c) > 0;
      for (const auto& [k, v] : codeOf) used = used || v == c;
      if (!used) return c;
    }
  }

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
    a.peer->send(protocol::kParticipants, p);
    for (auto& [id, t] : a.techs) t->peer->send(protocol::kParticipants, p);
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
    a.peer->send(protocol::kAccessRequest,
                 protocol::AccessRequest{t->requestId, t->id, t->name, t->role});
  }

  // The offer went to a technician who has left: end the agent's
  // connection so that it comes back (with the same code, which is free from
  // now on) with a fresh offer, and ask for this technician then.
  void parkLocked(Agent& a, const std::shared_ptr<Tech>& t) {
    parked[a.code].push_back(t);
    if (auto it = byCode.find(a.code); it != byCode.end() && it->second.get() == &a) {
      byCode.erase(it);
    }
    a.peer->finish();
  }

  void serveAgent(wsock::Conn& conn, const std::shared_ptr<Peer>& peer, const base::Scope& scope);
  void serveTech(wsock::Conn& conn, const std::shared_ptr<Peer>& peer, const base::Scope& scope);
};

Hub::Hub(Config cfg) : impl_(std::make_unique<Impl>()) { impl_->cfg = std::move(cfg); }
Hub::~Hub() = default;

void Hub::Impl::serveAgent(wsock::Conn& conn, const std::shared_ptr<Peer>& peer,
                           const base::Scope& scope) {
  auto first = conn.Read(scope);
  if (!first) return;
  auto env = protocol::ReadEnvelope(*first);
  protocol::Register reg;
  if (!env || env->Type != protocol::kRegister || !protocol::Decode(*env, reg)) {
    peer->send("error", ErrorMsg{"se esperaba register"});
    return;
  }
  auto agent = std::make_shared<Agent>();
  agent->peer = peer;
  {
    std::lock_guard lock(mu);
    std::string key = reg.Name + "\n" + reg.User;
    auto known = codeOf.find(key);
    if (known != codeOf.end() && !byCode.count(known->second)) {
      agent->code = known->second;
    } else {
      agent->code = newCodeLocked();
      if (known == codeOf.end()) codeOf[key] = agent->code;
    }
    agent->sessionId = "s" + std::to_string(next++);
    byCode[agent->code] = agent;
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
      auto it = a.pending.find(r.RequestID);
      if (it == a.pending.end()) continue;
      auto t = it->second;
      a.pending.erase(it);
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
        parkLocked(a, t);
        continue;
      }
      t->accepted = true;
      if (t->role == "view") {
        a.viewers.push_back(t->id);
      } else {
        if (!a.controller.empty()) a.viewers.push_back(a.controller);
        a.controller = t->id;
      }
      t->peer->send("accepted", Accepted{t->role, t->id});
      if (!a.media) {
        a.media = t;
        if (!a.offer.empty()) t->peer->sendRaw(protocol::kOffer, a.offer);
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
  if (auto it = byCode.find(agent->code); it != byCode.end() && it->second == agent) {
    byCode.erase(it);
  }
  for (auto& [id, t] : agent->techs) {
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
  auto first = conn.Read(scope);
  if (!first) return;
  auto env = protocol::ReadEnvelope(*first);
  Join join;
  if (!env || env->Type != "join" || !protocol::Decode(*env, join)) {
    peer->send("error", ErrorMsg{"se esperaba join"});
    return;
  }
  auto tech = std::make_shared<Tech>();
  tech->peer = peer;
  tech->name = join.Name.empty() ? "Técnico" : join.Name;
  tech->role = join.Role == "view" ? "view" : "control";
  {
    std::lock_guard lock(mu);
    auto it = byCode.find(join.Code);
    if (it == byCode.end() && !parked.count(join.Code)) {
      peer->send("error", ErrorMsg{"código desconocido"});
      return;
    }
    tech->id = "t" + std::to_string(next++);
    tech->requestId = "r" + std::to_string(next++);
    if (it == byCode.end()) {
      parked[join.Code].push_back(tech);  // the agent is on its way back
    } else if (it->second->offerUsed && !it->second->media) {
      parkLocked(*it->second, tech);
    } else {
      askLocked(*it->second, it->second, tech);
    }
  }
  base::Logf("técnico {} pide {} al código {}", base::Quote(tech->name),
             tech->role == "view" ? "ver" : "controlar", join.Code);
  peer->send("waiting", protocol::EmptyPayload{});

  for (;;) {
    auto text = conn.Read(scope);
    if (!text) break;
    auto msg = protocol::ReadEnvelope(*text);
    if (!msg) continue;
    std::lock_guard lock(mu);
    auto a = tech->agent.lock();
    if (!a) {
      if (msg->Type == "cancel") break;
      continue;  // parked until the agent is back
    }
    if (msg->Type == protocol::kAnswer && a->media == tech) {
      a->peer->sendRaw(protocol::kAnswer, msg->Data);
    } else if (msg->Type == protocol::kSelectMonitor && tech->accepted) {
      protocol::SelectMonitor sel;
      if (protocol::Decode(*msg, sel)) a->peer->send(protocol::kSelectMonitor, sel);
    } else if (msg->Type == "cancel" && a->pending.erase(tech->requestId)) {
      a->peer->send(protocol::kAccessCancel, RequestRef{tech->requestId});
      break;
    }
  }

  std::lock_guard lock(mu);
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
    // another. The agent stays connected (and pauses its capture) until
    // somebody else asks.
    a->media.reset();
    a->offerUsed = true;
  }
}

void Hub::Serve(wsock::Conn& conn, const std::string& path) {
  auto peer = std::make_shared<Peer>();
  base::Scope scope;
  base::Tasks writer;
  writer.Go([&] {
    for (;;) {
      auto m = peer->out.Take(scope);
      if (!m || !conn.Write(scope, *m)) break;
    }
    // Everything queued went out (or cannot): now drop the connection, which
    // also ends the reader.
    scope.Cancel();
  });
  std::string p = path.substr(0, path.find('?'));
  if (p == "/ws/agent") {
    impl_->serveAgent(conn, peer, scope);
  } else if (p == "/ws/tech") {
    impl_->serveTech(conn, peer, scope);
  } else {
    peer->send("error", ErrorMsg{"ruta desconocida"});
  }
  peer->finish();
  if (!scope.WaitFor(std::chrono::seconds(2))) scope.Cancel();
  writer.Wait();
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
