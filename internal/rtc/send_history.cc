/*
 * Keeps packets in a ring indexed by sequence number modulo its size, so Record overwrites
 * whatever shared the slot and Resend must check that the number still matches.
 */
#include "send_history.h"

#include <algorithm>

namespace rtc {

SendHistory::SendHistory(size_t size) : slots_(std::max<size_t>(size, 1)) {}

void SendHistory::Record(const RtpHeader& header, std::span<const uint8_t> payload) {
  auto& slot = slots_[header.sequenceNumber % slots_.size()];
  slot.packet.header = header;
  slot.packet.payload.assign(payload.begin(), payload.end());
  slot.ok = true;
  slot.resentAt.reset();
  credit_ = std::min<int64_t>(credit_ + int64_t(payload.size()), kResendCreditRoom);
}

std::optional<SendHistory::Packet> SendHistory::Resend(uint16_t seq, Clock::TimePoint now) {
  auto& slot = slots_[seq % slots_.size()];
  if (!slot.ok || slot.packet.header.sequenceNumber != seq) return std::nullopt;
  if (slot.resentAt && now - *slot.resentAt < kResendSpacing) return std::nullopt;
  int64_t cost = 2 * int64_t(slot.packet.payload.size());
  // Resending 1000 payload bytes costs 2000, so that much credit must have been earned by Record
  // first.
  if (cost > credit_) return std::nullopt;
  credit_ -= cost;
  slot.resentAt = now;
  return slot.packet;
}

}  // namespace rtc
