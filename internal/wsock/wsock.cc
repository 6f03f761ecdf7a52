/*
 * Opens client WebSockets and serves incoming ones, putting blocking calls over asynchronous
 * streams. Dial runs one coroutine through TCP, an optional proxy tunnel, TLS and the upgrade; the
 * server accepts sockets, counts them against its limits and takes each through the matching
 * stages. Both ends finish in a ConnImpl, whose methods post their work to the io thread and wait
 * on a future when the caller needs the outcome. Its outgoing queue belongs to that thread, while
 * mutexes guard the counters and flags other threads use. Client streams also pass through a layer
 * that rewrites incoming frame headers.
 */
#include "wsock/wsock.h"

#include "base/format.h"
#include "io.h"
#include "roots.h"

#include <deque>
#include <future>
#include <map>
#include <set>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace wsock {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using base::Error;
using base::Errorf;
using base::Fail;

namespace {

// The layer below a client's WebSocket stream. The WebSocket layer fails the
// connection on a text message that is not valid UTF-8, while the reader of
// our messages takes invalid bytes as U+FFFD: one bad byte from the server
// would end the session for nothing. Past the HTTP upgrade, this layer
// relabels each incoming text frame as binary (whose payload is not checked)
// and keeps the message's real kind for the reader.
template <class Next>
class relabelText {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // Hands on whatever the WebSocket stream was built from: an io context for plain TCP, that and a
  // TLS context for TLS.
  template <class... Args>
  explicit relabelText(Args&&... args) : next_(std::forward<Args>(args)...) {}
  relabelText(relabelText&&) = default;

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    // The buffer sequence is copied into the handler because the bytes can only be scanned once
    // the read has filled them. The scan comes before the handler, so the WebSocket layer sees
    // only rewritten headers. The handler holds this, so the object must stay in place while a
    // read is pending.
    next_.async_read_some(buffers, [this, buffers, h = std::forward<Handler>(handler)](
                                       beast::error_code ec, std::size_t n) mutable {
      scan(buffers, n);
      std::move(h)(ec, n);
    });
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    // Outgoing frames pass unchanged; only what the server sends is relabelled.
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Whether the oldest message not yet taken came as text.
  bool takeText() {
    // With no kind noted the message counts as text. Take exactly one kind for each message read,
    // in order, or later messages get the kind of an earlier one.
    if (kinds_.empty()) return true;
    bool text = kinds_.front();
    kinds_.pop_front();
    return text;
  }

 private:
  // Where the next byte falls. Past the upgrade the states go round: first, length, then extended,
  // mask and payload where the frame has them, and back to first.
  enum class at { upgrade, first, length, extended, mask, payload };

  template <class Buffers>
  void scan(const Buffers& buffers, std::size_t n) {
    // n may end inside a buffer or span several, so each gives min(size, n) bytes. The state
    // outlives the call: a header split between two reads continues where it stopped, and frames
    // that arrive together with the end of the HTTP response are handled in the same pass.
    for (auto it = asio::buffer_sequence_begin(buffers);
         n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      auto* p = static_cast<uint8_t*>(b.data());
      std::size_t len = std::min(b.size(), n);
      n -= len;
      for (std::size_t i = 0; i < len; i++) {
        if (state_ == at::payload) {
          // Payload is passed over in one jump. With i = 2, left_ = 5 and len = 10, skip is 5, i
          // becomes 6, and the loop's i++ lands on 7, the first byte of the next frame.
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

  // Takes the byte by reference because the first byte of a text frame is changed in place, in the
  // caller's buffer.
  void step(uint8_t& b) {
    switch (state_) {
      case at::upgrade: {  // the response header ends with an empty line
        static constexpr char kEnd[] = "\r\n\r\n";
        // A mismatch goes back to 0, or to 1 when the byte is itself '\r' and may begin the
        // ending: after "\r\n\r" another '\r' leaves matched_ at 1.
        matched_ = b == kEnd[matched_] ? matched_ + 1 : (b == '\r' ? 1 : 0);
        if (matched_ == 4) state_ = at::first;
        return;
      }
      case at::first: {
        // The low four bits are the opcode, the high ones FIN and the reserved bits, which must
        // survive: 0x81 becomes 0x82. Continuation frames (0) and control frames (8 and up) add no
        // kind, so a fragmented message has one entry, from its first frame.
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
        // Up to 125 the seven bits are the length itself; 126 announces two more length bytes and
        // 127 eight. left_ starts at 0 in those cases because the extended bytes are shifted into
        // it.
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
        // Big-endian: the bytes 0x01 0x00 give 1, then 1 << 8 | 0 = 256.
        left_ = left_ << 8 | b;
        if (--need_ == 0) afterLength();
        return;
      case at::mask:
        if (--need_ == 0) afterMask();
        return;
      case at::payload:
        return;
    }
  }
  // The four mask bytes stand between length and payload. They are only counted, since the payload
  // is never read here; need_ is free for that once the length is complete.
  void afterLength() {
    if (masked_) {
      need_ = 4;
      state_ = at::mask;
    } else {
      afterMask();
    }
  }
  // An empty frame goes straight to the next header, which keeps left_ above 0 in the payload
  // state.
  void afterMask() { state_ = left_ > 0 ? at::payload : at::first; }

  Next next_;
  at state_ = at::upgrade;
  int matched_ = 0;
  bool masked_ = false;
  // Header bytes still to come in the extended or mask state.
  int need_ = 0;
  // Payload bytes of the current frame not yet passed over.
  uint64_t left_ = 0;
  // Text or not, for each message begun and not yet taken, oldest first.
  std::deque<bool> kinds_;
};

// Beast finds this overload by argument-dependent lookup when it closes the stream. It hands the
// work to the layer below, so that TLS or TCP gets its own way of shutting down.
template <class Next>
void teardown(beast::role_type role, relabelText<Next>& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

// The asynchronous twin of teardown, found by Beast in the same way.
template <class Next, class Handler>
void async_teardown(beast::role_type role, relabelText<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class WS>
class ConnImpl final : public Conn {
 public:
  // The stream must have finished its handshake and have no operation pending, since it is moved
  // in here.
  ConnImpl(std::shared_ptr<IoThread> io, WS ws, std::string remote)
      : io_(std::move(io)), ws_(std::move(ws)), remote_(std::move(remote)) {}

  // Must not run on the io thread: it waits for operations whose handlers run there. Dropping the
  // connection first makes a pending read or write fail, so that ops_ can reach 0.
  ~ConnImpl() override {
    CloseNow();
    // Composed operations still winding down reference the stream.
    std::unique_lock lock(opsMu_);
    opsCv_.wait(lock, [&] { return ops_ == 0; });
  }

  // Blocks until a whole message has arrived or the connection fails. One call at a time: Beast
  // allows a single read in progress, and rbuf_ is shared between calls.
  base::Result<std::string> Read(const base::Scope& scope) override {
    auto p = makePromise<base::Result<std::string>>();
    auto fut = p->get_future();
    begin();
    asio::post(io_->ctx(), [this, p] {
      // Checked on the io thread, where dropped_ is written, so a read posted after the drop fails
      // without touching the closed stream.
      if (dropped_) {
        p->set_value(Fail(Error("websocket: connection closed")));
        end();
        return;
      }
      ws_.async_read(rbuf_, [this, p](beast::error_code ec, size_t) {
        if (ec) {
          // The peer's close code is saved before the promise is set, so a caller that sees Read
          // fail can already get it from CloseCode.
          if (ec == websocket::error::closed) {
            std::lock_guard lock(codeMu_);
            closeCode_ = ws_.reason().code;
          }
          p->set_value(Fail(readError(ec)));
        } else if (!textMessage()) {
          // The binary message is thrown away and the connection stays open; left in rbuf_, it
          // would be put in front of the next message.
          rbuf_.consume(rbuf_.size());
          p->set_value(Fail(Error("websocket: expected a text message, got binary")));
        } else {
          // The text is copied out before consume gives the buffer back to the next read.
          p->set_value(beast::buffers_to_string(rbuf_.data()));
          rbuf_.consume(rbuf_.size());
        }
        end();
      });
    });
    return wait(scope, fut);
  }

  // Returns once this message has been written or has failed. It copies the text and waits its
  // turn in the queue, but is not counted against the limits of Send.
  base::Status Write(const base::Scope& scope, std::string_view text) override {
    auto p = makePromise<base::Status>();
    auto fut = p->get_future();
    enqueue(Out{Out::text, std::string(text), {}, p, false});
    return wait(scope, fut);
  }

  // Never waits for the network. True means only that the message was queued; a later write
  // failure shows up as a dropped connection and as false from later calls.
  bool Send(std::string text) override {
    bool over = false;
    {
      std::lock_guard lock(sendMu_);
      if (closed_) return false;
      // Messages count until their write has finished, the one in flight included. With limitMsgs_
      // 2 and two still counted, 2 + 1 > 2 refuses the third. A limit of 0 is skipped.
      over = (limitMsgs_ && queuedMsgs_ + 1 > limitMsgs_) ||
             (limitBytes_ && queuedBytes_ + text.size() > limitBytes_);
      if (over) {
        // Set under the lock, before the drop is posted, so that other callers of Send are refused
        // from this moment on.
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
      begin();
      asio::post(io_->ctx(), [this] {
        dropLocked();
        end();
      });
      return false;
    }
    // Outside the lock, so two threads in Send at once may queue in either order; calls from one
    // thread keep theirs.
    enqueue(Out{Out::text, std::move(text), {}, nullptr, true});
    return true;
  }

  // Waits until everything queued before it has been written. The entry sends nothing: it is
  // answered when it gets to the front, and fails if the connection drops first.
  base::Status Flush(const base::Scope& scope) override {
    auto p = makePromise<base::Status>();
    auto fut = p->get_future();
    enqueue(Out{Out::flush, {}, {}, p, false});
    return wait(scope, fut);
  }

  // Returns at once. What is already queued still goes out, then the connection is dropped without
  // a close frame; entries queued later fail.
  void Finish() override { enqueue(Out{Out::finish, {}, {}, nullptr, false}); }

  // Posted because the stream is used on the io thread. It takes effect some time after the call
  // returns.
  void SetReadLimit(size_t bytes) override {
    begin();
    asio::post(io_->ctx(), [this, bytes] {
      ws_.read_message_max(bytes);
      end();
    });
  }

  // What Send may hold unwritten before it drops the connection; 0: no limit.
  void SetSendLimits(size_t messages, size_t bytes) {
    std::lock_guard lock(sendMu_);
    limitMsgs_ = messages;
    limitBytes_ = bytes;
  }

  // The close frame takes its turn behind queued messages. After at most one second the connection
  // is dropped whether or not the peer has answered, so a silent peer cannot hold the caller.
  void Close(uint16_t code, std::string_view reason) override {
    auto p = makePromise<base::Status>();
    auto fut = p->get_future();
    websocket::close_reason cr;
    cr.code = code;
    // A close frame has little room for its reason, so a longer one is cut to what Beast's
    // fixed-size string holds.
    cr.reason.assign(reason.data(), std::min(reason.size(), cr.reason.max_size()));
    enqueue(Out{Out::close, {}, cr, p, false});
    fut.wait_for(std::chrono::seconds(1));
    CloseNow();
  }

  // Drops the connection without a close frame. Calling it again does nothing more, so Close, the
  // destructor and the server can each do so.
  void CloseNow() override {
    runOn(io_->ctx(), [this] { dropLocked(); });
  }

  std::optional<uint16_t> CloseCode() const override {
    // Empty until a Read has ended on the peer's close frame.
    std::lock_guard lock(codeMu_);
    return closeCode_;
  }

  std::string RemoteAddress() const override { return remote_; }

 private:
  // Chosen at compile time. Client streams carry the relabelling layer, where Beast would call
  // every message binary, so the kind comes from that layer; server streams have no such layer and
  // ask Beast.
  bool textMessage() {
    if constexpr (requires { ws_.next_layer().takeText(); }) {
      return ws_.next_layer().takeText();
    } else {
      return ws_.got_text();
    }
  }

  // Runs on the io thread only.
  void dropLocked() {
    // Several paths lead here, such as a failed write, a cancelled scope and the destructor; the
    // first does the work.
    if (dropped_) return;
    dropped_ = true;
    {
      std::lock_guard lock(sendMu_);
      closed_ = true;
    }
    // Errors are ignored on purpose: the socket may already be disconnected, and it has to be
    // closed in any case. Closing makes pending reads and writes complete with an error.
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
    // Counted before posting, on the caller's thread, so the destructor cannot find ops_ at 0
    // while the entry is on its way.
    begin();
    asio::post(io_->ctx(), [this, o = std::move(o)]() mutable {
      outq_.push_back(std::move(o));
      pump();
      end();
    });
  }

  // Io thread only: starts on the next entry unless one is in flight.
  void pump() {
    // Goes on past entries that finish at once, and returns as soon as a write or close has
    // started; written calls it again when that one is done.
    while (!writing_ && !outq_.empty()) {
      if (dropped_) {
        failQueued();
        return;
      }
      Out& o = outq_.front();
      switch (o.kind) {
        case Out::flush:
          // Entries run one at a time, so being at the front proves that all earlier ones have
          // been completed.
          o.done->set_value(base::Status{});
          outq_.pop_front();
          continue;
        case Out::finish:
          // Removed before the drop, so that failQueued sees only the entries that came after it.
          outq_.pop_front();
          dropLocked();
          return;
        case Out::text:
          writing_ = true;
          // A second count, for the write itself: the one taken by enqueue ends as soon as pump
          // returns, long before the handler may run.
          begin();
          ws_.text(true);
          // A deque keeps its elements in place while others are added.
          ws_.async_write(asio::buffer(o.data), [this](beast::error_code ec, size_t) {
            written(ec ? Fail(Errorf("websocket: write: {}", ec.message())) : base::Status{});
            end();
          });
          return;
        case Out::close:
          writing_ = true;
          begin();
          // The result is not looked at: the closing handshake is a courtesy, and Close drops the
          // connection afterwards either way.
          ws_.async_close(o.reason, [this](beast::error_code) {
            written(base::Status{});
            end();
          });
          return;
      }
    }
  }

  // Ends the entry in flight. It is moved out and popped before anyone is told, and uncounted so
  // that Send gets its room back. After a failure dropLocked runs with writing_ already false and
  // can empty the queue itself.
  void written(base::Status st) {
    writing_ = false;
    Out o = std::move(outq_.front());
    outq_.pop_front();
    uncount(o);
    bool failed = !st;
    if (o.done) o.done->set_value(std::move(st));
    if (failed) dropLocked();
    pump();
  }

  // Every waiting caller gets an answer; an entry thrown away with its promise unset would leave
  // its caller with a broken promise or waiting for ever.
  void failQueued() {
    for (auto& o : outq_) {
      uncount(o);
      if (o.done) o.done->set_value(Fail(Error("websocket: connection closed")));
    }
    outq_.clear();
  }

  // Needs o.data as it was queued, since its size is what Send added. Entries from Write, Close,
  // Flush and Finish were never added.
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

  // Pairs with end around each posted task and each stream operation. A missed end would make the
  // destructor wait for ever.
  void begin() {
    std::lock_guard lock(opsMu_);
    ops_++;
  }
  void end() {
    std::lock_guard lock(opsMu_);
    // Notified under the lock, so the destructor cannot go on and destroy the condition variable
    // during the call.
    if (--ops_ == 0) opsCv_.notify_all();
  }

  template <class T>
  T wait(const base::Scope& scope, std::future<T>& fut) {
    // Cancelling a read or write drops the connection: callers only cancel
    // when they are done with it.
    auto hook = scope.OnDone([this] { asio::post(io_->ctx(), [this] { dropLocked(); }); });
    // Waits even after a cancel: the drop makes the operation fail, and that failure arrives here.
    // A result that was ready in time is returned although the scope is done; only an error gets
    // the scope's reason added.
    T v = fut.get();
    if (!v && scope.Done()) {
      return Fail(Errorf("{}: {}", v.error(), scope.Err().value_or(base::Scope::Canceled())));
    }
    return v;
  }

  // Declared before the stream, so it is destroyed after it: the stream works on this thread's
  // context.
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

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using ClientPlainWS = websocket::stream<relabelText<beast::tcp_stream>>;
using ClientTlsWS = websocket::stream<relabelText<beast::ssl_stream<beast::tcp_stream>>>;

// The host is kept without brackets, the port is filled in from the scheme when absent, and the
// target starts with '/'.
struct URL {
  std::string scheme, host, port, target;
};

base::Result<URL> parseURL(const std::string& url) {
  URL u;
  auto sep = url.find("://");
  if (sep == std::string::npos) return Fail(Errorf("URL sin esquema: {}", base::Quote(url)));
  u.scheme = url.substr(0, sep);
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "ws" && u.scheme != "wss") {
    return Fail(Errorf("esquema no admitido {} (se espera ws:// o wss://)", base::Quote(u.scheme)));
  }
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Fail(Errorf("URL no válida: {}", base::Quote(url)));
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      // close + 2 may equal the size, as in "[h]:"; substr then gives an empty port and the
      // default applies below.
      u.port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.host.empty()) return Fail(Errorf("URL sin host: {}", base::Quote(url)));
  if (u.port.empty()) u.port = u.scheme == "wss" ? "443" : "80";
  return u;
}

std::string hostHeader(const URL& u) {
  bool v6 = u.host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + u.host + "]" : u.host;
  bool defaultPort = (u.scheme == "ws" && u.port == "80") || (u.scheme == "wss" && u.port == "443");
  return defaultPort ? h : h + ":" + u.port;
}

// Literal addresses and the one name only. make_address resolves nothing, so any other name gives
// an error and the answer is false.
bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// Never fails: a '%' without two digits after it is copied as it stands, so "50%off" stays
// "50%off" and "a%3Ab" becomes "a:b".
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Host and port are those of the destination, not of the proxy. Names compare without regard to
// case; addresses compare by value, so two spellings of one address are equal.
bool noProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port) {
  beast::error_code ec;
  auto hostAddr = asio::ip::make_address(host, ec);
  bool hostIsIP = !ec;
  std::string lhost = host;
  for (auto& c : lhost) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = noProxy.substr(start, comma - start);
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    // An entry of blanks is emptied here, since npos erases to the end; the next line then gets
    // npos + 1 = 0 and erases nothing.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    for (auto& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // CIDR block or single address.
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      if (!hostIsIP) continue;
      auto net = asio::ip::make_address(entry.substr(0, slash), ec);
      // A block says nothing about the other address family, and the byte comparisons below need
      // both sides to be of the same one.
      if (ec || net.is_v4() != hostAddr.is_v4()) continue;
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (net.is_v4()) {
        // /24 gives 1 << 8 = 256, minus 1 is 0xFF, and inverted 0xFFFFFF00; /0 gives a mask of 0,
        // which matches every IPv4 host.
        uint32_t mask = bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
        if ((net.to_v4().to_uint() & mask) == (hostAddr.to_v4().to_uint() & mask)) return true;
      } else {
        auto a = net.to_v6().to_bytes(), b = hostAddr.to_v6().to_bytes();
        bool same = true;
        for (int i = 0; i < 16 && same; i++) {
          // For /60, byte 7 keeps 60 - 56 = 4 bits, with the mask 0xF0; from byte 8 on the
          // difference is negative, clamped to 0, and the byte always matches.
          int keep = std::clamp(bits - i * 8, 0, 8);
          uint8_t m = static_cast<uint8_t>(0xFF00 >> keep);
          same = (a[i] & m) == (b[i] & m);
        }
        if (same) return true;
      }
      continue;
    }
    std::string ehost = entry, eport;
    if (auto colon = entry.rfind(':'); colon != std::string::npos &&
                                       entry.find(']') == std::string::npos &&
                                       entry.find(':') == colon) {
      // Reached with exactly one colon and no bracket. An IPv6 address has more colons and stays
      // whole in ehost.
      ehost = entry.substr(0, colon);
      eport = entry.substr(colon + 1);
    }
    if (auto ip = asio::ip::make_address(ehost, ec); !ec) {
      if (hostIsIP && ip == hostAddr && (eport.empty() || eport == port)) return true;
      continue;
    }
    if (ehost.rfind("*.", 0) == 0) ehost = ehost.substr(1);
    // A leading dot limits the entry to names below the domain: ".ex.org" matches "a.ex.org" and
    // not "ex.org".
    bool exactToo = ehost[0] != '.';
    if (exactToo) ehost = "." + ehost;
    bool match = (lhost.size() > ehost.size() &&
                  lhost.compare(lhost.size() - ehost.size(), ehost.size(), ehost) == 0) ||
                 (exactToo && lhost == ehost.substr(1));
    if (match && (eport.empty() || eport == port)) return true;
  }
  return false;
}

}  // namespace

// Tells "no proxy" (an empty optional) from "unusable setting" (an error). The environment is read
// through the function given, so a caller can supply its own values.
base::Result<std::optional<ProxyTarget>> ProxyFor(
    const std::string& scheme, const std::string& host, const std::string& port,
    const std::function<std::string(const char*)>& getenv) {
  auto env = [&](const char* upper, const char* lower) {
    std::string v = getenv(upper);
    return v.empty() ? getenv(lower) : v;
  };
  std::string proxy =
      scheme == "wss" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  // Loopback destinations go direct whatever the exclusion list says.
  if (proxy.empty() || isLoopback(host)) return std::nullopt;
  if (noProxyMatches(env("NO_PROXY", "no_proxy"), host, port)) return std::nullopt;
  // A setting without a scheme, such as "h:3128", is taken as http, so the search below always
  // finds a separator.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto sep = proxy.find("://");
  std::string pscheme = proxy.substr(0, sep);
  if (pscheme != "http") {
    return Fail(Errorf("proxy no admitido {} (solo http://)", base::Quote(proxy)));
  }
  std::string authority = proxy.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  ProxyTarget t;
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string cred = percentDecode(authority.substr(0, at));
    // Split at the last '@', so a password that has one of its own stays whole.
    authority = authority.substr(at + 1);
    std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
    enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
    t.authorization = "Basic " + enc;
  }
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    t.host = authority.substr(1, close - 1);
    if (close != std::string::npos && close + 1 < authority.size())
      t.port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    t.host = authority.substr(0, colon);
    t.port = authority.substr(colon + 1);
  } else {
    t.host = authority;
  }
  if (t.host.empty()) return Fail(Errorf("proxy no válido {}", base::Quote(proxy)));
  if (t.port.empty()) t.port = "80";
  return std::optional<ProxyTarget>(t);
}

namespace {

// Shared by Dial, the dialling coroutine and the cancel callback, so it lives until the last of
// them lets go. The io thread comes first because the resolver and streams are built on its
// context and must go before it.
struct DialState {
  std::shared_ptr<IoThread> io = std::make_shared<IoThread>();
  tcp::resolver resolver{io->ctx()};
  std::optional<ssl::context> tls;
  std::unique_ptr<ClientPlainWS> plain;
  std::unique_ptr<ClientTlsWS> secure;
  bool cancelled = false;  // io thread only

  // Dial sets exactly one of the two streams before anyone calls this.
  tcp::socket& socket() {
    return plain ? beast::get_lowest_layer(*plain).socket()
                 : beast::get_lowest_layer(*secure).socket();
  }
};

// Signalling is a conversation of small messages, each answered before the
// next: without this, Nagle's algorithm holds a message back until the
// previous one is acknowledged, and delayed acknowledgements make that tens
// of milliseconds per exchange. Failing to set it only costs that delay.
void noDelay(tcp::socket& sock) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
}

// Each step names itself so that a failure reads like "dial tcp ...: ...".
asio::awaitable<void> dialSteps(std::shared_ptr<DialState> st, URL u,
                                std::optional<ProxyTarget> proxy, size_t readLimit,
                                std::string* step) {
  // These refer to the coroutine's own parameters, which live in its frame across every co_await.
  const std::string& rhost = proxy ? proxy->host : u.host;
  const std::string& rport = proxy ? proxy->port : u.port;
  *step = "dial tcp " + rhost + ":" + rport;
  auto results = co_await st->resolver.async_resolve(rhost, rport, use_awaitable);
  auto& lowest =
      st->plain ? beast::get_lowest_layer(*st->plain) : beast::get_lowest_layer(*st->secure);
  co_await lowest.async_connect(results, use_awaitable);
  noDelay(lowest.socket());
  if (proxy) {
    *step = "proxyconnect " + proxy->host + ":" + proxy->port;
    // CONNECT names the destination with its port always present, so hostHeader, which leaves out
    // default ports, would not do.
    std::string authority =
        (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + u.port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy->authorization.empty()) {
      req.set(http::field::proxy_authorization, proxy->authorization);
    }
    // Written and read on the lowest layer, under the relabelling one. If the proxy's answer
    // passed through that layer, its empty line would be taken for the end of the WebSocket
    // upgrade.
    co_await http::async_write(lowest, req, use_awaitable);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(lowest, buf, parser, use_awaitable);
    auto status = parser.get().result_int();
    if (status < 200 || status > 299) {
      throw std::runtime_error("el proxy respondió " + std::to_string(status));
    }
  }
  if (st->secure) {
    *step = "tls handshake with " + u.host;
    auto& tlsStream = st->secure->next_layer().next_layer();
    beast::error_code ec;
    // Server name indication carries DNS names, not literal addresses, so it is set only when the
    // host does not parse as an address.
    asio::ip::make_address(u.host, ec);
    if (ec) SSL_set_tlsext_host_name(tlsStream.native_handle(), u.host.c_str());
    try {
      co_await tlsStream.async_handshake(ssl::stream_base::client, use_awaitable);
    } catch (const boost::system::system_error& e) {
      // "certificate verify failed" alone does not say what to fix.
      std::string why = VerifyFailure(tlsStream.native_handle());
      // Nothing to add: the original exception goes on unchanged.
      if (why.empty()) throw;
      throw std::runtime_error(std::string(e.what()) + ": " + why);
    }
  }
  *step = "websocket handshake with " + u.host;
  if (st->plain) {
    // Set before the handshake, so that the limit already holds for the first message.
    st->plain->read_message_max(readLimit);
    co_await st->plain->async_handshake(hostHeader(u), u.target, use_awaitable);
  } else {
    st->secure->read_message_max(readLimit);
    co_await st->secure->async_handshake(hostHeader(u), u.target, use_awaitable);
  }
}

std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Blocks until the WebSocket is open, a step fails or the scope is cancelled. Errors begin with
// the step that was under way.
base::Result<std::unique_ptr<Conn>> Dial(const base::Scope& scope, const std::string& url,
                                         const DialOptions& opt) {
  auto u = parseURL(url);
  if (!u) return Fail(u.error());
  std::optional<ProxyTarget> proxy;
  // An insecure dial also ignores the proxy variables and goes straight to the host.
  if (!opt.insecure) {
    auto p = ProxyFor(u->scheme, u->host, u->port, opt.getenv ? opt.getenv : envOf);
    if (!p) return Fail(p.error());
    proxy = *p;
  }
  auto st = std::make_shared<DialState>();
  if (u->scheme == "wss") {
    st->tls.emplace(ssl::context::tls_client);
    if (opt.insecure) {
      st->tls->set_verify_mode(ssl::verify_none);
    } else {
      if (auto trust = UseSystemTrust(st->tls->native_handle(), opt.extraCAFile); !trust) {
        // Without its trusted certificates the dial stops here, before anything is sent.
        return Fail(trust.error());
      }
      st->tls->set_verify_mode(ssl::verify_peer);
    }
    st->secure = std::make_unique<ClientTlsWS>(st->io->ctx(), *st->tls);
    // The name dialled, a DNS name or an IP address, is the one the
    // certificate must carry.
    if (!opt.insecure && SSL_set1_host(st->secure->next_layer().next_layer().native_handle(),
                                       u->host.c_str()) != 1) {
      return Fail(Errorf("nombre de servidor no válido: {}", base::Quote(u->host)));
    }
  } else {
    st->plain = std::make_unique<ClientPlainWS>(st->io->ctx());
  }

  auto done = makePromise<std::exception_ptr>();
  auto fut = done->get_future();
  auto step = std::make_shared<std::string>();
  // The coroutine gets a bare pointer to step; that holds because this function keeps the string
  // and waits for the end below. An exception arrives as the promise's value, null on success.
  asio::co_spawn(st->io->ctx(), dialSteps(st, *u, proxy, opt.readLimit, step.get()),
                 [done](std::exception_ptr e) { done->set_value(e); });
  // Runs on whichever thread cancels, so the work is posted. Cancelling the resolver and closing
  // the socket between them cover each stage: the pending step fails and the coroutine ends.
  auto hook = scope.OnDone([st] {
    asio::post(st->io->ctx(), [st] {
      st->cancelled = true;
      st->resolver.cancel();
      beast::error_code ec;
      st->socket().close(ec);
    });
  });
  std::exception_ptr err = fut.get();
  hook.reset();
  bool cancelled = false;
  // The flag belongs to the io thread and is read there. A cancel may land just after the
  // handshake succeeded; the socket is then closed, so the dial has to fail although err is null.
  runOn(st->io->ctx(), [&] { cancelled = st->cancelled; });
  if (err || cancelled) {
    std::string why = "cancelado";
    if (err) {
      try {
        std::rethrow_exception(err);
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    if (cancelled) {
      return Fail(Errorf("{}: {}", *step, scope.Err().value_or(base::Scope::Canceled())));
    }
    return Fail(Errorf("{}: {}", *step, why));
  }
  std::string remote;
  {
    beast::error_code ec;
    // Through a proxy this is the proxy's address, not the destination's.
    auto ep = st->socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  if (st->plain) {
    // The io thread goes along with the stream: the connection keeps it alive after the dial state
    // is gone.
    return std::unique_ptr<Conn>(
        std::make_unique<ConnImpl<ClientPlainWS>>(st->io, std::move(*st->plain), remote));
  }
  return std::unique_ptr<Conn>(
      std::make_unique<ConnImpl<ClientTlsWS>>(st->io, std::move(*st->secure), remote));
}

// ---- server ----------------------------------------------------------------

std::string ClientKey(std::string_view ip) {
  // Brackets are taken off first, because make_address does not accept them.
  if (ip.size() > 1 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  beast::error_code ec;
  auto a = asio::ip::make_address(std::string(ip), ec);
  // Text that is no address is its own key, the empty string included.
  if (ec) return std::string(ip);
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  // An IPv4 client that reaches an IPv6 socket gets the same key as over IPv4, so it cannot count
  // twice.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Only the first 8 of the 16 bytes stay. One IPv6 user commonly has a whole /64 to choose from,
  // and all its addresses share one key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

namespace {

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(Options opt) : opt_(std::move(opt)), acceptor_(io_->ctx()) {}
  // Members go in reverse order: the io context (first member) outlives the
  // acceptor and every coroutine that refers to it.
  ~ServerImpl() override { Stop(); }

  // Certificates are loaded before the port is opened, and each step runs only if the one before
  // it succeeded, so ec holds the first failure. TLS needs both files; with either name empty the
  // server speaks plain HTTP.
  base::Status start() {
    beast::error_code ec;
    if (!opt_.certFile.empty() && !opt_.keyFile.empty()) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain_file(opt_.certFile, ec);
      if (!ec) tls_->use_private_key_file(opt_.keyFile, ssl::context::pem, ec);
      if (ec) return Fail(Errorf("tls: {}", ec.message()));
    }
    auto addr = asio::ip::make_address(opt_.host, ec);
    if (ec) return Fail(Errorf("listen: dirección no válida {}", base::Quote(opt_.host)));
    tcp::endpoint ep(addr, opt_.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Errorf("listen tcp {}:{}: {}", opt_.host, opt_.port, ec.message()));
    // Read back from the socket, since a configured port of 0 lets the system choose one.
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_->ctx(), acceptLoop(), asio::detached);
    return {};
  }

  uint16_t Port() const override { return port_; }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      // The destructor calls this as well; a second call returns at once.
      if (stopped_) return;
      stopped_ = true;
    }
    runOn(io_->ctx(), [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    std::vector<std::shared_ptr<Conn>> open;
    {
      // stopped_ was set under this mutex, so handOver adds nothing more and the copy misses no
      // connection. The closing happens outside the lock because CloseNow needs the io thread,
      // which may itself be waiting for mu_ in handOver.
      std::lock_guard lock(mu_);
      open.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : open) c->CloseNow();
    // Lets go of these references before waiting, so they do not keep finished connections alive.
    open.clear();
    tasks_.Wait();
    io_->Halt();
  }

 private:
  // The connections open, in all and per client address. Shared with the
  // slots, which may outlive the server inside coroutine frames that are
  // destroyed with the io context.
  struct Counts {
    std::mutex mu;
    size_t total = 0;
    std::map<std::string, size_t> byAddress;
  };
  // Held for as long as one connection is open.
  struct Slot {
    Slot(std::shared_ptr<Counts> c, std::string a) : counts(std::move(c)), address(std::move(a)) {}
    // A copy would take the same connection off the counts twice.
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::shared_ptr<Counts> counts;
    std::string address;
    ~Slot() {
      std::lock_guard lock(counts->mu);
      counts->total--;
      // Addresses with no connection left are erased, so the map holds current clients only.
      if (--counts->byAddress[address] == 0) counts->byAddress.erase(address);
    }
  };
  using SlotPtr = std::shared_ptr<Slot>;

  // A slot for a new connection; none when it would go over the limits.
  SlotPtr admit(const std::string& address) {
    // Check and count happen under one lock. Both limits are tested before either count changes,
    // so a refusal leaves nothing to undo. With a limit of 2 per address, n = 2 refuses the third;
    // a limit of 0 is none.
    std::lock_guard lock(counts_->mu);
    if (opt_.maxConnections && counts_->total >= opt_.maxConnections) return nullptr;
    auto it = counts_->byAddress.find(address);
    size_t n = it == counts_->byAddress.end() ? 0 : it->second;
    if (opt_.maxConnectionsPerAddress && n >= opt_.maxConnectionsPerAddress) return nullptr;
    counts_->total++;
    counts_->byAddress[address]++;
    return std::make_shared<Slot>(counts_, address);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) {
        // Stop closes the acceptor, which ends the pending accept with an error and this loop with
        // it.
        if (!acceptor_.is_open()) co_return;
        // Out of descriptors, say: the same failure would come back at
        // once, for ever. Try again a little later.
        asio::steady_timer pause(io_->ctx(), std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      auto ep = sock.remote_endpoint(ec);
      // The slot is taken before any handshake, so connections that never finish one count too. If
      // the peer's address cannot be read, the empty string is its key.
      auto slot = admit(ec ? std::string() : ClientKey(ep.address().to_string()));
      if (!slot) {
        // Over the limit: closed before a byte is read, which costs the
        // least.
        sock.close(ec);
        continue;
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
  }

  // Starts the time limit of the handshakes on the TCP stream below.
  template <class Stream>
  void handshakeDeadline(Stream& stream) {
    // One deadline for everything up to the end of the HTTP exchange: it is not renewed between
    // steps, so a client sending slowly gains no time. A timeout of 0 sets none.
    if (opt_.handshakeTimeout.count() > 0) {
      beast::get_lowest_layer(stream).expires_after(opt_.handshakeTimeout);
    }
  }

  template <class Stream>
  asio::awaitable<bool> serveHttp(Stream& stream, beast::flat_buffer& buf,
                                  http::request<http::string_body>& req) {
    // True leaves the upgrade request unanswered in req for accept; false means a response has
    // been written and the caller should finish.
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
    // set replaces, so a handler's header of the same name overrides the content type above, and
    // of repeated names the last one stays.
    for (const auto& [k, v] : r.headers) res.set(k, v);
    // One request per connection: the coroutine ends after the response.
    res.keep_alive(false);
    res.body() = req.method() == http::verb::head ? "" : r.body;
    // Comes after the body, whose size it turns into the Content-Length.
    res.prepare_payload();
    co_await http::async_write(stream, res, use_awaitable);
    co_return false;
  }

  // The WebSocket upgrade, under the handshake's time limit; from then on
  // the idle limit with its pings.
  template <class WS>
  asio::awaitable<void> accept(WS& ws, http::request<http::string_body>& req) {
    // The WebSocket layer has its own timers. The TCP deadline must be off first, or it would
    // later cut an open connection.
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

  template <class WS>
  void handOver(WS ws, std::string path, std::string remote, SlotPtr slot) {
    // Runs on the io thread. The lock covers both the test of stopped_ and the insertion, so Stop
    // either sees this connection or keeps it from being added.
    std::lock_guard lock(mu_);
    if (stopped_) return;  // the stream closes as it goes out of scope
    ws.read_message_max(opt_.readLimit);
    auto conn = std::make_shared<ConnImpl<WS>>(io_, std::move(ws), std::move(remote));
    // Set before the handler can see the connection, so they hold from its first Send.
    conn->SetSendLimits(opt_.sendQueueMessages, opt_.sendQueueBytes);
    conns_.insert(conn);
    // The handler gets a task of its own because its calls block until the io thread has done
    // their work; on the io thread they would wait for themselves.
    tasks_.Go([this, conn, path, slot = std::move(slot)]() mutable {
      if (opt_.onConn) opt_.onConn(*conn, path);
      // The connection ends with the handler, which must not keep the reference it was given.
      conn->CloseNow();
      {
        std::lock_guard lock(mu_);
        // conn still holds a reference, so the connection is not destroyed under mu_. Its
        // destructor waits for the io thread, which may be waiting for this mutex.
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
    // Taken before the socket is moved into the stream.
    std::string remote = remoteOf(sock);
    try {
      beast::tcp_stream stream(std::move(sock));
      handshakeDeadline(stream);
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      // The slot is released when this frame ends, unless handOver has taken it for the life of
      // the WebSocket.
      if (!co_await serveHttp(stream, buf, req)) {
        beast::error_code ec;
        // Tells the client that the response is complete before the socket closes.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      PlainWS ws(std::move(stream));
      co_await accept(ws, req);
      handOver(std::move(ws), std::string(req.target()), remote, std::move(slot));
    } catch (const std::exception&) {
      // A client that goes away mid-request is not an error of the server.
    }
  }

  // The same path as servePlain, with the TLS handshake first and under the same deadline. Its
  // failures are swallowed as well: the exception stays in this coroutine and the server goes on.
  asio::awaitable<void> serveTls(tcp::socket sock, SlotPtr slot) {
    std::string remote = remoteOf(sock);
    try {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), *tls_);
      handshakeDeadline(stream);
      co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      if (!co_await serveHttp(stream, buf, req)) {
        beast::error_code ec;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      TlsWS ws(std::move(stream));
      co_await accept(ws, req);
      handOver(std::move(ws), std::string(req.target()), remote, std::move(slot));
    } catch (const std::exception&) {
    }
  }

  // Shared with each ConnImpl, whose io_ keeps the thread for as long as the connection exists.
  std::shared_ptr<IoThread> io_ = std::make_shared<IoThread>();
  Options opt_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  uint16_t port_ = 0;
  std::mutex mu_;
  bool stopped_ = false;
  // Connections whose handler is still running, kept so that Stop can reach them; guarded by mu_.
  std::set<std::shared_ptr<Conn>> conns_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  base::Tasks tasks_;
};

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(Options opt) {
  auto s = std::make_unique<ServerImpl>(std::move(opt));
  // On failure the half-started server is destroyed here, and its destructor closes whatever start
  // had opened.
  if (auto st = s->start(); !st) return Fail(st.error());
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace wsock
