// The periodic stages that report on incoming streams from one ReceiveLog per
// stream: the NACK generator and the receiver reports.
#pragma once

#include <map>
#include <string>

#include "periodic_stage.h"
#include "receive_log.h"
#include "rtc/stages.h"

namespace rtc {

using ReceiveLogs = std::map<uint32_t, ReceiveLog>;

class ReceiveLogStage final : public PeriodicStage<ReceiveLogs> {
 public:
  // Keeps the streams that negotiated `feedback`, or every stream when it is empty.
  ReceiveLogStage(std::shared_ptr<Clock> clock, std::chrono::milliseconds every, Report report,
                  std::string feedback)
      : PeriodicStage(std::move(clock), every, report), feedback_(std::move(feedback)) {}

  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> r) override {
    if (!feedback_.empty() && !HasFeedback(info, feedback_)) return r;
    uint32_t ssrc = info.ssrc;
    keep([ssrc](ReceiveLogs& logs) { logs[ssrc] = ReceiveLog{}; });
    return watchReads(std::move(r), [ssrc](ReceiveLogs& logs, const RtpHeader& h, size_t) {
      if (auto it = logs.find(ssrc); it != logs.end()) it->second.OnPacket(h.sequenceNumber);
    });
  }
  void UnbindRemoteStream(const StreamInfo& info) override {
    edit([ssrc = info.ssrc](ReceiveLogs& logs) { logs.erase(ssrc); });
  }

 private:
  const std::string feedback_;
};

}  // namespace rtc
