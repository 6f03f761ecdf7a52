// Counts what passes through a connection, per SSRC.
#include "rtc/stages.h"
#include "stage.h"

namespace rtc {

// One connection's counters, shared by its stage, the wrapped readers and writers, and Get; mu
// guards the map and every entry in it.
struct StatsFactory::Table {
  std::mutex mu;
  std::map<uint32_t, StreamStats> streams;
};

namespace {

class StatsStage final : public Interceptor {
 public:
  explicit StatsStage(std::shared_ptr<StatsFactory::Table> t) : t_(std::move(t)) {}
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RtpWriter> w) override {
    // The lambda holds the table itself and not the stage, so counting goes on even if the writer
    // outlives the stage.
    return WatchRtpWrites(
        std::move(w), [t = t_, ssrc = info.ssrc](const RtpHeader& h, std::span<const uint8_t> p) {
          std::lock_guard lock(t->mu);
          auto& s = t->streams[ssrc];
          ++s.packetsSent;
          // Counts the whole packet: a 12-byte header with 100 bytes of payload adds 112, which
          // matches the full read size added on the receiving side.
          s.bytesSent += h.MarshalSize() + p.size();
        });
  }
  std::shared_ptr<RtpReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RtpReader> r) override {
    return WatchRtp(std::move(r), [t = t_, ssrc = info.ssrc](const RtpHeader&, size_t n) {
      std::lock_guard lock(t->mu);
      auto& s = t->streams[ssrc];
      ++s.packetsReceived;
      s.bytesReceived += n;
    });
  }
  std::shared_ptr<RtcpReader> BindRTCPReader(std::shared_ptr<RtcpReader> r) override {
    return WatchRtcp(std::move(r), [t = t_](const std::vector<rtcp::Packet>& pkts) {
      std::lock_guard lock(t->mu);
      for (const auto& p : pkts) {
        for (uint32_t ssrc : rtcp::DestinationSsrcs(p)) {
          // Uses find and not operator[], so RTCP naming an SSRC that has carried no RTP yet
          // creates no entry. A packet naming two known SSRCs counts once for each.
          auto it = t->streams.find(ssrc);
          if (it == t->streams.end()) continue;
          auto& s = it->second;
          ++s.rtcpReceived;
          if (std::holds_alternative<rtcp::TransportLayerNack>(p)) ++s.nacksReceived;
          if (std::holds_alternative<rtcp::PictureLossIndication>(p)) ++s.plisReceived;
          if (std::holds_alternative<rtcp::FullIntraRequest>(p)) ++s.firsReceived;
        }
      }
    });
  }

 private:
  std::shared_ptr<StatsFactory::Table> t_;
};

}  // namespace

base::Result<std::shared_ptr<Interceptor>> StatsFactory::NewInterceptor(const std::string& id) {
  auto t = std::make_shared<Table>();
  std::lock_guard lock(mu_);
  // A repeated id replaces the earlier table: Get then sees only the new counts, while the older
  // stage goes on filling its own.
  tables_[id] = t;
  return std::make_shared<StatsStage>(t);
}

std::optional<StreamStats> StatsFactory::Get(const std::string& id, uint32_t ssrc) const {
  std::shared_ptr<Table> t;
  {
    // mu_ covers only the lookup; the copied pointer keeps the table alive, and the two locks are
    // never held together here.
    std::lock_guard lock(mu_);
    auto it = tables_.find(id);
    if (it == tables_.end()) return std::nullopt;
    t = it->second;
  }
  std::lock_guard lock(t->mu);
  auto it = t->streams.find(ssrc);
  if (it == t->streams.end()) return std::nullopt;
  return it->second;
}

}  // namespace rtc
