// A local TCP port whose connections reach one server inside TLS, for a
// program that can speak TCP to that server but not TLS: libnice's "TURN over
// TLS" is a fake handshake in the clear, so a "turns:" relay is reached by
// giving libnice this port as a TURN-over-TCP relay instead. The server is
// reached as a wss:// connection to it would be: through the environment's
// HTTP proxy when one is in effect for it (ProxyFor), with TLS end to end
// inside the proxy's tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace wsock {

struct TunnelOptions {
  // Accept any certificate (the agent's -insecure, for self-signed tests),
  // and ignore proxies from the environment, as Dial does.
  bool insecure = false;
  // As DialOptions::extraCAFile: extra trusted certificates, Linux only.
  std::string extraCAFile;
  // The environment to read proxy settings from; the process's when unset.
  std::function<std::string(const char*)> getenv;
};

class TlsTunnel {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing. Each connection
  // accepted there dials host:port (directly, or with CONNECT through the
  // proxy, which then resolves host), checks the certificate as Dial does
  // (what the system trusts, and the name host, a DNS name or an IP
  // address), and then carries bytes both ways until either side ends. When
  // the server or the proxy cannot be reached, the proxy refuses, or the
  // server fails the check, the local connection is closed and the reason
  // logged (a proxy's status, never its credentials).
  static base::Result<std::unique_ptr<TlsTunnel>> Open(const std::string& host, uint16_t port,
                                                       const TunnelOptions& opt = {});
  ~TlsTunnel();  // closes the port and every connection through it

  uint16_t LocalPort() const;

  struct Impl;

 private:
  explicit TlsTunnel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wsock
