/*
 * Reads and writes RTP packets and tells by their first bytes which protocol a datagram belongs
 * to. RtpHeader handles the fixed fields, the contributing sources and the extension block;
 * RtpPacket adds the payload and the padding. Extensions have a one-byte form, a two-byte form, or
 * an unknown profile kept as a single opaque entry. SetExtension moves a header to the two-byte
 * form when needed, and the sizes computed by extensionBlockBody must agree with what MarshalTo
 * writes.
 */
#include "rtc/rtp.h"

#include <algorithm>

#include "bytes.h"

namespace rtc {
namespace {

// In the one-byte form, id 0 is padding and 15 ends the block, which leaves 1 to 14. Four bits
// hold the length minus one, so a payload has 1 to 16 bytes.
bool fitsOneByte(const RtpExtension& e) {
  return e.id >= 1 && e.id <= 14 && !e.payload.empty() && e.payload.size() <= 16;
}

// Size of the extension elements rounded up to whole words, without the 4 bytes of profile and
// length. Payloads of 1 and 3 bytes in the one-byte form take 2 + 4 = 6, so 8. For an unknown
// profile only the first entry counts, as MarshalTo writes only that one.
size_t extensionBlockBody(const RtpHeader& h) {
  size_t n = 0;
  if (h.extensionProfile == kOneByteProfile) {
    for (const auto& e : h.extensions) n += 1 + e.payload.size();
  } else if (h.extensionProfile == kTwoByteProfile) {
    for (const auto& e : h.extensions) n += 2 + e.payload.size();
  } else if (!h.extensions.empty()) {
    n = h.extensions.front().payload.size();
  }
  return (n + 3) / 4 * 4;
}

}  // namespace

// Validates nothing, so it can give a size for a header that MarshalTo refuses. With 2 sources and
// 8 bytes of extensions it is 12 + 8 + 4 + 8 = 32.
size_t RtpHeader::MarshalSize() const {
  size_t n = 12 + 4 * csrc.size();
  if (extension) n += 4 + extensionBlockBody(*this);
  return n;
}

// Appends to out. An extension that does not fit is found only after the fixed fields are written,
// so on failure the caller must discard what was added.
base::Status RtpHeader::MarshalTo(Bytes& out) const {
  if (csrc.size() > 15) return base::Fail(base::Error("rtp: demasiadas fuentes contribuyentes"));
  if (payloadType > 127) return base::Fail(base::Error("rtp: tipo de carga fuera de rango"));
  size_t body = extension ? extensionBlockBody(*this) : 0;
  if (body / 4 > 0xFFFF)
    return base::Fail(base::Error("rtp: bloque de extensiones demasiado largo"));
  out.push_back(uint8_t(0x80 | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) | csrc.size()));
  out.push_back(uint8_t((marker ? 0x80 : 0) | payloadType));
  put16(out, sequenceNumber);
  put32(out, timestamp);
  put32(out, ssrc);
  for (uint32_t c : csrc) put32(out, c);
  if (!extension) return {};
  put16(out, extensionProfile);
  put16(out, uint16_t(body / 4));
  size_t start = out.size();
  if (extensionProfile == kOneByteProfile) {
    for (const auto& e : extensions) {
      if (!fitsOneByte(e))
        return base::Fail(base::Error("rtp: extensión no cabe en la forma de un byte"));
      // The low four bits hold the length minus one: id 3 with 2 bytes gives 0x31.
      out.push_back(uint8_t(e.id << 4 | (e.payload.size() - 1)));
      out.insert(out.end(), e.payload.begin(), e.payload.end());
    }
  } else if (extensionProfile == kTwoByteProfile) {
    for (const auto& e : extensions) {
      if (e.id == 0 || e.payload.size() > 255)
        return base::Fail(base::Error("rtp: extensión no cabe en la forma de dos bytes"));
      out.push_back(e.id);
      out.push_back(uint8_t(e.payload.size()));
      out.insert(out.end(), e.payload.begin(), e.payload.end());
    }
  } else if (!extensions.empty()) {
    out.insert(out.end(), extensions.front().payload.begin(), extensions.front().payload.end());
  }
  // Fills with zeros up to the length announced above; readers skip zeros as padding between
  // elements.
  out.resize(start + body, 0);
  return {};
}

// On success, length receives the offset of the payload; it may be null, and is left untouched on
// failure.
base::Result<RtpHeader> RtpHeader::Unmarshal(std::span<const uint8_t> d, size_t* length) {
  if (d.size() < 12) return base::Fail(base::Error("rtp: paquete demasiado corto"));
  if (d[0] >> 6 != 2) return base::Fail(base::Error("rtp: versión no soportada"));
  RtpHeader h;
  h.padding = d[0] & 0x20;
  h.extension = d[0] & 0x10;
  size_t cc = d[0] & 0x0F;
  h.marker = d[1] & 0x80;
  h.payloadType = d[1] & 0x7F;
  h.sequenceNumber = get16(d, 2);
  h.timestamp = get32(d, 4);
  h.ssrc = get32(d, 8);
  size_t off = 12;
  if (d.size() < off + 4 * cc) return base::Fail(base::Error("rtp: lista CSRC truncada"));
  for (size_t i = 0; i < cc; ++i, off += 4) h.csrc.push_back(get32(d, off));
  if (h.extension) {
    if (d.size() < off + 4) return base::Fail(base::Error("rtp: cabecera de extensión truncada"));
    h.extensionProfile = get16(d, off);
    size_t len = size_t(get16(d, off + 2)) * 4;
    off += 4;
    if (d.size() < off + len) return base::Fail(base::Error("rtp: extensiones truncadas"));
    auto block = d.subspan(off, len);
    // The offset moves past the block before its elements are read, so the payload position does
    // not depend on where their parsing stops.
    off += len;
    if (h.extensionProfile == kOneByteProfile) {
      for (size_t i = 0; i < block.size();) {
        if (block[i] == 0) {  // padding between elements
          ++i;
          continue;
        }
        uint8_t id = block[i] >> 4;
        size_t n = (block[i] & 0x0F) + 1;
        if (id == 15) break;  // reserved: stop processing the block
        ++i;
        if (i + n > block.size())
          return base::Fail(base::Error("rtp: extensión de un byte truncada"));
        h.extensions.push_back({id, Bytes(block.begin() + i, block.begin() + i + n)});
        i += n;
      }
    } else if (h.extensionProfile == kTwoByteProfile) {
      for (size_t i = 0; i < block.size();) {
        // A zero id is one byte of padding without a length byte, so it must be handled before the
        // two-byte check.
        if (block[i] == 0) {
          ++i;
          continue;
        }
        if (i + 2 > block.size())
          return base::Fail(base::Error("rtp: extensión de dos bytes truncada"));
        uint8_t id = block[i];
        size_t n = block[i + 1];
        i += 2;
        if (i + n > block.size())
          return base::Fail(base::Error("rtp: extensión de dos bytes truncada"));
        h.extensions.push_back({id, Bytes(block.begin() + i, block.begin() + i + n)});
        i += n;
      }
    } else {
      // The elements cannot be split without knowing the profile, so the block is kept whole under
      // id 0, and MarshalTo writes it back unchanged.
      h.extensions.push_back({0, Bytes(block.begin(), block.end())});
    }
  }
  if (length) *length = off;
  return h;
}

// Returns the first match, or null. The pointer goes into the extensions vector, so a later
// SetExtension may invalidate it. An unknown profile has no ids to search.
const RtpExtension* RtpHeader::GetExtension(uint8_t id) const {
  if (!extension) return nullptr;
  if (extensionProfile != kOneByteProfile && extensionProfile != kTwoByteProfile) return nullptr;
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

// Replaces the entry with this id or appends one. The checks come before any change, so a failure
// leaves the header as it was.
base::Status RtpHeader::SetExtension(uint8_t id, std::span<const uint8_t> payload) {
  if (id == 0) return base::Fail(base::Error("rtp: identificador de extensión 0"));
  if (payload.size() > 255) return base::Fail(base::Error("rtp: extensión demasiado larga"));
  if (extension && extensionProfile != kOneByteProfile && extensionProfile != kTwoByteProfile)
    return base::Fail(base::Error("rtp: perfil de extensión desconocido"));
  RtpExtension e{id, Bytes(payload.begin(), payload.end())};
  auto it = std::find_if(extensions.begin(), extensions.end(), [&](auto& x) { return x.id == id; });
  if (it != extensions.end()) {
    *it = std::move(e);
  } else {
    extensions.push_back(std::move(e));
  }
  if (!extension) {
    extension = true;
    extensionProfile = kOneByteProfile;
  }
  // One element that does not fit moves the whole block to the two-byte form, for example id 15 or
  // a payload of 20 bytes. It does not go back when that element later shrinks.
  if (extensionProfile == kOneByteProfile &&
      !std::all_of(extensions.begin(), extensions.end(), fitsOneByte))
    extensionProfile = kTwoByteProfile;
  return {};
}

base::Result<Bytes> RtpPacket::Marshal() const {
  Bytes out;
  out.reserve(header.MarshalSize() + payload.size() + paddingSize);
  // Works on a copy so that the padding bit follows paddingSize, whatever the stored header says.
  RtpHeader h = header;
  h.padding = paddingSize > 0;
  if (auto st = h.MarshalTo(out); !st) return base::Fail(st.error());
  out.insert(out.end(), payload.begin(), payload.end());
  if (paddingSize > 0) {
    // The last padding byte holds the padding size, itself included: a size of 4 is written as 0,
    // 0, 0, 4.
    out.resize(out.size() + paddingSize - 1, 0);
    out.push_back(paddingSize);
  }
  return out;
}

base::Result<RtpPacket> RtpPacket::Unmarshal(std::span<const uint8_t> data) {
  size_t n = 0;
  auto h = RtpHeader::Unmarshal(data, &n);
  if (!h) return base::Fail(h.error());
  RtpPacket p;
  p.header = std::move(*h);
  size_t end = data.size();
  if (p.header.padding) {
    if (end == n) return base::Fail(base::Error("rtp: relleno sin carga"));
    uint8_t pad = data[end - 1];
    // Padding may use up everything after the header, which leaves an empty payload, but may not
    // reach into the header. With 20 bytes, a 12-byte header and padding of 3, the payload has 5.
    if (pad == 0 || pad > end - n) return base::Fail(base::Error("rtp: relleno inválido"));
    p.paddingSize = pad;
    end -= pad;
  }
  p.payload.assign(data.begin() + n, data.begin() + end);
  return p;
}

bool LooksLikeDtls(std::span<const uint8_t> d) {
  return !d.empty() && d[0] >= 20 && d[0] <= 63;
}
// The range 128 to 191 is version 2 in the top two bits. RTCP has the same first byte, so a true
// result does not rule it out; IsRtcp looks at the second byte for that.
bool LooksLikeRtp(std::span<const uint8_t> d) {
  return d.size() >= 12 && d[0] >= 128 && d[0] <= 191;
}
// The range covers the RTCP packet types. An RTP packet with the marker set and payload type 64 to
// 95 has the same second byte, so those types cannot share a port with RTCP. The first byte is not
// checked.
bool IsRtcp(std::span<const uint8_t> d) {
  return d.size() >= 2 && d[1] >= 192 && d[1] <= 223;
}

}  // namespace rtc
