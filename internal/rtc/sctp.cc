/*
 * Carries data channels over SCTP with usrsctp, which has no network access here: packets enter
 * through Input and leave through the send callback. Received data goes from onReceive to
 * Impl::receive, which joins the pieces and queues whole messages on a dispatch loop; there
 * onMessage and onDcep update the channel table and call the user. Sending goes straight from the
 * caller through sendRaw. usrsctp knows an association by a number looked up in a global table, so
 * late callbacks find nothing after Close. Close depends on its order of steps: stop events, close
 * the socket, then shut output.
 */
#include <usrsctp.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <map>
#include <shared_mutex>

#include "base/loop.h"
#include "bytes.h"
#include "rtc/dcep.h"
#include "rtc/reassembly.h"
#include "rtc/transport.h"

namespace rtc {
namespace {

// SCTP cannot carry a message without data, so empty messages have their own identifiers: Send
// puts in one filler byte and onMessage removes it.
constexpr uint32_t kPpidDcep = 50, kPpidString = 51, kPpidBinary = 53, kPpidStringEmpty = 56,
                   kPpidBinaryEmpty = 57;
// Also bounds the ids OpenChannel gives out. Each side uses every second id, so it can open at
// most 512 channels over the life of an association.
constexpr uint16_t kMaxStreams = 1024;
// Limits what Send accepts and is also the limit given to the reassembly of incoming messages.
constexpr size_t kMaxMessage = 256 * 1024;
// How far the dispatch thread may fall behind the network. At the bound,
// reliable channels are closed rather than drop a message.
constexpr size_t kMaxBacklog = 4096;
// Applies to both kinds of channel, next to the limits on the number of messages. Sixteen messages
// of 256 KiB fill it exactly; one more byte is refused.
constexpr size_t kMaxBacklogBytes = 4 * 1024 * 1024;
// Messages of channels that allow loss go first: a backlog like this one
// means the receiver is far behind, and these are the kind (pointer moves)
// that newer ones replace.
constexpr size_t kMaxLossyBacklog = 1024;

// Guards the table and the id counter below.
std::mutex gMu;
// Weak pointers, so that the table alone does not keep an association alive.
std::map<uintptr_t, std::weak_ptr<SctpAssociation::Impl>> gAssociations;
// Ids stand in for pointers in usrsctp's callbacks. They count up from 1, so they are not null,
// and a late callback cannot reach a newer association by an old id.
uintptr_t gNextId = 1;

int onOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t);
int onReceive(struct socket*, union sctp_sockstore, void* data, size_t len,
              struct sctp_rcvinfo info, int flags, void* ulp);

// usrsctp has one global state per process, so later associations reuse the first setup. Port 0
// turns off its own UDP transport; packets go out through onOutput instead.
void initUsrsctpOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init(0, onOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
  });
}

// The returned pointer keeps the association alive for the length of a callback, even if its owner
// lets go meanwhile. Null means it is closed or gone.
std::shared_ptr<SctpAssociation::Impl> lookup(uintptr_t id) {
  std::lock_guard lock(gMu);
  auto it = gAssociations.find(id);
  return it == gAssociations.end() ? nullptr : it->second.lock();
}

}  // namespace

// State shared by three kinds of threads: callers, usrsctp's, and the dispatch loop. Each mutex
// guards its own part, and user callbacks for channels and messages run without mu held, so they
// may call Send or OpenChannel.
struct SctpAssociation::Impl {
  uintptr_t id = 0;
  struct socket* sock = nullptr;
  bool server = false;
  uint16_t localPort = 5000, remotePort = 5000;
  Callbacks cb;

  std::shared_mutex sockMu;  // Close waits for sends in flight
  // Output happens on usrsctp's threads; Close waits for those in flight.
  std::shared_mutex outMu;
  // Guarded by outMu. Once set, onOutput no longer calls the send callback.
  bool outClosed = false;

  std::mutex mu;  // channels, connected, nextSid, partial
  bool connected = false;
  struct Channel {
    DataChannelParams params;
    // Announced means that the open request was sent, or came from the peer. It is false only for
    // a channel created before the connection, whose request onUp sends later.
    bool open = false, announced = false;
    bool overrun = false;  // a message found the backlog full: closing, nothing more queued
  };
  std::map<uint16_t, Channel> channels;
  // Starts at 1 for the DTLS server and 0 for the client and grows by 2, so the two sides cannot
  // pick the same id.
  uint16_t nextSid = 0;
  MessageReassembly partial{kMaxMessage};

  // Events run one at a time on the dispatch loop. Messages count towards
  // the backlog; other events (few, and never to be lost) do not.
  std::weak_ptr<Impl> self;  // queued events keep the association alive
  // Guards the four counters and the stopping flag. It may be taken while mu is held, so code
  // holding it must not lock mu.
  std::mutex qmu;
  size_t backlog = 0, backlogBytes = 0;
  // Messages refused because the backlog was full: dropped counts those of channels that allow
  // loss, overruns those of the others.
  uint64_t dropped = 0, overruns = 0;
  // Set once by Close and not cleared; from then on new events and incoming packets are ignored.
  bool stopping = false;
  // Declared last, so it is destroyed first, before the members its queued work uses.
  base::Loop dispatch{"sctp-dispatch"};

  void post(std::function<void()> f) {
    {
      std::lock_guard lock(qmu);
      if (stopping) return;
    }
    // The functions queued here capture a bare this; the shared pointer beside them keeps it valid
    // until they have run.
    dispatch.Post([keep = self.lock(), f = std::move(f)] { f(); });
  }
  // Queues a message for its channel, or says why not: the backlog is at its
  // bound for this kind of channel.
  bool postMessage(std::function<void()> f, size_t bytes, bool lossy) {
    {
      std::lock_guard lock(qmu);
      // Reports success although nothing is queued, so that receive() does not take a shutdown for
      // a full backlog and close the channel.
      if (stopping) return true;
      size_t limit = lossy ? kMaxLossyBacklog : kMaxBacklog;
      // With 1024 messages waiting, one that may be lost is refused, while a reliable one is still
      // accepted up to 4096.
      if (backlog >= limit || backlogBytes + bytes > kMaxBacklogBytes) {
        (lossy ? dropped : overruns)++;
        return false;
      }
      backlog++;
      backlogBytes += bytes;
    }
    dispatch.Post([this, keep = self.lock(), f = std::move(f), bytes] {
      {
        // Counted out before the handler runs, so the backlog holds waiting messages and not the
        // one in progress.
        std::lock_guard lock(qmu);
        backlog--;
        backlogBytes -= bytes;
      }
      f();
    });
    return true;
  }

  // Sends one message in the calling thread. If both limits are given, the retransmission count
  // wins, as it does in OpenMessage. The socket does not block, so a full send buffer comes back
  // as an error instead of a wait.
  base::Status sendRaw(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, bool ordered,
                       std::optional<uint16_t> rtx, std::optional<uint16_t> lifetime) {
    struct sctp_sendv_spa spa {};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = sid;
    // usrsctp passes this value through without changing its byte order, so it is converted here
    // and converted back in receive().
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = ordered ? 0 : SCTP_UNORDERED;
    if (rtx) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *rtx;
    } else if (lifetime) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = *lifetime;
    }
    // Shared, so sends can overlap; Close takes the lock exclusively and then clears the socket,
    // which later sends see as closed.
    std::shared_lock lock(sockMu);
    if (!sock) return base::Fail(base::Error("sctp: cerrado"));
    ssize_t n = usrsctp_sendv(sock, data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                              SCTP_SENDV_SPA, 0);
    if (n < 0)
      return base::Fail(base::Error::WithCode("sctp: usrsctp_sendv falló", "errno", errno));
    return {};
  }

  // Resets our outgoing stream of a channel (how a data channel is closed)
  // and forgets the channel, so nothing more of it is delivered.
  void closeChannel(uint16_t sid) {
    {
      std::lock_guard lock(mu);
      // Makes a second close harmless. When the peer answers our reset with its own, the channel
      // is already gone and neither the reset nor the callback is repeated.
      if (!channels.erase(sid)) return;
    }
    // The struct ends in a list of stream ids, so the buffer needs room for one id beyond its
    // size.
    std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
    auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
    rs->srs_assoc_id = SCTP_ALL_ASSOC;
    rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    rs->srs_number_streams = 1;
    rs->srs_stream_list[0] = sid;
    {
      std::shared_lock lock(sockMu);
      if (sock)
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs,
                           static_cast<socklen_t>(buf.size()));
    }
    // Called with no lock held, after the channel has left the table: a Send to this id from the
    // callback fails.
    if (cb.onChannelClosed) cb.onChannelClosed(sid);
  }

  // The peer reset streams towards us: those channels are closed from its
  // side, so we close ours.
  void onStreamReset(const sctp_stream_reset_event& ev, size_t len) {
    // Skips the notice that only our own outgoing reset is done; that channel was forgotten when
    // the reset was requested.
    if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
    if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
    // The ids fill the rest of the notification, two bytes each, so 4 bytes beyond the struct name
    // two streams. receive() has checked that len covers the struct.
    size_t n = (len - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
    // Copied because onReceive frees the notification as soon as this returns, before the dispatch
    // loop gets to it.
    std::vector<uint16_t> sids(ev.strreset_stream_list, ev.strreset_stream_list + n);
    post([this, sids = std::move(sids)] {
      for (uint16_t sid : sids) closeChannel(sid);
    });
  }

  // The request always goes ordered and fully reliable, whatever the channel allows for its data,
  // since a lost request would leave the peer without the channel.
  void sendOpen(uint16_t sid, const DataChannelParams& p) {
    Bytes m = dcep::OpenMessage(p);
    (void)sendRaw(sid, kPpidDcep, m, true, std::nullopt, std::nullopt);
  }

  void onUp() {
    std::vector<std::pair<uint16_t, DataChannelParams>> pending;
    {
      // Setting connected and collecting channels under one lock means each open request is sent
      // once: OpenChannel either adds its channel before this and it is found here, or sees
      // connected and sends the request itself.
      std::lock_guard lock(mu);
      if (connected) return;
      connected = true;
      for (auto& [sid, ch] : channels)
        if (!ch.announced) {
          ch.announced = true;
          pending.emplace_back(sid, ch.params);
        }
    }
    // Sent after the lock is released, from copied parameters, and before the user hears of the
    // connection.
    for (auto& [sid, p] : pending) sendOpen(sid, p);
    if (cb.onConnected) cb.onConnected();
  }

  void onDcep(uint16_t sid, std::span<const uint8_t> m) {
    if (m.empty()) return;
    if (m[0] == dcep::kAck) {
      DataChannelParams p;
      {
        std::lock_guard lock(mu);
        auto it = channels.find(sid);
        // An ACK for a forgotten channel, or for one already open, is ignored, so the open event
        // is not reported twice.
        if (it == channels.end() || it->second.open) return;
        it->second.open = true;
        p = it->second.params;
      }
      if (cb.onChannelOpen) cb.onChannelOpen(sid, p, false);
      return;
    }
    auto parsed = dcep::ParseOpen(m);
    if (!parsed) return;
    DataChannelParams p = std::move(*parsed);
    {
      // The server owns the odd ids: as server we refuse an open for stream 3 and accept one for
      // stream 4.
      std::lock_guard lock(mu);
      // The peer must use stream ids of its own parity; a clash is ignored.
      if ((sid % 2 == 1) == server || channels.count(sid)) return;
      // Open and announced at once: the peer made the request, so there is no ACK to wait for and
      // onUp must not send a request of its own.
      channels[sid] = Channel{p, true, true};
    }
    // Handed to the socket before the user is told, so whatever the callback sends is handed over
    // after the ACK.
    Bytes ack{dcep::kAck};
    (void)sendRaw(sid, kPpidDcep, ack, true, std::nullopt, std::nullopt);
    if (cb.onChannelOpen) cb.onChannelOpen(sid, p, true);
  }

  void onMessage(uint16_t sid, uint32_t ppid, Bytes data) {
    if (ppid == kPpidDcep) return onDcep(sid, data);
    bool binary;
    switch (ppid) {
      case kPpidString:
        binary = false;
        break;
      case kPpidStringEmpty:
        binary = false;
        // Removes the filler byte that stands for an empty message.
        data.clear();
        break;
      case kPpidBinary:
        binary = true;
        break;
      case kPpidBinaryEmpty:
        binary = true;
        data.clear();
        break;
      default:
        // A message with an unknown payload type is dropped, and the channel stays open.
        return;
    }
    {
      std::lock_guard lock(mu);
      auto it = channels.find(sid);
      if (it == channels.end() || !it->second.open) {
        // Data may overtake our view of the ACK only on an unordered
        // channel; the peer may send as soon as it has our open request.
        if (it == channels.end()) return;
        it->second.open = true;
        if (cb.onChannelOpen) {
          auto p = it->second.params;
          post([this, sid, p] { cb.onChannelOpen(sid, p, false); });
        }
      }
    }
    if (cb.onMessage) cb.onMessage(sid, binary, data);
  }

  // On usrsctp's threads: queue the work for the dispatch thread.
  void receive(void* data, size_t len, const sctp_rcvinfo& info, int flags) {
    if (flags & MSG_NOTIFICATION) {
      // Checks the size of the common part before its type is read; each kind below then checks
      // its own size.
      if (len < sizeof(sctp_notification::sn_header)) return;
      auto* n = static_cast<const union sctp_notification*>(data);
      if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && len >= sizeof(sctp_assoc_change)) {
        uint16_t state = n->sn_assoc_change.sac_state;
        if (state == SCTP_COMM_UP)
          post([this] { onUp(); });
        else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP ||
                 state == SCTP_CANT_STR_ASSOC)
          post([this] {
            // A lost association, a finished shutdown and a failed connection attempt are all
            // reported by the same callback.
            if (cb.onClosed) cb.onClosed();
          });
      } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT &&
                 len >= sizeof(sctp_stream_reset_event)) {
        onStreamReset(n->sn_strreset_event, len);
      }
      return;
    }
    uint16_t sid = info.rcv_sid;
    uint32_t ppid = ntohl(info.rcv_ppid);
    Bytes msg;
    bool lossy = false;
    {
      // A message can arrive in several pieces, and only the last carries MSG_EOR. Until Add
      // returns a whole message there is nothing to queue.
      std::lock_guard lock(mu);
      auto whole = partial.Add(sid, std::span(static_cast<const uint8_t*>(data), len),
                               (flags & MSG_EOR) != 0);
      if (!whole) return;
      msg = std::move(*whole);
      if (auto it = channels.find(sid); it != channels.end()) {
        if (it->second.overrun) return;  // closing: nothing after the lost message
        // Tests whether a limit is set, not its value, so a channel with 0 retransmissions also
        // counts as lossy. A stream without a channel, such as one whose open request is just
        // arriving, counts as reliable.
        lossy = it->second.params.maxRetransmits || it->second.params.maxPacketLifeTime;
      }
    }
    // Read before the message is moved into the lambda below, as the order in which arguments are
    // evaluated is not fixed.
    size_t bytes = msg.size();
    bool queued = postMessage(
        [this, sid, ppid, msg = std::move(msg)]() mutable { onMessage(sid, ppid, std::move(msg)); },
        bytes, lossy);
    // A reliable channel whose messages cannot all be delivered is closed
    // (its peer sees that) rather than left to lose them silently. Closed
    // on the dispatch thread, after what was queued before.
    if (!queued && !lossy) {
      {
        // Marked before the close is queued, so messages that arrive before the dispatch loop gets
        // to it are discarded rather than delivered after a gap.
        std::lock_guard lock(mu);
        if (auto it = channels.find(sid); it != channels.end()) it->second.overrun = true;
      }
      post([this, sid] { closeChannel(sid); });
    }
  }
};

namespace {

// Called by usrsctp for each outgoing packet; addr is the id given in New, not a real pointer.
int onOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto impl = lookup(reinterpret_cast<uintptr_t>(addr));
  if (!impl) return -1;
  // Held while the send callback runs, so Close returns only after it has finished. For the same
  // reason that callback must not call Close, which would wait for itself.
  std::shared_lock lock(impl->outMu);
  if (impl->outClosed || !impl->cb.send) return -1;
  impl->cb.send(std::span<const uint8_t>(static_cast<uint8_t*>(buffer), length));
  return 0;
}

int onReceive(struct socket*, union sctp_sockstore, void* data, size_t len,
              struct sctp_rcvinfo info, int flags, void* ulp) {
  if (auto impl = lookup(reinterpret_cast<uintptr_t>(ulp)); impl && data)
    impl->receive(data, len, info, flags);
  // usrsctp hands over the buffer, so it is freed here even when the association is gone and
  // nobody read it.
  free(data);
  return 1;
}

}  // namespace

SctpAssociation::SctpAssociation(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SctpAssociation::~SctpAssociation() {
  Close();
}

base::Result<std::unique_ptr<SctpAssociation>> SctpAssociation::New(bool dtlsServer,
                                                                    uint16_t localPort,
                                                                    uint16_t remotePort,
                                                                    Callbacks cb) {
  initUsrsctpOnce();
  auto impl = std::make_shared<Impl>();
  impl->server = dtlsServer;
  impl->nextSid = dtlsServer ? 1 : 0;
  impl->localPort = localPort;
  impl->remotePort = remotePort;
  impl->cb = std::move(cb);
  // Weak, as a shared pointer to itself would keep the object alive for good.
  impl->self = impl;
  {
    std::lock_guard lock(gMu);
    impl->id = gNextId++;
    // Entered before the socket exists, because both callbacks find the association only through
    // this table.
    gAssociations[impl->id] = impl;
  }
  void* addr = reinterpret_cast<void*>(impl->id);
  usrsctp_register_address(addr);
  impl->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, onReceive, nullptr, 0, addr);
  // Wrapped before the socket is checked, so that on each failure below the destructor runs Close,
  // which closes the socket and removes the registrations.
  std::unique_ptr<SctpAssociation> a(new SctpAssociation(impl));
  if (!impl->sock)
    return base::Fail(base::Error::WithCode("sctp: usrsctp_socket falló", "errno", errno));
  usrsctp_set_non_blocking(impl->sock, 1);
  struct linger lg {
    1, 0
  };  // close aborts at once
  usrsctp_setsockopt(impl->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // Stream resets have to be enabled explicitly; closing a single channel depends on them.
  struct sctp_assoc_value av {
    SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ
  };
  usrsctp_setsockopt(impl->sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
  int one = 1;
  // Sends small messages at once instead of holding them back to fill a packet.
  usrsctp_setsockopt(impl->sock, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof one);
  // Without this option usrsctp does not fill in the stream id and payload type that receive()
  // reads.
  usrsctp_setsockopt(impl->sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &one, sizeof one);
  struct sctp_event ev {};
  ev.se_assoc_id = SCTP_ALL_ASSOC;
  ev.se_on = 1;
  // Notifications come only for subscribed events: this one drives onUp and onClosed, the next one
  // tells of channels closed by the peer.
  ev.se_type = SCTP_ASSOC_CHANGE;
  usrsctp_setsockopt(impl->sock, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  ev.se_type = SCTP_STREAM_RESET_EVENT;
  usrsctp_setsockopt(impl->sock, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kMaxStreams;
  init.sinit_max_instreams = kMaxStreams;
  usrsctp_setsockopt(impl->sock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  struct sockaddr_conn sc {};
  sc.sconn_family = AF_CONN;
  sc.sconn_port = htons(localPort);
  sc.sconn_addr = addr;
  if (usrsctp_bind(impl->sock, reinterpret_cast<struct sockaddr*>(&sc), sizeof sc) < 0)
    return base::Fail(base::Error::WithCode("sctp: usrsctp_bind falló", "errno", errno));
  return a;
}

// Both sides connect, whatever their DTLS role. The socket does not block, so this only starts the
// handshake; the outcome arrives later as an SCTP_ASSOC_CHANGE notification.
void SctpAssociation::Start() {
  struct sockaddr_conn sc {};
  sc.sconn_family = AF_CONN;
  sc.sconn_port = htons(impl_->remotePort);
  sc.sconn_addr = reinterpret_cast<void*>(impl_->id);
  std::shared_lock lock(impl_->sockMu);
  if (impl_->sock) usrsctp_connect(impl_->sock, reinterpret_cast<struct sockaddr*>(&sc), sizeof sc);
}

void SctpAssociation::Input(std::span<const uint8_t> packet) {
  {
    std::lock_guard lock(impl_->qmu);
    if (impl_->stopping) return;
  }
  // usrsctp handles the packet inside this call, so the send callback can run on the caller's
  // thread. The caller must not hold a lock that this callback needs.
  usrsctp_conninput(reinterpret_cast<void*>(impl_->id), packet.data(), packet.size(), 0);
}

// Works before the connection is up: the channel is then only recorded, and onUp sends its
// request. The id is returned at once, while onChannelOpen follows when the peer answers.
base::Result<uint16_t> SctpAssociation::OpenChannel(const DataChannelParams& p) {
  if (p.label.size() > 0xFFFF || p.protocol.size() > 0xFFFF)
    return base::Fail(base::Error("sctp: etiqueta demasiado larga"));
  uint16_t sid;
  bool now;
  {
    std::lock_guard lock(impl_->mu);
    while (impl_->channels.count(impl_->nextSid)) impl_->nextSid += 2;
    // Ids only grow and those of closed channels are not used again. A client gets 0, 2 and so on
    // up to 1022, then this error.
    if (impl_->nextSid >= kMaxStreams) return base::Fail(base::Error("sctp: sin flujos libres"));
    sid = impl_->nextSid;
    impl_->nextSid += 2;
    now = impl_->connected;
    impl_->channels[sid] = Impl::Channel{p, false, now};
  }
  if (now) impl_->sendOpen(sid, p);
  return sid;
}

base::Status SctpAssociation::Send(uint16_t sid, bool binary, std::span<const uint8_t> data) {
  DataChannelParams p;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->channels.find(sid);
    // Requires the connection but not the peer's ACK, so data may follow the open request
    // directly.
    if (it == impl_->channels.end() || !impl_->connected)
      return base::Fail(base::Error("sctp: canal no abierto"));
    // Copied so that mu is not held during the send.
    p = it->second.params;
  }
  if (data.size() > kMaxMessage) return base::Fail(base::Error("sctp: mensaje demasiado largo"));
  static const uint8_t zero[1] = {0};
  if (data.empty())
    return impl_->sendRaw(sid, binary ? kPpidBinaryEmpty : kPpidStringEmpty, zero, p.ordered,
                          p.maxRetransmits, p.maxPacketLifeTime);
  return impl_->sendRaw(sid, binary ? kPpidBinary : kPpidString, data, p.ordered, p.maxRetransmits,
                        p.maxPacketLifeTime);
}

SctpAssociation::Backlog SctpAssociation::BacklogNow() const {
  std::lock_guard lock(impl_->qmu);
  // Read under one lock, so the three numbers belong to the same moment. The first is the current
  // backlog; the other two count from the start.
  return {impl_->backlog, impl_->dropped, impl_->overruns};
}

void SctpAssociation::CloseChannel(uint16_t sid) {
  // Runs on the dispatch loop after the events already queued, so messages received earlier are
  // still delivered, and the closed callback comes after this returns.
  impl_->post([impl = impl_.get(), sid] { impl->closeChannel(sid); });
}

void SctpAssociation::Close() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->qmu);
    // Later calls, such as the destructor's after an explicit Close, return here.
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  // From one of our own callbacks this cannot wait for it; what is queued
  // is dropped either way.
  impl_->dispatch.Stop();
  {
    // Waits for sends in flight. Closing with zero linger aborts the association, and the abort
    // packet still goes out through onOutput, so output is shut only afterwards.
    std::unique_lock lock(impl_->sockMu);
    if (impl_->sock) usrsctp_close(impl_->sock);
    impl_->sock = nullptr;
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(impl_->id));
  {
    std::unique_lock lock(impl_->outMu);
    impl_->outClosed = true;
  }
  std::lock_guard lock(gMu);
  // Removed last, because onOutput needs the entry to send the abort packet.
  gAssociations.erase(impl_->id);
}

namespace dcep {

// Builds the open request: 12 fixed bytes, then label and protocol. Unordered with 3
// retransmissions and the label "a" gives type 0x81, parameter 3, lengths 1 and 0, and 13 bytes in
// all. Both lengths must fit 16 bits, which OpenChannel checks.
std::vector<uint8_t> OpenMessage(const DataChannelParams& p) {
  Bytes m;
  m.push_back(kOpen);
  uint8_t type = 0x00;
  uint32_t param = 0;
  if (p.maxRetransmits) {
    type = 0x01;
    param = *p.maxRetransmits;
  } else if (p.maxPacketLifeTime) {
    type = 0x02;
    param = *p.maxPacketLifeTime;
  }
  if (!p.ordered) type |= 0x80;
  m.push_back(type);
  put16(m, 0);  // priority
  put32(m, param);
  put16(m, uint16_t(p.label.size()));
  put16(m, uint16_t(p.protocol.size()));
  m.insert(m.end(), p.label.begin(), p.label.end());
  m.insert(m.end(), p.protocol.begin(), p.protocol.end());
  return m;
}

std::optional<DataChannelParams> ParseOpen(std::span<const uint8_t> m) {
  if (m.size() < 12 || m[0] != kOpen) return std::nullopt;
  size_t labelLen = get16(m, 8), protoLen = get16(m, 10);
  // The sum is computed as size_t and cannot wrap; bytes after the protocol are ignored.
  if (12 + labelLen + protoLen > m.size()) return std::nullopt;
  DataChannelParams p;
  uint8_t type = m[1];
  uint32_t param = get32(m, 4);
  p.ordered = (type & 0x80) == 0;
  // The wire field has 32 bits and ours 16, so larger values are capped: type 0x82 with 70000
  // means unordered with a lifetime of 65535. Types without either limit give a reliable channel.
  if ((type & 0x7F) == 0x01) p.maxRetransmits = uint16_t(std::min<uint32_t>(param, 0xFFFF));
  if ((type & 0x7F) == 0x02) p.maxPacketLifeTime = uint16_t(std::min<uint32_t>(param, 0xFFFF));
  p.label.assign(m.begin() + 12, m.begin() + 12 + labelLen);
  p.protocol.assign(m.begin() + 12 + labelLen, m.begin() + 12 + labelLen + protoLen);
  return p;
}

}  // namespace dcep

}  // namespace rtc
