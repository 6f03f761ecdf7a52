// RTCP packets: reports and SDES/BYE (RFC 3550), generic NACK and PLI
// (RFC 4585), FIR (RFC 5104) and transport-wide congestion control feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01). Everything parsed here
// comes from the network, so every length is checked before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "rtc/rtp.h"

namespace rtc::rtcp {

inline constexpr uint8_t kSR = 200, kRR = 201, kSDES = 202, kBYE = 203, kAPP = 204, kRTPFB = 205,
                         kPSFB = 206;

struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t totalLost = 0;  // 24 bits, signed
  uint32_t lastSequenceNumber = 0;
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;
  uint32_t delay = 0;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;
  uint32_t rtpTime = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  std::vector<ReceptionReport> reports;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
};

struct SdesItem {
  uint8_t type = 1;  // 1 = CNAME
  std::string text;
};
struct SdesChunk {
  uint32_t source = 0;
  std::vector<SdesItem> items;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;
};

struct Goodbye {
  std::vector<uint32_t> sources;
  std::string reason;
};

struct NackPair {
  uint16_t packetId = 0;
  uint16_t lostPackets = 0;  // bit i: packetId + i + 1 is lost as well
};
struct TransportLayerNack {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<NackPair> nacks;

  std::vector<uint16_t> Sequences() const;
  static std::vector<NackPair> PairsFor(std::span<const uint16_t> sequences);
};

struct PictureLossIndication {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
};

struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequenceNumber = 0;
};
struct FullIntraRequest {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<FirEntry> entries;
};

// Transport-wide feedback, kept in the draft's own terms.
inline constexpr uint8_t kNotReceived = 0, kReceivedSmall = 1, kReceivedLarge = 2,
                         kReceivedNoDelta = 3;
struct TwccChunk {
  enum Kind : uint8_t { kRunLength, kStatusVector } kind = kRunLength;
  uint8_t symbol = 0;      // run length: the repeated symbol
  uint16_t runLength = 0;  // run length: how many (13 bits)
  uint8_t symbolSize = 0;  // vector: 0 = 1-bit symbols (14), 1 = 2-bit symbols (7)
  std::vector<uint8_t> symbols;
};
struct TwccDelta {
  uint8_t type = kReceivedSmall;  // kReceivedSmall (1 unsigned byte) or kReceivedLarge (2 signed)
  int64_t deltaUs = 0;            // multiple of 250
};
struct TransportLayerCC {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  uint16_t baseSequenceNumber = 0;
  uint16_t packetStatusCount = 0;
  uint32_t referenceTime = 0;  // 24 bits, units of 64 ms
  uint8_t fbPktCount = 0;
  std::vector<TwccChunk> chunks;
  std::vector<TwccDelta> recvDeltas;
};

// Anything this code does not decode (APP, REMB, XR, ...): kept as bytes.
struct RawPacket {
  uint8_t type = 0;
  uint8_t count = 0;
  Bytes data;  // whole packet, header included
};

using Packet =
    std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, TransportLayerNack,
                 PictureLossIndication, FullIntraRequest, TransportLayerCC, RawPacket>;

// Parses a compound packet. Malformed input is an error, never a crash.
base::Result<std::vector<Packet>> Unmarshal(std::span<const uint8_t> data);
base::Result<Bytes> Marshal(const std::vector<Packet>& packets);
base::Result<Bytes> Marshal(const Packet& packet);

// The SSRCs a packet is about (media sources of feedback, report blocks).
std::vector<uint32_t> DestinationSsrcs(const Packet& p);

// One arrival as a feedback generator sees it.
struct TwccArrival {
  uint16_t sequence = 0;
  std::optional<int64_t> arrivalUs;  // none: not received
};
// Builds feedback for consecutive sequence numbers starting at arrivals[0]
// (arrival times in µs on the receiver's clock; the first received one sets
// the reference time).
TransportLayerCC BuildTransportCC(uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t fbCount,
                                  std::span<const TwccArrival> arrivals);

}  // namespace rtc::rtcp
