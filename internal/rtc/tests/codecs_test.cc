#include "rtc/codecs.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

Bytes annexB(std::initializer_list<Bytes> nals, bool longCodes = true) {
  Bytes out;
  for (const auto& n : nals) {
    if (longCodes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}
Bytes nal(uint8_t header, size_t size) {
  Bytes n(size, 0);
  n[0] = header;
  for (size_t i = 1; i < size; ++i) n[i] = uint8_t(i * 7 + 1);  // no start codes inside
  return n;
}

TEST(H264, SplitsAnnexBWithBothStartCodeLengths) {
  Bytes s = {0xAA, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 0, 0};
  auto nals = SplitAnnexB(s);
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(Bytes(nals[0].begin(), nals[0].end()), (Bytes{0x67, 1, 2}));
  EXPECT_EQ(Bytes(nals[1].begin(), nals[1].end()), (Bytes{0x68, 3}));
  EXPECT_EQ(Bytes(nals[2].begin(), nals[2].end()), (Bytes{0x65, 4}));
  EXPECT_TRUE(SplitAnnexB(Bytes{}).empty());
  EXPECT_TRUE(SplitAnnexB(Bytes{0, 0, 1}).empty());
}

TEST(H264, FragmentsAtTheMtuAndReassembles) {
  const size_t mtu = 1100;
  struct Case {
    size_t size;
    size_t packets;
  };
  // A NAL of exactly the MTU goes whole; one byte more needs two fragments.
  for (Case c : {Case{1100, 1}, Case{1101, 2}, Case{3000, 3}, Case{2197, 2}, Case{2198, 3}}) {
    H264Packetizer p;
    Bytes slice = nal(0x41, c.size);
    auto payloads = p.Packetize(annexB({slice}), mtu);
    ASSERT_EQ(payloads.size(), c.packets) << c.size;
    for (const auto& pl : payloads) EXPECT_LE(pl.size(), mtu);
    if (c.packets > 1) {
      EXPECT_EQ(payloads.front()[0] & 0x1F, 28);    // FU-A
      EXPECT_EQ(payloads.front()[0] & 0xE0, 0x40);  // NRI kept
      EXPECT_EQ(payloads.front()[1], 0x80 | 1);     // start, type 1
      EXPECT_EQ(payloads.back()[1], 0x40 | 1);      // end
      for (size_t i = 1; i + 1 < payloads.size(); ++i) EXPECT_EQ(payloads[i][1], 1);
    }
    H264Depacketizer d;
    std::vector<Bytes> got;
    for (const auto& pl : payloads)
      for (auto& n : d.Push(pl)) got.push_back(n);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], slice);
  }
}

TEST(H264, ParameterSetsGoAheadOfEveryIdrAndDelimitersAreDropped) {
  H264Packetizer p;
  Bytes sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 50), aud = {0x09, 0xF0};
  // First key frame carries its own parameter sets: sent once, in order.
  auto a = p.Packetize(annexB({aud, sps, pps, idr}), 1100);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], sps);
  EXPECT_EQ(a[1], pps);
  EXPECT_EQ(a[2], idr);
  // A later key frame without them gets the remembered ones.
  auto b = p.Packetize(annexB({aud, idr}, false), 1100);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], sps);
  EXPECT_EQ(b[1], pps);
  // A delta frame gets none.
  auto c = p.Packetize(annexB({nal(0x41, 20)}), 1100);
  EXPECT_EQ(c.size(), 1u);
  // Without any parameter sets seen, an IDR goes alone.
  H264Packetizer fresh;
  EXPECT_EQ(fresh.Packetize(annexB({idr}), 1100).size(), 1u);
}

TEST(H264, DepacketizerDropsBrokenFragmentsAndReadsStapA) {
  H264Depacketizer d;
  EXPECT_TRUE(d.Push(Bytes{0x7C, 0x01, 1, 2}).empty());  // middle without a start
  EXPECT_TRUE(d.Push(Bytes{0x7C}).empty());
  auto st = d.Push(Bytes{0x78, 0, 2, 0x67, 1, 0, 1, 0x68, 0, 9});  // last length overruns
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1], Bytes{0x68});
}

TEST(Opus, OnePacketPerPayload) {
  OpusPacketizer p;
  Bytes pkt = {0xF8, 0xFF, 0xFE};
  auto out = p.Packetize(pkt, 1100);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], pkt);
  EXPECT_TRUE(p.Packetize(Bytes{}, 1100).empty());
}

}  // namespace
}  // namespace rtc
