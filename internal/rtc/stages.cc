#include "rtc/stages.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "ticker.h"

namespace rtc {

// ---- Attributes, chain, registry -------------------------------------------

base::Result<const std::vector<rtcp::Packet>*> Attributes::RtcpPackets(
    std::span<const uint8_t> data) {
  if (!rtcp_) rtcp_.emplace(rtcp::Unmarshal(data));
  if (!*rtcp_) return base::Fail(rtcp_->error());
  return &**rtcp_;
}

std::shared_ptr<RtcpReader> Chain::BindRTCPReader(std::shared_ptr<RtcpReader> r) {
  for (auto& s : stages_) r = s->BindRTCPReader(std::move(r));
  return r;
}
std::shared_ptr<RtcpWriter> Chain::BindRTCPWriter(std::shared_ptr<RtcpWriter> w) {
  for (auto& s : stages_) w = s->BindRTCPWriter(std::move(w));
  return w;
}
std::shared_ptr<RtpWriter> Chain::BindLocalStream(const StreamInfo& info,
                                                  std::shared_ptr<RtpWriter> w) {
  for (auto& s : stages_) w = s->BindLocalStream(info, std::move(w));
  return w;
}
void Chain::UnbindLocalStream(const StreamInfo& info) {
  for (auto& s : stages_) s->UnbindLocalStream(info);
}
std::shared_ptr<RtpReader> Chain::BindRemoteStream(const StreamInfo& info,
                                                   std::shared_ptr<RtpReader> r) {
  for (auto& s : stages_) r = s->BindRemoteStream(info, std::move(r));
  return r;
}
void Chain::UnbindRemoteStream(const StreamInfo& info) {
  for (auto& s : stages_) s->UnbindRemoteStream(info);
}
base::MaybeError Chain::Close() {
  base::MaybeError first;
  for (auto& s : stages_) {
    auto e = s->Close();
    if (e && !first) first = e;
  }
  return first;
}

void InterceptorRegistry::Add(std::shared_ptr<InterceptorFactory> f) {
  factories_.push_back(std::move(f));
}
base::Result<std::shared_ptr<Chain>> InterceptorRegistry::Build(const std::string& id) const {
  std::vector<std::shared_ptr<Interceptor>> stages;
  for (const auto& f : factories_) {
    auto s = f->NewInterceptor(id);
    if (!s) {
      for (auto& built : stages) built->Close();
      return base::Fail(s.error());
    }
    stages.push_back(std::move(*s));
  }
  return std::make_shared<Chain>(std::move(stages));
}

uint8_t ExtensionId(const StreamInfo& info, std::string_view uri) {
  uint8_t id = 0;
  for (const auto& e : info.rtpHeaderExtensions)
    if (e.uri == uri) id = e.id;
  return id;
}
bool HasFeedback(const StreamInfo& info, std::string_view type, std::string_view parameter) {
  return std::any_of(info.rtcpFeedback.begin(), info.rtcpFeedback.end(),
                     [&](const auto& f) { return f.type == type && f.parameter == parameter; });
}

namespace {

// Reads through the inner reader and hands the parse to f; a compound that
// does not parse is passed on untouched.
template <class F>
std::shared_ptr<RtcpReader> watchRtcp(std::shared_ptr<RtcpReader> inner, F f) {
  return MakeRtcpReader([inner, f](std::span<uint8_t> buf, Attributes& a) -> base::Result<size_t> {
    auto n = inner->Read(buf, a);
    if (!n) return n;
    auto pkts = a.RtcpPackets(buf.first(*n));
    if (pkts) f(**pkts);
    return n;
  });
}

uint64_t ntpNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  uint64_t secs = uint64_t(us / 1000000) + 2208988800ull;
  uint64_t frac = (uint64_t(us % 1000000) << 32) / 1000000;
  return secs << 32 | frac;
}

// ---- NACK responder ---------------------------------------------------------

class NackResponder : public Interceptor {
 public:
  explicit NackResponder(size_t size) : size_(size) {}

  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RtpWriter> w) override {
    if (!HasFeedback(info, "nack")) return w;
    auto s = std::make_shared<Stream>();
    s->writer = w;
    s->history.resize(size_);
    {
      std::lock_guard lock(mu_);
      streams_[info.ssrc] = s;
    }
    return MakeRtpWriter([s, w](const RtpHeader& h, std::span<const uint8_t> p,
                                Attributes& a) -> base::Result<size_t> {
      {
        std::lock_guard lock(s->mu);
        auto& slot = s->history[h.sequenceNumber % s->history.size()];
        slot.header = h;
        slot.payload.assign(p.begin(), p.end());
        slot.ok = true;
        slot.resentAt.reset();
        s->credit = std::min<int64_t>(s->credit + int64_t(p.size()), kResendCreditRoom);
      }
      return w->Write(h, p, a);
    });
  }
  void UnbindLocalStream(const StreamInfo& info) override {
    std::lock_guard lock(mu_);
    streams_.erase(info.ssrc);
  }
  std::shared_ptr<RtcpReader> BindRTCPReader(std::shared_ptr<RtcpReader> r) override {
    return watchRtcp(std::move(r), [this](const std::vector<rtcp::Packet>& pkts) {
      for (const auto& p : pkts)
        if (auto* n = std::get_if<rtcp::TransportLayerNack>(&p)) resend(*n);
    });
  }
  base::MaybeError Close() override {
    std::lock_guard lock(mu_);
    streams_.clear();
    return std::nullopt;
  }

 private:
  // What a peer's NACKs can make us send is bounded, so that a small NACK
  // never turns into many times its size on the wire: each packet is resent
  // at most once per kResendSpacing (a receiver asks again only after a round
  // trip), and the bytes resent stay within half of the bytes the stream sends
  // (every byte sent earns a credit; a resent byte costs two).
  static constexpr auto kResendSpacing = std::chrono::milliseconds(100);
  static constexpr int64_t kResendCreditRoom = 512 * 1024;

  struct Slot {
    RtpHeader header;
    Bytes payload;
    bool ok = false;
    std::optional<std::chrono::steady_clock::time_point> resentAt;
  };
  struct Stream {
    std::shared_ptr<RtpWriter> writer;
    std::mutex mu;
    std::vector<Slot> history;
    int64_t credit = 0;
  };
  void resend(const rtcp::TransportLayerNack& n) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(n.mediaSsrc);
      if (it == streams_.end()) return;
      s = it->second;
    }
    for (uint16_t seq : n.Sequences()) {
      Slot copy;
      {
        std::lock_guard lock(s->mu);
        auto& slot = s->history[seq % s->history.size()];
        if (!slot.ok || slot.header.sequenceNumber != seq) continue;
        auto now = std::chrono::steady_clock::now();
        if (slot.resentAt && now - *slot.resentAt < kResendSpacing) continue;
        int64_t cost = 2 * int64_t(slot.payload.size());
        if (cost > s->credit) continue;
        s->credit -= cost;
        slot.resentAt = now;
        copy = slot;
      }
      Attributes a;
      (void)s->writer->Write(copy.header, copy.payload, a);
    }
  }
  size_t size_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
};

// ---- Remote stream bookkeeping shared by NACK generator and RR -------------

struct RecvState {
  std::mutex mu;
  bool started = false;
  uint16_t maxSeq = 0;
  uint32_t cycles = 0;
  uint32_t baseSeq = 0;
  uint64_t received = 0;
  uint64_t expectedPrior = 0, receivedPrior = 0;
  std::set<uint16_t> missing;
  void onPacket(uint16_t seq) {
    std::lock_guard lock(mu);
    ++received;
    if (!started) {
      started = true;
      maxSeq = seq;
      baseSeq = seq;
      return;
    }
    if (SeqNewer(seq, maxSeq)) {
      for (uint16_t s = uint16_t(maxSeq + 1); s != seq; ++s) {
        missing.insert(s);
        if (missing.size() > 1000) missing.erase(missing.begin());
      }
      if (seq < maxSeq) cycles += 0x10000;
      maxSeq = seq;
    } else {
      missing.erase(seq);
    }
  }
};

template <class F>
std::shared_ptr<RtpReader> watchRtp(std::shared_ptr<RtpReader> inner, F f) {
  return MakeRtpReader([inner, f](std::span<uint8_t> buf, Attributes& a) -> base::Result<size_t> {
    auto n = inner->Read(buf, a);
    if (!n) return n;
    size_t hl = 0;
    auto h = RtpHeader::Unmarshal(buf.first(*n), &hl);
    if (h) f(*h, *n);
    return n;
  });
}

class NackGenerator : public Interceptor {
 public:
  explicit NackGenerator(std::chrono::milliseconds every) : every_(every) {}
  ~NackGenerator() override { ticker_.Stop(); }
  std::shared_ptr<RtcpWriter> BindRTCPWriter(std::shared_ptr<RtcpWriter> w) override {
    {
      std::lock_guard lock(mu_);
      writer_ = w;
    }
    ticker_.Start(every_, [this] { tick(); });
    return w;
  }
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> r) override {
    if (!HasFeedback(info, "nack")) return r;
    auto st = std::make_shared<RecvState>();
    {
      std::lock_guard lock(mu_);
      streams_[info.ssrc] = st;
    }
    return watchRtp(std::move(r),
                    [st](const RtpHeader& h, size_t) { st->onPacket(h.sequenceNumber); });
  }
  void UnbindRemoteStream(const StreamInfo& info) override {
    std::lock_guard lock(mu_);
    streams_.erase(info.ssrc);
  }
  base::MaybeError Close() override {
    ticker_.Stop();
    std::lock_guard lock(mu_);
    streams_.clear();
    writer_.reset();
    return std::nullopt;
  }

 private:
  void tick() {
    std::vector<rtcp::Packet> out;
    std::shared_ptr<RtcpWriter> w;
    {
      std::lock_guard lock(mu_);
      w = writer_;
      for (auto& [ssrc, st] : streams_) {
        std::lock_guard l2(st->mu);
        if (st->missing.empty()) continue;
        std::vector<uint16_t> seqs(st->missing.begin(), st->missing.end());
        std::sort(seqs.begin(), seqs.end(), [&](uint16_t a, uint16_t b) {
          return uint16_t(st->maxSeq - a) > uint16_t(st->maxSeq - b);
        });
        out.push_back(rtcp::TransportLayerNack{0, ssrc, rtcp::TransportLayerNack::PairsFor(seqs)});
      }
    }
    if (w && !out.empty()) {
      Attributes a;
      (void)w->Write(out, a);
    }
  }
  std::chrono::milliseconds every_;
  Ticker ticker_;
  std::mutex mu_;
  std::shared_ptr<RtcpWriter> writer_;
  std::map<uint32_t, std::shared_ptr<RecvState>> streams_;
};

// ---- Sender reports ---------------------------------------------------------

class SenderReports : public Interceptor {
 public:
  explicit SenderReports(std::chrono::milliseconds every) : every_(every) {}
  ~SenderReports() override { ticker_.Stop(); }
  std::shared_ptr<RtcpWriter> BindRTCPWriter(std::shared_ptr<RtcpWriter> w) override {
    {
      std::lock_guard lock(mu_);
      writer_ = w;
    }
    ticker_.Start(every_, [this] { tick(); });
    return w;
  }
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RtpWriter> w) override {
    auto s = std::make_shared<Stream>();
    s->clockRate = info.clockRate;
    {
      std::lock_guard lock(mu_);
      streams_[info.ssrc] = s;
    }
    return MakeRtpWriter([s, w](const RtpHeader& h, std::span<const uint8_t> p,
                                Attributes& a) -> base::Result<size_t> {
      {
        std::lock_guard lock(s->mu);
        ++s->packets;
        s->octets += p.size();
        s->lastTs = h.timestamp;
        s->lastAt = std::chrono::steady_clock::now();
      }
      return w->Write(h, p, a);
    });
  }
  void UnbindLocalStream(const StreamInfo& info) override {
    std::lock_guard lock(mu_);
    streams_.erase(info.ssrc);
  }
  base::MaybeError Close() override {
    ticker_.Stop();
    std::lock_guard lock(mu_);
    streams_.clear();
    writer_.reset();
    return std::nullopt;
  }

 private:
  struct Stream {
    std::mutex mu;
    uint32_t clockRate = 90000;
    uint32_t packets = 0, octets = 0, lastTs = 0;
    std::chrono::steady_clock::time_point lastAt;
  };
  void tick() {
    std::vector<rtcp::Packet> out;
    std::shared_ptr<RtcpWriter> w;
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      w = writer_;
      for (auto& [ssrc, s] : streams_) {
        std::lock_guard l2(s->mu);
        if (!s->packets) continue;
        auto since = std::chrono::duration<double>(now - s->lastAt).count();
        uint32_t ts = s->lastTs + uint32_t(since * s->clockRate);
        out.push_back(rtcp::SenderReport{ssrc, ntpNow(), ts, s->packets, s->octets, {}});
      }
    }
    for (auto& p : out) {
      Attributes a;
      if (w) (void)w->Write({p}, a);
    }
  }
  std::chrono::milliseconds every_;
  Ticker ticker_;
  std::mutex mu_;
  std::shared_ptr<RtcpWriter> writer_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
};

// ---- Receiver reports -------------------------------------------------------

class ReceiverReports : public Interceptor {
 public:
  explicit ReceiverReports(std::chrono::milliseconds every) : every_(every) {}
  ~ReceiverReports() override { ticker_.Stop(); }
  std::shared_ptr<RtcpWriter> BindRTCPWriter(std::shared_ptr<RtcpWriter> w) override {
    {
      std::lock_guard lock(mu_);
      writer_ = w;
    }
    ticker_.Start(every_, [this] { tick(); });
    return w;
  }
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> r) override {
    auto st = std::make_shared<RecvState>();
    {
      std::lock_guard lock(mu_);
      streams_[info.ssrc] = st;
    }
    return watchRtp(std::move(r),
                    [st](const RtpHeader& h, size_t) { st->onPacket(h.sequenceNumber); });
  }
  void UnbindRemoteStream(const StreamInfo& info) override {
    std::lock_guard lock(mu_);
    streams_.erase(info.ssrc);
  }
  base::MaybeError Close() override {
    ticker_.Stop();
    std::lock_guard lock(mu_);
    streams_.clear();
    writer_.reset();
    return std::nullopt;
  }

 private:
  void tick() {
    rtcp::ReceiverReport rr;
    std::shared_ptr<RtcpWriter> w;
    {
      std::lock_guard lock(mu_);
      w = writer_;
      for (auto& [ssrc, st] : streams_) {
        std::lock_guard l2(st->mu);
        if (!st->started) continue;
        uint32_t ext = st->cycles + st->maxSeq;
        uint64_t expected = uint64_t(ext) - st->baseSeq + 1;
        int64_t lost = int64_t(expected) - int64_t(st->received);
        uint64_t expInt = expected - st->expectedPrior, recvInt = st->received - st->receivedPrior;
        st->expectedPrior = expected;
        st->receivedPrior = st->received;
        int64_t lostInt = int64_t(expInt) - int64_t(recvInt);
        uint8_t fraction =
            (expInt == 0 || lostInt <= 0) ? 0 : uint8_t((lostInt << 8) / int64_t(expInt));
        rtcp::ReceptionReport r;
        r.ssrc = ssrc;
        r.fractionLost = fraction;
        r.totalLost = int32_t(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
        r.lastSequenceNumber = ext;
        rr.reports.push_back(r);
        if (rr.reports.size() == 31) break;
      }
    }
    if (w && !rr.reports.empty()) {
      Attributes a;
      (void)w->Write({rr}, a);
    }
  }
  std::chrono::milliseconds every_;
  Ticker ticker_;
  std::mutex mu_;
  std::shared_ptr<RtcpWriter> writer_;
  std::map<uint32_t, std::shared_ptr<RecvState>> streams_;
};

// ---- Transport-wide sequence numbers -----------------------------------------

class TransportCCWriter : public Interceptor {
 public:
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RtpWriter> w) override {
    uint8_t id = ExtensionId(info, kTransportCCURI);
    if (id == 0) return w;
    auto counter = counter_;
    return MakeRtpWriter([id, counter, w](const RtpHeader& h, std::span<const uint8_t> p,
                                          Attributes& a) -> base::Result<size_t> {
      uint16_t seq = counter->fetch_add(1);
      uint8_t b[2] = {uint8_t(seq >> 8), uint8_t(seq)};
      RtpHeader copy = h;
      if (auto st = copy.SetExtension(id, b); !st) return base::Fail(st.error());
      return w->Write(copy, p, a);
    });
  }

 private:
  std::shared_ptr<std::atomic<uint16_t>> counter_ = std::make_shared<std::atomic<uint16_t>>(0);
};

// ---- Transport-wide feedback ----------------------------------------------------

class TransportCCFeedback : public Interceptor {
 public:
  explicit TransportCCFeedback(std::chrono::milliseconds every) : every_(every) {}
  ~TransportCCFeedback() override { ticker_.Stop(); }
  std::shared_ptr<RtcpWriter> BindRTCPWriter(std::shared_ptr<RtcpWriter> w) override {
    {
      std::lock_guard lock(mu_);
      writer_ = w;
    }
    ticker_.Start(every_, [this] { tick(); });
    return w;
  }
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> r) override {
    uint8_t id = ExtensionId(info, kTransportCCURI);
    if (id == 0 || !HasFeedback(info, "transport-cc")) return r;
    uint32_t ssrc = info.ssrc;
    return watchRtp(std::move(r), [this, id, ssrc](const RtpHeader& h, size_t) {
      const auto* e = h.GetExtension(id);
      if (!e || e->payload.size() < 2) return;
      uint16_t seq = uint16_t(e->payload[0] << 8 | e->payload[1]);
      std::lock_guard lock(mu_);
      mediaSsrc_ = ssrc;
      arrivals_[seq] = MonoMicros();
    });
  }
  base::MaybeError Close() override {
    ticker_.Stop();
    std::lock_guard lock(mu_);
    writer_.reset();
    return std::nullopt;
  }

 private:
  void tick() {
    std::shared_ptr<RtcpWriter> w;
    std::vector<rtcp::TwccArrival> list;
    uint32_t media = 0;
    uint8_t count = 0;
    {
      std::lock_guard lock(mu_);
      w = writer_;
      if (arrivals_.empty()) return;
      // Order by sequence relative to the oldest unreported one, so a wrap
      // from 65535 to 0 stays in order.
      uint16_t base = hasNext_ ? next_ : arrivals_.begin()->first;
      if (!hasNext_) {
        // First report: start at the lowest number on the near side of a wrap.
        uint16_t maxSeen = arrivals_.rbegin()->first;
        for (auto& [s, t] : arrivals_)
          if (uint16_t(maxSeen - s) < 0x8000) {
            base = s;
            break;
          }
      }
      uint16_t last = base;
      for (auto& [s, t] : arrivals_)
        if (uint16_t(s - base) < 0x8000 && uint16_t(s - base) >= uint16_t(last - base)) last = s;
      for (uint16_t s = base;; ++s) {
        auto it = arrivals_.find(s);
        rtcp::TwccArrival a{s, std::nullopt};
        if (it != arrivals_.end()) a.arrivalUs = it->second - start_;
        list.push_back(a);
        if (s == last || list.size() >= 5000) break;
      }
      next_ = uint16_t(list.back().sequence + 1);
      hasNext_ = true;
      arrivals_.clear();
      media = mediaSsrc_;
      count = fbCount_++;
    }
    auto fb = rtcp::BuildTransportCC(0, media, count, list);
    Attributes a;
    if (w) (void)w->Write({fb}, a);
  }
  std::chrono::milliseconds every_;
  Ticker ticker_;
  std::mutex mu_;
  std::shared_ptr<RtcpWriter> writer_;
  std::map<uint16_t, int64_t> arrivals_;
  int64_t start_ = MonoMicros();
  uint16_t next_ = 0;
  bool hasNext_ = false;
  uint32_t mediaSsrc_ = 0;
  uint8_t fbCount_ = 0;
};

}  // namespace

// ---- Statistics -------------------------------------------------------------------

struct StatsFactory::Table {
  std::mutex mu;
  std::map<uint32_t, StreamStats> streams;
};

namespace {
class StatsStage : public Interceptor {
 public:
  explicit StatsStage(std::shared_ptr<StatsFactory::Table> t) : t_(std::move(t)) {}
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RtpWriter> w) override {
    auto t = t_;
    uint32_t ssrc = info.ssrc;
    return MakeRtpWriter([t, ssrc, w](const RtpHeader& h, std::span<const uint8_t> p,
                                      Attributes& a) -> base::Result<size_t> {
      {
        std::lock_guard lock(t->mu);
        auto& s = t->streams[ssrc];
        ++s.packetsSent;
        s.bytesSent += h.MarshalSize() + p.size();
      }
      return w->Write(h, p, a);
    });
  }
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> r) override {
    auto t = t_;
    uint32_t ssrc = info.ssrc;
    return watchRtp(std::move(r), [t, ssrc](const RtpHeader&, size_t n) {
      std::lock_guard lock(t->mu);
      auto& s = t->streams[ssrc];
      ++s.packetsReceived;
      s.bytesReceived += n;
    });
  }
  std::shared_ptr<RtcpReader> BindRTCPReader(std::shared_ptr<RtcpReader> r) override {
    auto t = t_;
    return watchRtcp(std::move(r), [t](const std::vector<rtcp::Packet>& pkts) {
      std::lock_guard lock(t->mu);
      for (const auto& p : pkts) {
        for (uint32_t ssrc : rtcp::DestinationSsrcs(p)) {
          auto it = t->streams.find(ssrc);
          if (it == t->streams.end()) continue;
          auto& s = it->second;
          ++s.rtcpReceived;
          if (std::holds_alternative<rtcp::TransportLayerNack>(p)) ++s.nacksReceived;
          if (std::holds_alternative<rtcp::PictureLossIndication>(p)) ++s.plisReceived;
          if (std::holds_alternative<rtcp::FullIntraRequest>(p)) ++s.firsReceived;
        }
      }
    });
  }

 private:
  std::shared_ptr<StatsFactory::Table> t_;
};
}  // namespace

base::Result<std::shared_ptr<Interceptor>> StatsFactory::NewInterceptor(const std::string& id) {
  auto t = std::make_shared<Table>();
  std::lock_guard lock(mu_);
  tables_[id] = t;
  return std::make_shared<StatsStage>(t);
}

std::optional<StreamStats> StatsFactory::Get(const std::string& id, uint32_t ssrc) const {
  std::shared_ptr<Table> t;
  {
    std::lock_guard lock(mu_);
    auto it = tables_.find(id);
    if (it == tables_.end()) return std::nullopt;
    t = it->second;
  }
  std::lock_guard lock(t->mu);
  auto it = t->streams.find(ssrc);
  if (it == t->streams.end()) return std::nullopt;
  return it->second;
}

// ---- Factories ---------------------------------------------------------------------

std::shared_ptr<InterceptorFactory> NewNackResponderFactory(size_t size) {
  if (size == 0) size = 1;
  return MakeFactory([size](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::make_shared<NackResponder>(size);
  });
}
std::shared_ptr<InterceptorFactory> NewNackGeneratorFactory(std::chrono::milliseconds every) {
  return MakeFactory([every](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::make_shared<NackGenerator>(every);
  });
}
std::shared_ptr<InterceptorFactory> NewSenderReportFactory(std::chrono::milliseconds every) {
  return MakeFactory([every](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::make_shared<SenderReports>(every);
  });
}
std::shared_ptr<InterceptorFactory> NewReceiverReportFactory(std::chrono::milliseconds every) {
  return MakeFactory([every](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::make_shared<ReceiverReports>(every);
  });
}
std::shared_ptr<InterceptorFactory> NewTransportCCWriterFactory() {
  return MakeFactory([](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::make_shared<TransportCCWriter>();
  });
}
std::shared_ptr<InterceptorFactory> NewTransportCCFeedbackFactory(std::chrono::milliseconds every) {
  return MakeFactory([every](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::make_shared<TransportCCFeedback>(every);
  });
}

}  // namespace rtc
