/*
 * Answers two questions about a StreamInfo by scanning its lists; ExtensionId gives 0 when the URI
 * is absent and the last match when it repeats.
 */
#include "rtc/stages.h"

#include <algorithm>

namespace rtc {

uint8_t ExtensionId(const StreamInfo& info, std::string_view uri) {
  uint8_t id = 0;
  for (const auto& e : info.rtpHeaderExtensions)
    if (e.uri == uri) id = e.id;
  return id;
}
bool HasFeedback(const StreamInfo& info, std::string_view type, std::string_view parameter) {
  return std::any_of(info.rtcpFeedback.begin(), info.rtcpFeedback.end(),
                     [&](const auto& f) { return f.type == type && f.parameter == parameter; });
}

}  // namespace rtc
