/*
 * Expands the run-length and vector chunks of a feedback message into one ack per packet, turning
 * the deltas into absolute times by adding them to the reference time.
 */
#include "stream/twcc.h"

namespace agent::stream {

std::vector<twccAck> parseTWCC(const twccFeedback& fb) {
  std::vector<twccAck> acks;
  // An upper bound: chunks that cover fewer packets than the count give a shorter result.
  acks.reserve(fb.statusCount);
  int64_t t = static_cast<int64_t>(fb.referenceTime) * 64000;
  uint16_t s = fb.baseSeq;
  uint32_t r = fb.statusCount;
  std::size_t nextDelta = 0;

  // Symbols past the status count (the padding of the last chunk) are ignored.
  auto take = [&](uint8_t symbol) {
    twccAck a{s, false, false, 0};
    switch (symbol) {
      case 1:
      case 2:
        a.received = true;
        // With the deltas used up, the packet still counts as received but has no time.
        if (nextDelta < fb.deltas.size()) {
          t += fb.deltas[nextDelta++];
          a.at = t;
          a.hasTime = true;
        }
        break;
      // Received without a time: it takes no delta, so later packets keep theirs.
      case 3:
        a.received = true;
        break;
      default:
        break;
    }
    acks.push_back(a);
    s = static_cast<uint16_t>(s + 1);
    r--;
  };

  for (const auto& chunk : fb.chunks) {
    if (const auto* run = std::get_if<runLengthChunk>(&chunk)) {
      for (uint32_t i = 0; i < run->runLength && r > 0; i++) take(run->symbol);
    } else if (const auto* vec = std::get_if<statusVectorChunk>(&chunk)) {
      for (std::size_t i = 0; i < vec->symbols.size() && r > 0; i++) take(vec->symbols[i]);
    }
  }
  return acks;
}

}  // namespace agent::stream
