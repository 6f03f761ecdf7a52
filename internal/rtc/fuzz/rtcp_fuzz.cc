// Feeds arbitrary bytes to the RTCP compound parser; what parses must build
// again and parse to the same number of packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/rtcp.h"
#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)rtc::RtpPacket::Unmarshal(in);
  auto pkts = rtc::rtcp::Unmarshal(in);
  if (!pkts) return 0;
  for (const auto& p : *pkts) (void)rtc::rtcp::DestinationSsrcs(p);
  auto again = rtc::rtcp::Marshal(*pkts);
  if (again) {
    auto back = rtc::rtcp::Unmarshal(*again);
    if (back && back->size() != pkts->size()) std::abort();
  }
  return 0;
}
