// When each transport-wide sequence number arrived, for transport-wide
// feedback. Not thread-safe: its stage holds the lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "rtc/rtcp.h"

namespace rtc {

class ArrivalLog {
 public:
  // arrivalUs: microseconds since a start of the caller's choosing, the same
  // for every packet.
  void OnPacket(uint32_t mediaSsrc, uint16_t seq, int64_t arrivalUs);
  // Feedback on what arrived since the previous feedback, from the first
  // number not yet reported; none when nothing arrived.
  std::optional<rtcp::TransportLayerCC> Feedback();

 private:
  static constexpr size_t kMaxPerFeedback = 5000;

  std::map<uint16_t, int64_t> arrivals_;
  uint16_t next_ = 0;
  bool hasNext_ = false;
  uint32_t mediaSsrc_ = 0;
  uint8_t fbCount_ = 0;
};

}  // namespace rtc
