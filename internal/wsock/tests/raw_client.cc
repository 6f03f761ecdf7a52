#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace wsock::testing {

using Clock = std::chrono::steady_clock;

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Connect(uint16_t port, const std::string& source, int rcvbuf) {
  // From an IPv6 source, to the IPv6 loopback; otherwise IPv4.
  bool v6 = source.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (v6) {
    sockaddr_in6 from{}, to{};
    from.sin6_family = to.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) != 1) return false;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return false;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

bool RawClient::SendBytes(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawClient::Upgrade(const std::string& path) {
  if (!SendBytes(
          "GET " + path +
          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
    return false;
  }
  // Byte by byte, so that nothing past the header is taken.
  std::string head;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    char c;
    if (!readExact(&c, 1, deadline)) return false;
    head += c;
  }
  return head.rfind("HTTP/1.1 101", 0) == 0;
}

bool RawClient::SendFrame(uint8_t opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; i--)
      f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return SendBytes(f);
}

bool RawClient::readExact(char* out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<RawClient::Frame> RawClient::ReadFrame(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    unsigned char h[2];
    if (!readExact(reinterpret_cast<char*>(h), 2, deadline)) return std::nullopt;
    uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
      unsigned char ext[8];
      size_t k = len == 126 ? 2 : 8;
      if (!readExact(reinterpret_cast<char*>(ext), k, deadline)) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < k; i++) len = len << 8 | ext[i];
    }
    Frame f;
    f.opcode = h[0] & 0x0F;
    f.payload.resize(len);
    if (len && !readExact(f.payload.data(), len, deadline)) return std::nullopt;
    if (f.opcode == 8) return std::nullopt;
    if (f.opcode == 9 && answerPings) {
      if (!SendFrame(10, f.payload)) return std::nullopt;
      continue;
    }
    return f;
  }
}

std::optional<std::string> RawClient::ReadText(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto f = ReadFrame(left);
    if (!f) return std::nullopt;
    if (f->opcode == 1) return f->payload;
  }
}

std::optional<std::string> RawClient::ReadUntilClosed(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string all;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return all;
    all.append(buf, static_cast<size_t>(r));
  }
}

bool RawClient::WaitClosed(std::chrono::milliseconds limit) {
  return ReadUntilClosed(limit).has_value();
}

std::vector<std::string> SplitFrames(const std::string& bytes) {
  std::vector<std::string> out;
  std::string message;
  bool inMessage = false;
  size_t i = 0;
  while (i + 2 <= bytes.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    bool fin = b(i) & 0x80;
    uint8_t opcode = b(i) & 0x0F;
    uint64_t len = b(i + 1) & 0x7F;
    size_t at = i + 2;
    if (len >= 126) {
      size_t k = len == 126 ? 2 : 8;
      if (at + k > bytes.size()) break;
      len = 0;
      for (size_t j = 0; j < k; j++) len = len << 8 | b(at + j);
      at += k;
    }
    if (at + len > bytes.size()) break;
    // A message may come in several frames: the first says its kind, the
    // rest continue it (opcode 0) until one marked final.
    if (opcode == 1 || opcode == 2) {
      message = bytes.substr(at, len);
      inMessage = true;
    } else if (opcode == 0 && inMessage) {
      message += bytes.substr(at, len);
    }
    if (fin && inMessage && (opcode <= 2)) {
      out.push_back(std::move(message));
      message.clear();
      inMessage = false;
    }
    i = at + len;
  }
  return out;
}

}  // namespace wsock::testing
