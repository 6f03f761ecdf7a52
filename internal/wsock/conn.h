// One WebSocket connection, client or server side, behind the Conn
// interface. Its reads, writes and drops run on an io thread: the one its
// dial started, or its server's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/format.h"
#include "io.h"
#include "relabel.h"
#include "wsock/wsock.h"

namespace wsock {

// The names this layer's files use (conn.h is private to them).
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using base::Error;
using base::Errorf;
using base::Fail;

template <class WS>
class ConnImpl final : public Conn {
 public:
  ConnImpl(std::shared_ptr<IoThread> io, WS ws, std::string remote)
      : io_(std::move(io)), ws_(std::move(ws)), remote_(std::move(remote)) {}

  ~ConnImpl() override {
    CloseNow();
    // Composed operations still winding down reference the stream.
    std::unique_lock lock(opsMu_);
    opsCv_.wait(lock, [&] { return ops_ == 0; });
  }

  base::Result<std::string> Read(const base::Scope& scope) override {
    auto p = makePromise<base::Result<std::string>>();
    auto fut = p->get_future();
    opBegan();
    asio::post(io_->ctx(), [this, p] {
      if (dropped_) {
        p->set_value(Fail(Error("websocket: connection closed")));
        opEnded();
        return;
      }
      ws_.async_read(rbuf_, [this, p](beast::error_code ec, size_t) {
        if (ec) {
          if (ec == websocket::error::closed) {
            std::lock_guard lock(codeMu_);
            closeCode_ = ws_.reason().code;
          }
          p->set_value(Fail(readError(ec)));
        } else if (!textMessage()) {
          rbuf_.consume(rbuf_.size());
          p->set_value(Fail(Error("websocket: expected a text message, got binary")));
        } else {
          p->set_value(beast::buffers_to_string(rbuf_.data()));
          rbuf_.consume(rbuf_.size());
        }
        opEnded();
      });
    });
    return wait(scope, fut);
  }

  base::Status Write(const base::Scope& scope, std::string_view text) override {
    auto p = makePromise<base::Status>();
    auto fut = p->get_future();
    enqueue(Out{Out::text, std::string(text), {}, p, false});
    return wait(scope, fut);
  }

  bool Send(std::string text) override {
    bool over = false;
    {
      std::lock_guard lock(sendMu_);
      if (closed_) return false;
      over = (limitMsgs_ && queuedMsgs_ + 1 > limitMsgs_) ||
             (limitBytes_ && queuedBytes_ + text.size() > limitBytes_);
      if (over) {
        closed_ = true;
      } else {
        queuedMsgs_++;
        queuedBytes_ += text.size();
      }
    }
    if (over) {
      // The peer does not keep up: dropping the connection tells both
      // sides, where skipping a message would leave the peer with a wrong
      // picture of the conversation.
      opBegan();
      asio::post(io_->ctx(), [this] {
        drop();
        opEnded();
      });
      return false;
    }
    enqueue(Out{Out::text, std::move(text), {}, nullptr, true});
    return true;
  }

  base::Status Flush(const base::Scope& scope) override {
    auto p = makePromise<base::Status>();
    auto fut = p->get_future();
    enqueue(Out{Out::flush, {}, {}, p, false});
    return wait(scope, fut);
  }

  void Finish() override { enqueue(Out{Out::finish, {}, {}, nullptr, false}); }

  void SetReadLimit(size_t bytes) override {
    opBegan();
    asio::post(io_->ctx(), [this, bytes] {
      ws_.read_message_max(bytes);
      opEnded();
    });
  }

  // What Send may hold unwritten before it drops the connection; 0: no limit.
  void SetSendLimits(size_t messages, size_t bytes) {
    std::lock_guard lock(sendMu_);
    limitMsgs_ = messages;
    limitBytes_ = bytes;
  }

  void Close(uint16_t code, std::string_view reason) override {
    auto p = makePromise<base::Status>();
    auto fut = p->get_future();
    websocket::close_reason cr;
    cr.code = code;
    cr.reason.assign(reason.data(), std::min(reason.size(), cr.reason.max_size()));
    enqueue(Out{Out::close, {}, cr, p, false});
    fut.wait_for(std::chrono::seconds(1));
    CloseNow();
  }

  void CloseNow() override {
    runOn(io_->ctx(), [this] { drop(); });
  }

  std::optional<uint16_t> CloseCode() const override {
    std::lock_guard lock(codeMu_);
    return closeCode_;
  }

  std::string RemoteAddress() const override { return remote_; }

 private:
  bool textMessage() {
    return ws_.next_layer().Relabels() ? ws_.next_layer().takeText() : ws_.got_text();
  }

  // Runs on the io thread only.
  void drop() {
    if (dropped_) return;
    dropped_ = true;
    {
      std::lock_guard lock(sendMu_);
      closed_ = true;
    }
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    // A write in flight fails by itself and takes the rest with it.
    if (!writing_) failQueued();
  }

  // One entry of the outgoing queue: every write, close and flush of the
  // connection goes through it, in order, one at a time.
  struct Out {
    enum Kind { text, close, flush, finish } kind;
    std::string data;
    websocket::close_reason reason;
    Promise<base::Status> done;  // for a caller that waits
    bool counted;                // queued by Send, within its limits
  };

  void enqueue(Out o) {
    opBegan();
    asio::post(io_->ctx(), [this, o = std::move(o)]() mutable {
      outq_.push_back(std::move(o));
      pump();
      opEnded();
    });
  }

  // Io thread only: starts on the next entry unless one is in flight.
  void pump() {
    while (!writing_ && !outq_.empty()) {
      if (dropped_) {
        failQueued();
        return;
      }
      Out& o = outq_.front();
      switch (o.kind) {
        case Out::flush:
          o.done->set_value(base::Status{});
          outq_.pop_front();
          continue;
        case Out::finish:
          outq_.pop_front();
          drop();
          return;
        case Out::text:
          writing_ = true;
          opBegan();
          ws_.text(true);
          // A deque keeps its elements in place while others are added.
          ws_.async_write(asio::buffer(o.data), [this](beast::error_code ec, size_t) {
            written(ec ? Fail(Errorf("websocket: write: {}", ec.message())) : base::Status{});
            opEnded();
          });
          return;
        case Out::close:
          writing_ = true;
          opBegan();
          ws_.async_close(o.reason, [this](beast::error_code) {
            written(base::Status{});
            opEnded();
          });
          return;
      }
    }
  }

  void written(base::Status st) {
    writing_ = false;
    Out o = std::move(outq_.front());
    outq_.pop_front();
    uncount(o);
    bool failed = !st;
    if (o.done) o.done->set_value(std::move(st));
    if (failed) drop();
    pump();
  }

  void failQueued() {
    for (auto& o : outq_) {
      uncount(o);
      if (o.done) o.done->set_value(Fail(Error("websocket: connection closed")));
    }
    outq_.clear();
  }

  void uncount(const Out& o) {
    if (!o.counted) return;
    std::lock_guard lock(sendMu_);
    queuedMsgs_--;
    queuedBytes_ -= o.data.size();
  }

  Error readError(beast::error_code ec) {
    if (ec == websocket::error::message_too_big) {
      return Error("websocket: read limited at " + std::to_string(ws_.read_message_max()) +
                   " bytes");
    }
    if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      return Errorf("websocket: closed by the peer: status = {} and reason = {}", r.code,
                    base::Quote(std::string(r.reason.data(), r.reason.size())));
    }
    return Errorf("websocket: read: {}", ec.message());
  }

  void opBegan() {
    std::lock_guard lock(opsMu_);
    ops_++;
  }
  void opEnded() {
    std::lock_guard lock(opsMu_);
    if (--ops_ == 0) opsCv_.notify_all();
  }

  template <class T>
  T wait(const base::Scope& scope, std::future<T>& fut) {
    // Cancelling a read or write drops the connection: callers only cancel
    // when they are done with it.
    auto hook = scope.OnDone([this] { asio::post(io_->ctx(), [this] { drop(); }); });
    T v = fut.get();
    if (!v && scope.Done()) {
      return Fail(Errorf("{}: {}", v.error(), scope.Err().value_or(base::Scope::Canceled())));
    }
    return v;
  }

  std::shared_ptr<IoThread> io_;
  WS ws_;
  std::string remote_;
  beast::flat_buffer rbuf_;
  bool dropped_ = false;  // io thread only
  std::deque<Out> outq_;  // io thread only
  bool writing_ = false;  // io thread only: the front of outq_ is in flight
  std::mutex sendMu_;     // guards the counts and limits of Send
  bool closed_ = false;   // dropped, or about to be
  size_t limitMsgs_ = 0, limitBytes_ = 0;
  size_t queuedMsgs_ = 0, queuedBytes_ = 0;
  mutable std::mutex codeMu_;
  std::optional<uint16_t> closeCode_;
  std::mutex opsMu_;
  std::condition_variable opsCv_;
  int ops_ = 0;
};

// The client's and the server's streams alike (a server's relabels nothing).
using PlainWS = websocket::stream<RelabelText<beast::tcp_stream>>;
using TlsWS = websocket::stream<RelabelText<beast::ssl_stream<beast::tcp_stream>>>;

// Compiled once, in conn.cc: Beast's operations on these streams are heavy.
extern template class ConnImpl<PlainWS>;
extern template class ConnImpl<TlsWS>;

// Signalling is a conversation of small messages, each answered before the
// next: without this, Nagle's algorithm holds a message back until the
// previous one is acknowledged, and delayed acknowledgements make that tens
// of milliseconds per exchange. Failing to set it only costs that delay.
void noDelay(tcp::socket& sock);

}  // namespace wsock
