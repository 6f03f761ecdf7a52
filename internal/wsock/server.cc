/*
 * Accepts TCP connections, counts them against limits, and serves each one either a single HTTP
 * response or a WebSocket, over TLS when a certificate and key are configured. A socket goes from
 * take to servePlain or serveTls, where serveHttp reads the request; an upgrade goes on through
 * accept and handOver to a task that runs opt_.onConn. A Slot travels along and gives its count
 * back when destroyed. Stop marks the server stopped before it closes anything, then waits for the
 * tasks and halts the io thread last.
 */
#include "wsock/wsock.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

namespace wsock {

std::string ClientKey(std::string_view ip) {
  if (ip.size() > 1 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  beast::error_code ec;
  auto a = asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::string(ip);
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string ClientNetwork(std::string_view ip) {
  if (ip.size() > 1 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  beast::error_code ec;
  auto a = asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::string(ip);
  asio::ip::address_v4 v4;
  if (a.is_v4()) {
    v4 = a.to_v4();
  } else if (a.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  } else {
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 6, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/48";
  }
  auto bytes = v4.to_bytes();
  bytes[3] = 0;
  return asio::ip::address_v4(bytes).to_string() + "/24";
}

namespace {

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(Options opt) : opt_(std::move(opt)), acceptor_(io_->ctx()) {}
  // Members go in reverse order: the io context (first member) outlives the
  // acceptor and every coroutine that refers to it.
  ~ServerImpl() override { Stop(); }

  base::Status start() {
    beast::error_code ec;
    if (!opt_.certFile.empty() && !opt_.keyFile.empty()) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain_file(opt_.certFile, ec);
      if (!ec) tls_->use_private_key_file(opt_.keyFile, ssl::context::pem, ec);
      if (ec) return Fail(Errorf("tls: {}", ec.message()));
    }
    // Takes a literal address only; a name such as localhost is refused, not resolved.
    auto addr = asio::ip::make_address(opt_.host, ec);
    if (ec) return Fail(Errorf("listen: dirección no válida {}", base::Quote(opt_.host)));
    tcp::endpoint ep(addr, opt_.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Errorf("listen tcp {}:{}: {}", opt_.host, opt_.port, ec.message()));
    // Read back from the socket, since with port 0 the system picks the number.
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_->ctx(), acceptLoop(), asio::detached);
    return {};
  }

  uint16_t Port() const override { return port_; }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    // Closed on the io context, where the accept loop uses it: an asio acceptor must not be used
    // from two threads at once.
    runOn(io_->ctx(), [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    std::vector<std::shared_ptr<Conn>> open;
    {
      // With stopped_ set, handOver adds nothing more, so this copy misses no connection. CloseNow
      // then runs without mu_, which the tasks need to take their connections out of conns_.
      std::lock_guard lock(mu_);
      open.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : open) c->CloseNow();
    open.clear();
    tasks_.Wait();
    io_->Halt();
  }

 private:
  // The connections open, in all, per client address and per network.
  // Shared with the slots, which may outlive the server inside coroutine
  // frames that are destroyed with the io context.
  struct Counts {
    std::mutex mu;
    size_t total = 0;
    std::map<std::string, size_t> byAddress;
    std::map<std::string, size_t> byNetwork;
  };
  // Held for as long as one connection is open.
  struct Slot {
    Slot(std::shared_ptr<Counts> c, std::string a, std::string n)
        : counts(std::move(c)), address(std::move(a)), network(std::move(n)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::shared_ptr<Counts> counts;
    std::string address;
    std::string network;
    // Undoes the three increments of admit. Entries that reach zero are erased, or the maps would
    // grow with every address ever seen.
    ~Slot() {
      std::lock_guard lock(counts->mu);
      counts->total--;
      if (--counts->byAddress[address] == 0) counts->byAddress.erase(address);
      if (--counts->byNetwork[network] == 0) counts->byNetwork.erase(network);
    }
  };
  using SlotPtr = std::shared_ptr<Slot>;

  // Uses find because operator[] would leave a zero entry behind for a refused address.
  static size_t countOf(const std::map<std::string, size_t>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? 0 : it->second;
  }

  // A slot for a new connection; none when it would go over the limits.
  SlotPtr admit(const std::string& address, const std::string& network) {
    // Check and increment share one lock, so two connections cannot both take the last place. A
    // limit of 0 means no limit; with 2 per address, a third connection finds a count of 2 and is
    // refused with no count changed.
    std::lock_guard lock(counts_->mu);
    if (opt_.maxConnections && counts_->total >= opt_.maxConnections) return nullptr;
    if (opt_.maxConnectionsPerAddress &&
        countOf(counts_->byAddress, address) >= opt_.maxConnectionsPerAddress) {
      return nullptr;
    }
    if (opt_.maxConnectionsPerNetwork &&
        countOf(counts_->byNetwork, network) >= opt_.maxConnectionsPerNetwork) {
      return nullptr;
    }
    counts_->total++;
    counts_->byAddress[address]++;
    counts_->byNetwork[network]++;
    return std::make_shared<Slot>(counts_, address, network);
  }

  asio::awaitable<void> acceptLoop() {
    return acceptEach(acceptor_, [this](tcp::socket sock) { take(std::move(sock)); });
  }

  void take(tcp::socket sock) {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    // When the peer's address cannot be read, the connection is counted under the empty key in
    // both maps.
    std::string ip = ec ? std::string() : ep.address().to_string();
    auto slot = admit(ClientKey(ip), ClientNetwork(ip));
    if (!slot) {
      // Over the limit: closed before a byte is read, which costs the least.
      sock.close(ec);
      return;
    }
    noDelay(sock);
    if (opt_.socketSendBuffer > 0) {
      sock.set_option(asio::socket_base::send_buffer_size(opt_.socketSendBuffer), ec);
    }
    if (tls_) {
      asio::co_spawn(io_->ctx(), serveTls(std::move(sock), slot), asio::detached);
    } else {
      asio::co_spawn(io_->ctx(), servePlain(std::move(sock), slot), asio::detached);
    }
  }

  // Starts the time limit of the handshakes on the TCP stream below.
  template <class Stream>
  void handshakeDeadline(Stream& stream) {
    // One deadline covers TLS handshake, request and reply together, so a client that trickles
    // bytes gains no time. Once it passes, the pending operation fails and its exception ends the
    // coroutine.
    if (opt_.handshakeTimeout.count() > 0) {
      beast::get_lowest_layer(stream).expires_after(opt_.handshakeTimeout);
    }
  }

  // Reads one request. True means a WebSocket upgrade, still unanswered and left in req for
  // accept; false means a response has been written and the connection is finished. A failed read
  // or write throws to the caller.
  template <class Stream>
  asio::awaitable<bool> serveHttp(Stream& stream, beast::flat_buffer& buf,
                                  http::request<http::string_body>& req) {
    co_await http::async_read(stream, buf, req, use_awaitable);
    HttpResponse r;
    // Only a path from the root ("origin form") names something here: an
    // absolute URL, "*" or a bare name is not a request for this server.
    bool originForm = !req.target().empty() && req.target()[0] == '/';
    if (!originForm) {
      r.status = 400;
      r.body = "bad request\n";
    } else if (websocket::is_upgrade(req)) {
      co_return true;
    } else if (opt_.http) {
      r = opt_.http(HttpRequest{std::string(req.method_string()), std::string(req.target())});
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::content_type, r.contentType);
    // set replaces a field of the same name, so a Content-Type among r.headers wins over
    // r.contentType.
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.keep_alive(false);
    res.body() = req.method() == http::verb::head ? "" : r.body;
    res.prepare_payload();
    co_await http::async_write(stream, res, use_awaitable);
    co_return false;
  }

  // The WebSocket upgrade, under the handshake's time limit; from then on
  // the idle limit with its pings.
  template <class WS>
  asio::awaitable<void> accept(WS& ws, http::request<http::string_body>& req) {
    // The WebSocket stream keeps time itself; the TCP deadline, left running, would cut off a
    // healthy connection.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t;
    t.handshake_timeout =
        opt_.handshakeTimeout.count() > 0
            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(opt_.handshakeTimeout)
            : websocket::stream_base::none();
    t.idle_timeout =
        opt_.idleTimeout.count() > 0
            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(opt_.idleTimeout)
            : websocket::stream_base::none();
    t.keep_alive_pings = true;
    ws.set_option(t);
    co_await ws.async_accept(req, use_awaitable);
  }

  // Gives an upgraded stream its own task; the connection is closed once opt_.onConn returns. mu_
  // is held from the check of stopped_ to the insertion, so Stop either finds the connection in
  // conns_ or keeps it from being added.
  template <class WS>
  void handOver(WS ws, std::string path, std::string remote, SlotPtr slot) {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // the stream closes as it goes out of scope
    ws.read_message_max(opt_.readLimit);
    auto conn = std::make_shared<ConnImpl<WS>>(io_, std::move(ws), std::move(remote));
    conn->SetSendLimits(opt_.sendQueueMessages, opt_.sendQueueBytes);
    conns_.insert(conn);
    tasks_.Go([this, conn, path, slot = std::move(slot)]() mutable {
      if (opt_.onConn) opt_.onConn(*conn, path);
      conn->CloseNow();
      {
        std::lock_guard lock(mu_);
        conns_.erase(conn);
      }
      // The connection is gone before its slot frees up for another.
      conn.reset();
      slot.reset();
    });
  }

  static std::string remoteOf(tcp::socket& s) {
    beast::error_code ec;
    auto ep = s.remote_endpoint(ec);
    return ec ? "" : ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  asio::awaitable<void> servePlain(tcp::socket sock, SlotPtr slot) {
    std::string remote = remoteOf(sock);
    try {
      beast::tcp_stream stream(std::move(sock));
      handshakeDeadline(stream);
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      if (!co_await serveHttp(stream, buf, req)) {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      PlainWS ws(std::move(stream));
      // Must come before any read through ws: the layer starts out waiting for the end of an
      // upgrade response, which a server never receives.
      ws.next_layer().PassThrough();
      co_await accept(ws, req);
      handOver(std::move(ws), std::string(req.target()), remote, std::move(slot));
    } catch (const std::exception&) {
      // A client that goes away mid-request is not an error of the server.
    }
  }

  asio::awaitable<void> serveTls(tcp::socket sock, SlotPtr slot) {
    std::string remote = remoteOf(sock);
    try {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), *tls_);
      handshakeDeadline(stream);
      // A failed handshake throws to the catch below, and the slot is freed with the coroutine's
      // frame.
      co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      if (!co_await serveHttp(stream, buf, req)) {
        beast::error_code ec;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      TlsWS ws(std::move(stream));
      ws.next_layer().PassThrough();
      co_await accept(ws, req);
      handOver(std::move(ws), std::string(req.target()), remote, std::move(slot));
    } catch (const std::exception&) {
    }
  }

  std::shared_ptr<IoThread> io_ = std::make_shared<IoThread>();
  Options opt_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  uint16_t port_ = 0;
  // Guards stopped_ and conns_; the connection counts have a mutex of their own, as slots may
  // outlive the server.
  std::mutex mu_;
  bool stopped_ = false;
  std::set<std::shared_ptr<Conn>> conns_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  base::Tasks tasks_;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(Options opt) {
  auto s = std::make_unique<ServerImpl>(std::move(opt));
  // On failure s is destroyed on return, and its destructor's Stop closes the acceptor if start
  // had opened it.
  if (auto st = s->start(); !st) return Fail(st.error());
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace wsock
