// Transport-wide feedback as a peer may write it: RTCP bytes read as compound
// packets, each feedback packet expanded into acknowledgements and fed to the
// estimator, whose clock moves on between packets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "rtc/rtcp.h"
#include "stream/bwe.h"
#include "stream/estimator.h"
#include "stream/twcc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The first two bytes: the first transport-wide sequence number sent; the
  // third: how many packets went out from there (a few hundred at most).
  uint16_t first = uint16_t(data[0] << 8 | data[1]);
  int sent = data[2] * 2;
  std::span<const uint8_t> rest(data + 3, size - 3);
  base::Clock::time_point now = base::Clock::time_point() + std::chrono::hours(1);
  agent::stream::estimator est(
      3'000'000, [](int64_t) {}, [&] { return now; });
  for (int i = 0; i < sent; i++) {
    est.onSent(uint16_t(first + i), 1200);
    now += std::chrono::milliseconds(1);
  }
  auto pkts = rtc::rtcp::Unmarshal(rest);
  if (!pkts) return 0;
  for (const auto& p : *pkts) {
    const auto* cc = std::get_if<rtc::rtcp::TransportLayerCC>(&p);
    if (!cc) continue;
    auto fb = agent::stream::toFeedback(*cc);
    auto acks = agent::stream::parseTWCC(fb);
    if (acks.size() > fb.statusCount) __builtin_trap();  // one per status at most
    est.onFeedback(fb);
    now += std::chrono::milliseconds(20);
  }
  (void)est.queue();
  return 0;
}
