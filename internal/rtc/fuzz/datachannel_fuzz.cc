// A peer's data-channel traffic as the SCTP stack hands it over: parts of
// messages on streams, put back together under a small bound, and the
// establishment messages among them read; an open request that reads must
// build again into one that reads the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/dcep.h"
#include "rtc/reassembly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc::MessageReassembly parts(4096);
  // Records of [stream id][flags: bit 0 ends the message][length][bytes].
  size_t i = 0;
  while (i + 3 <= size) {
    uint16_t sid = data[i];
    bool last = data[i + 1] & 1;
    size_t len = std::min<size_t>(data[i + 2] * 32u, size - i - 3);
    std::span<const uint8_t> part(data + i + 3, len);
    i += 3 + len;
    auto whole = parts.Add(sid, part, last);
    if (!whole) continue;
    if (whole->size() > 4096) __builtin_trap();
    auto open = rtc::dcep::ParseOpen(*whole);
    if (!open) continue;
    auto again = rtc::dcep::ParseOpen(rtc::dcep::OpenMessage(*open));
    if (!again || again->label != open->label || again->protocol != open->protocol ||
        again->ordered != open->ordered || again->maxRetransmits != open->maxRetransmits ||
        again->maxPacketLifeTime != open->maxPacketLifeTime)
      __builtin_trap();
  }
  return 0;
}
