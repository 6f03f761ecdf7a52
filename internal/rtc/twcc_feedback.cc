// Tells the sender when each transport-wide sequence number arrived.
#include "arrival_log.h"
#include "periodic_stage.h"
#include "rtc/stages.h"

namespace rtc {
namespace {

// Reads the transport-wide sequence number from incoming RTP headers and records it with its
// arrival time in an ArrivalLog. PeriodicStage is given this function, which turns the log into
// one RTCP packet, or nothing when the log has no feedback to give.
std::vector<std::vector<rtcp::Packet>> feedback(ArrivalLog& log, const Clock&) {
  if (auto fb = log.Feedback()) return {{*fb}};
  return {};
}

int64_t micros(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

class TransportCCFeedback final : public PeriodicStage<ArrivalLog> {
 public:
  TransportCCFeedback(std::shared_ptr<Clock> clock, std::chrono::milliseconds every)
      : PeriodicStage(std::move(clock), every, &feedback) {}

  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> r) override {
    uint8_t id = ExtensionId(info, kTransportCCURI);
    // Without both the header extension and transport-cc feedback, the stream keeps its reader
    // unwrapped.
    if (id == 0 || !HasFeedback(info, "transport-cc")) return r;
    keep([](ArrivalLog&) {});
    return watchReads(std::move(r), [id, ssrc = info.ssrc, clock = clock(), start = start_](
                                        ArrivalLog& log, const RtpHeader& h, size_t) {
      const auto* e = h.GetExtension(id);
      if (!e || e->payload.size() < 2) return;
      // The number is sent high byte first: bytes 0x01, 0x02 give 258.
      log.OnPacket(ssrc, uint16_t(e->payload[0] << 8 | e->payload[1]),
                   micros(clock->Now()) - start);
    });
  }

 private:
  // Arrival times count in microseconds from the construction of this stage, so all its streams
  // share one origin.
  const int64_t start_ = micros(clock()->Now());
};

}  // namespace

std::shared_ptr<InterceptorFactory> NewTransportCCFeedbackFactory(std::chrono::milliseconds every,
                                                                  std::shared_ptr<Clock> clock) {
  return FactoryOf<TransportCCFeedback>(std::move(clock), every);
}

}  // namespace rtc
