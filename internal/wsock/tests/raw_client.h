// A WebSocket client on a bare socket, for tests that need a peer which
// misbehaves on purpose: one that never reads, never answers a ping, stops
// half-way through a handshake, or comes from another loopback address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wsock::testing {

class RawClient {
 public:
  RawClient() = default;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient();

  // Connects to 127.0.0.1:port (to [::1]:port from an IPv6 source), from the
  // address `source` when given, with
  // a receive buffer of rcvbuf bytes when given (before the connection, so
  // that the window the server sees stays that small).
  bool Connect(uint16_t port, const std::string& source = "", int rcvbuf = 0);
  // Sends raw bytes.
  bool SendBytes(const std::string& bytes);
  // The WebSocket upgrade for a path; true on "101".
  bool Upgrade(const std::string& path);
  // One masked frame.
  bool SendFrame(uint8_t opcode, const std::string& payload);
  bool SendText(const std::string& text) { return SendFrame(1, text); }

  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
  };
  // The next frame, within the time limit; none on a close, an error or the
  // limit. Pings are answered on the way when answerPings is set.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds limit);
  // The next text message, pings answered.
  std::optional<std::string> ReadText(std::chrono::milliseconds limit);
  // Reads and drops everything until the server closes the connection
  // (true) or the limit passes (false).
  bool WaitClosed(std::chrono::milliseconds limit);
  // Everything the server sent until it closed, as raw bytes, within the
  // limit; none when it did not close in time.
  std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds limit);

  bool answerPings = true;
  int fd() const { return fd_; }

 private:
  bool readExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
};

// Splits raw bytes from a server into its messages (text and binary), in
// order, frames of one message joined; a cut last message is left out.
std::vector<std::string> SplitFrames(const std::string& bytes);

}  // namespace wsock::testing
