#include <agent.h>
#include <gio/gio.h>
#include <gio/gnetworking.h>
#include <interfaces.h>

#include <condition_variable>
#include <shared_mutex>
#include <thread>

#include "rtc/transport.h"

#include "base/format.h"
#include "base/log.h"

namespace rtc {

base::Result<ICEURL> ParseICEURL(std::string_view url) {
  ICEURL u;
  auto colon = url.find(':');
  if (colon == std::string_view::npos)
    return base::Fail(base::Errorf("ice: URL inválida {}", base::Quote(url)));
  u.scheme = std::string(url.substr(0, colon));
  auto rest = url.substr(colon + 1);
  bool transportGiven = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    auto query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query.starts_with("transport=")) {
      u.transport = std::string(query.substr(10));
      transportGiven = true;
    }
  }
  if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns")
    return base::Fail(base::Errorf("ice: esquema no soportado {}", base::Quote(url)));
  bool secure = u.scheme == "turns" || u.scheme == "stuns";
  u.port = secure ? 5349 : 3478;
  if (secure && !transportGiven) u.transport = "tcp";  // TLS runs over TCP
  std::string_view host = rest;
  if (!rest.empty() && rest[0] == '[') {
    auto end = rest.find(']');
    if (end == std::string_view::npos)
      return base::Fail(base::Errorf("ice: URL inválida {}", base::Quote(url)));
    host = rest.substr(1, end - 1);
    rest = rest.substr(end + 1);
    if (!rest.empty() && rest[0] == ':')
      rest = rest.substr(1);
    else
      rest = {};
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    rest = rest.substr(c + 1);
  } else {
    rest = {};
  }
  if (!rest.empty()) {
    unsigned p = 0;
    for (char ch : rest) {
      if (ch < '0' || ch > '9' || p > 65535)
        return base::Fail(base::Errorf("ice: puerto inválido {}", base::Quote(url)));
      p = p * 10 + unsigned(ch - '0');
    }
    if (p == 0 || p > 65535)
      return base::Fail(base::Errorf("ice: puerto inválido {}", base::Quote(url)));
    u.port = uint16_t(p);
  }
  if (host.empty()) return base::Fail(base::Errorf("ice: URL sin servidor {}", base::Quote(url)));
  u.host = std::string(host);
  return u;
}

namespace {

// libnice wants a numeric address. GIO's resolver is the system's on both
// Linux and Windows.
std::optional<std::string> resolve(const std::string& host) {
  GResolver* resolver = g_resolver_get_default();
  GError* err = nullptr;
  GList* addresses = g_resolver_lookup_by_name(resolver, host.c_str(), nullptr, &err);
  g_object_unref(resolver);
  if (!addresses) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  std::optional<std::string> out;
  for (GList* a = addresses; a; a = a->next) {
    auto* address = G_INET_ADDRESS(a->data);
    gchar* text = g_inet_address_to_string(address);
    out = text;
    g_free(text);
    if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4) break;
  }
  g_resolver_free_addresses(addresses);
  return out;
}

}  // namespace

struct IceTransport::Impl {
  Config cfg;
  Callbacks cb;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  GSource* tick = nullptr;
  GSource* gatherLimit = nullptr;
  std::thread thread;
  std::shared_mutex agentMu;  // Send against the agent's release
  mutable std::mutex mu;
  bool gathered = false, closed = false;
  std::string ufrag, pwd;
  std::vector<std::string> candidates;

  ~Impl() { shutdown(); }

  void shutdown() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    if (agent && stream) nice_agent_attach_recv(agent, stream, 1, ctx, nullptr, nullptr);
    // Releases TURN allocations; bounded, so a dead server cannot hold us up.
    if (agent && thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
      struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
      };
      auto d = std::make_shared<Done>();
      struct Request {
        NiceAgent* agent;
        std::shared_ptr<Done> done;
      };
      // Started on the agent's own thread: the close completes in the
      // thread-default context of the thread that starts it, and only the
      // agent's context is iterated. Started from here it would complete in
      // the process's default context, which nobody runs, and its pending
      // task would keep the agent (its sockets) and the context alive for good.
      g_main_context_invoke(
          ctx,
          [](gpointer data) -> gboolean {
            auto* r = static_cast<Request*>(data);
            nice_agent_close_async(
                r->agent,
                [](GObject*, GAsyncResult*, gpointer data) {
                  auto* h = static_cast<std::shared_ptr<Done>*>(data);
                  {
                    std::lock_guard lock((*h)->mu);
                    (*h)->done = true;
                  }
                  (*h)->cv.notify_all();
                  delete h;
                },
                new std::shared_ptr<Done>(r->done));
            delete r;
            return G_SOURCE_REMOVE;
          },
          new Request{agent, d});
      std::unique_lock lock(d->mu);
      d->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return d->done; });
    }
    if (loop) g_main_loop_quit(loop);
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
    for (GSource** source : {&tick, &gatherLimit}) {
      if (!*source) continue;
      g_source_destroy(*source);
      g_source_unref(*source);
      *source = nullptr;
    }
    {
      std::unique_lock agentLock(agentMu);
      if (agent) {
        g_signal_handlers_disconnect_by_data(agent, this);
        g_object_unref(agent);
        agent = nullptr;
      }
    }
    // Let what the agent left behind run once; bounded, since a peer that
    // keeps sending keeps its sockets ready.
    for (int i = 0; ctx && i < 64 && g_main_context_iteration(ctx, FALSE); ++i) {
    }
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
    loop = nullptr;
    ctx = nullptr;
  }

  bool isClosed() const {
    std::lock_guard lock(mu);
    return closed;
  }

  // Also called when gathering takes too long (gatherLimit); whichever
  // comes first counts, with the candidates gathered by then.
  static void onGatheringDone(NiceAgent* agent, guint stream, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard lock(self->mu);
      if (self->gathered) return;
    }
    gchar *u = nullptr, *p = nullptr;
    std::vector<std::string> cands;
    nice_agent_get_local_credentials(agent, stream, &u, &p);
    GSList* list = nice_agent_get_local_candidates(agent, stream, 1);
    for (GSList* i = list; i; i = i->next) {
      auto* c = static_cast<NiceCandidate*>(i->data);
      if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
      gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
      if (sdp) {
        std::string line(sdp);
        if (line.starts_with("a=")) line.erase(0, 2);
        cands.push_back(line);
        g_free(sdp);
      }
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    {
      std::lock_guard lock(self->mu);
      self->ufrag = u ? u : "";
      self->pwd = p ? p : "";
      self->candidates = std::move(cands);
      self->gathered = true;
    }
    g_free(u);
    g_free(p);
    if (self->cb.onGatheringDone && !self->isClosed()) self->cb.onGatheringDone();
  }

  static void onStateChanged(NiceAgent*, guint, guint, guint state, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->cb.onState || self->isClosed()) return;
    switch (state) {
      case NICE_COMPONENT_STATE_CONNECTING:
        self->cb.onState(IceState::kChecking);
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        self->cb.onState(IceState::kConnected);
        break;
      case NICE_COMPONENT_STATE_FAILED:
        self->cb.onState(IceState::kFailed);
        break;
      default:
        break;
    }
  }

  // The technician's browser sends a whole congestion window of data-channel
  // packets at once when input backs up; a socket buffer smaller than that
  // (Linux's default holds about 90 full packets, Windows' 64 KiB even fewer)
  // drops the end of the burst, and the browser's SCTP then recovers from
  // the loss slowly, holding keys back for seconds. Linux grants at most
  // twice net.core.rmem_max, which is still twice its default.
  void enlargeReceiveBuffers() {
    constexpr int kReceiveBuffer = 1 << 20;
    GPtrArray* socks = nice_agent_get_sockets(agent, stream, 1);
    if (!socks) return;
    for (guint i = 0; i < socks->len; i++) {
      auto* sock = static_cast<GSocket*>(g_ptr_array_index(socks, i));
      // A TCP socket (to a relay over TCP) sizes its own window; fixing its
      // buffer would switch that off.
      if (g_socket_get_socket_type(sock) == G_SOCKET_TYPE_DATAGRAM &&
          !g_socket_set_option(sock, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer, nullptr))
        base::Logf("ice: no se pudo ampliar el búfer de recepción");
    }
    g_ptr_array_unref(socks);
  }

  static void onRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->cb.onPacket)
      self->cb.onPacket(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(buf), len));
  }

  static gboolean onTick(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->cb.onTick) self->cb.onTick();
    return G_SOURCE_CONTINUE;
  }
};

IceTransport::IceTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IceTransport::~IceTransport() {
  Close();
}

base::Result<std::unique_ptr<IceTransport>> IceTransport::New(Config cfg, Callbacks cb) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(cfg);
  impl->cb = std::move(cb);
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  impl->agent = nice_agent_new_full(impl->ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
  if (!impl->agent) return base::Fail(base::Error("ice: nice_agent_new_full falló"));
  g_object_set(impl->agent, "upnp", FALSE, "controlling-mode", impl->cfg.controlling ? TRUE : FALSE,
               "ice-tcp", FALSE, nullptr);
  if (impl->cfg.includeLoopback) {
    GList* ips = nice_interfaces_get_local_ips(TRUE);
    for (GList* i = ips; i; i = i->next) {
      std::string ip = static_cast<char*>(i->data);
      if (ip.starts_with("fe80")) continue;
      NiceAddress addr;
      if (nice_address_set_from_string(&addr, ip.c_str()))
        nice_agent_add_local_address(impl->agent, &addr);
    }
    g_list_free_full(ips, g_free);
  }
  impl->stream = nice_agent_add_stream(impl->agent, 1);
  if (impl->stream == 0) return base::Fail(base::Error("ice: nice_agent_add_stream falló"));
  nice_agent_set_stream_name(impl->agent, impl->stream, "application");
  {
    gchar *u = nullptr, *p = nullptr;
    if (nice_agent_get_local_credentials(impl->agent, impl->stream, &u, &p)) {
      impl->ufrag = u;
      impl->pwd = p;
    }
    g_free(u);
    g_free(p);
  }
  for (const auto& s : impl->cfg.servers) {
    for (const auto& url : s.urls) {
      auto u = ParseICEURL(url);
      if (!u) return base::Fail(u.error());
      if (u->scheme == "turns") {
        // What libnice calls TURN over TLS is a fake handshake followed by
        // TURN in the clear, credentials included. A "turns:" relay is used
        // only through a real TLS tunnel, given here as TURN over TCP to the
        // tunnel's local port (TlsTunnel).
        base::Logf("ice: se omite {}: TURN sobre TLS solo a través de un túnel", url);
        continue;
      }
      auto ip = resolve(u->host);
      if (!ip) return base::Fail(base::Errorf("ice: no se pudo resolver {}", u->host));
      if (u->scheme == "stun" || u->scheme == "stuns") {
        g_object_set(impl->agent, "stun-server", ip->c_str(), "stun-server-port", guint(u->port),
                     nullptr);
      } else {
        NiceRelayType type =
            u->transport == "tcp" ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
        if (!nice_agent_set_relay_info(impl->agent, impl->stream, 1, ip->c_str(), u->port,
                                       s.username.c_str(), s.credential.value_or("").c_str(), type))
          return base::Fail(base::Errorf("ice: servidor TURN rechazado {}", base::Quote(url)));
      }
    }
  }
  g_signal_connect(impl->agent, "candidate-gathering-done", G_CALLBACK(Impl::onGatheringDone),
                   impl.get());
  g_signal_connect(impl->agent, "component-state-changed", G_CALLBACK(Impl::onStateChanged),
                   impl.get());
  nice_agent_attach_recv(impl->agent, impl->stream, 1, impl->ctx, Impl::onRecv, impl.get());
  impl->tick = g_timeout_source_new(20);
  g_source_set_callback(impl->tick, Impl::onTick, impl.get(), nullptr);
  g_source_attach(impl->tick, impl->ctx);
  impl->thread = std::thread([p = impl.get()] {
    g_main_context_push_thread_default(p->ctx);
    g_main_loop_run(p->loop);
    g_main_context_pop_thread_default(p->ctx);
  });
  return std::unique_ptr<IceTransport>(new IceTransport(std::move(impl)));
}

base::Status IceTransport::Gather() {
  // A relay that accepts a TCP connection and then never answers (or closes
  // it) keeps libnice gathering for ever; the offer waits for no relay
  // longer than the limit and goes with the candidates gathered by then.
  if (impl_->cfg.gatherLimit.count() > 0 && !impl_->gatherLimit) {
    impl_->gatherLimit = g_timeout_source_new(guint(impl_->cfg.gatherLimit.count()));
    g_source_set_callback(
        impl_->gatherLimit,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          bool pending;
          {
            std::lock_guard lock(self->mu);
            pending = !self->gathered;
          }
          if (pending) {
            base::Logf("ice: candidatos reunidos sin esperar más de {} ms a los servidores",
                       self->cfg.gatherLimit.count());
            std::shared_lock agentLock(self->agentMu);
            if (self->agent) Impl::onGatheringDone(self->agent, self->stream, self);
          }
          return G_SOURCE_REMOVE;
        },
        impl_.get(), nullptr);
    g_source_attach(impl_->gatherLimit, impl_->ctx);
  }
  if (!nice_agent_gather_candidates(impl_->agent, impl_->stream))
    return base::Fail(base::Error("ice: no se pudieron reunir candidatos"));
  impl_->enlargeReceiveBuffers();
  return {};
}

std::string IceTransport::LocalUfrag() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ufrag;
}
std::string IceTransport::LocalPwd() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pwd;
}
std::vector<std::string> IceTransport::LocalCandidates() const {
  std::lock_guard lock(impl_->mu);
  return impl_->candidates;
}

base::Status IceTransport::SetRemote(const std::string& ufrag, const std::string& pwd,
                                     const std::vector<std::string>& candidates) {
  if (impl_->isClosed()) return base::Fail(base::Error("ice: cerrado"));
  if (!nice_agent_set_remote_credentials(impl_->agent, impl_->stream, ufrag.c_str(), pwd.c_str()))
    return base::Fail(base::Error("ice: credenciales remotas rechazadas"));
  GSList* list = nullptr;
  for (const auto& c : candidates) {
    // Only UDP candidates: TCP candidates are not gathered on our side.
    if (c.find(" udp ") == std::string::npos && c.find(" UDP ") == std::string::npos) continue;
    std::string line = "a=" + c;
    NiceCandidate* nc =
        nice_agent_parse_remote_candidate_sdp(impl_->agent, impl_->stream, line.c_str());
    if (!nc) nc = nice_agent_parse_remote_candidate_sdp(impl_->agent, impl_->stream, c.c_str());
    if (nc) list = g_slist_append(list, nc);
  }
  int n = list ? nice_agent_set_remote_candidates(impl_->agent, impl_->stream, 1, list) : 0;
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  if (n < 0) return base::Fail(base::Error("ice: candidatos remotos rechazados"));
  return {};
}

base::Status IceTransport::Send(std::span<const uint8_t> packet) {
  std::shared_lock lock(impl_->agentMu);
  if (impl_->isClosed() || !impl_->agent) return base::Fail(base::Error("ice: cerrado"));
  int n = nice_agent_send(impl_->agent, impl_->stream, 1, guint(packet.size()),
                          reinterpret_cast<const gchar*>(packet.data()));
  if (n < 0) return base::Fail(base::Error("ice: envío fallido"));
  return {};
}

void IceTransport::Close() {
  if (impl_) impl_->shutdown();
}

}  // namespace rtc
