// Payload formats: H.264 packetization mode 1 (RFC 6184: single NAL unit and
// FU-A) and Opus (RFC 7587: one packet per RTP payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/rtp.h"

namespace rtc {

// The NAL units of an Annex B byte stream (3- or 4-byte start codes), without
// their start codes. Bytes before the first start code are skipped.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> stream);

// Turns one sample into RTP payloads of at most mtu bytes each.
class Packetizer {
 public:
  virtual ~Packetizer() = default;
  virtual std::vector<Bytes> Packetize(std::span<const uint8_t> sample, size_t mtu) = 0;
};

// H.264 mode 1. Keeps the latest SPS and PPS and sends them ahead of every
// IDR slice whose access unit does not carry them, so a receiver that joins
// or lost them can always start at a key frame. Access unit delimiters and
// filler data are not sent.
class H264Packetizer : public Packetizer {
 public:
  std::vector<Bytes> Packetize(std::span<const uint8_t> accessUnit, size_t mtu) override;

 private:
  Bytes sps_, pps_;
};

class OpusPacketizer : public Packetizer {
 public:
  std::vector<Bytes> Packetize(std::span<const uint8_t> packet, size_t mtu) override;
};

// Reassembles mode-1 payloads into NAL units (for tests and diagnostics).
class H264Depacketizer {
 public:
  // Returns the NAL units completed by this payload; a broken FU-A sequence
  // is dropped.
  std::vector<Bytes> Push(std::span<const uint8_t> payload);

 private:
  Bytes fu_;
  bool inFu_ = false;
};

}  // namespace rtc
