#include "session.h"

#include <atomic>

#include "audio/audio.h"
#include "base/events.h"
#include "base/format.h"
#include "base/log.h"
#include "input/input.h"
#include "routing.h"
#include "sound.h"
#include "stream/publisher.h"
#include "video.h"
#include "wsock/tunnel.h"
#include "wsock/wsock.h"

namespace cmd::agent {

using namespace std::chrono_literals;

std::vector<rtc::ICEServer> toICEServers(const std::vector<protocol::ICEServer>& list) {
  std::vector<rtc::ICEServer> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    rtc::ICEServer r{s.URLs, s.Username, std::nullopt};
    if (!s.Credential.empty()) r.credential = s.Credential;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<rtc::ICEServer> throughTunnels(std::vector<rtc::ICEServer> servers,
                                           const TunnelOpener& open) {
  struct Relay {
    std::string url, host;
    uint16_t port;
    base::Result<uint16_t> local = base::Fail(base::Error(""));
  };
  std::vector<Relay> relays;
  size_t taken = 0;
  for (auto& server : servers) {
    std::vector<std::string> urls;
    for (auto& url : server.urls) {
      if (taken == kMaxICEURLs) {
        base::Logf("se omite el servidor ICE {}: ya hay {} direcciones", base::Quote(url),
                   kMaxICEURLs);
        continue;
      }
      auto u = rtc::ParseICEURL(url);
      if (!u) {
        base::Logf("se omite el servidor ICE {}: {}", base::Quote(url), u.error());
        continue;
      }
      taken++;
      if (u->scheme == "turns") {
        if (u->transport != "tcp") {
          base::Logf("se omite el relé {}: TLS sobre UDP (DTLS) no está soportado",
                     base::Quote(url));
          continue;
        }
        if (relays.size() == kMaxTunnels) {
          base::Logf("se omite el relé {}: ya hay {} relés TLS", base::Quote(url), kMaxTunnels);
          continue;
        }
        relays.push_back({url, u->host, u->port});
      }
      urls.push_back(std::move(url));
    }
    server.urls = std::move(urls);
  }
  // Each open waits for its relay up to its own limit; side by side, the
  // slowest bounds them all.
  {
    base::Tasks opening;
    for (auto& r : relays) opening.Go([&r, &open] { r.local = open(r.host, r.port); });
    opening.Wait();
  }
  for (auto& server : servers) {
    std::vector<std::string> urls;
    for (auto& url : server.urls) {
      auto r =
          std::find_if(relays.begin(), relays.end(), [&](const Relay& x) { return x.url == url; });
      if (r == relays.end()) {
        urls.push_back(std::move(url));
      } else if (!r->local) {
        base::Logf("se omite el relé {}: {}", base::Quote(url), r->local.error().Message());
      } else {
        urls.push_back(fmt::format("turn:127.0.0.1:{}?transport=tcp", *r->local));
      }
    }
    server.urls = std::move(urls);
  }
  std::erase_if(servers, [](const rtc::ICEServer& s) { return s.urls.empty(); });
  return servers;
}

void noteWhatMissesTheProxy(const std::vector<rtc::ICEServer>& servers,
                            const std::function<std::string(const char*)>& getenv) {
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto u = rtc::ParseICEURL(url);
      if (!u) continue;
      // The proxy a "turns:" relay at the same place would go through.
      auto proxy = wsock::ProxyFor("wss", u->host, std::to_string(u->port), getenv);
      if (!proxy || !*proxy) continue;
      base::Logf("ice: {} no pasa por el proxy {}:{}; se intenta directamente", base::Quote(url),
                 (*proxy)->host, (*proxy)->port);
    }
  }
}

namespace {

bool names(const ConsentBook::Admitted& a, const std::string& id) {
  if (a.controller && a.controller->ID == id) return true;
  return std::any_of(a.viewers.begin(), a.viewers.end(),
                     [&](const protocol::ParticipantInfo& v) { return v.ID == id; });
}

// Whether the capture runs, and whether the call may go on: media flows
// only while someone the user allowed is there and, once the answer said
// whose browser holds the call, only while that technician is one of them.
// A holder who has left keeps no connection to the screen.
void followCall(Session& s) {
  bool holderHere = s.answerer.empty() || names(s.present, s.answerer);
  if (!s.answerer.empty() && holderHere) s.answererSeen = true;
  if (s.answererSeen && !holderHere && !s.callClosed) {
    s.callClosed = true;
    base::Logf("webrtc: se cierra la llamada: el técnico {} ya no está en la asistencia",
               base::Quote(s.answerer));
    s.gate.Close();
    if (s.closeCall) s.closeCall();
  }
  bool watched =
      !s.callClosed && holderHere && (s.present.controller || !s.present.viewers.empty());
  s.watched = watched;
  if (s.setWatched) s.setWatched(watched);
}

}  // namespace

void handleParticipants(Session& s, protocol::Participants p) {
  s.present = s.book->Admit(p);
  const auto& [controller, viewers] = s.present;
  logParticipants(controller, viewers);
  followCall(s);
  s.consent.SetStatus(participantsStatus(s.code, controller, viewers));
  s.consent.SetControlled(controller.has_value());
  s.gate.SetController(controller ? std::optional(controller->ID) : std::nullopt);
}

void handleAccessRequest(Session& s, ProcessState& process, const protocol::AccessRequest& req) {
  auto refuse = [&] {
    wsend(s.scope, s.outgoing, protocol::kAccessResponse,
          protocol::AccessResponse{req.RequestID, false});
  };
  if (auto left = s.book->HeldBack(req); left > base::Duration{}) {
    if (s.book->FirstHeldBack(req))
      base::Logf("se rechaza sin preguntar a {} (id {}) durante {} s: el usuario ya le dijo que no",
                 base::Quote(displayName(req.TechName)), base::Quote(req.TechID),
                 std::chrono::ceil<std::chrono::seconds>(left).count());
    return refuse();
  }
  std::string shown = shownName(req.TechName);
  if (process.budget && !process.budget->Take(shown)) {
    if (process.budget->FirstRefusal())
      base::Logf(
          "demasiadas preguntas seguidas: se rechazan sin preguntar, empezando por {} (id {})",
          base::Quote(displayName(req.TechName)), base::Quote(req.TechID));
    return refuse();
  }
  // The reader goes on while the user thinks; the answer is dropped when the
  // session has ended by then.
  process.questions.Go([scope = s.scope, out = s.outgoing, consent = &s.consent, book = s.book,
                        budget = process.budget.get(), shown, req] {
    bool viewOnly = req.Role == "view";
    bool accept = consent->Confirm(viewOnly, shown);
    if (budget) budget->Answered(shown, accept);
    // Noted before the server hears it, so the participants it sends next
    // find the user's answer here.
    book->Answer(req, accept);
    wsend(scope, out, protocol::kAccessResponse, protocol::AccessResponse{req.RequestID, accept});
  });
}

void revokeWatcher(const base::Scope& scope, Consenter& consent, const OutgoingQueue& out,
                   InputGate& gate, ConsentBook& book) {
  auto revoked = consent.Revoked();
  for (bool alive = true; alive;) {
    base::Select(base::Ended(scope, [&] { alive = false; }),
                 base::Recv(revoked, [&](std::optional<base::Empty> n) {
                   if (n) {
                     // The user's word ends control at once; the server's
                     // account follows when it has heard of it.
                     if (auto from = gate.Revoke()) book.TakeControl(*from);
                     wsend(scope, out, protocol::kRevokeControl, protocol::EmptyPayload{});
                   } else {
                     alive = false;
                   }
                 }));
  }
}

void terminateWatcher(const base::Scope& scope, Consenter& consent, const OutgoingQueue& out,
                      std::atomic<bool>& stop, const std::function<void()>& cancelProcess,
                      const std::function<void()>& cancelSession) {
  bool terminated = false;
  base::Select(base::Ended(scope), base::Raised(consent.Terminated(), [&] { terminated = true; }));
  if (!terminated) return;
  wsend(scope, out, protocol::kEndSession, protocol::EmptyPayload{});
  stop = true;
  // Give the writer a moment to put "endSession" on the wire.
  std::this_thread::sleep_for(200ms);
  cancelProcess();
  cancelSession();
}

void dispatch(Session& s, ProcessState& process, const protocol::Envelope& env) {
  const std::string& t = env.Type;
  if (t == protocol::kAnswer) {
    protocol::Signal sig;
    protocol::SessionDescription desc;
    if (!protocol::Decode(env, sig) || !base::json::Unmarshal(sig.SDP.text, desc)) return;
    if (!s.setAnswer) return;
    if (auto st = s.setAnswer(desc); !st) {
      base::Logf("answer del servidor inválido: {}", st.error());
      return;
    }
    if (!sig.TechID.empty()) {
      s.answerer = sig.TechID;
      s.gate.SetAnswerer(sig.TechID);
      followCall(s);
    }
  } else if (t == protocol::kAccessCancel) {
    base::LogLine("petición de acceso cancelada");
  } else if (t == protocol::kParticipants) {
    protocol::Participants p;
    if (!protocol::Decode(env, p)) return;
    handleParticipants(s, p);
  } else if (t == protocol::kAccessRequest) {
    protocol::AccessRequest req;
    if (!protocol::Decode(env, req)) return;
    handleAccessRequest(s, process, req);
  } else if (t == protocol::kSelectMonitor) {
    protocol::SelectMonitor sel;
    if (!protocol::Decode(env, sel)) return;
    if (s.selectMonitor) s.selectMonitor(sel.ID);
  }
}

namespace {

base::Result<protocol::Envelope> readEnvelope(wsock::Conn& conn, const base::Scope& scope) {
  auto text = conn.Read(scope);
  if (!text) return base::Fail(text.error());
  auto env = protocol::ReadEnvelope(*text);
  if (!env) {
    conn.Close(1007, "failed to unmarshal JSON");
    return base::Fail(base::Errorf("failed to unmarshal JSON: {}", env.error()));
  }
  return env;
}

void writer(const base::Scope& scope, const OutgoingQueue& out, wsock::Conn& conn) {
  for (;;) {
    auto env = out.Take(scope);
    if (!env) return;
    auto text = protocol::WireText(*env);
    if (!text) continue;
    if (!conn.Write(scope, *text)) {
      scope.Cancel();  // the reader's pending read fails and the session ends
      return;
    }
  }
}

}  // namespace

base::MaybeError run(ProcessState& process, Options opt) {
  Session s{process.scope.Child(), std::move(opt), *process.consent, ::agent::input::Apply};
  // Nothing the technician sends reaches the desktop while the user is
  // being asked something.
  struct QuestionWatch {
    GuardedConsent* guard;
    int token;
    ~QuestionWatch() {
      if (guard) guard->Unwatch(token);
    }
  } held{process.guard,
         process.guard ? process.guard->Watch([g = &s.gate](bool on) { g->Hold(on); }) : 0};
  // Everything the session's tasks use is declared before the tasks, so it
  // outlives them.
  std::unique_ptr<Video> vid;
  // Whether a frame was handed to the connection yet: those handed over
  // before it came up never left.
  std::atomic<bool> framesHandedOver{false};
  std::unique_ptr<Sound> sound;
  std::unique_ptr<wsock::Conn> conn;
  // The "turns:" relays' tunnels, used by every peer connection of the
  // session.
  std::vector<std::unique_ptr<wsock::TlsTunnel>> tunnels;
  std::unique_ptr<::agent::stream::Publisher> publisher;
  base::Tasks tasks;
  // Tear-down in this order on every way out: the peer connection, the
  // WebSocket at once, then the session scope, which ends every task of the
  // session (the capture and the audio with them).
  struct TearDown {
    Session& s;
    std::unique_ptr<wsock::Conn>& conn;
    std::unique_ptr<::agent::stream::Publisher>& publisher;
    base::Tasks& tasks;
    ~TearDown() {
      if (publisher) publisher->Close();
      if (conn) conn->CloseNow();
      s.scope.Cancel();
      tasks.Wait();
    }
  } down{s, conn, publisher, tasks};

  wsock::DialOptions dial;
  dial.insecure = s.opt.insecure;
  auto dialed = wsock::Dial(s.scope, s.opt.server + "/ws/agent", dial);
  if (!dialed) return dialed.error();
  conn = std::move(*dialed);

  auto reg = protocol::Encode(protocol::kRegister,
                              protocol::Register{s.opt.hostname, s.opt.user, "windows"});
  if (!reg) return reg.error();
  auto regText = protocol::WireText(*reg);
  if (!regText) return regText.error();
  if (auto st = conn->Write(s.scope, *regText); !st) return st.error();

  auto first = readEnvelope(*conn, s.scope);
  if (!first) return first.error();
  if (first->Type == protocol::kRegistered) {
    protocol::Registered r;
    (void)protocol::Decode(*first, r);  // what does not decode stays empty
    if (r.Code.empty() || looksLikeCode(r.Code)) {
      s.code = r.Code;
      base::Logf("registrado — código de sesión: {}", s.code);
    } else {
      // Shown as it came, a "code" could push the agent's own words out of
      // the window or forge lines of the log.
      s.codeInvalid = true;
      base::Logf("registrado sin un código de soporte válido: {}", base::Quote(r.Code));
    }
    base::Event("registered", {{"code", s.code}});
    s.iceServers =
        throughTunnels(toICEServers(r.ICEServers),
                       [&](const std::string& host, uint16_t port) -> base::Result<uint16_t> {
                         wsock::TunnelOptions o;
                         o.insecure = s.opt.insecure;
                         auto t = wsock::TlsTunnel::Open(host, port, o);
                         if (!t) return base::Fail(t.error());
                         uint16_t local = (*t)->LocalPort();
                         tunnels.push_back(std::move(*t));
                         return local;
                       });
    if (!s.opt.insecure) noteWhatMissesTheProxy(s.iceServers, wsock::ProcessEnv);
  }
  s.consent.SetStatus(s.codeInvalid ? kNoValidCode : waitingStatus(s.code));

  tasks.Go([&] { writer(s.scope, s.outgoing, *conn); });

  vid = newVideo(
      [scope = s.scope, out = s.outgoing](const protocol::Monitors& m) {
        wsend(scope, out, protocol::kMonitors, m);
      },
      [consent = &s.consent](const std::string& text) { consent->SetStatus(text); }, s.opt);
  Video* v = vid.get();
  s.selectMonitor = [v](int64_t id) { v->Select(id); };

  ::agent::stream::Config cfg;
  cfg.ICEServers = s.iceServers;
  cfg.OnInput = inputHandler(
      s.opt.input, [v] { return v->Area(); }, s.gate);
  // Whatever the technician held down is let go when the channels that
  // would carry its release are gone.
  cfg.OnInputClosed = [g = &s.gate] { g->Close(); };
  cfg.OnKeyframe = [v] { v->RequestKeyframe(); };
  cfg.OnBitrate = [v](int64_t bitrate) { v->SetBitrate(bitrate); };
  cfg.MaxBitrate = s.opt.bitrate;
  if (!process.certificate) {
    auto cert = rtc::Certificate::Generate();
    if (!cert) return cert.error();
    process.certificate = *cert;
  }
  cfg.Certificate = process.certificate;
  auto pub = ::agent::stream::NewPublisher(std::move(cfg));
  if (!pub) return pub.error();
  publisher = std::move(*pub);
  publisher->OnConnectionState([v, &framesHandedOver, g = &s.gate](rtc::PeerConnectionState state) {
    base::Logf("webrtc: {}", rtc::ToString(state));
    base::Event("call", {{"state", std::string(rtc::ToString(state))}});
    // A disconnection may pass; a failed or closed call never carries
    // control again.
    if (state == rtc::PeerConnectionState::kDisconnected) g->Release();
    if (state == rtc::PeerConnectionState::kFailed || state == rtc::PeerConnectionState::kClosed)
      g->Close();
    // What the capture encoded before the connection came up never left:
    // start the picture with a key frame instead of waiting for the
    // receiver to ask for one. When nothing was encoded yet, the encoder's
    // first frame is one already.
    if (state == rtc::PeerConnectionState::kConnected && framesHandedOver) v->RequestKeyframe();
  });
  s.setAnswer = [p = publisher.get()](const protocol::SessionDescription& d) {
    return p->SetAnswer(rtc::SessionDescription{d.Type, d.SDP});
  };
  s.closeCall = [p = publisher.get()] { (void)p->Close(); };
  auto offer = publisher->Offer(s.scope);
  if (!offer) return offer.error();
  auto sdp = base::json::Marshal(protocol::SessionDescription{offer->type, offer->sdp});
  if (!sdp) return sdp.error();
  protocol::Signal signal;
  signal.SDP = base::json::Raw{std::move(*sdp)};
  wsend(s.scope, s.outgoing, protocol::kOffer, signal);

  // Started after the offer was queued, so "offer" precedes the first
  // "monitors".
  tasks.Go([&] {
    vid->Run(s.scope, [&](std::span<const uint8_t> frame, base::Duration d) {
      // Noted before the write, so a frame the connection drops is never
      // missed by the check at "connected".
      framesHandedOver = true;
      publisher->WriteVideo(frame, d);
    });
  });

  base::LogLine("esperando técnico…");
  base::Event("waiting");

  if (s.opt.audio) {
    sound = std::make_unique<Sound>(
        [ffmpeg = s.opt.ffmpeg](const base::Scope& scope) -> base::Result<SoundSource> {
          auto started = ::agent::audio::Start(scope, {.FFmpeg = ffmpeg, .Bitrate = 0});
          if (!started) return base::Fail(started.error());
          auto capture = std::make_shared<::agent::audio::Capture>(std::move(*started));
          return SoundSource{capture->Packets(), capture->Errors(), capture};
        },
        [&](const base::Scope& scope, const base::Queue<::agent::stream::OpusSample>& packets) {
          publisher->RunAudio(scope, packets);
        });
    tasks.Go([&] { sound->Run(s.scope); });
  }
  s.setWatched = [v, &sound](bool watched) {
    v->SetWatched(watched);
    if (sound) sound->SetWatched(watched);
  };

  tasks.Go([&] { revokeWatcher(s.scope, s.consent, s.outgoing, s.gate, *s.book); });
  tasks.Go([&] {
    terminateWatcher(s.scope, s.consent, s.outgoing, process.stop, process.cancel,
                     [sc = s.scope] { sc.Cancel(); });
  });

  for (;;) {
    auto env = readEnvelope(*conn, s.scope);
    if (!env) return env.error();
    dispatch(s, process, *env);
  }
}

}  // namespace cmd::agent
