// Reports what each outgoing stream has sent, and the RTP time that goes with
// the wall time now, so the receiver can synchronise audio and video.
#include <map>

#include "periodic_stage.h"
#include "rtc/stages.h"

namespace rtc {
namespace {

// What one outgoing stream has sent. Not thread-safe: its stage holds the lock.
struct SentSoFar {
  explicit SentSoFar(uint32_t rate) : clockRate(rate) {}
  uint32_t clockRate;
  uint32_t packets = 0, octets = 0, lastTs = 0;
  Clock::TimePoint lastAt;

  void OnPacket(uint32_t timestamp, size_t payloadSize, Clock::TimePoint now) {
    ++packets;
    octets += uint32_t(payloadSize);
    lastTs = timestamp;
    lastAt = now;
  }
  // The RTP time now is extrapolated from the last packet's.
  std::optional<rtcp::SenderReport> Report(uint32_t ssrc, Clock::TimePoint now,
                                           uint64_t ntp) const {
    if (!packets) return std::nullopt;
    auto since = std::chrono::duration<double>(now - lastAt).count();
    uint32_t ts = lastTs + uint32_t(since * clockRate);
    return rtcp::SenderReport{ssrc, ntp, ts, packets, octets, {}};
  }
};
using SentStreams = std::map<uint32_t, SentSoFar>;

uint64_t ntpTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  uint64_t secs = uint64_t(us / 1000000) + 2208988800ull;
  uint64_t frac = (uint64_t(us % 1000000) << 32) / 1000000;
  return secs << 32 | frac;
}

// One compound per stream, as each report stands on its own.
std::vector<std::vector<rtcp::Packet>> senderReports(SentStreams& streams, const Clock& clock) {
  std::vector<std::vector<rtcp::Packet>> out;
  auto now = clock.Now();
  for (const auto& [ssrc, s] : streams)
    if (auto sr = s.Report(ssrc, now, ntpTime(clock.WallNow()))) out.push_back({*sr});
  return out;
}

class SenderReports final : public PeriodicStage<SentStreams> {
 public:
  SenderReports(std::shared_ptr<Clock> clock, std::chrono::milliseconds every)
      : PeriodicStage(std::move(clock), every, &senderReports) {}

  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RtpWriter> w) override {
    uint32_t ssrc = info.ssrc;
    keep([&](SentStreams& s) { s.insert_or_assign(ssrc, SentSoFar(info.clockRate)); });
    return watchWrites(std::move(w), [ssrc, clock = clock()](SentStreams& s, const RtpHeader& h,
                                                             std::span<const uint8_t> p) {
      if (auto it = s.find(ssrc); it != s.end())
        it->second.OnPacket(h.timestamp, p.size(), clock->Now());
    });
  }
  void UnbindLocalStream(const StreamInfo& info) override {
    edit([ssrc = info.ssrc](SentStreams& s) { s.erase(ssrc); });
  }
};

}  // namespace

std::shared_ptr<InterceptorFactory> NewSenderReportFactory(std::chrono::milliseconds every,
                                                           std::shared_ptr<Clock> clock) {
  return FactoryOf<SenderReports>(std::move(clock), every);
}

}  // namespace rtc
