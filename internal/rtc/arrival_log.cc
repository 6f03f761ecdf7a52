#include "arrival_log.h"

#include <vector>

namespace rtc {

void ArrivalLog::OnPacket(uint32_t mediaSsrc, uint16_t seq, int64_t arrivalUs) {
  mediaSsrc_ = mediaSsrc;
  arrivals_[seq] = arrivalUs;
}

std::optional<rtcp::TransportLayerCC> ArrivalLog::Feedback() {
  if (arrivals_.empty()) return std::nullopt;
  // Order by sequence relative to the oldest unreported one, so a wrap
  // from 65535 to 0 stays in order.
  uint16_t base = hasNext_ ? next_ : arrivals_.begin()->first;
  if (!hasNext_) {
    // First report: start at the lowest number on the near side of a wrap.
    uint16_t maxSeen = arrivals_.rbegin()->first;
    for (auto& [s, t] : arrivals_)
      if (uint16_t(maxSeen - s) < 0x8000) {
        base = s;
        break;
      }
  }
  uint16_t last = base;
  for (auto& [s, t] : arrivals_)
    if (uint16_t(s - base) < 0x8000 && uint16_t(s - base) >= uint16_t(last - base)) last = s;
  std::vector<rtcp::TwccArrival> list;
  for (uint16_t s = base;; ++s) {
    auto it = arrivals_.find(s);
    rtcp::TwccArrival a{s, std::nullopt};
    if (it != arrivals_.end()) a.arrivalUs = it->second;
    list.push_back(a);
    if (s == last || list.size() >= kMaxPerFeedback) break;
  }
  next_ = uint16_t(list.back().sequence + 1);
  hasNext_ = true;
  arrivals_.clear();
  return rtcp::BuildTransportCC(0, mediaSsrc_, fbCount_++, list);
}

}  // namespace rtc
