// The layer below a client's WebSocket stream that lets a text message of
// invalid UTF-8 through, relabelled, for the reader to decide (conn.h). The
// server's streams have it too, passing everything through, so that the
// heavy WebSocket code is compiled for two stream types rather than four.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace wsock {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The layer below a client's WebSocket stream. The WebSocket layer fails the
// connection on a text message that is not valid UTF-8, while the reader of
// our messages takes invalid bytes as U+FFFD: one bad byte from the server
// would end the session for nothing. Past the HTTP upgrade, this layer
// relabels each incoming text frame as binary (whose payload is not checked)
// and keeps the message's real kind for the reader.
template <class Next>
class RelabelText {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit RelabelText(Args&&... args) : next_(std::forward<Args>(args)...) {}
  RelabelText(RelabelText&&) = default;

  // The server's way: frames go up unchanged, and the WebSocket layer
  // checks text itself.
  void PassThrough() { state_ = at::off; }
  bool Relabels() const { return state_ != at::off; }

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    next_.async_read_some(buffers, [this, buffers, h = std::forward<Handler>(handler)](
                                       beast::error_code ec, std::size_t n) mutable {
      scan(buffers, n);
      std::move(h)(ec, n);
    });
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Whether the oldest message not yet taken came as text.
  bool takeText() {
    if (kinds_.empty()) return true;
    bool text = kinds_.front();
    kinds_.pop_front();
    return text;
  }

 private:
  enum class at { off, upgrade, first, length, extended, mask, payload };

  template <class Buffers>
  void scan(const Buffers& buffers, std::size_t n) {
    if (state_ == at::off) return;
    for (auto it = asio::buffer_sequence_begin(buffers);
         n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      auto* p = static_cast<uint8_t*>(b.data());
      std::size_t len = std::min(b.size(), n);
      n -= len;
      for (std::size_t i = 0; i < len; i++) {
        if (state_ == at::payload) {
          std::size_t skip = static_cast<std::size_t>(std::min<uint64_t>(left_, len - i));
          left_ -= skip;
          i += skip - 1;
          if (left_ == 0) state_ = at::first;
          continue;
        }
        step(p[i]);
      }
    }
  }

  void step(uint8_t& b) {
    switch (state_) {
      case at::upgrade: {  // the response header ends with an empty line
        static constexpr char kEnd[] = "\r\n\r\n";
        matched_ = b == kEnd[matched_] ? matched_ + 1 : (b == '\r' ? 1 : 0);
        if (matched_ == 4) state_ = at::first;
        return;
      }
      case at::first: {
        int opcode = b & 0x0F;
        if (opcode == 1) {
          b = static_cast<uint8_t>((b & 0xF0) | 2);
          kinds_.push_back(true);
        } else if (opcode == 2) {
          kinds_.push_back(false);
        }
        state_ = at::length;
        return;
      }
      case at::length: {
        masked_ = (b & 0x80) != 0;
        int len = b & 0x7F;
        need_ = len == 126 ? 2 : len == 127 ? 8 : 0;
        left_ = need_ ? 0 : static_cast<uint64_t>(len);
        if (need_) {
          state_ = at::extended;
        } else {
          afterLength();
        }
        return;
      }
      case at::extended:
        left_ = left_ << 8 | b;
        if (--need_ == 0) afterLength();
        return;
      case at::mask:
        if (--need_ == 0) afterMask();
        return;
      case at::off:
      case at::payload:
        return;
    }
  }
  void afterLength() {
    if (masked_) {
      need_ = 4;
      state_ = at::mask;
    } else {
      afterMask();
    }
  }
  void afterMask() { state_ = left_ > 0 ? at::payload : at::first; }

  Next next_;
  at state_ = at::upgrade;
  int matched_ = 0;
  bool masked_ = false;
  int need_ = 0;
  uint64_t left_ = 0;
  std::deque<bool> kinds_;
};

template <class Next>
void teardown(beast::role_type role, RelabelText<Next>& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, RelabelText<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace wsock
