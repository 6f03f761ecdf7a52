// A small HTTP CONNECT proxy on loopback for tests: every tunnel goes to
// 127.0.0.1 at the requested port, whatever the host, so tests can use host
// names that only the proxy "resolves".
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wsock::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  int Port() const { return port_; }
  // The authority ("host:port") of every CONNECT request seen, and the
  // Proxy-Authorization header of the last one.
  std::vector<std::string> Requests() const;
  std::string LastAuthorization() const;

 private:
  void acceptLoop();
  void tunnel(int client);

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
