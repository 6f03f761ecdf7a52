// Sends again the packets a receiver reports lost.
#include <map>
#include <mutex>

#include "rtc/stages.h"
#include "send_history.h"
#include "stage.h"

namespace rtc {
namespace {

class NackResponder final : public Interceptor {
 public:
  NackResponder(size_t size, std::shared_ptr<Clock> clock)
      : size_(size), clock_(std::move(clock)) {}

  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RtpWriter> w) override {
    if (!HasFeedback(info, "nack")) return w;
    // The stream keeps `w`, the writer beneath this stage, so a resent packet is not recorded a
    // second time and does not pass the stages added later.
    auto s = std::make_shared<Stream>(w, size_);
    {
      std::lock_guard lock(mu_);
      streams_[info.ssrc] = s;
    }
    // The closure shares ownership of the stream: writes may go on after an unbind, but resend no
    // longer finds it.
    return WatchRtpWrites(std::move(w), [s](const RtpHeader& h, std::span<const uint8_t> p) {
      std::lock_guard lock(s->mu);
      s->history.Record(h, p);
    });
  }
  void UnbindLocalStream(const StreamInfo& info) override {
    std::lock_guard lock(mu_);
    streams_.erase(info.ssrc);
  }
  std::shared_ptr<RtcpReader> BindRTCPReader(std::shared_ptr<RtcpReader> r) override {
    // Holds a bare `this`, so the reader must not be used once the stage is gone.
    return WatchRtcp(std::move(r), [this](const std::vector<rtcp::Packet>& pkts) {
      for (const auto& p : pkts)
        if (auto* n = std::get_if<rtcp::TransportLayerNack>(&p)) resend(*n);
    });
  }
  base::MaybeError Close() override {
    std::lock_guard lock(mu_);
    streams_.clear();
    return std::nullopt;
  }

 private:
  struct Stream {
    Stream(std::shared_ptr<RtpWriter> w, size_t size) : writer(std::move(w)), history(size) {}
    std::shared_ptr<RtpWriter> writer;
    std::mutex mu;
    SendHistory history;
  };

  void resend(const rtcp::TransportLayerNack& n) {
    std::shared_ptr<Stream> s;
    {
      // The map is locked for the lookup alone; the shared pointer keeps the stream alive if it is
      // unbound meanwhile.
      std::lock_guard lock(mu_);
      auto it = streams_.find(n.mediaSsrc);
      if (it == streams_.end()) return;
      s = it->second;
    }
    for (uint16_t seq : n.Sequences()) {
      std::optional<SendHistory::Packet> p;
      {
        // Released before the write, so a slow writer does not hold up the recording of new
        // packets.
        std::lock_guard lock(s->mu);
        p = s->history.Resend(seq, clock_->Now());
      }
      // The history may give nothing back for a number; the remaining ones are still tried.
      if (!p) continue;
      Attributes a;
      (void)s->writer->Write(p->header, p->payload, a);
    }
  }

  size_t size_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
};

}  // namespace

std::shared_ptr<InterceptorFactory> NewNackResponderFactory(size_t size,
                                                            std::shared_ptr<Clock> clock) {
  return FactoryOf<NackResponder>(size, std::move(clock));
}

}  // namespace rtc
