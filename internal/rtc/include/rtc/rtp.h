// RTP packets (RFC 3550) with header extensions in the one-byte and two-byte
// forms of RFC 8285.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace rtc {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kOneByteProfile = 0xBEDE;
inline constexpr uint16_t kTwoByteProfile = 0x1000;

struct RtpExtension {
  uint8_t id = 0;
  Bytes payload;
};

struct RtpHeader {
  bool padding = false;
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  bool extension = false;
  uint16_t extensionProfile = 0;
  // For a profile other than the two of RFC 8285 the block is kept whole as
  // one entry with id 0.
  std::vector<RtpExtension> extensions;

  // Serialized length, extension block padded to a multiple of 4.
  size_t MarshalSize() const;
  // Appends the serialized header.
  base::Status MarshalTo(Bytes& out) const;
  // Parses a header; *length receives its serialized length.
  static base::Result<RtpHeader> Unmarshal(std::span<const uint8_t> data, size_t* length);

  const RtpExtension* GetExtension(uint8_t id) const;
  // Adds or replaces an extension, moving to the two-byte form when the
  // one-byte form cannot carry it.
  base::Status SetExtension(uint8_t id, std::span<const uint8_t> payload);
};

struct RtpPacket {
  RtpHeader header;
  Bytes payload;
  uint8_t paddingSize = 0;

  base::Result<Bytes> Marshal() const;
  static base::Result<RtpPacket> Unmarshal(std::span<const uint8_t> data);
};

// RFC 7983 demultiplexing of what arrives on the one transport.
bool LooksLikeDtls(std::span<const uint8_t> data);
bool LooksLikeRtp(std::span<const uint8_t> data);  // RTP or RTCP
bool IsRtcp(std::span<const uint8_t> data);        // assumes LooksLikeRtp

// Sequence-number arithmetic with wrap-around.
inline bool SeqNewer(uint16_t a, uint16_t b) {
  return a != b && uint16_t(a - b) < 0x8000;
}

}  // namespace rtc
