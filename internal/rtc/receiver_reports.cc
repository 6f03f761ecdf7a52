// Reports on every incoming stream: loss and the highest sequence number.
#include "receive_log_stage.h"

namespace rtc {
namespace {

// One report packet holds at most 31 reception reports.
constexpr size_t kMaxReports = 31;

std::vector<std::vector<rtcp::Packet>> receiverReport(ReceiveLogs& logs, const Clock&) {
  rtcp::ReceiverReport rr;
  for (auto& [ssrc, log] : logs) {
    if (auto r = log.Report(ssrc)) rr.reports.push_back(*r);
    if (rr.reports.size() == kMaxReports) break;
  }
  if (rr.reports.empty()) return {};
  return {{rr}};
}

}  // namespace

std::shared_ptr<InterceptorFactory> NewReceiverReportFactory(std::chrono::milliseconds every,
                                                             std::shared_ptr<Clock> clock) {
  return FactoryOf<ReceiveLogStage>(std::move(clock), every, &receiverReport, std::string());
}

}  // namespace rtc
