#include "wsock/tunnel.h"

#include <array>
#include <future>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "base/log.h"
#include "io.h"
#include "owner.h"
#include "proxy.h"
#include "roots.h"
#include "tls_client.h"

namespace wsock {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace std::chrono_literals;

struct TlsTunnel::Impl {
  std::string host;
  uint16_t port = 0;
  bool verify = true;
  // The environment's proxy for a wss:// connection to host, when one is in
  // effect: every connection to the relay goes through it.
  std::optional<ProxyTarget> proxy;
  ssl::context tls{ssl::context::tls_client};
  // Destroyed after the acceptor and the connections, which it runs.
  IoThread io;
  asio::io_context& ctx = io.ctx();
  tcp::acceptor acceptor{ctx};

  asio::awaitable<void> acceptLoop();
  // Resolves, connects and shakes hands with the server on remote within a
  // time limit; empty, or the step that failed and why.
  asio::awaitable<std::string> reach(std::shared_ptr<ssl::stream<tcp::socket>> remote,
                                     std::chrono::seconds within);
  asio::awaitable<void> carry(tcp::socket local);
};

namespace {

std::string authority(const std::string& host, const std::string& port) {
  return host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port;
}

// Both ends of one connection through the tunnel. Whichever direction ends
// first closes both, so the other ends too.
struct Link {
  tcp::socket local;
  ssl::stream<tcp::socket> remote;
  Link(tcp::socket l, ssl::context& tls) : local(std::move(l)), remote(local.get_executor(), tls) {}
  void closeBoth() {
    boost::system::error_code ignored;
    local.close(ignored);
    remote.lowest_layer().close(ignored);
  }
};

template <class From, class To>
asio::awaitable<void> pump(std::shared_ptr<Link> link, From& from, To& to) {
  std::array<char, 16384> buf;
  for (;;) {
    boost::system::error_code rec, wec;
    size_t n =
        co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, rec));
    if (n > 0)
      co_await asio::async_write(to, asio::buffer(buf, n),
                                 asio::redirect_error(use_awaitable, wec));
    if (rec || wec) break;
  }
  link->closeBoth();
}

}  // namespace

asio::awaitable<void> TlsTunnel::Impl::acceptLoop() {
  return acceptEach(acceptor, [this](tcp::socket local) {
    // The tunnel speaks to the relay through the proxy with the user's
    // credentials: any other program on the computer could use it, so only
    // the agent's own connections are carried.
    boost::system::error_code ec;
    auto peer = local.remote_endpoint(ec);
    auto at = acceptor.local_endpoint(ec);
    if (ec || !OpenedByThisProcess(peer.port(), at.port())) {
      base::Logf("túnel TLS a {}:{}: se rechaza una conexión local de otro programa (puerto {})",
                 host, port, peer.port());
      local.close(ec);
      return;
    }
    asio::co_spawn(ctx, carry(std::move(local)), asio::detached);
  });
}

asio::awaitable<std::string> TlsTunnel::Impl::reach(
    std::shared_ptr<ssl::stream<tcp::socket>> remote, std::chrono::seconds within) {
  // A server that never answers, or never finishes its handshake, does not
  // hold the connection for ever.
  auto late = std::make_shared<bool>(false);
  asio::steady_timer limit(ctx, within);
  limit.async_wait([remote, late](boost::system::error_code e) {
    if (e) return;
    *late = true;
    boost::system::error_code ignored;
    remote->lowest_layer().close(ignored);
  });
  boost::system::error_code ec;
  // A refusal by the proxy, which has no error code of its own.
  std::string refusal;
  const std::string proxyAt = proxy ? authority(proxy->host, proxy->port) : "";
  std::string step = proxy ? "resolve del proxy " + proxyAt : "resolve";
  // Named, not temporaries of the co_await expressions: GCC 12 frees a
  // temporary of a conditional expression there that it never made.
  const std::string portText = std::to_string(port);
  const std::string& dialHost = proxy ? proxy->host : host;
  const std::string& dialPort = proxy ? proxy->port : portText;
  tcp::resolver resolver(ctx);
  auto endpoints =
      co_await resolver.async_resolve(dialHost, dialPort, asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    step = proxy ? "connect al proxy " + proxyAt : "connect";
    co_await asio::async_connect(remote->next_layer(), endpoints,
                                 asio::redirect_error(use_awaitable, ec));
  }
  if (!ec && proxy) {
    step = "CONNECT por el proxy " + proxyAt;
    try {
      co_await ProxyConnect(remote->next_layer(), *proxy, host, portText);
    } catch (const boost::system::system_error& e) {
      ec = e.code();
    } catch (const std::exception& e) {
      refusal = e.what();
    }
  }
  if (!ec && refusal.empty()) {
    step = "tls handshake";
    remote->next_layer().set_option(tcp::no_delay(true), ec);  // media rides on it
    if (!SetTlsServerName(remote->native_handle(), host, verify)) {
      ec = asio::error::invalid_argument;
    } else {
      co_await remote->async_handshake(ssl::stream_base::client,
                                       asio::redirect_error(use_awaitable, ec));
    }
  }
  limit.cancel();
  if (!ec && refusal.empty()) co_return std::string();
  if (*late) co_return fmt::format("{} falló: sin respuesta en {} s", step, within.count());
  if (!refusal.empty()) co_return fmt::format("{} falló: {}", step, refusal);
  std::string why = VerifyFailure(remote->native_handle());
  co_return fmt::format("{} falló: {}{}{}", step, ec.message(), why.empty() ? "" : ": ", why);
}

asio::awaitable<void> TlsTunnel::Impl::carry(tcp::socket local) {
  auto link = std::make_shared<Link>(std::move(local), tls);
  boost::system::error_code ignored;
  link->local.set_option(tcp::no_delay(true), ignored);
  std::string failure =
      co_await reach(std::shared_ptr<ssl::stream<tcp::socket>>(link, &link->remote), 10s);
  if (!failure.empty()) {
    base::Logf("túnel TLS a {}:{}: {}", host, port, failure);
    link->closeBoth();
    co_return;
  }
  asio::co_spawn(ctx, pump(link, link->local, link->remote), asio::detached);
  asio::co_spawn(ctx, pump(link, link->remote, link->local), asio::detached);
}

TlsTunnel::TlsTunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<TlsTunnel>> TlsTunnel::Open(const std::string& host, uint16_t port,
                                                         const TunnelOptions& opt) {
  auto impl = std::make_unique<Impl>();
  impl->host = host;
  impl->port = port;
  impl->verify = !opt.insecure;
  if (host.empty() || port == 0)
    return base::Fail(base::Errorf("túnel TLS: servidor no válido {}:{}", base::Quote(host), port));
  if (auto trust = SetUpTlsClient(impl->tls, impl->verify, opt.extraCAFile); !trust)
    return base::Fail(trust.error());
  // The relay is reached the way a wss:// connection to it would be: on a
  // network whose only way out is its proxy, a relay dialled directly gives
  // no candidate, and the agent registers and then never gets a call.
  if (!opt.insecure) {
    auto proxy = ProxyFor("wss", host, std::to_string(port), opt.getenv ? opt.getenv : ProcessEnv);
    if (!proxy) return base::Fail(base::Errorf("túnel TLS a {}:{}: {}", host, port, proxy.error()));
    impl->proxy = *proxy;
  }
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("túnel TLS: no se pudo escuchar: {}", ec.message()));

  // A server that cannot be reached, or is not trusted, is found now, while
  // it can still be left out: once its TCP connection to the tunnel is up,
  // libnice waits for ever on a TURN allocation that the tunnel then closes.
  auto probe = std::make_shared<std::promise<std::string>>();
  auto verdict = probe->get_future();
  Impl* p = impl.get();
  asio::co_spawn(
      p->ctx,
      [p, probe]() -> asio::awaitable<void> {
        auto remote = std::make_shared<ssl::stream<tcp::socket>>(p->ctx, p->tls);
        std::string failure = co_await p->reach(remote, 5s);
        boost::system::error_code ignored;
        remote->lowest_layer().close(ignored);
        probe->set_value(std::move(failure));
      },
      asio::detached);
  asio::co_spawn(p->ctx, p->acceptLoop(), asio::detached);
  std::unique_ptr<TlsTunnel> tunnel(new TlsTunnel(std::move(impl)));
  if (std::string failure = verdict.get(); !failure.empty())
    return base::Fail(base::Errorf("túnel TLS a {}:{}: {}", host, port, failure));
  if (const auto& proxy = tunnel->impl_->proxy)
    base::Logf("túnel TLS a {}:{} a través del proxy {}", host, port,
               authority(proxy->host, proxy->port));
  return tunnel;
}

TlsTunnel::~TlsTunnel() {
  impl_->io.Halt();
  // What was still pending (the accept loop, connections mid-handshake or
  // carrying bytes) is destroyed with the context, closing its sockets.
}

uint16_t TlsTunnel::LocalPort() const {
  return impl_->acceptor.local_endpoint().port();
}

}  // namespace wsock
