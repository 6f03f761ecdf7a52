#include "rtc/rtcp.h"

#include <gtest/gtest.h>

namespace rtc::rtcp {
namespace {

TEST(Rtcp, CompoundOfEveryKindRoundTrips) {
  ReceptionReport rr{0x11, 12, -5, 70000, 33, 0x12345678, 99};
  std::vector<Packet> in = {
      SenderReport{1, 0x0102030405060708ull, 90000, 10, 1000, {rr}},
      ReceiverReport{2, {rr, rr}},
      SourceDescription{{{1, {{1, "cname-de-prueba"}}}, {2, {{1, "x"}, {2, "nombre"}}}}},
      Goodbye{{1, 2}, "adiós"},
      TransportLayerNack{3, 4, {{100, 0x8001}}},
      PictureLossIndication{5, 6},
      FullIntraRequest{7, 0, {{8, 3}}},
  };
  auto raw = Marshal(in);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size() % 4, 0u);
  auto out = Unmarshal(*raw);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  ASSERT_EQ(out->size(), in.size());
  auto& sr = std::get<SenderReport>((*out)[0]);
  EXPECT_EQ(sr.ntpTime, 0x0102030405060708ull);
  EXPECT_EQ(sr.octetCount, 1000u);
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0].totalLost, -5);
  EXPECT_EQ(sr.reports[0].lastSequenceNumber, 70000u);
  EXPECT_EQ(std::get<ReceiverReport>((*out)[1]).reports.size(), 2u);
  auto& sd = std::get<SourceDescription>((*out)[2]);
  ASSERT_EQ(sd.chunks.size(), 2u);
  EXPECT_EQ(sd.chunks[0].items[0].text, "cname-de-prueba");
  EXPECT_EQ(sd.chunks[1].items[1].text, "nombre");
  EXPECT_EQ(std::get<Goodbye>((*out)[3]).reason, "adiós");
  auto& nack = std::get<TransportLayerNack>((*out)[4]);
  EXPECT_EQ(nack.mediaSsrc, 4u);
  EXPECT_EQ(nack.Sequences(), (std::vector<uint16_t>{100, 101, 116}));
  EXPECT_EQ(std::get<PictureLossIndication>((*out)[5]).mediaSsrc, 6u);
  auto& fir = std::get<FullIntraRequest>((*out)[6]);
  ASSERT_EQ(fir.entries.size(), 1u);
  EXPECT_EQ(fir.entries[0].ssrc, 8u);
  EXPECT_EQ(fir.entries[0].sequenceNumber, 3);
  EXPECT_EQ(DestinationSsrcs((*out)[6]), (std::vector<uint32_t>{0, 8}));
}

TEST(Rtcp, NackPairsCoverWrapAndLongGaps) {
  std::vector<uint16_t> seqs = {65534, 65535, 0, 15, 40};
  auto pairs = TransportLayerNack::PairsFor(seqs);
  ASSERT_EQ(pairs.size(), 3u);  // 15 is 17 after 65534: out of the first mask
  EXPECT_EQ(pairs[0].packetId, 65534);
  TransportLayerNack n{0, 0, pairs};
  EXPECT_EQ(n.Sequences(), seqs);
}

TEST(Rtcp, UnknownKindsAreKeptRaw) {
  // An APP packet and a REMB (PSFB FMT 15).
  Bytes app = {0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  Bytes remb = {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0, 0, 0};
  Bytes both = app;
  both.insert(both.end(), remb.begin(), remb.end());
  auto out = Unmarshal(both);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(std::get<RawPacket>((*out)[0]).data, app);
  EXPECT_EQ(std::get<RawPacket>((*out)[1]).type, kPSFB);
  EXPECT_EQ(*Marshal(*out), both);
}

TEST(Rtcp, MalformedCompoundsAreErrors) {
  std::vector<Bytes> bad = {
      {},
      {0x80, 201, 0},
      {0x40, 201, 0, 1, 0, 0, 0, 1},                  // version 1
      {0x80, 201, 0, 5, 0, 0, 0, 1},                  // length beyond data
      {0x81, 201, 0, 1, 0, 0, 0, 1},                  // one report block announced, none there
      {0x80, 200, 0, 1, 0, 0, 0, 1},                  // sender report cut
      {0x81, 202, 0, 1, 0, 0, 0, 1},                  // SDES without end of list
      {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'},  // SDES item longer than packet
      {0x82, 203, 0, 1, 0, 0, 0, 1},                  // BYE with 2 sources, room for 1
      {0x80, 203, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},      // then a bare header cut short
      {0xA0, 201, 0, 1, 0, 0, 0, 9},                  // padding larger than body
      {0xA0, 201, 0, 1, 0, 0, 0, 0},                  // padding count 0
      {0x81, 205, 0, 1, 0, 0, 0, 1},                  // NACK without media SSRC
      {0x8F, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 5},  // TWCC cut before its counts
  };
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(Unmarshal(bad[i]).has_value()) << i;
}

// The feedback from the worked example: reference time 1, base 65535, three
// packets received 1000, 250 and 500 µs apart in one run-length chunk.
TEST(Rtcp, TransportFeedbackParsesChunksAndDeltas) {
  Bytes raw = {0x8F, 205,  0, 6,              // header, 7 words
               0,    0,    0, 1, 0, 0, 0, 2,  // sender, media
               0xFF, 0xFF, 0, 3,              // base 65535, count 3
               0,    0,    1, 7,              // reference time 1, feedback count 7
               0x20, 0x03,                    // run length: symbol 1 x 3
               4,    1,    2, 0, 0, 0};       // deltas 4, 1, 2 (x250 µs), padding
  auto out = Unmarshal(raw);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  auto& cc = std::get<TransportLayerCC>((*out)[0]);
  EXPECT_EQ(cc.baseSequenceNumber, 65535);
  EXPECT_EQ(cc.packetStatusCount, 3);
  EXPECT_EQ(cc.referenceTime, 1u);
  EXPECT_EQ(cc.fbPktCount, 7);
  ASSERT_EQ(cc.chunks.size(), 1u);
  EXPECT_EQ(cc.chunks[0].kind, TwccChunk::kRunLength);
  EXPECT_EQ(cc.chunks[0].runLength, 3);
  ASSERT_EQ(cc.recvDeltas.size(), 3u);
  EXPECT_EQ(cc.recvDeltas[0].deltaUs, 1000);
  EXPECT_EQ(cc.recvDeltas[1].deltaUs, 250);
  EXPECT_EQ(cc.recvDeltas[2].deltaUs, 500);
}

TEST(Rtcp, TransportFeedbackVectorsLargeAndNegativeDeltas) {
  // A 2-bit vector: received small, not received, received large (negative).
  Bytes raw = {0x8F, 205, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0, 3, 0, 0, 2, 0, 0xD2,
               0x00,                     // 1 1 | 01 00 10 00 00 00 00 ->
                                         // symbols 1,0,2,0,0,0,0
               8, 0xFF, 0xFC, 0, 0, 0};  // small 8, large -4, padding
  auto out = Unmarshal(raw);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  auto& cc = std::get<TransportLayerCC>((*out)[0]);
  ASSERT_EQ(cc.chunks.size(), 1u);
  EXPECT_EQ(cc.chunks[0].symbolSize, 1);
  EXPECT_EQ(cc.chunks[0].symbols, (std::vector<uint8_t>{1, 0, 2, 0, 0, 0, 0}));
  ASSERT_EQ(cc.recvDeltas.size(), 2u);
  EXPECT_EQ(cc.recvDeltas[0].deltaUs, 2000);
  EXPECT_EQ(cc.recvDeltas[1].deltaUs, -1000);
  EXPECT_EQ(cc.recvDeltas[1].type, kReceivedLarge);
  // Deltas announced by the statuses but missing from the packet.
  Bytes cut = {0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0, 3, 0, 0, 2, 0, 0xD2, 0x00, 8, 0};
  EXPECT_FALSE(Unmarshal(cut).has_value());
}

TEST(Rtcp, BuiltTransportFeedbackParsesBackToTheSameArrivals) {
  std::vector<TwccArrival> arr;
  int64_t t = 5 * 64000 + 123;
  for (uint16_t i = 0; i < 40; ++i) {
    uint16_t seq = uint16_t(65520 + i);  // wraps
    if (i % 9 == 4) {
      arr.push_back({seq, std::nullopt});
      continue;
    }
    t += (i == 20) ? 70000 : (i == 30 ? -3000 : 1000);  // one large, one negative
    arr.push_back({seq, t});
  }
  auto fb = BuildTransportCC(1, 2, 9, arr);
  auto raw = Marshal(Packet{fb});
  ASSERT_TRUE(raw.has_value());
  auto back = Unmarshal(*raw);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  auto& cc = std::get<TransportLayerCC>((*back)[0]);
  EXPECT_EQ(cc.baseSequenceNumber, 65520);
  EXPECT_EQ(cc.packetStatusCount, 40);
  // Re-expand: received ones get their times back to 250 µs precision.
  int64_t clock = int64_t(cc.referenceTime) * 64000;
  size_t d = 0, k = 0;
  for (const auto& c : cc.chunks) {
    auto syms =
        c.kind == TwccChunk::kRunLength ? std::vector<uint8_t>(c.runLength, c.symbol) : c.symbols;
    for (uint8_t s : syms) {
      if (k == arr.size()) break;
      if (!arr[k].arrivalUs) {
        EXPECT_EQ(s, kNotReceived) << k;
      } else {
        ASSERT_LT(d, cc.recvDeltas.size());
        clock += cc.recvDeltas[d++].deltaUs;
        EXPECT_NEAR(double(clock), double(*arr[k].arrivalUs), 250.0 * double(d)) << k;
      }
      ++k;
    }
  }
  EXPECT_EQ(k, arr.size());
}

}  // namespace
}  // namespace rtc::rtcp
