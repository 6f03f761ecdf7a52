/*
 * Cuts H.264 access units into RTP payloads of at most mtu bytes, passes Opus packets on whole,
 * and joins received H.264 payloads into NAL units again. The packetizer remembers parameter sets
 * between calls and the depacketizer an unfinished fragment, so each stream needs an object of its
 * own.
 */
#include "rtc/codecs.h"

namespace rtc {
namespace {
constexpr uint8_t kNalIdr = 5, kNalSps = 7, kNalPps = 8, kNalAud = 9, kNalFiller = 12, kStapA = 24,
                  kFuA = 28;

// A NAL of 2500 bytes with an mtu of 1100 has a body of 2499 and room for 1098 in each fragment:
// the payloads are 1100, 1100 and 305 bytes. The mtu must be at least 3, which Packetize checks,
// or the loop would not advance.
void emit(std::vector<Bytes>& out, std::span<const uint8_t> nal, size_t mtu) {
  if (nal.empty()) return;
  if (nal.size() <= mtu) {
    out.emplace_back(nal.begin(), nal.end());
    return;
  }
  // FU-A: two bytes of indicator and header, then a slice of the NAL body.
  size_t room = mtu - 2;
  // The NAL's header byte is not sent as such: its top three bits travel here and its type in the
  // second byte, from which Push rebuilds it.
  uint8_t indicator = uint8_t((nal[0] & 0xE0) | kFuA);
  uint8_t type = nal[0] & 0x1F;
  auto body = nal.subspan(1);
  for (size_t off = 0; off < body.size(); off += room) {
    size_t n = std::min(room, body.size() - off);
    Bytes p;
    p.reserve(n + 2);
    p.push_back(indicator);
    uint8_t h = type;
    if (off == 0) h |= 0x80;
    if (off + n == body.size()) h |= 0x40;
    p.push_back(h);
    p.insert(p.end(), body.begin() + off, body.begin() + off + n);
    out.push_back(std::move(p));
  }
}
}  // namespace

// The spans point into s, which must outlive them. Bytes before the first start code are skipped,
// and empty units are left out, so callers may read nal[0].
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> out;
  size_t i = 0, start = std::string::npos;
  auto flush = [&](size_t end) {
    if (start == std::string::npos) return;
    // A 4-byte start code leaves one zero behind; trailing zeros are not data.
    while (end > start && s[end - 1] == 0) --end;
    if (end > start) out.push_back(s.subspan(start, end - start));
  };
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      flush(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  flush(s.size());
  return out;
}

std::vector<Bytes> H264Packetizer::Packetize(std::span<const uint8_t> au, size_t mtu) {
  std::vector<Bytes> out;
  if (mtu < 3) return out;
  bool sentSps = false, sentPps = false;
  for (auto nal : SplitAnnexB(au)) {
    uint8_t type = nal[0] & 0x1F;
    switch (type) {
      case kNalAud:
      case kNalFiller:
        continue;
      case kNalSps:
        sps_.assign(nal.begin(), nal.end());
        sentSps = true;
        break;
      case kNalPps:
        pps_.assign(nal.begin(), nal.end());
        sentPps = true;
        break;
      case kNalIdr:
        // A key frame without its own parameter sets gets the remembered ones first, so a receiver
        // can start decoding there.
        if (!sentSps && !sps_.empty()) emit(out, sps_, mtu);
        if (!sentPps && !pps_.empty()) emit(out, pps_, mtu);
        // Further IDR slices of this access unit must not repeat the sets.
        sentSps = sentPps = true;
        break;
      default:
        break;
    }
    emit(out, nal, mtu);
  }
  return out;
}

std::vector<Bytes> OpusPacketizer::Packetize(std::span<const uint8_t> packet, size_t) {
  if (packet.empty()) return {};
  return {Bytes(packet.begin(), packet.end())};
}

// Payloads must come in sequence order, since no sequence number is seen here.
std::vector<Bytes> H264Depacketizer::Push(std::span<const uint8_t> p) {
  std::vector<Bytes> out;
  if (p.empty()) return out;
  uint8_t type = p[0] & 0x1F;
  if (type == kFuA) {
    if (p.size() < 2) return out;
    bool start = p[1] & 0x80, end = p[1] & 0x40;
    if (start) {
      fu_.assign(1, uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
      inFu_ = true;
    } else if (!inFu_) {
      return out;
    }
    fu_.insert(fu_.end(), p.begin() + 2, p.end());
    if (end) {
      out.push_back(std::move(fu_));
      fu_.clear();
      inFu_ = false;
    }
    return out;
  }
  // Any other payload type abandons a fragmented NAL that has not ended.
  inFu_ = false;
  if (type == kStapA) {
    for (size_t off = 1; off + 2 <= p.size();) {
      size_t n = size_t(p[off]) << 8 | p[off + 1];
      off += 2;
      // A bad length ends the loop but keeps the units already read.
      if (n == 0 || off + n > p.size()) break;
      out.emplace_back(p.begin() + off, p.begin() + off + n);
      off += n;
    }
    return out;
  }
  out.emplace_back(p.begin(), p.end());
  return out;
}

}  // namespace rtc
