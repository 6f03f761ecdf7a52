// The stack's own packet stages: NACK responder and generator, sender and
// receiver reports, statistics, the transport-wide sequence-number writer,
// the transport-wide feedback generator and the pacer, each in a file of its
// own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/clock.h"
#include "rtc/interceptor.h"

namespace rtc {

inline constexpr std::string_view kTransportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kMidURI = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kRidURI = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kRepairedRidURI =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

// The identifier of the last negotiated extension with this URI, or 0.
uint8_t ExtensionId(const StreamInfo& info, std::string_view uri);
bool HasFeedback(const StreamInfo& info, std::string_view type, std::string_view parameter = "");

// The stages take their time from a clock; tests give them one they move by
// hand.

// Resends packets that the receiver reports lost, from a history of the last
// `size` packets of each stream that negotiated "nack".
std::shared_ptr<InterceptorFactory> NewNackResponderFactory(
    size_t size = 1024, std::shared_ptr<Clock> clock = SystemClock());
// Asks for packets missing from incoming streams that negotiated "nack".
std::shared_ptr<InterceptorFactory> NewNackGeneratorFactory(
    std::chrono::milliseconds interval = std::chrono::milliseconds(100),
    std::shared_ptr<Clock> clock = SystemClock());
// Reports on outgoing streams.
std::shared_ptr<InterceptorFactory> NewSenderReportFactory(
    std::chrono::milliseconds interval = std::chrono::seconds(1),
    std::shared_ptr<Clock> clock = SystemClock());
// Reports on incoming streams.
std::shared_ptr<InterceptorFactory> NewReceiverReportFactory(
    std::chrono::milliseconds interval = std::chrono::seconds(1),
    std::shared_ptr<Clock> clock = SystemClock());
// Writes one 16-bit transport-wide sequence number, counted per connection,
// into every outgoing packet of a stream that negotiated the extension.
std::shared_ptr<InterceptorFactory> NewTransportCCWriterFactory();
// Sends transport-wide feedback about incoming streams.
std::shared_ptr<InterceptorFactory> NewTransportCCFeedbackFactory(
    std::chrono::milliseconds interval = std::chrono::milliseconds(100),
    std::shared_ptr<Clock> clock = SystemClock());

struct StreamStats {
  uint64_t packetsSent = 0, bytesSent = 0;
  uint64_t packetsReceived = 0, bytesReceived = 0;
  uint64_t nacksReceived = 0, plisReceived = 0, firsReceived = 0;
  uint64_t rtcpReceived = 0;
};
// Counts what passes per SSRC; Get reads the counts of one connection.
class StatsFactory : public InterceptorFactory {
 public:
  base::Result<std::shared_ptr<Interceptor>> NewInterceptor(const std::string& id) override;
  std::optional<StreamStats> Get(const std::string& connectionId, uint32_t ssrc) const;

  struct Table;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Table>> tables_;
};

// Releases outgoing packets from a token budget in bits, refilled at a rate
// that can be changed at any time. One pacing stage per connection, filed
// under the connection's identifier.
class PacerFactory : public InterceptorFactory {
 public:
  explicit PacerFactory(int64_t initialBitsPerSecond);
  base::Result<std::shared_ptr<Interceptor>> NewInterceptor(const std::string& id) override;
  // False when no stage is filed under id.
  bool SetRate(const std::string& id, int64_t bitsPerSecond);
  std::optional<int64_t> Rate(const std::string& id) const;

  class Stage;

 private:
  int64_t initial_;
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<Stage>> stages_;
};

}  // namespace rtc
