/*
 * Opens a client WebSocket connection. The caller's thread parses the URL, picks a proxy and
 * prepares a plain or TLS stream; a coroutine on a new io thread then connects and does the
 * handshakes while the caller blocks on a future. On success the stream moves into a ConnImpl,
 * which also takes a share of the io thread. On failure the error starts with the step the
 * coroutine had reached.
 */
#include "wsock/wsock.h"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/format.h"
#include "conn.h"
#include "io.h"
#include "proxy.h"
#include "roots.h"
#include "tls_client.h"
#include "url.h"

namespace wsock {

namespace {

// Shared by the caller, the coroutine and the cancel hook. Exactly one of plain and secure is set
// before the coroutine starts. io is declared first so that it is destroyed last: the resolver and
// the streams are bound to its context.
struct DialState {
  std::shared_ptr<IoThread> io = std::make_shared<IoThread>();
  tcp::resolver resolver{io->ctx()};
  std::optional<ssl::context> tls;
  std::unique_ptr<PlainWS> plain;
  std::unique_ptr<TlsWS> secure;
  bool cancelled = false;  // io thread only

  tcp::socket& socket() {
    return plain ? beast::get_lowest_layer(*plain).socket()
                 : beast::get_lowest_layer(*secure).socket();
  }
};

// Each step names itself so that a failure reads like "dial tcp ...: ...".
asio::awaitable<void> dialSteps(std::shared_ptr<DialState> st, URL u,
                                std::optional<ProxyTarget> proxy, size_t readLimit,
                                std::string* step) {
  // With a proxy, only the proxy's name is looked up here; the target's host and port are passed
  // to ProxyConnect as they stand.
  const std::string& rhost = proxy ? proxy->host : u.host;
  const std::string& rport = proxy ? proxy->port : u.port;
  *step = "dial tcp " + rhost + ":" + rport;
  auto results = co_await st->resolver.async_resolve(rhost, rport, use_awaitable);
  auto& lowest =
      st->plain ? beast::get_lowest_layer(*st->plain) : beast::get_lowest_layer(*st->secure);
  co_await lowest.async_connect(results, use_awaitable);
  noDelay(lowest.socket());
  if (proxy) {
    *step = "proxyconnect " + proxy->host + ":" + proxy->port;
    co_await ProxyConnect(lowest.socket(), *proxy, u.host, u.port);
  }
  if (st->secure) {
    *step = "tls handshake with " + u.host;
    auto& tlsStream = st->secure->next_layer().next_layer();
    try {
      co_await tlsStream.async_handshake(ssl::stream_base::client, use_awaitable);
    } catch (const boost::system::system_error& e) {
      // "certificate verify failed" alone does not say what to fix.
      std::string why = VerifyFailure(tlsStream.native_handle());
      // Without a reason to add, the original error goes on unchanged.
      if (why.empty()) throw;
      throw std::runtime_error(std::string(e.what()) + ": " + why);
    }
  }
  *step = "websocket handshake with " + u.host;
  if (st->plain) {
    // Set before the handshake, so that the limit already holds for the first message.
    st->plain->read_message_max(readLimit);
    co_await st->plain->async_handshake(hostHeader(u), u.target, use_awaitable);
  } else {
    st->secure->read_message_max(readLimit);
    co_await st->secure->async_handshake(hostHeader(u), u.target, use_awaitable);
  }
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Dial(const base::Scope& scope, const std::string& url,
                                         const DialOptions& opt) {
  auto u = parseURL(url);
  if (!u) return Fail(u.error());
  std::optional<ProxyTarget> proxy;
  if (!opt.insecure) {
    auto p = ProxyFor(u->scheme, u->host, u->port, opt.getenv ? opt.getenv : ProcessEnv);
    if (!p) return Fail(p.error());
    proxy = *p;
  }
  // The coroutine starts only at co_spawn below, so until then this thread can fill in the state
  // without posting to the io thread.
  auto st = std::make_shared<DialState>();
  if (u->scheme == "wss") {
    st->tls.emplace(ssl::context::tls_client);
    if (auto trust = SetUpTlsClient(*st->tls, !opt.insecure, opt.extraCAFile); !trust) {
      return Fail(trust.error());
    }
    st->secure = std::make_unique<TlsWS>(st->io->ctx(), *st->tls);
    // The name dialled, a DNS name or an IP address, is the one the
    // certificate must carry (and a DNS name the one sent for SNI).
    if (!SetTlsServerName(st->secure->next_layer().next_layer().native_handle(), u->host,
                          !opt.insecure)) {
      return Fail(Errorf("nombre de servidor no válido: {}", base::Quote(u->host)));
    }
  } else {
    st->plain = std::make_unique<PlainWS>(st->io->ctx());
  }

  auto done = makePromise<std::exception_ptr>();
  auto fut = done->get_future();
  auto step = std::make_shared<std::string>();
  // step goes in as a bare pointer: the string outlives the coroutine because this function waits
  // on fut, and it is read only after that wait. A null exception_ptr means that every step
  // succeeded.
  asio::co_spawn(st->io->ctx(), dialSteps(st, *u, proxy, opt.readLimit, step.get()),
                 [done](std::exception_ptr e) { done->set_value(e); });
  // Posted, since the resolver and the socket are in use on the io thread. The dial may be at the
  // lookup or at a later step, so both are stopped; the pending operation then fails, which ends
  // the coroutine and releases fut.get().
  auto hook = scope.OnDone([st] {
    asio::post(st->io->ctx(), [st] {
      st->cancelled = true;
      st->resolver.cancel();
      beast::error_code ec;
      st->socket().close(ec);
    });
  });
  std::exception_ptr err = fut.get();
  hook.reset();
  bool cancelled = false;
  // Queued behind a cancellation already posted, so that one is seen even when the handshake
  // finished first. Its socket is closed by then, hence the dial fails below without an err too.
  runOn(st->io->ctx(), [&] { cancelled = st->cancelled; });
  if (err || cancelled) {
    std::string why = "cancelado";
    if (err) {
      try {
        std::rethrow_exception(err);
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    // The scope's own error replaces the text of the aborted operation, as in "dial tcp h:443: "
    // followed by the scope's reason.
    if (cancelled) {
      return Fail(Errorf("{}: {}", *step, scope.Err().value_or(base::Scope::Canceled())));
    }
    return Fail(Errorf("{}: {}", *step, why));
  }
  std::string remote;
  {
    // Read before the stream is moved away. Through a proxy this is the proxy's address; if the
    // lookup fails, remote stays empty.
    beast::error_code ec;
    auto ep = st->socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  if (st->plain) {
    return std::unique_ptr<Conn>(
        std::make_unique<ConnImpl<PlainWS>>(st->io, std::move(*st->plain), remote));
  }
  return std::unique_ptr<Conn>(
      std::make_unique<ConnImpl<TlsWS>>(st->io, std::move(*st->secure), remote));
}

}  // namespace wsock
