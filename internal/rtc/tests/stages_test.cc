#include "rtc/stages.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/sync.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// A stage that records, into a shared trace, when it sees what.
struct Tracer : Interceptor {
  std::string name;
  std::vector<std::string>* trace;
  Tracer(std::string n, std::vector<std::string>* t) : name(std::move(n)), trace(t) {}
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo&,
                                             std::shared_ptr<RtpWriter> w) override {
    return MakeRtpWriter([this, w](const RtpHeader& h, std::span<const uint8_t> p, Attributes& a) {
      trace->push_back("rtp:" + name);
      return w->Write(h, p, a);
    });
  }
  std::shared_ptr<RtcpReader> BindRTCPReader(std::shared_ptr<RtcpReader> r) override {
    return MakeRtcpReader([this, r](std::span<uint8_t> b, Attributes& a) {
      auto n = r->Read(b, a);
      trace->push_back("rtcp:" + name);
      return n;
    });
  }
};

TEST(Chain, StagesWrapInRegistrationOrder) {
  std::vector<std::string> trace, ids;
  InterceptorRegistry reg;
  for (std::string n : {"first", "second", "third"})
    reg.Add(MakeFactory(
        [n, &trace, &ids](const std::string& id) -> base::Result<std::shared_ptr<Interceptor>> {
          ids.push_back(id);
          return std::make_shared<Tracer>(n, &trace);
        }));
  auto chain = reg.Build("pc-7");
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(ids, (std::vector<std::string>{"pc-7", "pc-7", "pc-7"}));
  auto transport = MakeRtpWriter(
      [&](const RtpHeader&, std::span<const uint8_t> p, Attributes&) -> base::Result<size_t> {
        trace.push_back("transport");
        return p.size();
      });
  auto w = (*chain)->BindLocalStream({}, transport);
  Attributes a;
  ASSERT_TRUE(w->Write({}, Bytes{1}, a).has_value());
  // The stage added last sees the packet first; the first one right before the transport.
  EXPECT_EQ(trace, (std::vector<std::string>{"rtp:third", "rtp:second", "rtp:first", "transport"}));
  trace.clear();
  Bytes rr = *rtcp::Marshal(rtcp::Packet{rtcp::ReceiverReport{1, {}}});
  auto r = (*chain)->BindRTCPReader(
      MakeRtcpReader([&](std::span<uint8_t> b, Attributes&) -> base::Result<size_t> {
        std::copy(rr.begin(), rr.end(), b.begin());
        return rr.size();
      }));
  Bytes buf(1500);
  ASSERT_TRUE(r->Read(buf, a).has_value());
  EXPECT_EQ(trace, (std::vector<std::string>{"rtcp:first", "rtcp:second", "rtcp:third"}));
}

TEST(Chain, AFailingFactoryFailsTheBuild) {
  InterceptorRegistry reg;
  reg.Add(NewTransportCCWriterFactory());
  reg.Add(MakeFactory([](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
    return base::Fail(base::Error("no"));
  }));
  EXPECT_FALSE(reg.Build("x").has_value());
}

TEST(Attributes, ParseOnceAndKeepTheError) {
  Attributes a;
  Bytes rr = *rtcp::Marshal(rtcp::Packet{rtcp::ReceiverReport{1, {}}});
  auto p1 = a.RtcpPackets(rr);
  ASSERT_TRUE(p1.has_value());
  auto p2 = a.RtcpPackets(Bytes{1, 2, 3});  // the parse is kept
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(*p1, *p2);
  Attributes bad;
  EXPECT_FALSE(bad.RtcpPackets(Bytes{1, 2, 3}).has_value());
}

StreamInfo streamWith(uint32_t ssrc, std::vector<HeaderExtension> ext,
                      std::vector<RtcpFeedback> fb = {}) {
  StreamInfo s;
  s.ssrc = ssrc;
  s.clockRate = 90000;
  s.rtpHeaderExtensions = std::move(ext);
  s.rtcpFeedback = std::move(fb);
  return s;
}

struct Sink {
  std::mutex mu;
  std::vector<RtpHeader> headers;
  std::shared_ptr<RtpWriter> writer = MakeRtpWriter(
      [this](const RtpHeader& h, std::span<const uint8_t> p, Attributes&) -> base::Result<size_t> {
        std::lock_guard lock(mu);
        headers.push_back(h);
        return p.size();
      });
  size_t size() {
    std::lock_guard lock(mu);
    return headers.size();
  }
};

TEST(TransportCCWriter, OneCounterPerConnectionWrappingAcrossStreams) {
  auto f = NewTransportCCWriterFactory();
  auto stage = *f->NewInterceptor("a");
  Sink sink;
  auto video =
      stage->BindLocalStream(streamWith(1, {{std::string(kTransportCCURI), 5}}), sink.writer);
  auto audio =
      stage->BindLocalStream(streamWith(2, {{std::string(kTransportCCURI), 5}}), sink.writer);
  auto plain = stage->BindLocalStream(streamWith(3, {{"urn:other", 5}}), sink.writer);
  EXPECT_EQ(plain, sink.writer) << "a stream without the extension is not touched";
  Attributes a;
  for (int i = 0; i < 65537; ++i) (void)(i % 2 ? audio : video)->Write({}, Bytes{}, a);
  ASSERT_EQ(sink.headers.size(), 65537u);
  auto seq = [&](size_t i) {
    auto* e = sink.headers[i].GetExtension(5);
    return uint16_t(e->payload[0] << 8 | e->payload[1]);
  };
  EXPECT_EQ(seq(0), 0);
  EXPECT_EQ(seq(1), 1);
  EXPECT_EQ(seq(65535), 65535);
  EXPECT_EQ(seq(65536), 0);
  // Another connection counts on its own.
  auto other = *f->NewInterceptor("b");
  Sink s2;
  (void)other->BindLocalStream(streamWith(1, {{std::string(kTransportCCURI), 5}}), s2.writer)
      ->Write({}, Bytes{}, a);
  EXPECT_EQ(s2.headers[0].GetExtension(5)->payload, (Bytes{0, 0}));
}

Bytes nackFor(uint32_t ssrc, std::vector<uint16_t> seqs) {
  return *rtcp::Marshal(
      rtcp::Packet{rtcp::TransportLayerNack{9, ssrc, rtcp::TransportLayerNack::PairsFor(seqs)}});
}

std::shared_ptr<RtcpReader> feed(std::vector<Bytes> compounds) {
  auto q = std::make_shared<std::vector<Bytes>>(std::move(compounds));
  return MakeRtcpReader([q](std::span<uint8_t> b, Attributes&) -> base::Result<size_t> {
    if (q->empty()) return base::Fail(base::Error("closed"));
    Bytes c = q->front();
    q->erase(q->begin());
    std::copy(c.begin(), c.end(), b.begin());
    return c.size();
  });
}

TEST(NackResponder, ResendsWhatIsStillInItsHistory) {
  auto stage = *NewNackResponderFactory(8)->NewInterceptor("a");
  Sink sink;
  auto w = stage->BindLocalStream(streamWith(77, {}, {{"nack", ""}}), sink.writer);
  Attributes a;
  for (uint16_t s = 65530; s != 6; ++s) {
    RtpHeader h;
    h.ssrc = 77;
    h.sequenceNumber = s;
    (void)w->Write(h, Bytes{uint8_t(s)}, a);
  }
  size_t sent = sink.size();
  // 65533 fell out of the 8-slot history; 3 and 65535 are there (across the
  // wrap); 99 was never sent; the other SSRC is not ours.
  auto r = stage->BindRTCPReader(
      feed({nackFor(77, {65533, 65535, 3, 99}), nackFor(78, {3}), Bytes{1, 2}}));
  Bytes buf(1500);
  for (int i = 0; i < 3; ++i) {
    Attributes ra;
    (void)r->Read(buf, ra);
  }
  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.headers.size(), sent + 2);
  EXPECT_EQ(sink.headers[sent].sequenceNumber, 65535);
  EXPECT_EQ(sink.headers[sent + 1].sequenceNumber, 3);
}

// A peer that asks for everything again and again gets each packet once and
// at most half of what was sent: its NACKs do not multiply our output.
TEST(NackResponder, ResendsAreBoundedPerPacketAndByWhatWasSent) {
  auto stage = *NewNackResponderFactory(1024)->NewInterceptor("a");
  Sink sink;
  auto w = stage->BindLocalStream(streamWith(77, {}, {{"nack", ""}}), sink.writer);
  Attributes a;
  std::vector<uint16_t> all;
  for (uint16_t s = 0; s < 100; ++s) {
    RtpHeader h;
    h.ssrc = 77;
    h.sequenceNumber = s;
    (void)w->Write(h, Bytes(100, uint8_t(s)), a);
    all.push_back(s);
  }
  size_t sent = sink.size();
  std::vector<Bytes> nacks(20, nackFor(77, all));
  auto r = stage->BindRTCPReader(feed(nacks));
  Bytes buf(1500);
  for (size_t i = 0; i < nacks.size(); ++i) {
    Attributes ra;
    (void)r->Read(buf, ra);
  }
  std::lock_guard lock(sink.mu);
  size_t resent = sink.headers.size() - sent;
  EXPECT_EQ(resent, 50u) << "half of the 10,000 bytes sent, each packet once";
  std::set<uint16_t> seqs;
  for (size_t i = sent; i < sink.headers.size(); ++i) seqs.insert(sink.headers[i].sequenceNumber);
  EXPECT_EQ(seqs.size(), resent);
}

TEST(NackResponder, StreamsWithoutNackAreNotKept) {
  auto stage = *NewNackResponderFactory()->NewInterceptor("a");
  Sink sink;
  auto w = stage->BindLocalStream(streamWith(5, {}, {{"nack", "pli"}}), sink.writer);
  EXPECT_EQ(w, sink.writer);
}

TEST(NackResponder, ResendsAPacketAgainOnlyOnceTheSpacingHasPassed) {
  auto clock = std::make_shared<ManualClock>();
  auto stage = *NewNackResponderFactory(16, clock)->NewInterceptor("a");
  Sink sink;
  auto w = stage->BindLocalStream(streamWith(77, {}, {{"nack", ""}}), sink.writer);
  Attributes a;
  for (uint16_t s = 0; s < 10; ++s) {
    RtpHeader h;
    h.ssrc = 77;
    h.sequenceNumber = s;
    (void)w->Write(h, Bytes(100, 0), a);
  }
  size_t sent = sink.size();
  auto r = stage->BindRTCPReader(feed(std::vector<Bytes>(3, nackFor(77, {4}))));
  Bytes buf(1500);
  auto nackArrives = [&] {
    Attributes ra;
    (void)r->Read(buf, ra);
    return sink.size() - sent;
  };
  EXPECT_EQ(nackArrives(), 1u);
  clock->Advance(99ms);
  EXPECT_EQ(nackArrives(), 1u) << "asked again within a round trip";
  clock->Advance(1ms);
  EXPECT_EQ(nackArrives(), 2u);
}

TEST(Pacer, ReleasesWithinItsBudgetAndFollowsANewRate) {
  PacerFactory f(8000);  // 1000 bytes a second
  auto stage = *f.NewInterceptor("pc");
  EXPECT_EQ(f.Rate("pc"), 8000);
  EXPECT_FALSE(f.SetRate("other", 1));
  Sink sink;
  auto w = stage->BindLocalStream({}, sink.writer);
  Attributes a;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(w->Write({}, Bytes(988, 0), a).has_value());  // 1000 bytes each
  std::this_thread::sleep_for(300ms);
  // At 1000 bytes a second, 300 ms allow at most the burst and a fraction of a
  // packet; a slow machine only releases fewer.
  EXPECT_LE(sink.size(), 3u);
  ASSERT_TRUE(f.SetRate("pc", 8000000));
  EXPECT_EQ(f.Rate("pc"), 8000000);
  EXPECT_TRUE(eventually([&] { return sink.size() == 20; }));
  stage->Close();
  EXPECT_FALSE(w->Write({}, Bytes{1}, a).has_value()) << "a closed pacer takes nothing";
  stage.reset();
  EXPECT_FALSE(f.SetRate("pc", 1)) << "a stage that is gone is not found";
}

TEST(SenderReports, CountWhatWasSent) {
  auto clock = std::make_shared<ManualClock>();
  auto stage = *NewSenderReportFactory(20ms, clock)->NewInterceptor("a");
  std::mutex mu;
  std::vector<rtcp::Packet> got;
  stage->BindRTCPWriter(
      MakeRtcpWriter([&](const std::vector<rtcp::Packet>& p, Attributes&) -> base::Result<size_t> {
        std::lock_guard lock(mu);
        got.insert(got.end(), p.begin(), p.end());
        return 0;
      }));
  Sink sink;
  auto w = stage->BindLocalStream(streamWith(9, {}), sink.writer);
  Attributes a;
  for (int i = 0; i < 3; ++i) {
    RtpHeader h;
    h.ssrc = 9;
    h.timestamp = 1000;
    (void)w->Write(h, Bytes(100, 0), a);
  }
  clock->Advance(20ms);
  stage->Close();
  std::lock_guard lock(mu);
  ASSERT_FALSE(got.empty());
  auto& sr = std::get<rtcp::SenderReport>(got.front());
  EXPECT_EQ(sr.ssrc, 9u);
  EXPECT_EQ(sr.packetCount, 3u);
  EXPECT_EQ(sr.octetCount, 300u);
  EXPECT_GE(sr.rtpTime, 1000u);
  EXPECT_GT(sr.ntpTime >> 32, 3900000000ull);  // after 2023 in NTP seconds
}

// Incoming packets as a remote stream's reader hands them out.
std::shared_ptr<RtpReader> incoming(std::vector<RtpPacket> pkts) {
  auto q = std::make_shared<std::vector<RtpPacket>>(std::move(pkts));
  return MakeRtpReader([q](std::span<uint8_t> b, Attributes&) -> base::Result<size_t> {
    if (q->empty()) return base::Fail(base::Error("closed"));
    Bytes raw = *q->front().Marshal();
    q->erase(q->begin());
    std::copy(raw.begin(), raw.end(), b.begin());
    return raw.size();
  });
}

struct RtcpSink {
  std::mutex mu;
  std::vector<rtcp::Packet> got;
  std::shared_ptr<RtcpWriter> writer = MakeRtcpWriter(
      [this](const std::vector<rtcp::Packet>& p, Attributes&) -> base::Result<size_t> {
        std::lock_guard lock(mu);
        got.insert(got.end(), p.begin(), p.end());
        return 0;
      });
  template <class T>
  std::optional<T> first() {
    std::lock_guard lock(mu);
    for (auto& p : got)
      if (auto* x = std::get_if<T>(&p)) return *x;
    return std::nullopt;
  }
};

TEST(IncomingStages, NackGeneratorTransportFeedbackAndReceiverReports) {
  std::vector<RtpPacket> pkts;
  for (uint16_t s : {65533, 65534, 1, 2}) {  // 65535 and 0 are missing
    RtpPacket p;
    p.header.ssrc = 50;
    p.header.sequenceNumber = s;
    uint16_t tw = uint16_t(s + 10);
    (void)p.header.SetExtension(3, Bytes{uint8_t(tw >> 8), uint8_t(tw)});
    pkts.push_back(p);
  }
  auto info =
      streamWith(50, {{std::string(kTransportCCURI), 3}}, {{"nack", ""}, {"transport-cc", ""}});
  auto clock = std::make_shared<ManualClock>();
  InterceptorRegistry reg;
  reg.Add(NewNackGeneratorFactory(20ms, clock));
  reg.Add(NewTransportCCFeedbackFactory(20ms, clock));
  reg.Add(NewReceiverReportFactory(20ms, clock));
  auto chain = *reg.Build("pc");
  RtcpSink sink;
  chain->BindRTCPWriter(sink.writer);
  auto r = chain->BindRemoteStream(info, incoming(pkts));
  Bytes buf(1500);
  for (size_t i = 0; i < pkts.size(); ++i) {
    Attributes a;
    ASSERT_TRUE(r->Read(buf, a).has_value());
  }
  clock->Advance(20ms);
  ASSERT_TRUE(sink.first<rtcp::TransportLayerNack>() && sink.first<rtcp::TransportLayerCC>() &&
              sink.first<rtcp::ReceiverReport>());
  chain->Close();
  auto nack = *sink.first<rtcp::TransportLayerNack>();
  EXPECT_EQ(nack.mediaSsrc, 50u);
  EXPECT_EQ(nack.Sequences(), (std::vector<uint16_t>{65535, 0}));
  auto cc = *sink.first<rtcp::TransportLayerCC>();
  // Transport-wide numbers 65543..12 wrap: 65543 is 7, so 7, 8, (9, 10 lost), 11, 12.
  EXPECT_EQ(cc.baseSequenceNumber, 7);
  EXPECT_EQ(cc.packetStatusCount, 6);
  EXPECT_EQ(cc.recvDeltas.size(), 4u);
  auto rr = *sink.first<rtcp::ReceiverReport>();
  ASSERT_EQ(rr.reports.size(), 1u);
  EXPECT_EQ(rr.reports[0].ssrc, 50u);
  EXPECT_EQ(rr.reports[0].totalLost, 2);
  EXPECT_EQ(rr.reports[0].lastSequenceNumber, 0x10002u) << "one wrap counted";
}

TEST(SenderReports, ComeEveryIntervalWithTheRtpTimeOfThatMoment) {
  auto clock = std::make_shared<ManualClock>();
  auto stage = *NewSenderReportFactory(1s, clock)->NewInterceptor("a");
  RtcpSink rtcp;
  stage->BindRTCPWriter(rtcp.writer);
  Sink sink;
  auto w = stage->BindLocalStream(streamWith(9, {}), sink.writer);
  RtpHeader h;
  h.ssrc = 9;
  h.timestamp = 1000;
  Attributes a;
  (void)w->Write(h, Bytes(10, 0), a);
  auto reports = [&] {
    std::lock_guard lock(rtcp.mu);
    return rtcp.got.size();
  };
  clock->Advance(999ms);
  EXPECT_EQ(reports(), 0u);
  clock->Advance(1ms);
  ASSERT_EQ(reports(), 1u);
  EXPECT_EQ(rtcp.first<rtcp::SenderReport>()->rtpTime, 1000u + 90000u) << "one second at 90 kHz";
  clock->Advance(2s);
  EXPECT_EQ(reports(), 3u);
}

// The agent only sends: stages that report on incoming streams keep no timer
// (with the real clock, no thread) until an incoming stream is there to report on.
TEST(PeriodicStages, RunATimerOnlyWithAWriterAndAStreamToReportOn) {
  auto clock = std::make_shared<ManualClock>();
  InterceptorRegistry reg;
  reg.Add(NewNackGeneratorFactory(100ms, clock));
  reg.Add(NewReceiverReportFactory(1s, clock));
  reg.Add(NewSenderReportFactory(1s, clock));
  reg.Add(NewTransportCCFeedbackFactory(100ms, clock));
  auto chain = *reg.Build("pc");
  Sink sink;
  (void)chain->BindLocalStream(streamWith(1, {}), sink.writer);
  EXPECT_EQ(clock->Timers(), 0u) << "no writer yet";
  RtcpSink rtcp;
  chain->BindRTCPWriter(rtcp.writer);
  EXPECT_EQ(clock->Timers(), 1u) << "sender reports only";
  (void)chain->BindRemoteStream(
      streamWith(2, {{std::string(kTransportCCURI), 3}}, {{"nack", ""}, {"transport-cc", ""}}),
      incoming({}));
  EXPECT_EQ(clock->Timers(), 4u);
  chain->Close();
  EXPECT_EQ(clock->Timers(), 0u);
  chain->BindRTCPWriter(rtcp.writer);
  EXPECT_EQ(clock->Timers(), 0u) << "a closed stage stays stopped";
}

TEST(Stats, CountsPacketsAndFeedbackPerSsrc) {
  StatsFactory f;
  auto stage = *f.NewInterceptor("pc");
  Sink sink;
  auto w = stage->BindLocalStream(streamWith(4, {}), sink.writer);
  Attributes a;
  RtpHeader h;
  h.ssrc = 4;
  (void)w->Write(h, Bytes(100, 0), a);
  Bytes c = *rtcp::Marshal(std::vector<rtcp::Packet>{rtcp::PictureLossIndication{1, 4},
                                                     rtcp::TransportLayerNack{1, 4, {{1, 0}}}});
  auto r = stage->BindRTCPReader(feed({c}));
  Bytes buf(1500);
  (void)r->Read(buf, a);
  auto s = f.Get("pc", 4);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->packetsSent, 1u);
  EXPECT_EQ(s->bytesSent, 112u);
  EXPECT_EQ(s->plisReceived, 1u);
  EXPECT_EQ(s->nacksReceived, 1u);
  EXPECT_FALSE(f.Get("other", 4).has_value());
}

}  // namespace
}  // namespace rtc
