// A small HTTP CONNECT proxy for tests: every tunnel goes to 127.0.0.1 at
// the requested port, whatever the host, so tests can use host names that
// only the proxy "resolves". It listens on loopback unless told an address
// (one that a client in another network namespace reaches), may require
// credentials, and may be told to refuse.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wsock::testing {

class ConnectProxy {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // IPv4
    // The Proxy-Authorization header a request must carry ("Basic ...");
    // any other gets 407. Empty: none needed.
    std::string authorization;
  };
  ConnectProxy() : ConnectProxy(Options{}) {}
  explicit ConnectProxy(Options opt);
  ~ConnectProxy();
  int Port() const { return port_; }
  // From now on every request is answered with this status (403, say) and
  // no tunnel; 0 goes back to serving.
  void Refuse(int status) { refuse_ = status; }
  // The authority ("host:port") of every CONNECT request seen, and the
  // Proxy-Authorization header of the last one.
  std::vector<std::string> Requests() const;
  std::string LastAuthorization() const;

 private:
  void acceptLoop();
  void tunnel(int client);

  Options opt_;
  std::atomic<int> refuse_ = 0;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> tunnels_;
  std::vector<int> fds_;
  std::vector<std::string> requests_;
  std::string auth_;
};

}  // namespace wsock::testing
