/*
 * Checks parseTWCC against hand-built feedback: each row gives a feedback value and the exact list
 * of acks expected, in sequence order. The rows cover wrapping sequence numbers, counts that end
 * inside a chunk, missing deltas and symbols that carry no time.
 */
#include "stream/twcc.h"

#include <gtest/gtest.h>

namespace agent::stream {

// gtest finds this by the argument's namespace, so it sits outside the unnamed one; without it a
// failed comparison would not show the fields by name order.
void PrintTo(const twccAck& a, std::ostream* o) {
  *o << "{" << a.seq << "," << a.received << "," << a.hasTime << "," << a.at << "}";
}

namespace {

TEST(ParseTWCC, Cases) {
  struct Case {
    const char* name;
    twccFeedback fb;
    std::vector<twccAck> want;
  };
  // In the first row the reference time 1 gives 64000, and the deltas 1000, 250 and 500 add up to
  // 65000, 65250 and 65750. In the mixed row the count of 6 leaves only two packets for the run of
  // 50, so the fifth delta stays unused.
  const Case cases[] = {
      {"sequence wraps, deltas accumulate from the reference time",
       {65535, 3, 1, 0, {runLengthChunk{1, 3}}, {1000, 250, 500}},
       {{65535, true, true, 65000}, {0, true, true, 65250}, {1, true, true, 65750}}},
      {"vector symbols past the count are ignored",
       {10,
        5,
        0,
        0,
        {statusVectorChunk{{1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}}},
        {100, 200, 300, 400, 500, 600}},
       {{10, true, true, 100},
        {11, false, false, 0},
        {12, true, true, 300},
        {13, true, true, 600},
        {14, false, false, 0}}},
      {"deltas run out",
       {0, 2, 0, 0, {runLengthChunk{2, 2}}, {-250}},
       {{0, true, true, -250}, {1, true, false, 0}}},
      {"symbol 3 and unknown symbols",
       {7, 3, 2, 0, {statusVectorChunk{{3, 2, 9}}}, {4000}},
       {{7, true, false, 0}, {8, true, true, 132000}, {9, false, false, 0}}},
      {"mixed chunks, empty entries skipped, count stops a run",
       {100,
        6,
        0,
        0,
        {runLengthChunk{0, 2}, std::monostate{}, statusVectorChunk{{1, 1}}, runLengthChunk{1, 50}},
        {10, 20, 30, 40, 50}},
       {{100, false, false, 0},
        {101, false, false, 0},
        {102, true, true, 10},
        {103, true, true, 30},
        {104, true, true, 60},
        {105, true, true, 100}}},
      {"no chunks", {5, 4, 0, 0, {}, {1}}, {}},
      {"zero count", {5, 0, 0, 0, {runLengthChunk{1, 4}}, {1}}, {}},
      {"24-bit reference time is not unwrapped",
       {0, 1, 0xFFFFFF, 0, {runLengthChunk{1, 1}}, {0}},
       {{0, true, true, int64_t{0xFFFFFF} * 64000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTWCC(c.fb), c.want) << c.name;
}

}  // namespace
}  // namespace agent::stream
