// Transport-wide congestion control feedback, as the bandwidth estimator
// consumes it: the decoded fields of one feedback packet, and its expansion
// into one acknowledgement per sequence number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace agent::stream {

// One packet chunk of a feedback packet.
struct runLengthChunk {
  uint8_t symbol = 0;
  uint16_t runLength = 0;
};
struct statusVectorChunk {
  std::vector<uint8_t> symbols;  // 1-bit symbols are 0 or 1; 2-bit ones 0 to 3
};
using packetChunk = std::variant<std::monostate, runLengthChunk, statusVectorChunk>;

struct twccFeedback {
  uint16_t baseSeq = 0;
  uint16_t statusCount = 0;
  uint32_t referenceTime = 0;  // 24 bits, units of 64 ms
  uint8_t fbCount = 0;
  std::vector<packetChunk> chunks;
  std::vector<int64_t> deltas;  // receive deltas, microseconds
};

struct twccAck {
  uint16_t seq = 0;
  bool received = false;
  bool hasTime = false;
  int64_t at = 0;  // arrival time on the receiver's clock, microseconds
  bool operator==(const twccAck&) const = default;
};

std::vector<twccAck> parseTWCC(const twccFeedback& fb);

}  // namespace agent::stream
