// Asks for the packets missing from incoming streams.
#include "receive_log_stage.h"

namespace rtc {
namespace {

std::vector<std::vector<rtcp::Packet>> nacks(ReceiveLogs& logs, const Clock&) {
  std::vector<rtcp::Packet> out;
  for (const auto& [ssrc, log] : logs)
    if (auto n = log.Nack(ssrc)) out.push_back(*n);
  // An empty outer list means nothing to send this round; otherwise the requests of all streams
  // with gaps go out together in a single compound.
  if (out.empty()) return {};
  return {std::move(out)};
}

}  // namespace

std::shared_ptr<InterceptorFactory> NewNackGeneratorFactory(std::chrono::milliseconds every,
                                                            std::shared_ptr<Clock> clock) {
  return FactoryOf<ReceiveLogStage>(std::move(clock), every, &nacks, std::string("nack"));
}

}  // namespace rtc
