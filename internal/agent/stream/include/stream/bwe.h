// The capture of what the estimator learns from: every outgoing RTP packet
// that carries a transport-wide sequence number, and every transport-wide
// feedback packet that the senders read. One stage per connection, first in
// the chain, so it sees packets right before the transport.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "rtc/interceptor.h"
#include "stream/estimator.h"

namespace agent::stream {

inline constexpr std::string_view kTransportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

class bweInterceptor final : public rtc::Interceptor {
 public:
  explicit bweInterceptor(estimator& est) : est_(est) {}
  std::shared_ptr<rtc::RtpWriter> BindLocalStream(const rtc::StreamInfo& info,
                                                  std::shared_ptr<rtc::RtpWriter> writer) override;
  std::shared_ptr<rtc::RtcpReader> BindRTCPReader(std::shared_ptr<rtc::RtcpReader> reader) override;

 private:
  estimator& est_;
};

class bweFactory final : public rtc::InterceptorFactory {
 public:
  explicit bweFactory(estimator& est) : est_(est) {}
  base::Result<std::shared_ptr<rtc::Interceptor>> NewInterceptor(const std::string& id) override;
  // The connection for which a stage was last made.
  std::string id() const;

 private:
  estimator& est_;
  mutable std::mutex mu_;
  std::string pcID_;
};

// The size of a header as it goes on the wire (extension block padded to a
// multiple of 4), counted the way the estimator wants it.
int64_t headerSize(const rtc::RtpHeader& h);

// The stack's decoded feedback in the estimator's terms.
twccFeedback toFeedback(const rtc::rtcp::TransportLayerCC& cc);

}  // namespace agent::stream
