#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace wsock::testing {

ConnectProxy::ConnectProxy(Options opt) : opt_(std::move(opt)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, opt_.address.c_str(), &a.sin_addr);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : tunnels_) t.join();
}

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string ConnectProxy::LastAuthorization() const {
  std::lock_guard lock(mu_);
  return auth_;
}

void ConnectProxy::acceptLoop() {
  while (!stop_) {
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::lock_guard lock(mu_);
    fds_.push_back(c);
    tunnels_.emplace_back([this, c] { tunnel(c); });
  }
}

void ConnectProxy::tunnel(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(client, buf, 1, 0);  // byte by byte: nothing past the header is taken
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  if (head.rfind("CONNECT ", 0) != 0) {
    const char* bad = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
    (void)!::send(client, bad, strlen(bad), MSG_NOSIGNAL);
    return;
  }
  std::string authority = head.substr(8, head.find(' ', 8) - 8);
  std::string auth;
  if (auto p = head.find("Proxy-Authorization: "); p != std::string::npos) {
    auth = head.substr(p + 21, head.find("\r\n", p) - p - 21);
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(authority);
    auth_ = auth;
  }
  // As a real proxy would, with the body such an answer carries.
  auto answer = [&](int status, const char* reason) {
    std::string body = std::string(reason) + "\n";
    std::string res =
        "HTTP/1.1 " + std::to_string(status) + " " + reason +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (status == 407) res += "Proxy-Authenticate: Basic realm=\"prueba\"\r\n";
    res += "\r\n" + body;
    (void)!::send(client, res.data(), res.size(), MSG_NOSIGNAL);
  };
  if (!opt_.authorization.empty() && auth != opt_.authorization) {
    answer(407, "Proxy Authentication Required");
    return;
  }
  if (int status = refuse_; status != 0) {
    answer(status, status == 403 ? "Forbidden" : "Refused");
    return;
  }
  int port = std::stoi(authority.substr(authority.rfind(':') + 1));
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const char* bad = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    (void)!::send(client, bad, strlen(bad), MSG_NOSIGNAL);
    ::close(up);
    return;
  }
  {
    std::lock_guard lock(mu_);
    fds_.push_back(up);
  }
  const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)!::send(client, ok, strlen(ok), MSG_NOSIGNAL);
  pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
  while (!stop_) {
    if (::poll(fds, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
        done = true;
    }
    if (done) break;
  }
  ::shutdown(up, SHUT_RDWR);
  ::shutdown(client, SHUT_RDWR);
}

}  // namespace wsock::testing
