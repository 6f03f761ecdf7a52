/*
 * Checks the interceptor stage that ties the RTP and RTCP paths to the estimator: header sizes,
 * recording of outgoing packets, and feedback read from compound RTCP. A real estimator runs on a
 * clock that the tests hold still, so send times are equal and results follow from sizes and
 * arrival times alone.
 */
#include "stream/bwe.h"

#include <gtest/gtest.h>

namespace agent::stream {
namespace {

using namespace std::chrono_literals;

rtc::RtpHeader header(std::vector<uint32_t> csrc, uint16_t profile,
                      std::vector<rtc::RtpExtension> exts) {
  rtc::RtpHeader h;
  h.csrc = std::move(csrc);
  // A non-zero profile sets the flag even with no extensions.
  h.extension = !exts.empty() || profile != 0;
  h.extensionProfile = profile;
  h.extensions = std::move(exts);
  return h;
}

TEST(HeaderSize, AsSerialized) {
  struct Case {
    const char* name;
    rtc::RtpHeader h;
    int64_t want;
  };
  // 28 is 12 fixed bytes, 8 for two sources, 4 of block header and 3 of extension padded to 4. In
  // the next case extensions of 3 and 2 bytes pad to 8. The two-byte form spends 2 bytes on an
  // extension's header, so 22 pad to 24. The other profile adds no such header, just 4 and 8.
  const Case cases[] = {
      {"plain", header({}, 0, {}), 12},
      {"two sources, one-byte block with 2 bytes of data",
       header({1, 2}, rtc::kOneByteProfile, {{5, {0, 1}}}), 28},
      {"one-byte block, two extensions", header({}, rtc::kOneByteProfile, {{1, {0, 1}}, {2, {7}}}),
       12 + 12},
      {"two-byte block", header({}, rtc::kTwoByteProfile, {{1, std::vector<uint8_t>(20, 1)}}),
       12 + 28},
      {"other profile: its data as it stands",
       header({}, 0x1234, {{0, std::vector<uint8_t>(8, 0)}}), 12 + 12},
  };
  for (const auto& c : cases) EXPECT_EQ(headerSize(c.h), c.want) << c.name;
}

struct Fixture {
  // Members are initialised in this order: the factory refers to the estimator, and the stage
  // comes from the factory.
  base::Clock::time_point now = base::Clock::time_point() + 100s;
  estimator est{3000000, nullptr, [this] { return now; }};
  bweFactory factory{est};
  std::shared_ptr<rtc::Interceptor> stage = *factory.NewInterceptor("pc-7");
  int writes = 0;
  bool failWrites = false;
  // Takes the transport's place; it reads failWrites at each call, so a test can switch failure on
  // midway.
  std::shared_ptr<rtc::RtpWriter> sink =
      rtc::MakeRtpWriter([this](const rtc::RtpHeader&, std::span<const uint8_t> p,
                                rtc::Attributes&) -> base::Result<size_t> {
        writes++;
        if (failWrites) return base::Fail(base::Error("escritura fallida"));
        return p.size();
      });
};

rtc::StreamInfo withTWCC(uint8_t id) {
  rtc::StreamInfo info;
  // An unrelated extension comes first, so the stage has to find its id by URI rather than by
  // position.
  info.rtpHeaderExtensions = {{"urn:ietf:params:rtp-hdrext:sdes:mid", 2},
                              {std::string(kTransportCCURI), id}};
  return info;
}

TEST(BweInterceptor, ReportsPacketsWithTheTransportSequenceNumber) {
  Fixture f;
  EXPECT_EQ(f.factory.id(), "pc-7");
  // Without the negotiated extension the writer comes back as it was.
  EXPECT_EQ(f.stage->BindLocalStream(rtc::StreamInfo{}, f.sink), f.sink);

  auto w = f.stage->BindLocalStream(withTWCC(3), f.sink);
  ASSERT_NE(w, f.sink);
  std::vector<uint8_t> payload(1000);
  rtc::Attributes attrs;
  // One byte of data is not a sequence number: sent, not recorded.
  ASSERT_TRUE(w->Write(header({}, rtc::kOneByteProfile, {{3, {9}}}), payload, attrs));
  ASSERT_TRUE(w->Write(header({}, 0, {}), payload, attrs));
  EXPECT_EQ(f.est.sentLogSize(), 0u);
  EXPECT_EQ(f.writes, 2);
  // Recorded before the write, even when the write fails.
  f.failWrites = true;
  EXPECT_FALSE(w->Write(header({1, 2}, rtc::kOneByteProfile, {{3, {0, 42}}}), payload, attrs));
  EXPECT_EQ(f.est.sentLogSize(), 1u);
  // 1,028 bytes in the send window of 100 ms (the shortest span).
  EXPECT_EQ(f.est.sentRateLocked(0ns), 1028 * 8 * 10);
}

TEST(BweInterceptor, FeedbackInTheRTCPReachesTheEstimatorInOrder) {
  Fixture f;
  auto w = f.stage->BindLocalStream(withTWCC(1), f.sink);
  rtc::Attributes attrs;
  std::vector<uint8_t> payload(100);
  // Both go out at the same instant, so their delay samples differ by arrival time only.
  for (uint8_t seq = 0; seq < 2; seq++) {
    ASSERT_TRUE(w->Write(header({}, rtc::kOneByteProfile, {{1, {0, seq}}}), payload, attrs));
  }
  // Two feedback packets in one compound: 5,000 µs for 0, 5,500 µs for 1.
  rtc::rtcp::TwccArrival a0{0, 5000}, a1{1, 5500};
  auto cc0 = rtc::rtcp::BuildTransportCC(1, 2, 0, std::span(&a0, 1));
  auto cc1 = rtc::rtcp::BuildTransportCC(1, 2, 1, std::span(&a1, 1));
  auto compound = rtc::rtcp::Marshal(std::vector<rtc::rtcp::Packet>{cc0, cc1});
  ASSERT_TRUE(compound.has_value());

  // The second read is three bytes, shorter than an RTCP header; a third one fails, and that error
  // must reach the caller.
  std::vector<std::vector<uint8_t>> reads = {*compound, {0xde, 0xad, 0xbe}};
  size_t next = 0;
  auto reader = f.stage->BindRTCPReader(
      rtc::MakeRtcpReader([&](std::span<uint8_t> buf, rtc::Attributes&) -> base::Result<size_t> {
        if (next >= reads.size()) return base::Fail(base::Error("cerrado"));
        const auto& r = reads[next++];
        std::copy(r.begin(), r.end(), buf.begin());
        return r.size();
      }));
  std::vector<uint8_t> buf(1500);
  rtc::Attributes a;
  EXPECT_EQ(reader->Read(buf, a).value(), compound->size());
  // The second packet counted too: its sample sits 500 µs above the first.
  EXPECT_EQ(f.est.queue(), 500us);
  rtc::Attributes b;
  EXPECT_EQ(reader->Read(buf, b).value(), 3u);  // garbage: bytes counted, no error
  EXPECT_FALSE(reader->Read(buf, b).has_value());
}

}  // namespace
}  // namespace agent::stream
