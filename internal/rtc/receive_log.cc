/*
 * Turns arriving sequence numbers into a set of gaps and running totals. OnPacket feeds both; Nack
 * only reads the gaps, while Report also moves its baseline, so calling it twice splits the
 * interval.
 */
#include "receive_log.h"

#include <algorithm>
#include <vector>

#include "rtc/rtp.h"

namespace rtc {

void ReceiveLog::OnPacket(uint16_t seq) {
  ++received_;
  if (!started_) {
    started_ = true;
    maxSeq_ = seq;
    baseSeq_ = seq;
    return;
  }
  if (SeqNewer(seq, maxSeq_)) {
    for (uint16_t s = uint16_t(maxSeq_ + 1); s != seq; ++s) {
      missing_.insert(s);
      if (missing_.size() > kMaxMissing) missing_.erase(missing_.begin());
    }
    // Must run before maxSeq_ changes: going from 65535 to 2 records 0 and 1 as missing and adds
    // one cycle.
    if (seq < maxSeq_) cycles_ += 0x10000;
    maxSeq_ = seq;
  } else {
    missing_.erase(seq);
  }
}

std::optional<rtcp::TransportLayerNack> ReceiveLog::Nack(uint32_t mediaSsrc) const {
  if (missing_.empty()) return std::nullopt;
  std::vector<uint16_t> seqs(missing_.begin(), missing_.end());
  // Sorts by distance behind maxSeq_, so order survives the wrap: with maxSeq_ 2, 65534 precedes
  // 1.
  std::sort(seqs.begin(), seqs.end(),
            [&](uint16_t a, uint16_t b) { return uint16_t(maxSeq_ - a) > uint16_t(maxSeq_ - b); });
  return rtcp::TransportLayerNack{0, mediaSsrc, rtcp::TransportLayerNack::PairsFor(seqs)};
}

std::optional<rtcp::ReceptionReport> ReceiveLog::Report(uint32_t ssrc) {
  if (!started_) return std::nullopt;
  uint32_t ext = cycles_ + maxSeq_;
  uint64_t expected = uint64_t(ext) - baseSeq_ + 1;
  // Duplicates count as received, so this can be negative.
  int64_t lost = int64_t(expected) - int64_t(received_);
  uint64_t expInt = expected - expectedPrior_, recvInt = received_ - receivedPrior_;
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  int64_t lostInt = int64_t(expInt) - int64_t(recvInt);
  rtcp::ReceptionReport r;
  r.ssrc = ssrc;
  // In 1/256 units: 10 expected and 8 received give 512 / 10 = 51.
  r.fractionLost = (expInt == 0 || lostInt <= 0) ? 0 : uint8_t((lostInt << 8) / int64_t(expInt));
  r.totalLost = int32_t(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  r.lastSequenceNumber = ext;
  return r;
}

}  // namespace rtc
