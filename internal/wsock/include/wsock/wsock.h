// WebSocket connections for the signaling protocol: a client that dials
// ws:// and wss:// (through an HTTP CONNECT proxy from the environment when
// asked to), and a small server for the development signaling server and the
// tests. Text messages only. The network library stays inside this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"

namespace wsock {

// The size above which an incoming message ends the connection.
inline constexpr size_t kDefaultReadLimit = 32768;

class Conn {
 public:
  virtual ~Conn() = default;
  // The next text message. Fails when the connection fails or closes, when a
  // message exceeds the read limit, or when the scope ends first.
  virtual base::Result<std::string> Read(const base::Scope& scope) = 0;
  // One text message. Writes are serialised; a read may run at the same time.
  virtual base::Status Write(const base::Scope& scope, std::string_view text) = 0;
  // Queues one text message behind those written or sent before, without
  // waiting. False when it will never be written: the connection is closed,
  // or the peer has fallen so far behind that the send limits (a server's
  // Options) are reached, in which case the connection is dropped at once.
  virtual bool Send(std::string text) = 0;
  // Waits until everything sent before has been written.
  virtual base::Status Flush(const base::Scope& scope) = 0;
  // Drops the connection once everything sent before has been written.
  virtual void Finish() = 0;
  // The size above which an incoming message ends the connection, from the
  // next read on.
  virtual void SetReadLimit(size_t bytes) = 0;
  // The closing handshake with a status and reason, waiting at most a second
  // for the peer; the connection is dropped afterwards either way.
  virtual void Close(uint16_t code, std::string_view reason) = 0;
  // Drops the connection at once, without a closing handshake. A pending
  // read fails. Safe to call more than once and from any thread.
  virtual void CloseNow() = 0;
  // The status the peer closed with, once a read has failed on its close.
  virtual std::optional<uint16_t> CloseCode() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

struct DialOptions {
  // Accept any server certificate, and ignore proxies from the environment.
  bool insecure = false;
  // Extra trusted certificates (PEM), added to the system's store. Linux
  // only: on Windows the system's own store and chain engine decide alone,
  // and Dial refuses the option.
  std::string extraCAFile;
  size_t readLimit = kDefaultReadLimit;
  // The environment to read proxy settings from; the process's when unset.
  std::function<std::string(const char*)> getenv;
};

// Dials ws:// or wss:// URLs. There is no time limit besides the scope.
base::Result<std::unique_ptr<Conn>> Dial(const base::Scope& scope, const std::string& url,
                                         const DialOptions& opt = {});

// The proxy to use for a URL given the environment (HTTPS_PROXY for wss,
// HTTP_PROXY for ws, NO_PROXY exceptions, lower-case names too; loopback
// hosts never go through a proxy). Empty when none.
// The process's environment variable, empty when unset: where proxy
// settings come from unless a test gives its own.
std::string ProcessEnv(const char* name);

struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL has credentials
};
base::Result<std::optional<ProxyTarget>> ProxyFor(
    const std::string& scheme, const std::string& host, const std::string& port,
    const std::function<std::string(const char*)>& getenv);

// s with each %XX escape decoded (into any byte, NUL included); none when a
// '%' is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecoded(std::string_view s);

struct HttpRequest {
  std::string method;
  std::string target;
};
struct HttpResponse {
  int status = 404;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body = "not found\n";
  std::map<std::string, std::string> headers;
};

// The address a client counts as when its connections or attempts are
// limited: the IP address (without port, "[" or "]"), an IPv6 one cut to
// its /64 with "/64" after it (one subscriber's network, whose host part
// its owner picks at will), an IPv4 one written in IPv6 as plain IPv4.
// Anything that is no IP address comes back unchanged.
std::string ClientKey(std::string_view ip);

// The network around a client address, which one owner (a site) may fill
// with addresses: an IPv4 /24 ("192.0.2.0/24"), an IPv6 /48
// ("2001:db8:1::/48"; what a site is usually given, a /56 or /64 inside it).
// Anything that is no IP address comes back unchanged.
std::string ClientNetwork(std::string_view ip);

class Server {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    // PEM files; TLS (wss://, https://) when both are set.
    std::string certFile;
    std::string keyFile;
    size_t readLimit = 1 << 20;
    // Open connections (WebSocket or plain HTTP, handshakes included), in
    // all, per client address (ClientKey: an IPv6 /64 counts as one) and per
    // network (ClientNetwork: an IPv4 /24, an IPv6 /48); one over is closed
    // as soon as it is accepted. 0: no limit.
    size_t maxConnections = 0;
    size_t maxConnectionsPerAddress = 0;
    size_t maxConnectionsPerNetwork = 0;
    // The TLS handshake, the HTTP request and the WebSocket upgrade must be
    // done within this time. 0: no limit.
    std::chrono::milliseconds handshakeTimeout{0};
    // A WebSocket peer is pinged after half of this time without a word from
    // it, and dropped when the whole time passes without one (a pong counts).
    // 0: never.
    std::chrono::milliseconds idleTimeout{0};
    // What Conn::Send may hold unwritten for a peer that does not keep up,
    // in messages and in bytes, before the connection is dropped. 0: no limit.
    size_t sendQueueMessages = 0;
    size_t sendQueueBytes = 0;
    // The kernel's send buffer of each connection (SO_SNDBUF), which holds
    // what a slow peer has not taken yet besides the queue above. 0: the
    // system's, which grows by itself up to megabytes.
    int socketSendBuffer = 0;
    // Plain HTTP requests (not WebSocket upgrades).
    std::function<HttpResponse(const HttpRequest&)> http;
    // Each accepted WebSocket runs this on a task of its own, with the
    // request path; the connection closes when it returns.
    std::function<void(Conn& conn, const std::string& path)> onConn;
  };
  static base::Result<std::unique_ptr<Server>> Listen(Options opt);
  virtual ~Server() = default;
  virtual uint16_t Port() const = 0;
  // Stops accepting, drops every open connection and waits for the
  // connection tasks to end.
  virtual void Stop() = 0;
};

// A self-signed certificate and its key (PEM), for test and development
// servers.
struct CertPair {
  std::string certPem;
  std::string keyPem;
};
base::Result<CertPair> MakeSelfSigned(const std::string& host);

}  // namespace wsock
