/*
 * Feeds the estimator from a connection's traffic by wrapping its RTP writer and RTCP reader.
 * Outgoing packets with a transport-wide sequence number are recorded just before they are
 * written, and feedback is converted and handed over just after it is read. Packets and read
 * results pass through unchanged. All stages from one factory share its estimator by reference, so
 * it must outlive them.
 */
#include "stream/bwe.h"

#include <variant>
#include <vector>

namespace agent::stream {

base::Result<std::shared_ptr<rtc::Interceptor>> bweFactory::NewInterceptor(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    pcID_ = id;
  }
  return std::shared_ptr<rtc::Interceptor>(std::make_shared<bweInterceptor>(est_));
}

std::string bweFactory::id() const {
  std::lock_guard lock(mu_);
  return pcID_;
}

// For example, a header without CSRCs and with one 2-byte extension in the one-byte profile has a
// block of 4 + 1 + 2 = 7 bytes, padded to 8, and so counts as 12 + 8 = 20.
int64_t headerSize(const rtc::RtpHeader& h) {
  int64_t size = 12 + 4 * static_cast<int64_t>(h.csrc.size());
  if (!h.extension) return size;
  int64_t block = 4;
  if (h.extensionProfile == rtc::kOneByteProfile) {
    for (const auto& e : h.extensions) block += 1 + static_cast<int64_t>(e.payload.size());
  } else if (h.extensionProfile == rtc::kTwoByteProfile) {
    for (const auto& e : h.extensions) block += 2 + static_cast<int64_t>(e.payload.size());
  } else if (!h.extensions.empty()) {
    block += static_cast<int64_t>(h.extensions.front().payload.size());
  }
  return size + (block + 3) / 4 * 4;
}

twccFeedback toFeedback(const rtc::rtcp::TransportLayerCC& cc) {
  twccFeedback fb;
  fb.baseSeq = cc.baseSequenceNumber;
  fb.statusCount = cc.packetStatusCount;
  fb.referenceTime = cc.referenceTime;
  fb.fbCount = cc.fbPktCount;
  fb.chunks.reserve(cc.chunks.size());
  for (const auto& c : cc.chunks) {
    if (c.kind == rtc::rtcp::TwccChunk::kRunLength) {
      fb.chunks.emplace_back(runLengthChunk{c.symbol, c.runLength});
    } else {
      fb.chunks.emplace_back(statusVectorChunk{c.symbols});
    }
  }
  fb.deltas.reserve(cc.recvDeltas.size());
  for (const auto& d : cc.recvDeltas) fb.deltas.push_back(d.deltaUs);
  return fb;
}

std::shared_ptr<rtc::RtpWriter> bweInterceptor::BindLocalStream(
    const rtc::StreamInfo& info, std::shared_ptr<rtc::RtpWriter> writer) {
  uint8_t extID = 0;
  for (const auto& e : info.rtpHeaderExtensions) {
    if (e.uri == kTransportCCURI) extID = static_cast<uint8_t>(e.id);
  }
  // Zero means that the stream did not negotiate the extension; its writer is returned unwrapped
  // and its packets stay unknown to the estimator.
  if (extID == 0) return writer;
  return rtc::MakeRtpWriter([this, extID, writer](const rtc::RtpHeader& h,
                                                  std::span<const uint8_t> payload,
                                                  rtc::Attributes& attrs) {
    if (h.extension) {
      const rtc::RtpExtension* ext = h.GetExtension(extID);
      if (ext && ext->payload.size() >= 2) {
        // The sequence number is in network byte order: bytes 0x12 0x34 give 0x1234.
        uint16_t seq = static_cast<uint16_t>(ext->payload[0] << 8 | ext->payload[1]);
        // Recorded before the write, so that feedback cannot arrive for a packet the estimator
        // does not know yet.
        est_.onSent(seq, static_cast<int64_t>(payload.size()) + headerSize(h));
      }
    }
    return writer->Write(h, payload, attrs);
  });
}

std::shared_ptr<rtc::RtcpReader> bweInterceptor::BindRTCPReader(
    std::shared_ptr<rtc::RtcpReader> reader) {
  return rtc::MakeRtcpReader(
      [this, reader](std::span<uint8_t> buf, rtc::Attributes& attrs) -> base::Result<size_t> {
        auto n = reader->Read(buf, attrs);
        if (!n) return n;
        std::vector<uint8_t> copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        auto packets = attrs.RtcpPackets(copy);
        // Bytes that do not parse are no error here: the estimator learns nothing and the caller
        // still gets its read.
        if (packets) {
          for (const auto& p : **packets) {
            if (const auto* cc = std::get_if<rtc::rtcp::TransportLayerCC>(&p)) {
              est_.onFeedback(toFeedback(*cc));
            }
          }
        }
        return n;
      });
}

}  // namespace agent::stream
