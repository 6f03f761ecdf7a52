// The last packets of one outgoing stream, kept to be sent again when the
// receiver reports them lost. Not thread-safe: its stage holds the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtc/clock.h"
#include "rtc/rtp.h"

namespace rtc {

class SendHistory {
 public:
  struct Packet {
    RtpHeader header;
    Bytes payload;
  };

  // Keeps the last `size` packets (at least one).
  explicit SendHistory(size_t size);
  void Record(const RtpHeader& header, std::span<const uint8_t> payload);
  // The packet to send again for seq, if it is still kept and may be resent now.
  std::optional<Packet> Resend(uint16_t seq, Clock::TimePoint now);

 private:
  // What a peer's NACKs can make us send is bounded, so that a small NACK
  // never turns into many times its size on the wire: each packet is resent
  // at most once per kResendSpacing (a receiver asks again only after a round
  // trip), and the bytes resent stay within half of the bytes the stream sends
  // (every byte sent earns a credit; a resent byte costs two).
  static constexpr auto kResendSpacing = std::chrono::milliseconds(100);
  static constexpr int64_t kResendCreditRoom = 512 * 1024;

  struct Slot {
    Packet packet;
    bool ok = false;
    std::optional<Clock::TimePoint> resentAt;
  };
  std::vector<Slot> slots_;
  int64_t credit_ = 0;
};

}  // namespace rtc
