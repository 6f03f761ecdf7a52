// What the stages keep per stream, driven packet by packet without a stage,
// a lock or a clock.
#include <gtest/gtest.h>

#include "arrival_log.h"
#include "receive_log.h"

namespace rtc {
namespace {

TEST(ReceiveLog, NacksAndReportsFollowWhatArrived) {
  struct Case {
    const char* name;
    std::vector<uint16_t> arrived;
    std::vector<uint16_t> nack;  // oldest first
    int32_t totalLost;
    uint32_t lastSequenceNumber;
    uint8_t fractionLost;
  };
  const Case cases[] = {
      {"in order", {10, 11, 12}, {}, 0, 12, 0},
      {"a gap", {10, 13}, {11, 12}, 2, 13, 128},
      {"a late packet fills its place", {10, 13, 11}, {12}, 1, 13, 64},
      {"across the wrap, counted", {65534, 1}, {65535, 0}, 2, 0x10001, 128},
      {"a packet older than the first counts as received", {10, 12, 9}, {11}, 0, 12, 0},
      {"a duplicate makes the loss negative", {10, 10, 11}, {}, -1, 11, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveLog log;
    for (uint16_t s : c.arrived) log.OnPacket(s);
    auto nack = log.Nack(7);
    EXPECT_EQ(nack ? nack->Sequences() : std::vector<uint16_t>{}, c.nack);
    if (nack) {
      EXPECT_EQ(nack->mediaSsrc, 7u);
    }
    auto r = log.Report(7);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ssrc, 7u);
    EXPECT_EQ(r->totalLost, c.totalLost);
    EXPECT_EQ(r->lastSequenceNumber, c.lastSequenceNumber);
    EXPECT_EQ(r->fractionLost, c.fractionLost);
  }
}

TEST(ReceiveLog, EachReportCountsItsOwnIntervalAndNothingBeforeTheFirstPacket) {
  ReceiveLog log;
  EXPECT_FALSE(log.Report(1).has_value());
  for (uint16_t s : {1, 3}) log.OnPacket(s);  // 1 lost of 3
  EXPECT_EQ(log.Report(1)->fractionLost, 85);
  for (uint16_t s : {4, 5, 6}) log.OnPacket(s);
  auto r = log.Report(1);
  EXPECT_EQ(r->fractionLost, 0) << "the loss before the previous report is not counted again";
  EXPECT_EQ(r->totalLost, 1);
}

TEST(ReceiveLog, KeepsTheNewestThousandMissing) {
  ReceiveLog log;
  log.OnPacket(10);
  log.OnPacket(2011);  // 11..2010 missing
  auto seqs = log.Nack(1)->Sequences();
  ASSERT_EQ(seqs.size(), 1000u);
  EXPECT_EQ(seqs.front(), 1011);
  EXPECT_EQ(seqs.back(), 2010);
}

TEST(ArrivalLog, FeedbackStartsOnTheNearSideOfAWrapAndGoesOnFromThere) {
  ArrivalLog log;
  EXPECT_FALSE(log.Feedback().has_value());
  int64_t t = 0;
  for (uint16_t s : {65534, 65535, 1}) log.OnPacket(5, s, t += 1000);
  auto first = log.Feedback();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->mediaSsrc, 5u);
  EXPECT_EQ(first->baseSequenceNumber, 65534);
  EXPECT_EQ(first->packetStatusCount, 4) << "65534, 65535, 0 (lost), 1";
  EXPECT_EQ(first->recvDeltas.size(), 3u);
  EXPECT_EQ(first->fbPktCount, 0);
  EXPECT_FALSE(log.Feedback().has_value()) << "nothing new arrived";
  log.OnPacket(6, 4, 9000);
  auto second = log.Feedback();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->mediaSsrc, 6u) << "the stream of the latest packet";
  EXPECT_EQ(second->baseSequenceNumber, 2) << "from the first number not yet reported";
  EXPECT_EQ(second->packetStatusCount, 3);
  EXPECT_EQ(second->recvDeltas.size(), 1u);
  EXPECT_EQ(second->fbPktCount, 1);
}

}  // namespace
}  // namespace rtc
