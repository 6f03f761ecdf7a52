// Numbers every outgoing packet with one transport-wide sequence, so the
// receiver's feedback can speak of all streams of the connection at once.
#include <atomic>

#include "rtc/stages.h"
#include "stage.h"

namespace rtc {
namespace {

class TransportCCWriter final : public Interceptor {
 public:
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RtpWriter> w) override {
    uint8_t id = ExtensionId(info, kTransportCCURI);
    if (id == 0) return w;
    return MakeRtpWriter([id, counter = counter_, w](const RtpHeader& h, std::span<const uint8_t> p,
                                                     Attributes& a) -> base::Result<size_t> {
      uint16_t seq = counter->fetch_add(1);
      uint8_t b[2] = {uint8_t(seq >> 8), uint8_t(seq)};
      RtpHeader copy = h;
      if (auto st = copy.SetExtension(id, b); !st) return base::Fail(st.error());
      return w->Write(copy, p, a);
    });
  }

 private:
  std::shared_ptr<std::atomic<uint16_t>> counter_ = std::make_shared<std::atomic<uint16_t>>(0);
};

}  // namespace

std::shared_ptr<InterceptorFactory> NewTransportCCWriterFactory() {
  return FactoryOf<TransportCCWriter>();
}

}  // namespace rtc
