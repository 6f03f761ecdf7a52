#include "rtc/rtp.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

TEST(Rtp, HeaderWithCsrcsAndOneByteExtensionsRoundTrips) {
  RtpPacket p;
  p.header.marker = true;
  p.header.payloadType = 102;
  p.header.sequenceNumber = 65535;
  p.header.timestamp = 0xDEADBEEF;
  p.header.ssrc = 0x01020304;
  p.header.csrc = {7, 8};
  ASSERT_TRUE(p.header.SetExtension(3, Bytes{0xAB, 0xCD}).has_value());
  ASSERT_TRUE(p.header.SetExtension(1, Bytes{'0'}).has_value());
  p.payload = {1, 2, 3, 4, 5};
  EXPECT_EQ(p.header.extensionProfile, kOneByteProfile);
  // 12 + 8 CSRC + 4 block header + (3 + 2 = 5, padded to 8).
  EXPECT_EQ(p.header.MarshalSize(), 32u);
  auto raw = p.Marshal();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 37u);
  auto back = RtpPacket::Unmarshal(*raw);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(back->header.marker);
  EXPECT_EQ(back->header.payloadType, 102);
  EXPECT_EQ(back->header.sequenceNumber, 65535);
  EXPECT_EQ(back->header.timestamp, 0xDEADBEEF);
  EXPECT_EQ(back->header.csrc, (std::vector<uint32_t>{7, 8}));
  ASSERT_NE(back->header.GetExtension(3), nullptr);
  EXPECT_EQ(back->header.GetExtension(3)->payload, (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(back->header.GetExtension(1)->payload, (Bytes{'0'}));
  EXPECT_EQ(back->header.GetExtension(2), nullptr);
  EXPECT_EQ(back->payload, p.payload);
}

TEST(Rtp, ExtensionsThatDoNotFitOneByteMoveToTwoByteForm) {
  struct Case {
    uint8_t id;
    size_t len;
  };
  for (Case c : {Case{15, 2}, Case{2, 17}, Case{200, 1}, Case{4, 0}}) {
    RtpHeader h;
    ASSERT_TRUE(h.SetExtension(1, Bytes{9}).has_value());
    ASSERT_TRUE(h.SetExtension(c.id, Bytes(c.len, 0x55)).has_value());
    EXPECT_EQ(h.extensionProfile, kTwoByteProfile) << int(c.id) << "/" << c.len;
    Bytes out;
    ASSERT_TRUE(h.MarshalTo(out).has_value());
    EXPECT_EQ(out.size(), h.MarshalSize());
    size_t n = 0;
    auto back = RtpHeader::Unmarshal(out, &n);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(n, out.size());
    ASSERT_NE(back->GetExtension(c.id), nullptr);
    EXPECT_EQ(back->GetExtension(c.id)->payload.size(), c.len);
    EXPECT_EQ(back->GetExtension(1)->payload, Bytes{9});
  }
}

TEST(Rtp, OneByteParserSkipsPaddingAndStopsAtReservedId) {
  // Block: ext id 1 len 1, a padding byte, id 15 (stop), then bytes that
  // would otherwise parse as an extension.
  Bytes raw = {0x90, 102,  0, 1, 0,    0,    0,    1,    0,    0,    0, 2,
               0xBE, 0xDE, 0, 2, 0x10, 0xAA, 0x00, 0xF0, 0x20, 0xBB, 0, 0};
  auto h = RtpHeader::Unmarshal(raw, nullptr);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->extensions.size(), 1u);
  EXPECT_EQ(h->extensions[0].payload, Bytes{0xAA});
}

TEST(Rtp, MalformedPacketsAreErrors) {
  Bytes good = {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_TRUE(RtpPacket::Unmarshal(good).has_value());
  std::vector<Bytes> bad = {
      {},
      Bytes(11, 0x80),
      {0x40, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2},                          // version 1
      {0x82, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1},              // 2 CSRCs, room for 1
      {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE},              // extension header cut
      {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0, 9, 1, 2},  // block longer than data
      {0x90, 0x60, 0,    1,    0, 0, 0,    1, 0, 0,
       0,    2,    0xBE, 0xDE, 0, 1, 0x1F, 0, 0, 0},  // element overruns
      {0x90, 0x60, 0,    1,    0, 0, 0, 1, 0, 0,
       0,    2,    0x10, 0x00, 0, 1, 5, 9, 0, 0},           // two-byte overruns
      {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2},           // padding, no payload
      {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 9},  // padding beyond payload
      {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 0},  // padding count 0
  };
  for (size_t i = 0; i < bad.size(); ++i)
    EXPECT_FALSE(RtpPacket::Unmarshal(bad[i]).has_value()) << i;
}

TEST(Rtp, PaddingIsStrippedFromThePayload) {
  RtpPacket p;
  p.payload = {1, 2, 3};
  p.paddingSize = 4;
  auto raw = p.Marshal();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 19u);
  auto back = RtpPacket::Unmarshal(*raw);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(back->paddingSize, 4);
}

TEST(Rtp, SequenceComparisonWraps) {
  EXPECT_TRUE(SeqNewer(0, 65535));
  EXPECT_TRUE(SeqNewer(10, 65530));
  EXPECT_FALSE(SeqNewer(65535, 0));
  EXPECT_FALSE(SeqNewer(5, 5));
  EXPECT_TRUE(SeqNewer(0x8000 - 1, 0));
}

TEST(Rtp, DemultiplexingFollowsTheFirstByte) {
  EXPECT_TRUE(LooksLikeDtls(Bytes{22, 0xFE, 0xFD}));
  EXPECT_FALSE(LooksLikeDtls(Bytes{0, 1}));  // STUN
  Bytes rtp = {0x80, 102, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2};
  Bytes rtcp = {0x80, 201, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_TRUE(LooksLikeRtp(rtp));
  EXPECT_FALSE(IsRtcp(rtp));
  EXPECT_TRUE(IsRtcp(rtcp));
  EXPECT_FALSE(LooksLikeRtp(Bytes{0x80, 102}));
}

}  // namespace
}  // namespace rtc
