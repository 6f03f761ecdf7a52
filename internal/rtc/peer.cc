/*
 * Runs the offering side of a WebRTC connection, from samples to encrypted packets. A sample
 * written to a track is cut into RTP packets that pass the chain's stages, SRTP and ICE. Packets
 * from the peer arrive on the ICE thread and go to DTLS or, as decrypted RTCP, to the queues of
 * the senders they concern; data channels run over SCTP inside DTLS. The calls have an order: add
 * tracks and channels, CreateOffer, SetLocalDescription, SetRemoteDescription. In the connection,
 * mu guards the negotiation and tmu the transports; where both are held, mu is taken first.
 */
#include "rtc/peer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "base/format.h"
#include "base/loop.h"
#include "rtc/codecs.h"

namespace rtc {
namespace {

constexpr size_t kPayloadMtu = 1100;  // leaves room for header, extensions and SRTP tag

uint32_t random32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}
// Draws eight digits at a time and cuts the surplus: 16 takes two draws, 10 also takes two and
// drops six digits.
std::string randomHex(size_t n) {
  std::string out;
  while (out.size() < n) out += fmt::format("{:08x}", random32());
  out.resize(n);
  return out;
}

std::string lowerMime(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so a char with its high bit set has to pass through
  // unsigned char.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- MediaEngine -----------------------------------------------------------------------

base::Status MediaEngine::RegisterCodec(const RTPCodecParameters& c, MediaKind kind) {
  if (kind == MediaKind::kApplication)
    return base::Fail(base::Error("rtc: tipo de medio inválido"));
  // RTP leaves 96 to 127 for payload types assigned by negotiation.
  if (c.payloadType < 96 || c.payloadType > 127)
    return base::Fail(base::Error("rtc: tipo de carga dinámico fuera de rango"));
  auto mime = lowerMime(c.capability.mimeType);
  // The prefix check also guarantees the slash after which offerParams cuts out the codec name.
  if (!mime.starts_with(kind == MediaKind::kVideo ? "video/" : "audio/"))
    return base::Fail(base::Errorf("rtc: códec {} de otro tipo de medio", c.capability.mimeType));
  // Both lists are searched because audio and video share one bundled transport, where a payload
  // type has to mean a single codec.
  for (auto* list : {&video_, &audio_})
    for (const auto& x : *list)
      if (x.payloadType == c.payloadType)
        return base::Fail(base::Errorf("rtc: tipo de carga {} ya registrado", c.payloadType));
  (kind == MediaKind::kVideo ? video_ : audio_).push_back(c);
  return {};
}

base::Status MediaEngine::RegisterHeaderExtension(std::string_view uri, MediaKind kind) {
  if (kind == MediaKind::kApplication)
    return base::Fail(base::Error("rtc: tipo de medio inválido"));
  // A URI already known keeps its identifier and just gains the kind, so audio and video use the
  // same number for it.
  for (auto& e : extensions_)
    if (e.uri == uri) {
      (kind == MediaKind::kVideo ? e.video : e.audio) = true;
      return {};
    }
  // One-byte RTP header extensions have identifiers 1 to 14. They are handed out in order from 1,
  // so a fifteenth URI is refused.
  if (extensions_.size() >= 14) return base::Fail(base::Error("rtc: demasiadas extensiones"));
  extensions_.push_back({std::string(uri), uint8_t(extensions_.size() + 1),
                         kind == MediaKind::kVideo, kind == MediaKind::kAudio});
  return {};
}

void MediaEngine::RegisterFeedback(const RtcpFeedback& f, MediaKind kind) {
  auto& list = kind == MediaKind::kVideo ? videoFeedback_ : audioFeedback_;
  if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
}

// Refers to the engine's own list: a later RegisterCodec of the same kind may move the elements.
const std::vector<RTPCodecParameters>& MediaEngine::Codecs(MediaKind kind) const {
  return kind == MediaKind::kVideo ? video_ : audio_;
}
std::vector<HeaderExtension> MediaEngine::HeaderExtensions(MediaKind kind) const {
  std::vector<HeaderExtension> out;
  for (const auto& e : extensions_)
    if (kind == MediaKind::kVideo ? e.video : e.audio) out.push_back({e.uri, e.id});
  return out;
}
std::vector<RtcpFeedback> MediaEngine::Feedback(MediaKind kind) const {
  return kind == MediaKind::kVideo ? videoFeedback_ : audioFeedback_;
}
// Ignores case and looks through video before audio. When several codecs share a name, such as
// H264 with different fmtp lines, the first one registered is returned.
std::optional<RTPCodecParameters> MediaEngine::FindCodec(std::string_view mime) const {
  auto want = lowerMime(mime);
  for (auto* list : {&video_, &audio_})
    for (const auto& c : *list)
      if (lowerMime(c.capability.mimeType) == want) return c;
  return std::nullopt;
}

base::Status ConfigureNack(MediaEngine& m, InterceptorRegistry& r) {
  m.RegisterFeedback({"nack", ""}, MediaKind::kVideo);
  m.RegisterFeedback({"nack", "pli"}, MediaKind::kVideo);
  r.Add(NewNackResponderFactory());
  r.Add(NewNackGeneratorFactory());
  return {};
}
base::Status ConfigureRTCPReports(InterceptorRegistry& r) {
  r.Add(NewReceiverReportFactory());
  r.Add(NewSenderReportFactory());
  return {};
}
base::Status ConfigureSimulcastExtensionHeaders(MediaEngine& m) {
  for (auto uri : {kMidURI, kRidURI, kRepairedRidURI})
    if (auto st = m.RegisterHeaderExtension(uri, MediaKind::kVideo); !st) return st;
  return {};
}
base::Status ConfigureTWCCHeaderExtensionSender(MediaEngine& m, InterceptorRegistry& r) {
  for (auto k : {MediaKind::kVideo, MediaKind::kAudio})
    if (auto st = m.RegisterHeaderExtension(kTransportCCURI, k); !st) return st;
  r.Add(NewTransportCCWriterFactory());
  return {};
}
base::Status ConfigureTWCCSender(MediaEngine& m, InterceptorRegistry& r) {
  for (auto k : {MediaKind::kVideo, MediaKind::kAudio}) {
    m.RegisterFeedback({"transport-cc", ""}, k);
    if (auto st = m.RegisterHeaderExtension(kTransportCCURI, k); !st) return st;
  }
  r.Add(NewTransportCCFeedbackFactory());
  return {};
}
// On an empty engine the identifiers come out as 1, 2 and 3 for mid, rid and repaired rid, and 4
// for the transport-wide number, which video and audio share. The order of the calls is the order
// of the stages, so the feedback generator ends up outermost. A failure midway leaves the earlier
// registrations in place.
base::Status RegisterDefaultInterceptors(MediaEngine& m, InterceptorRegistry& r,
                                         std::shared_ptr<StatsFactory>* stats) {
  if (auto st = ConfigureNack(m, r); !st) return st;
  if (auto st = ConfigureRTCPReports(r); !st) return st;
  if (auto st = ConfigureSimulcastExtensionHeaders(m); !st) return st;
  auto s = std::make_shared<StatsFactory>();
  r.Add(s);
  if (stats) *stats = s;
  return ConfigureTWCCSender(m, r);
}

std::string_view ToString(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  // Reached just by a value outside the enumeration.
  return "unknown";
}

// ---- Tracks and senders ---------------------------------------------------------------

struct TrackLocalStaticSample::Binding {
  std::shared_ptr<RtpWriter> writer;
  std::unique_ptr<Packetizer> packetizer;
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  uint32_t clockRate = 90000;
  uint8_t midId = 0;
  std::string mid;
  // Sequence numbers and timestamps start at random values, as RTP asks, so a new binding also
  // starts a new numbering.
  uint16_t seq = uint16_t(random32());
  uint32_t tsBase = random32();
  // Media time in nanoseconds since the binding was made. Timestamps are computed from this total
  // and not added up in ticks, so rounding errors do not pile up: three frames of 33333333 ns give
  // 9000 ticks at 90 kHz.
  int64_t elapsedNs = 0;
};

TrackLocalStaticSample::TrackLocalStaticSample(RTPCodecCapability codec, std::string id,
                                               std::string streamId, Timing timing)
    : codec_(std::move(codec)),
      id_(std::move(id)),
      streamId_(std::move(streamId)),
      timing_(timing) {}

// A track has one binding at a time; a new one replaces the old.
void TrackLocalStaticSample::bind(std::shared_ptr<Binding> b) {
  std::lock_guard lock(mu_);
  binding_ = std::move(b);
}
// Takes the lock that WriteSample holds from start to end. Once this returns, no packet of the
// track is on its way through the old binding, which lets Close go on to the transports.
void TrackLocalStaticSample::unbind() {
  std::lock_guard lock(mu_);
  binding_.reset();
}

base::Status TrackLocalStaticSample::WriteSample(const Sample& s) {
  std::lock_guard lock(mu_);
  // The case before the answer is applied, after Close, and for a track whose media section was
  // not accepted.
  if (!binding_) return base::Fail(base::Error("rtc: la pista no está conectada"));
  auto& b = *binding_;
  // Rounded, so a 1/30 s frame is 3000 ticks at 90 kHz, not 2999.
  int64_t duration = std::max<int64_t>(s.duration.count(), 0);
  // With kSincePrevious the duration is the gap before this sample and counts before the timestamp
  // is taken; with kOwnLength it is the sample's own length and moves the next one. For 20 ms
  // samples at 48 kHz the first timestamp is tsBase + 960 in one case and tsBase in the other.
  if (timing_ == Timing::kSincePrevious) b.elapsedNs += duration;
  // In 64 bits the product would overflow after some 28 hours at 90 kHz. The cast and the addition
  // wrap modulo 2^32, as RTP timestamps do.
  uint32_t ts = b.tsBase + uint32_t((__int128(b.elapsedNs) * b.clockRate + 500000000) / 1000000000);
  if (timing_ == Timing::kOwnLength) b.elapsedNs += duration;
  auto payloads = b.packetizer->Packetize(s.data, kPayloadMtu);
  base::Status result;
  for (size_t i = 0; i < payloads.size(); ++i) {
    RtpHeader h;
    h.payloadType = b.payloadType;
    h.sequenceNumber = b.seq++;
    h.timestamp = ts;
    h.ssrc = b.ssrc;
    // All packets of a sample carry the same timestamp; the marker tells the receiver which one is
    // the last.
    h.marker = i + 1 == payloads.size();
    // Zero means the extension was not negotiated, and then the packets carry no mid.
    if (b.midId) {
      auto mid =
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.mid.data()), b.mid.size());
      (void)h.SetExtension(b.midId, mid);
    }
    Attributes a;
    auto r = b.writer->Write(h, payloads[i], a);
    // A failed write does not stop the rest of the sample; the first error is the one returned.
    if (!r && result) result = base::Fail(r.error());
  }
  return result;
}

RTPSender::RTPSender(std::shared_ptr<TrackLocalStaticSample> track, uint32_t ssrc, std::string mid,
                     MediaKind kind)
    : track_(std::move(track)), ssrc_(ssrc), mid_(std::move(mid)), kind_(kind) {}

// Runs on the ICE thread and just queues: the compound passes the chain's stages later, when Read
// takes it out. One that the queue refuses is lost.
void RTPSender::deliver(Bytes compound) {
  (void)queue_.TryPut(std::move(compound));
}
void RTPSender::close() {
  queue_.Close();
  scope_.Cancel();
}

// The innermost reader of the sender's chain. A compound larger than the buffer is cut to fit and
// its tail discarded.
base::Result<size_t> RTPSender::readRaw(std::span<uint8_t> buf) {
  auto v = queue_.Take(scope_);
  if (!v) return base::Fail(base::Error("rtc: emisor cerrado"));
  size_t n = std::min(buf.size(), v->size());
  std::copy_n(v->begin(), n, buf.begin());
  return n;
}

// Pulls the next compound through the chain. Stages that watch incoming RTCP, such as the NACK
// responder, therefore act only when the application reads from its senders.
base::Result<size_t> RTPSender::Read(std::span<uint8_t> buf, Attributes& attrs) {
  if (!reader_) return base::Fail(base::Error("rtc: emisor sin lector"));
  return reader_->Read(buf, attrs);
}

base::Result<std::vector<rtcp::Packet>> RTPSender::ReadRTCP() {
  Bytes buf(1500);
  Attributes a;
  auto n = Read(buf, a);
  if (!n) return base::Fail(n.error());
  // The attributes cache the parse, so a compound that a stage has already parsed on the way up is
  // not parsed again.
  auto p = a.RtcpPackets(std::span<const uint8_t>(buf).first(*n));
  if (!p) return base::Fail(p.error());
  return **p;
}

// ---- Data channels ----------------------------------------------------------------------

struct DataChannel::Shared {
  // Channels hold this block and not the connection, so a handle kept after Close finds a null
  // pointer instead of a destroyed association.
  std::mutex mu;
  SctpAssociation* sctp = nullptr;  // guarded by mu; cleared before the association goes
};

DataChannel::DataChannel(std::shared_ptr<Shared> s, DataChannelParams p)
    : shared_(std::move(s)), params_(std::move(p)) {}

std::optional<uint16_t> DataChannel::ID() const {
  std::lock_guard lock(mu_);
  return sid_;
}
std::string_view DataChannel::ReadyState() const {
  std::lock_guard lock(mu_);
  return state_ == State::kConnecting ? "connecting" : state_ == State::kOpen ? "open" : "closed";
}
// State and handler change under one lock both here and in opened, so the event is neither lost
// nor given twice to the same handler: on a channel already open the handler runs here, on the
// caller's thread, otherwise from opened.
void DataChannel::OnOpen(std::function<void()> f) {
  bool now;
  {
    std::lock_guard lock(mu_);
    onOpen_ = f;
    now = state_ == State::kOpen;
  }
  if (now && f) f();
}
void DataChannel::OnMessage(std::function<void(const DataChannelMessage&)> f) {
  std::lock_guard lock(mu_);
  onMessage_ = std::move(f);
}
void DataChannel::opened(uint16_t sid) {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    // An acknowledgement that comes after the channel was closed, or a second one, changes
    // nothing.
    if (state_ != State::kConnecting) return;
    sid_ = sid;
    state_ = State::kOpen;
    f = onOpen_;
  }
  // Called with the lock released, so the handler may use ID, ReadyState or Send, which take it.
  if (f) f();
}
// A message that arrives while no handler is set is dropped, not kept for a later one.
void DataChannel::message(const DataChannelMessage& m) {
  std::function<void(const DataChannelMessage&)> f;
  {
    std::lock_guard lock(mu_);
    f = onMessage_;
  }
  if (f) f(m);
}
// Works like OnOpen: a handler set after the channel has closed runs at once.
void DataChannel::OnClose(std::function<void()> f) {
  bool now;
  {
    std::lock_guard lock(mu_);
    onClose_ = f;
    now = state_ == State::kClosed;
  }
  if (now && f) f();
}
void DataChannel::closed() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    // A stream reset, the end of the association and PeerConnection::Close can each report the
    // same channel; the first report wins and the handler runs once.
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    f = onClose_;
  }
  if (f) f();
}
base::Status DataChannel::SendText(std::string_view text) {
  return send(false,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
base::Status DataChannel::Send(std::span<const uint8_t> data) {
  return send(true, data);
}
base::Status DataChannel::send(bool binary, std::span<const uint8_t> data) {
  std::optional<uint16_t> sid;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen)
      return base::Fail(base::Error("rtc: el canal de datos no está abierto"));
    sid = sid_;
  }
  // Taken after mu_ has been released, so the two do not nest here. Holding it through the SCTP
  // send makes Close, which clears the pointer under the same lock, wait until the association is
  // no longer in use.
  std::lock_guard lock(shared_->mu);
  if (!shared_->sctp || !sid)
    return base::Fail(base::Error("rtc: el canal de datos no está abierto"));
  return shared_->sctp->Send(*sid, binary, data);
}

// ---- Peer connection ---------------------------------------------------------------------

struct PeerConnection::Impl {
  std::string id;
  MediaEngine media;
  SettingEngine settings;
  Configuration config;
  std::shared_ptr<Chain> chain;
  std::shared_ptr<Certificate> cert;
  std::unique_ptr<IceTransport> ice;
  // Connection-state callbacks run here one at a time, so a callback may do
  // anything, even close the connection.
  base::Loop events{"rtc-events"};
  base::Signal gathered;

  mutable std::mutex mu;
  PeerConnectionState state = PeerConnectionState::kNew;
  bool closed = false;
  std::function<void(PeerConnectionState)> onState;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
  std::vector<std::shared_ptr<RTPSender>> senders;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::optional<OfferParams> offer;  // the one set as local description
  std::optional<OfferParams> lastCreated;
  std::string lastCreatedSdp;
  std::optional<Negotiated> negotiated;
  bool iceConnected = false;
  // Stays below 2^63: the largest shifted part is (2^32 - 1) * 2^31, so the top bit is clear and
  // the number also fits a signed 64-bit field.
  uint64_t sessionId = (uint64_t(random32()) << 31) | random32();

  // A connected peer that has answered none of our media for kSilence is
  // cut off: "disconnected" until it is heard again. ICE alone never says so
  // on a pair that has gone quiet. A browser that receives media sends
  // feedback several times a second; one that receives nothing (our source
  // has not produced a frame yet) may send nothing we see, as its ICE checks
  // stay inside ICE, so only time spent sending counts. The counter is
  // bumped by whichever thread sends; the rest is the ICE thread's.
  static constexpr std::chrono::seconds kSilence{5};
  std::atomic<uint64_t> mediaSent{0};
  uint64_t mediaSeen = 0;
  std::optional<std::chrono::steady_clock::time_point> sendingUnanswered;
  bool silent = false;

  // The transports below ICE, created as the connection comes up. Guarded by
  // tmu; packets read them on the ICE thread.
  std::mutex tmu;
  std::unique_ptr<DtlsTransport> dtls;
  // DTLS datagrams that came before the answer: the answerer's first flight
  // goes out as soon as ICE lets it and often overtakes the answer, which
  // travels through the signaling server. Handed to the transport when it is
  // made, so the handshake does not wait for the peer's retransmission.
  static constexpr size_t kMaxEarlyDtls = 8;
  std::vector<Bytes> earlyDtls;
  std::shared_ptr<SrtpSession> srtp;
  std::unique_ptr<SctpAssociation> sctp;
  std::shared_ptr<DataChannel::Shared> dcShared = std::make_shared<DataChannel::Shared>();
  std::shared_ptr<RtcpWriter> rtcpWriter;

  void setState(PeerConnectionState s) { transition(std::nullopt, s); }

  // To s, only from `from` when one is given; false when nothing changed.
  bool transition(std::optional<PeerConnectionState> from, PeerConnectionState s) {
    std::function<void(PeerConnectionState)> f;
    {
      std::lock_guard lock(mu);
      // Closed is final: a late report from ICE or DTLS cannot bring the connection back.
      if (state == s || (state == PeerConnectionState::kClosed)) return false;
      if (from && state != *from) return false;
      state = s;
      f = onState;
    }
    // Handler and state are captured, so the callback runs without mu and reports this very change
    // even if another has followed by then.
    if (f) events.Post([f, s] { f(s); });
    return true;
  }

  // On the ICE thread: heard for every packet, watchSilence every tick.
  void heard() {
    // Any packet that ICE hands up counts as an answer, before it is decrypted or parsed. Taking
    // the current count as seen means that only later sends start the clock again.
    sendingUnanswered.reset();
    mediaSeen = mediaSent.load(std::memory_order_relaxed);
    if (silent) {
      silent = false;
      // Undoes only the cut made by watchSilence; a state that has meanwhile become failed or
      // closed is left alone.
      transition(PeerConnectionState::kDisconnected, PeerConnectionState::kConnected);
    }
  }
  void watchSilence() {
    auto now = std::chrono::steady_clock::now();
    // Example: the tick that first sees a new count starts the clock at 0 s. If nothing is heard,
    // the first tick at 5 s or later reports disconnected, and a packet at 6 s brings connected
    // back through heard.
    if (uint64_t sent = mediaSent.load(std::memory_order_relaxed); sent != mediaSeen) {
      mediaSeen = sent;
      if (!sendingUnanswered) sendingUnanswered = now;
    }
    if (silent || !sendingUnanswered || now - *sendingUnanswered < kSilence) return;
    // When the state was not connected the transition does nothing and `silent` stays false, so
    // later ticks try again.
    silent = transition(PeerConnectionState::kConnected, PeerConnectionState::kDisconnected);
  }

  std::shared_ptr<SrtpSession> srtpSession() {
    std::lock_guard lock(tmu);
    // The copy keeps the session alive for the packet in hand even if Close resets the member
    // meanwhile.
    return srtp;
  }

  base::Result<size_t> sendRtp(const RtpHeader& h, std::span<const uint8_t> payload) {
    auto s = srtpSession();
    if (!s) return base::Fail(base::Error("rtc: transporte no conectado"));
    Bytes pkt;
    pkt.reserve(h.MarshalSize() + payload.size() + 32);
    if (auto st = h.MarshalTo(pkt); !st) return base::Fail(st.error());
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    // Callers are told the size of the plain packet, without what SRTP adds.
    size_t n = pkt.size();
    auto prot = s->ProtectRtp(pkt);
    if (!prot) return base::Fail(prot.error());
    // Counted whether or not the network takes it: a link that refuses our
    // packets (an interface gone down) is as silent as a peer that drops them.
    mediaSent.fetch_add(1, std::memory_order_relaxed);
    if (auto st = ice->Send(*prot); !st) return base::Fail(st.error());
    return n;
  }

  // Reports do not bump mediaSent, so a connection that sends nothing but RTCP is not taken for
  // unanswered.
  base::Result<size_t> sendRtcp(const std::vector<rtcp::Packet>& pkts) {
    auto s = srtpSession();
    if (!s) return base::Fail(base::Error("rtc: transporte no conectado"));
    auto raw = rtcp::Marshal(pkts);
    if (!raw) return base::Fail(raw.error());
    auto prot = s->ProtectRtcp(*raw);
    if (!prot) return base::Fail(prot.error());
    if (auto st = ice->Send(*prot); !st) return base::Fail(st.error());
    return raw->size();
  }

  // On the ICE thread.
  void onPacket(std::span<const uint8_t> p) {
    heard();
    if (LooksLikeDtls(p)) {
      std::unique_lock lock(tmu);
      auto* d = dtls.get();
      if (!d) {
        // Datagrams beyond the limit are dropped; DTLS repeats handshake flights that get no
        // reply.
        if (earlyDtls.size() < kMaxEarlyDtls) earlyDtls.emplace_back(p.begin(), p.end());
        return;
      }
      // Input can end in onDtlsConnected, which takes tmu itself, so the lock must be free by
      // then.
      lock.unlock();
      // The DTLS transport lives until the ICE thread has been joined.
      d->Input(p);
      return;
    }
    if (!LooksLikeRtp(p) || !IsRtcp(p)) return;  // we receive no media
    auto s = srtpSession();
    // RTCP that arrives before the handshake has produced keys cannot be decrypted and is dropped.
    if (!s) return;
    auto plain = s->UnprotectRtcp(p);
    if (!plain) return;
    auto pkts = rtcp::Unmarshal(*plain);
    if (!pkts) return;
    std::vector<std::shared_ptr<RTPSender>> targets;
    {
      std::lock_guard lock(mu);
      for (const auto& pkt : *pkts)
        for (uint32_t ssrc : rtcp::DestinationSsrcs(pkt))
          for (auto& snd : senders)
            if (snd->SSRC() == ssrc &&
                std::find(targets.begin(), targets.end(), snd) == targets.end())
              targets.push_back(snd);
      // A compound that names none of our SSRCs still goes to the first sender, so that the stages
      // get to see it.
      if (targets.empty() && !senders.empty()) targets.push_back(senders.front());
    }
    // Each target receives the whole compound, including parts meant for other senders.
    for (auto& t : targets) t->deliver(*plain);
  }

  void onIceState(IceState s) {
    if (s == IceState::kFailed) return setState(PeerConnectionState::kFailed);
    if (s != IceState::kConnected) return;
    DtlsTransport* d;
    {
      std::lock_guard lock(mu);
      // ICE can report this state more than once; DTLS is started on the first report alone.
      if (iceConnected) return;
      iceConnected = true;
    }
    {
      std::lock_guard lock(tmu);
      d = dtls.get();
    }
    if (d) d->Start();
  }

  // Runs once the handshake is done and the peer checked. It makes the SRTP session, then the SCTP
  // association if a data section was accepted, publishes both and only then reports connected.
  void onDtlsConnected(const SrtpKeys& keys) {
    auto s = SrtpSession::New(keys);
    if (!s) return setState(PeerConnectionState::kFailed);
    NegotiatedMedia data;
    bool server = true;
    {
      std::lock_guard lock(mu);
      // An active peer is the DTLS client, which makes us the server; the association takes the
      // parity of its stream ids from this.
      server = negotiated->remoteActive;
      for (const auto& m : negotiated->media)
        if (m.kind == MediaKind::kApplication && m.accepted) data = m;
    }
    std::unique_ptr<SctpAssociation> assoc;
    // With no port there is no association, and a connection with media alone still becomes
    // connected.
    if (data.sctpPort) {
      SctpAssociation::Callbacks cb;
      cb.send = [this](std::span<const uint8_t> pkt) {
        std::unique_lock lock(tmu);
        auto* d = dtls.get();
        // Released before the send, so tmu is not held while DTLS encrypts and passes the datagram
        // to ICE.
        lock.unlock();
        if (d) (void)d->Send(pkt);
      };
      cb.onChannelOpen = [this](uint16_t sid, const DataChannelParams& p, bool remote) {
        onChannelOpen(sid, p, remote);
      };
      cb.onMessage = [this](uint16_t sid, bool binary, std::span<const uint8_t> d) {
        // channelFor gives back a shared pointer and drops mu, so the user's handler runs without
        // the lock and the channel outlives the call.
        std::shared_ptr<DataChannel> ch = channelFor(sid);
        if (ch) ch->message({!binary, Bytes(d.begin(), d.end())});
      };
      cb.onChannelClosed = [this](uint16_t sid) {
        if (auto ch = channelFor(sid)) ch->closed();
      };
      cb.onClosed = [this] {
        std::vector<std::shared_ptr<DataChannel>> all;
        {
          std::lock_guard lock(mu);
          // Collected under mu but closed after it is released, since closed runs user handlers
          // that may call into the connection.
          for (auto& [sid, ch] : channelsBySid) all.push_back(ch);
        }
        for (auto& ch : all) ch->closed();
      };
      auto a = SctpAssociation::New(server, 5000, data.sctpPort, std::move(cb));
      if (a) assoc = std::move(*a);
    }
    // The association is set up and started before anybody else can reach
    // it, then published in one step under mu: a Close that has begun finds
    // either everything published (and tears it down) or nothing, and then
    // the association is closed here, not left running past Close.
    if (assoc) {
      std::vector<std::shared_ptr<DataChannel>> chans;
      {
        std::lock_guard lock(mu);
        chans = channels;  // fixed once the offer is made
      }
      for (auto& ch : chans) {
        DataChannelParams p{ch->Label(), "", ch->Ordered(), ch->MaxRetransmits(), std::nullopt};
        auto sid = assoc->OpenChannel(p);
        if (sid) {
          std::lock_guard lock(mu);
          // Filed before Start, so that the peer's acknowledgement finds its channel in
          // onChannelOpen.
          channelsBySid[*sid] = ch;
        }
      }
      assoc->Start();
    }
    bool published = false;
    {
      std::lock_guard lock(mu);
      if (!closed) {
        // Read before the move below empties `assoc`.
        SctpAssociation* a = assoc.get();
        {
          std::lock_guard tlock(tmu);
          srtp = std::move(*s);
          sctp = std::move(assoc);
        }
        // Not under tmu: a channel's Send holds dcShared->mu while the
        // association writes through tmu.
        std::lock_guard dlock(dcShared->mu);
        dcShared->sctp = a;
        published = true;
      }
    }
    if (!published) {
      if (assoc) assoc->Close();
      return;
    }
    // Called after mu is released, because transition locks it again.
    setState(PeerConnectionState::kConnected);
  }

  std::map<uint16_t, std::shared_ptr<DataChannel>> channelsBySid;  // guarded by mu

  std::shared_ptr<DataChannel> channelFor(uint16_t sid) {
    std::lock_guard lock(mu);
    auto it = channelsBySid.find(sid);
    return it == channelsBySid.end() ? nullptr : it->second;
  }

  void onChannelOpen(uint16_t sid, const DataChannelParams& p, bool remote) {
    // A channel of ours is already filed under its id and just becomes open on the peer's
    // acknowledgement.
    if (!remote) {
      if (auto ch = channelFor(sid)) ch->opened(sid);
      return;
    }
    auto ch = std::make_shared<DataChannel>(dcShared, p);
    std::function<void(std::shared_ptr<DataChannel>)> f;
    {
      std::lock_guard lock(mu);
      channelsBySid[sid] = ch;
      channels.push_back(ch);
      f = onDataChannel;
    }
    // The callback runs before opened, so an OnOpen handler set in it sees the event. Messages
    // come on this same thread, one event at a time, so an OnMessage handler set here misses none.
    if (f) f(ch);
    ch->opened(sid);
  }

  OfferParams offerParams() {
    OfferParams p;
    p.sessionId = sessionId;
    p.iceUfrag = ice->LocalUfrag();
    p.icePwd = ice->LocalPwd();
    p.fingerprint = cert->fingerprint();
    p.cname = id;
    std::lock_guard lock(mu);
    for (const auto& s : senders) {
      OfferMedia m;
      m.kind = s->kind();
      m.mid = s->mid();
      m.extensions = media.HeaderExtensions(m.kind);
      auto fb = media.Feedback(m.kind);
      for (const auto& c : media.Codecs(m.kind)) {
        // For "video/H264" the name after the slash is "H264". RegisterCodec has made sure that a
        // slash is there.
        auto slash = c.capability.mimeType.find('/');
        SdpCodec sc;
        sc.payloadType = c.payloadType;
        sc.name = c.capability.mimeType.substr(slash + 1);
        sc.clockRate = c.capability.clockRate;
        sc.channels = c.capability.channels;
        sc.fmtp = c.capability.sdpFmtpLine;
        sc.feedback = c.capability.rtcpFeedback;
        // The codec's own feedback comes first; entries registered for the whole kind are added
        // unless the codec already lists them.
        for (const auto& f : fb)
          if (std::find(sc.feedback.begin(), sc.feedback.end(), f) == sc.feedback.end())
            sc.feedback.push_back(f);
        m.codecs.push_back(std::move(sc));
      }
      m.ssrc = s->SSRC();
      m.streamId = s->Track()->StreamID();
      m.trackId = s->Track()->ID();
      p.media.push_back(std::move(m));
    }
    if (!channels.empty()) {
      OfferMedia m;
      m.kind = MediaKind::kApplication;
      // Mids count the media sections: with two tracks, which have "0" and "1", the data section
      // gets "2".
      m.mid = std::to_string(p.media.size());
      p.media.push_back(std::move(m));
    }
    return p;
  }

  void bindSenders() {
    std::vector<std::shared_ptr<RTPSender>> list;
    Negotiated n;
    {
      std::lock_guard lock(mu);
      list = senders;
      n = *negotiated;
    }
    for (auto& s : list) {
      auto it =
          std::find_if(n.media.begin(), n.media.end(), [&](auto& m) { return m.mid == s->mid(); });
      // A track whose section is missing from the answer or was not accepted stays unbound, and
      // its WriteSample keeps failing.
      if (it == n.media.end() || !it->accepted) continue;
      auto codec = media.FindCodec(s->Track()->Codec().mimeType);
      if (!codec) continue;
      StreamInfo info;
      info.id = s->Track()->ID();
      info.ssrc = s->SSRC();
      info.payloadType = codec->payloadType;
      info.mimeType = codec->capability.mimeType;
      info.clockRate = codec->capability.clockRate;
      info.channels = codec->capability.channels;
      info.sdpFmtpLine = codec->capability.sdpFmtpLine;
      // Extensions and feedback are those negotiated, not those registered, because stages decide
      // from them whether to act on this stream; the NACK responder, for one, passes over a stream
      // without "nack".
      info.rtpHeaderExtensions = it->extensions;
      info.rtcpFeedback = it->feedback;
      // The innermost writer, reached after the stages. It holds a bare `this`, and Close unbinds
      // the tracks before the connection goes.
      auto transport = MakeRtpWriter([this](const RtpHeader& h, std::span<const uint8_t> p,
                                            Attributes&) { return sendRtp(h, p); });
      auto b = std::make_shared<TrackLocalStaticSample::Binding>();
      b->writer = chain->BindLocalStream(info, transport);
      if (lowerMime(info.mimeType) == "video/h264")
        b->packetizer = std::make_unique<H264Packetizer>();
      else
        b->packetizer = std::make_unique<OpusPacketizer>();
      b->ssrc = info.ssrc;
      b->payloadType = info.payloadType;
      b->clockRate = info.clockRate ? info.clockRate : 90000;
      // Gives 0 when the peer did not take the extension, which turns the mid off in WriteSample.
      b->midId = ExtensionId(info, kMidURI);
      b->mid = s->mid();
      // From here WriteSample reaches sendRtp, which still refuses packets until DTLS has supplied
      // the keys.
      s->Track()->bind(b);
    }
  }
};

PeerConnection::PeerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerConnection::~PeerConnection() {
  Close();
}

const std::string& PeerConnection::ID() const {
  return impl_->id;
}

base::Result<std::shared_ptr<RTPSender>> PeerConnection::AddTrack(
    std::shared_ptr<TrackLocalStaticSample> t) {
  if (!t) return base::Fail(base::Error("rtc: pista nula"));
  auto codec = impl_->media.FindCodec(t->Codec().mimeType);
  if (!codec) return base::Fail(base::Errorf("rtc: códec {} no registrado", t->Codec().mimeType));
  MediaKind kind = lowerMime(codec->capability.mimeType).starts_with("video/") ? MediaKind::kVideo
                                                                               : MediaKind::kAudio;
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return base::Fail(base::Error("rtc: conexión cerrada"));
  // The local offer fixes the media sections, so nothing may be added to them afterwards.
  if (impl_->offer)
    return base::Fail(base::Error("rtc: no se pueden añadir pistas tras la oferta"));
  // Setting the lowest bit keeps the SSRC from being 0. The mid is the track's position: "0" for
  // the first, "1" for the second.
  auto s =
      std::make_shared<RTPSender>(t, random32() | 1, std::to_string(impl_->senders.size()), kind);
  // The sender owns its reader chain, so the innermost reader may point back
  // at it without keeping it alive.
  RTPSender* raw = s.get();
  s->setReader(impl_->chain->BindRTCPReader(
      MakeRtcpReader([raw](std::span<uint8_t> buf, Attributes&) { return raw->readRaw(buf); })));
  impl_->senders.push_back(s);
  return s;
}

base::Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(
    const std::string& label, const DataChannelInit& init) {
  // The open message of a data channel has room for one reliability limit, either a count or a
  // time.
  if (init.maxRetransmits && init.maxPacketLifeTime)
    return base::Fail(base::Error("rtc: maxRetransmits y maxPacketLifeTime son excluyentes"));
  // The open message gives the label's length in 16 bits.
  if (label.size() > 65535) return base::Fail(base::Error("rtc: etiqueta demasiado larga"));
  DataChannelParams p{label, init.protocol, init.ordered.value_or(true), init.maxRetransmits,
                      init.maxPacketLifeTime};
  auto ch = std::make_shared<DataChannel>(impl_->dcShared, p);
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return base::Fail(base::Error("rtc: conexión cerrada"));
  if (impl_->offer)
    return base::Fail(base::Error("rtc: no se pueden añadir canales tras la oferta"));
  impl_->channels.push_back(ch);
  return ch;
}

base::Result<SessionDescription> PeerConnection::CreateOffer() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return base::Fail(base::Error("rtc: conexión cerrada"));
    if (impl_->offer) return base::Fail(base::Error("rtc: ya hay una oferta local"));
  }
  // Called without the lock, because offerParams takes mu itself; the result is stored under a
  // second lock.
  auto p = impl_->offerParams();
  if (p.media.empty()) return base::Fail(base::Error("rtc: nada que ofrecer"));
  auto sdp = BuildOffer(p);
  std::lock_guard lock(impl_->mu);
  // Both forms are kept: the text to recognise the offer in SetLocalDescription, the parameters to
  // work with from then on.
  impl_->lastCreated = p;
  impl_->lastCreatedSdp = sdp;
  return SessionDescription{"offer", sdp};
}

base::Signal PeerConnection::GatheringCompletePromise() const {
  return impl_->gathered;
}

base::Status PeerConnection::SetLocalDescription(const SessionDescription& d) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return base::Fail(base::Error("rtc: conexión cerrada"));
    if (d.type != "offer") return base::Fail(base::Error("rtc: sólo se admite una oferta local"));
    if (impl_->offer) return base::Fail(base::Error("rtc: ya hay una oferta local"));
    // Just the exact text of the latest CreateOffer is accepted. Later steps use the stored
    // parameters and not the text, so an edited offer would not agree with them.
    if (!impl_->lastCreated || d.sdp != impl_->lastCreatedSdp)
      return base::Fail(base::Error("rtc: la oferta no es la creada por CreateOffer"));
    impl_->offer = impl_->lastCreated;
  }
  return impl_->ice->Gather();
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  std::optional<OfferParams> p;
  {
    std::lock_guard lock(impl_->mu);
    p = impl_->offer;
  }
  if (!p) return std::nullopt;
  // The stored offer has no candidates. They are filled in on each call, so the complete list is
  // there once GatheringCompletePromise has been raised.
  p->candidates = impl_->ice->LocalCandidates();
  return SessionDescription{"offer", BuildOffer(*p)};
}

base::Status PeerConnection::SetRemoteDescription(const SessionDescription& d) {
  OfferParams offer;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return base::Fail(base::Error("rtc: conexión cerrada"));
    if (d.type != "answer")
      return base::Fail(base::Errorf("rtc: se esperaba una respuesta, no {}", base::Quote(d.type)));
    if (!impl_->offer) return base::Fail(base::Error("rtc: no hay oferta local"));
    if (impl_->negotiated) return base::Fail(base::Error("rtc: la respuesta ya fue aplicada"));
    // A copy, so that the answer can be parsed without holding mu.
    offer = *impl_->offer;
  }
  auto n = NegotiateAnswer(offer, d.sdp);
  if (!n) return base::Fail(n.error());
  DtlsTransport::Callbacks cb;
  // The callbacks may hold a bare pointer: the transport belongs to this object, and Close
  // destroys it after the ICE thread has stopped.
  auto* impl = impl_.get();
  cb.send = [impl](std::span<const uint8_t> p) { (void)impl->ice->Send(p); };
  cb.onConnected = [impl](const SrtpKeys& k) { impl->onDtlsConnected(k); };
  cb.onFailed = [impl](const base::Error&) { impl->setState(PeerConnectionState::kFailed); };
  cb.onData = [impl](std::span<const uint8_t> data) {
    std::unique_lock lock(impl->tmu);
    auto* s = impl->sctp.get();
    lock.unlock();
    if (s) s->Input(data);
  };
  cb.onClosed = [impl] { impl->setState(PeerConnectionState::kClosed); };
  // We act as the server when the peer is the active side. The fingerprint from the answer is what
  // the peer's certificate is checked against.
  auto dtls = DtlsTransport::New(impl_->cert, n->remoteActive, n->fingerprint, std::move(cb));
  if (!dtls) return base::Fail(dtls.error());
  {
    std::lock_guard lock(impl_->mu);
    // Checked again because mu was free while the answer was parsed: of two calls at once, just
    // one may install its transport.
    if (impl_->negotiated) return base::Fail(base::Error("rtc: la respuesta ya fue aplicada"));
    impl_->negotiated = *n;
  }
  {
    // Publishing the transport and emptying earlyDtls under one lock leaves no gap in which
    // onPacket could queue a datagram that nobody would take.
    std::lock_guard lock(impl_->tmu);
    impl_->dtls = std::move(*dtls);
    // Not started before ICE is up, the transport only keeps these.
    for (const auto& d : impl_->earlyDtls) impl_->dtls->Input(d);
    impl_->earlyDtls = {};
  }
  impl_->bindSenders();
  impl_->setState(PeerConnectionState::kConnecting);
  // Comes last because ICE can connect once it has these credentials. Without a stored DTLS
  // transport at that moment, onIceState would find nothing to start, and iceConnected would keep
  // it from trying again.
  if (auto st = impl_->ice->SetRemote(n->iceUfrag, n->icePwd, n->candidates); !st) return st;
  return {};
}

void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->onState = std::move(f);
}
void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->onDataChannel = std::move(f);
}
PeerConnectionState PeerConnection::ConnectionState() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

// Tears down from the top: tracks, channels and SCTP, then DTLS, ICE and the stages, and at the
// end the keys. A second call returns at once, even while the first is still at work.
base::MaybeError PeerConnection::Close() {
  std::vector<std::shared_ptr<RTPSender>> senders;
  std::vector<std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return std::nullopt;
    impl_->closed = true;
    senders = impl_->senders;
    channels = impl_->channels;
  }
  impl_->setState(PeerConnectionState::kClosed);
  {
    std::lock_guard lock(impl_->mu);
    impl_->state = PeerConnectionState::kClosed;
  }
  for (auto& s : senders) {
    s->Track()->unbind();
    s->close();
  }
  {
    std::lock_guard lock(impl_->dcShared->mu);
    // Waits for a channel's send in progress; later sends fail instead of reaching the
    // association.
    impl_->dcShared->sctp = nullptr;
  }
  std::unique_ptr<SctpAssociation> sctp;
  {
    std::lock_guard lock(impl_->tmu);
    sctp = std::move(impl_->sctp);
  }
  // Closed after tmu is released, because what the association sends goes through a callback that
  // takes tmu.
  if (sctp) sctp->Close();
  for (auto& c : channels) c->closed();
  DtlsTransport* dtls;
  {
    std::lock_guard lock(impl_->tmu);
    dtls = impl_->dtls.get();
  }
  // Done while ICE still runs, so that the close_notify has a way out.
  if (dtls) dtls->Close();
  // Stops the ICE thread. After this no packet or tick uses the bare DTLS pointer, and the
  // transport can be destroyed below.
  impl_->ice->Close();
  auto err = impl_->chain->Close();
  {
    std::lock_guard lock(impl_->tmu);
    impl_->srtp.reset();
    impl_->dtls.reset();
  }
  // The closed state reaches the callback before Close returns; from a
  // callback itself it cannot, and nothing queued runs after Close.
  impl_->events.Finish();
  impl_->gathered.Raise();  // nobody waits for a gathering that cannot end now
  return err;
}

// ---- API ---------------------------------------------------------------------------------

API::API(MediaEngine m, std::shared_ptr<InterceptorRegistry> r, SettingEngine s)
    : media_(std::move(m)),
      registry_(r ? std::move(r) : std::make_shared<InterceptorRegistry>()),
      settings_(s) {}

base::Result<std::shared_ptr<PeerConnection>> API::NewPeerConnection(const Configuration& c) {
  auto impl = std::make_unique<PeerConnection::Impl>();
  impl->id = "PeerConnection-" + randomHex(16);
  impl->media = media_;
  impl->settings = settings_;
  impl->config = c;
  // Done here so that the cost of the library's self-tests does not fall in onDtlsConnected, with
  // media waiting.
  if (auto st = SrtpSession::Init(); !st) return base::Fail(st.error());
  // The first certificate is used and others in the list are ignored; with none given, each
  // connection makes its own.
  if (!c.certificates.empty() && c.certificates.front()) {
    impl->cert = c.certificates.front();
  } else {
    auto cert = Certificate::Generate();
    if (!cert) return base::Fail(cert.error());
    impl->cert = *cert;
  }
  auto chain = registry_->Build(impl->id);
  if (!chain) return base::Fail(chain.error());
  impl->chain = *chain;
  // Stays valid when the unique_ptr moves into the PeerConnection below, since the object itself
  // does not move. Close stops the ICE thread before the object is destroyed.
  auto* raw = impl.get();
  IceTransport::Callbacks cb;
  cb.onGatheringDone = [raw] { raw->gathered.Raise(); };
  cb.onState = [raw](IceState s) { raw->onIceState(s); };
  cb.onPacket = [raw](std::span<const uint8_t> p) { raw->onPacket(p); };
  cb.onTick = [raw] {
    raw->watchSilence();
    std::unique_lock lock(raw->tmu);
    auto* d = raw->dtls.get();
    // Released before Tick, whose callbacks may take tmu themselves.
    lock.unlock();
    if (d) d->Tick();
  };
  IceTransport::Config ic{c.iceServers, settings_.includeLoopbackCandidate, true,
                          settings_.gatheringLimit};
  auto ice = IceTransport::New(std::move(ic), std::move(cb));
  if (!ice) {
    // No PeerConnection exists yet whose Close would do this.
    impl->chain->Close();
    return base::Fail(ice.error());
  }
  impl->ice = std::move(*ice);
  // RTCP that the stages produce leaves through sendRtcp, which fails until DTLS has supplied the
  // keys.
  impl->rtcpWriter = impl->chain->BindRTCPWriter(MakeRtcpWriter(
      [raw](const std::vector<rtcp::Packet>& p, Attributes&) { return raw->sendRtcp(p); }));
  auto pc = std::make_shared<PeerConnection>(std::move(impl));
  return pc;
}

}  // namespace rtc
