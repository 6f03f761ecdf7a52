/*
 * Builds a connection's packet stages and folds them into one chain; it also parses RTCP once per
 * buffer. Factories run in the order added, and each bind call hands the previous stage's result
 * to the next, so the stage added last ends up outermost and its reader or writer is the one the
 * caller gets.
 */
#include "rtc/interceptor.h"

namespace rtc {

base::Result<const std::vector<rtcp::Packet>*> Attributes::RtcpPackets(
    std::span<const uint8_t> data) {
  // The first parse is kept, error included, and later calls ignore `data`: one Attributes belongs
  // to one buffer.
  if (!rtcp_) rtcp_.emplace(rtcp::Unmarshal(data));
  if (!*rtcp_) return base::Fail(rtcp_->error());
  return &**rtcp_;
}

std::shared_ptr<RtcpReader> Chain::BindRTCPReader(std::shared_ptr<RtcpReader> r) {
  for (auto& s : stages_) r = s->BindRTCPReader(std::move(r));
  return r;
}
std::shared_ptr<RtcpWriter> Chain::BindRTCPWriter(std::shared_ptr<RtcpWriter> w) {
  for (auto& s : stages_) w = s->BindRTCPWriter(std::move(w));
  return w;
}
std::shared_ptr<RtpWriter> Chain::BindLocalStream(const StreamInfo& info,
                                                  std::shared_ptr<RtpWriter> w) {
  for (auto& s : stages_) w = s->BindLocalStream(info, std::move(w));
  return w;
}
void Chain::UnbindLocalStream(const StreamInfo& info) {
  for (auto& s : stages_) s->UnbindLocalStream(info);
}
std::shared_ptr<RtpReader> Chain::BindRemoteStream(const StreamInfo& info,
                                                   std::shared_ptr<RtpReader> r) {
  for (auto& s : stages_) r = s->BindRemoteStream(info, std::move(r));
  return r;
}
void Chain::UnbindRemoteStream(const StreamInfo& info) {
  for (auto& s : stages_) s->UnbindRemoteStream(info);
}
base::MaybeError Chain::Close() {
  base::MaybeError first;
  for (auto& s : stages_) {
    auto e = s->Close();
    // A failing stage does not stop the others from closing; the first error is the one returned.
    if (e && !first) first = e;
  }
  return first;
}

void InterceptorRegistry::Add(std::shared_ptr<InterceptorFactory> f) {
  factories_.push_back(std::move(f));
}
base::Result<std::shared_ptr<Chain>> InterceptorRegistry::Build(const std::string& id) const {
  std::vector<std::shared_ptr<Interceptor>> stages;
  for (const auto& f : factories_) {
    auto s = f->NewInterceptor(id);
    if (!s) {
      // No chain exists yet to close the stages already built, so that happens here.
      for (auto& built : stages) built->Close();
      return base::Fail(s.error());
    }
    stages.push_back(std::move(*s));
  }
  return std::make_shared<Chain>(std::move(stages));
}

}  // namespace rtc
