// What arrived of one incoming stream, for NACKs and reception reports. Not
// thread-safe: its stage holds the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "rtc/rtcp.h"

namespace rtc {

class ReceiveLog {
 public:
  void OnPacket(uint16_t seq);
  // The sequence numbers still missing, oldest first; asked again at every
  // call until they arrive or fall out of the log.
  std::optional<rtcp::TransportLayerNack> Nack(uint32_t mediaSsrc) const;
  // What was received since the previous report; none before the first packet.
  std::optional<rtcp::ReceptionReport> Report(uint32_t ssrc);

 private:
  static constexpr size_t kMaxMissing = 1000;

  bool started_ = false;
  uint16_t maxSeq_ = 0;
  uint32_t cycles_ = 0;
  uint32_t baseSeq_ = 0;
  uint64_t received_ = 0;
  uint64_t expectedPrior_ = 0, receivedPrior_ = 0;
  std::set<uint16_t> missing_;
};

}  // namespace rtc
