/*
 * Converts RTCP between wire bytes and the typed packets of the Packet variant, and builds
 * transport-wide feedback from arrival times. Unmarshal walks a buffer of packets laid end to end,
 * checks the common header and padding of each, and passes the body to parseOne, which picks the
 * type. Marshal goes the other way: header() writes a zero length, the body follows, and finish()
 * pads and fills the length in. The functions share no state and report bad input as an error
 * result. Layouts written here must stay in step with the offsets read in the parsers.
 */
#include "rtc/rtcp.h"

#include <algorithm>

#include "bytes.h"

namespace rtc::rtcp {
namespace {

base::Error bad(const char* what) {
  return base::Errorf("rtcp: {}", what);
}

// The 0x80 sets version 2 in the top two bits. The low five bits take the count, or the format
// number for feedback packets, so callers must keep it at 31 or below.
void header(Bytes& out, uint8_t count, uint8_t type) {
  out.push_back(uint8_t(0x80 | (count & 0x1F)));
  out.push_back(type);
  put16(out, 0);  // length, set by finish()
}
// Pads to 32 bits and writes the length of the packet that starts at start.
void finish(Bytes& out, size_t start) {
  while ((out.size() - start) % 4) out.push_back(0);
  // The length field counts 32-bit words minus one. A receiver report with one block takes 4 + 4 +
  // 24 = 32 bytes, so the field holds 32 / 4 - 1 = 7.
  set16(out, start + 2, uint16_t((out.size() - start) / 4 - 1));
}

// Writes exactly 24 bytes, in the order getReport reads them. getReports steps by the same 24, so
// a change to one needs a change to the others.
void putReport(Bytes& out, const ReceptionReport& r) {
  put32(out, r.ssrc);
  out.push_back(r.fractionLost);
  // The loss total is signed but has only 24 bits on the wire; the mask keeps the low bits of a
  // negative value, so -1 goes out as 0xFFFFFF.
  put24(out, uint32_t(r.totalLost) & 0xFFFFFF);
  put32(out, r.lastSequenceNumber);
  put32(out, r.jitter);
  put32(out, r.lastSenderReport);
  put32(out, r.delay);
}
// Reads 24 bytes from off without a check of its own; getReports has checked the size before it
// calls this.
ReceptionReport getReport(std::span<const uint8_t> d, size_t off) {
  ReceptionReport r;
  r.ssrc = get32(d, off);
  r.fractionLost = d[off + 4];
  uint32_t lost = get24(d, off + 5);
  // Extends the sign from bit 23 to 32 bits: 0xFFFFFF becomes 0xFFFFFFFF, which is -1, while
  // 0x000005 stays 5.
  r.totalLost = (lost & 0x800000) ? int32_t(lost | 0xFF000000u) : int32_t(lost);
  r.lastSequenceNumber = get32(d, off + 8);
  r.jitter = get32(d, off + 12);
  r.lastSenderReport = get32(d, off + 16);
  r.delay = get32(d, off + 20);
  return r;
}

base::Result<std::vector<ReceptionReport>> getReports(std::span<const uint8_t> body, size_t off,
                                                      size_t count) {
  // One check covers the whole list. The count comes from five header bits, so 24 * count is at
  // most 744 and cannot overflow.
  if (body.size() < off + 24 * count) return base::Fail(bad("bloques de recepción truncados"));
  std::vector<ReceptionReport> out;
  for (size_t i = 0; i < count; ++i) out.push_back(getReport(body, off + 24 * i));
  return out;
}

// Parses in two passes: the chunks are expanded into one status per packet, then the statuses say
// how many arrival deltas follow and how wide each is. The deltas cannot be located before the
// chunks are fully read.
base::Result<TransportLayerCC> parseTwcc(std::span<const uint8_t> b) {
  if (b.size() < 16) return base::Fail(bad("feedback de transporte truncado"));
  TransportLayerCC t;
  t.senderSsrc = get32(b, 0);
  t.mediaSsrc = get32(b, 4);
  t.baseSequenceNumber = get16(b, 8);
  t.packetStatusCount = get16(b, 10);
  t.referenceTime = get24(b, 12);
  t.fbPktCount = b[15];
  size_t off = 16;
  std::vector<uint8_t> statuses;
  statuses.reserve(t.packetStatusCount);
  while (statuses.size() < t.packetStatusCount) {
    if (off + 2 > b.size()) return base::Fail(bad("fragmentos de estado truncados"));
    uint16_t c = get16(b, off);
    off += 2;
    TwccChunk chunk;
    // A clear top bit means a run: 0x2005 gives symbol 1 repeated 5 times, from two symbol bits
    // and 13 length bits.
    if ((c & 0x8000) == 0) {
      chunk.kind = TwccChunk::kRunLength;
      chunk.symbol = uint8_t((c >> 13) & 0x3);
      chunk.runLength = c & 0x1FFF;
      // A run of zero would use up two bytes without describing a packet, so it is refused.
      if (chunk.runLength == 0) return base::Fail(bad("fragmento de longitud cero"));
      for (size_t i = 0; i < chunk.runLength && statuses.size() < t.packetStatusCount; ++i)
        statuses.push_back(chunk.symbol);
    } else {
      chunk.kind = TwccChunk::kStatusVector;
      chunk.symbolSize = (c >> 14) & 1;
      if (chunk.symbolSize == 0) {
        // The first packet sits in the highest bits, so both loops go downwards: 14 one-bit
        // symbols from bit 13, or 7 two-bit symbols from bits 13 and 12.
        for (int i = 13; i >= 0; --i) chunk.symbols.push_back((c >> i) & 1);
      } else {
        for (int i = 6; i >= 0; --i) chunk.symbols.push_back((c >> (2 * i)) & 3);
      }
      // The last chunk may describe more packets than were announced. With a count of 10 and two
      // chunks of 7, the last 4 symbols are ignored here but stay in the chunk.
      for (uint8_t s : chunk.symbols)
        if (statuses.size() < t.packetStatusCount) statuses.push_back(s);
    }
    t.chunks.push_back(std::move(chunk));
  }
  // Statuses other than small and large take no delta bytes, so recvDeltas can be shorter than the
  // packet count. Bytes left after the last delta are ignored, which covers the zeros finish()
  // adds.
  for (uint8_t s : statuses) {
    if (s == kReceivedSmall) {
      if (off + 1 > b.size()) return base::Fail(bad("deltas de llegada truncados"));
      // Deltas travel in units of 250 microseconds and are kept in microseconds: a byte of 4
      // becomes 1000.
      t.recvDeltas.push_back({kReceivedSmall, int64_t(b[off]) * 250});
      off += 1;
    } else if (s == kReceivedLarge) {
      if (off + 2 > b.size()) return base::Fail(bad("deltas de llegada truncados"));
      // The cast through int16_t keeps the sign, as a packet can arrive before the one reported
      // ahead of it: 0xFFFC is -4, so -1000 microseconds.
      t.recvDeltas.push_back({kReceivedLarge, int64_t(int16_t(get16(b, off))) * 250});
      off += 2;
    }
  }
  return t;
}

// Writes the chunks and deltas as given, without comparing them with packetStatusCount. The caller
// must keep the three consistent, or the result will not parse back to the same packet.
void marshalTwcc(Bytes& out, const TransportLayerCC& t) {
  put32(out, t.senderSsrc);
  put32(out, t.mediaSsrc);
  put16(out, t.baseSequenceNumber);
  put16(out, t.packetStatusCount);
  put24(out, t.referenceTime & 0xFFFFFF);
  out.push_back(t.fbPktCount);
  for (const auto& c : t.chunks) {
    if (c.kind == TwccChunk::kRunLength) {
      put16(out, uint16_t((c.symbol & 3) << 13 | (c.runLength & 0x1FFF)));
    } else {
      // Builds the chunk from the top bits down. Two-bit symbols 1 and 2 give 0xC000 | 1 << 12 | 2
      // << 10 = 0xD800.
      uint16_t v = 0x8000 | uint16_t(c.symbolSize ? 0x4000 : 0);
      size_t n = c.symbolSize ? 7 : 14;
      for (size_t i = 0; i < n; ++i) {
        // A chunk with too few symbols is filled up with zeros; the packet count tells the reader
        // where the real ones end.
        uint8_t s = i < c.symbols.size() ? c.symbols[i] : 0;
        if (c.symbolSize)
          v |= uint16_t((s & 3) << (2 * (6 - i)));
        else
          v |= uint16_t((s & 1) << (13 - i));
      }
      put16(out, v);
    }
  }
  // The stored type decides the width, so it must match the symbol in the chunks. Division by 250
  // returns to wire units and drops any remainder.
  for (const auto& d : t.recvDeltas) {
    if (d.type == kReceivedSmall)
      out.push_back(uint8_t(d.deltaUs / 250));
    else
      put16(out, uint16_t(int16_t(d.deltaUs / 250)));
  }
}

// Takes the packet twice: b is the body without header and padding, for the typed parsers, and
// whole is kept for types returned raw. For feedback types, count is the format number and not a
// number of entries.
base::Result<Packet> parseOne(uint8_t count, uint8_t type, std::span<const uint8_t> whole,
                              std::span<const uint8_t> b) {
  switch (type) {
    case kSR: {
      if (b.size() < 24) return base::Fail(bad("informe de emisor truncado"));
      SenderReport sr;
      sr.ssrc = get32(b, 0);
      // The 64-bit time is sent as two words with the high one first; Marshal splits it the same
      // way.
      sr.ntpTime = uint64_t(get32(b, 4)) << 32 | get32(b, 8);
      sr.rtpTime = get32(b, 12);
      sr.packetCount = get32(b, 16);
      sr.octetCount = get32(b, 20);
      auto r = getReports(b, 24, count);
      if (!r) return base::Fail(r.error());
      sr.reports = std::move(*r);
      return sr;
    }
    case kRR: {
      if (b.size() < 4) return base::Fail(bad("informe de receptor truncado"));
      ReceiverReport rr;
      rr.ssrc = get32(b, 0);
      auto r = getReports(b, 4, count);
      if (!r) return base::Fail(r.error());
      rr.reports = std::move(*r);
      return rr;
    }
    case kSDES: {
      SourceDescription sd;
      size_t off = 0;
      for (size_t i = 0; i < count; ++i) {
        if (off + 4 > b.size()) return base::Fail(bad("SDES truncado"));
        SdesChunk c;
        c.source = get32(b, off);
        off += 4;
        for (;;) {
          if (off >= b.size()) return base::Fail(bad("SDES sin final"));
          uint8_t t = b[off];
          if (t == 0) {
            // At least one zero byte ends the list, so a zero at offset 8 moves to 12, and one at
            // offset 9 also moves to 12. Offsets in the body align like those in the packet,
            // because the header is 4 bytes long.
            off = (off + 4) / 4 * 4;  // end of list, then pad to 32 bits
            break;
          }
          if (off + 2 > b.size()) return base::Fail(bad("SDES truncado"));
          size_t n = b[off + 1];
          if (off + 2 + n > b.size()) return base::Fail(bad("SDES truncado"));
          c.items.push_back({t, std::string(b.begin() + off + 2, b.begin() + off + 2 + n)});
          off += 2 + n;
        }
        sd.chunks.push_back(std::move(c));
      }
      return sd;
    }
    case kBYE: {
      Goodbye bye;
      if (b.size() < 4 * size_t(count)) return base::Fail(bad("BYE truncado"));
      for (size_t i = 0; i < count; ++i) bye.sources.push_back(get32(b, 4 * i));
      size_t off = 4 * size_t(count);
      // The reason is optional: bytes after the sources start with its length. Zeros added for
      // alignment read as an empty reason.
      if (off < b.size()) {
        size_t n = b[off];
        if (off + 1 + n > b.size()) return base::Fail(bad("motivo de BYE truncado"));
        bye.reason.assign(b.begin() + off + 1, b.begin() + off + 1 + n);
      }
      return bye;
    }
    case kRTPFB:
      if (b.size() < 8) return base::Fail(bad("feedback truncado"));
      if (count == 1) {
        TransportLayerNack n;
        n.senderSsrc = get32(b, 0);
        n.mediaSsrc = get32(b, 4);
        // The entry count is not sent, so the body size gives it; a tail shorter than four bytes
        // is ignored.
        for (size_t off = 8; off + 4 <= b.size(); off += 4)
          n.nacks.push_back({get16(b, off), get16(b, off + 2)});
        return n;
      }
      if (count == 15) {
        auto t = parseTwcc(b);
        if (!t) return base::Fail(t.error());
        return *t;
      }
      break;
    case kPSFB:
      if (b.size() < 8) return base::Fail(bad("feedback truncado"));
      if (count == 1) return PictureLossIndication{get32(b, 0), get32(b, 4)};
      if (count == 4) {
        FullIntraRequest f{get32(b, 0), get32(b, 4), {}};
        // Entries take 8 bytes, but only the SSRC and the sequence number are kept. The last three
        // bytes are skipped here and written as zeros by Marshal.
        for (size_t off = 8; off + 8 <= b.size(); off += 8)
          f.entries.push_back({get32(b, off), b[off + 4]});
        return f;
      }
      break;
    default:
      break;
  }
  // Unknown types and feedback formats are no error. The copy includes the header and any padding,
  // so Marshal can return the same bytes.
  return RawPacket{type, count, Bytes(whole.begin(), whole.end())};
}

}  // namespace

// Expands each pair into its packet id and the ids its bit mask names, where bit 0 means the next
// one. Id 10 with mask 0x0005 gives 10, 11 and 13. The cast wraps, so 65535 with bit 0 gives 65535
// and 0.
std::vector<uint16_t> TransportLayerNack::Sequences() const {
  std::vector<uint16_t> out;
  for (const auto& p : nacks) {
    out.push_back(p.packetId);
    for (int i = 0; i < 16; ++i)
      if (p.lostPackets & (1 << i)) out.push_back(uint16_t(p.packetId + i + 1));
  }
  return out;
}

// Packs sequence numbers greedily, looking only at the last pair, so input in ascending order
// gives the fewest pairs. 10, 11, 13, 30 become {10, 0x0005} and {30, 0}. A repeat of the pair's
// own id has distance 0 and starts a new pair.
std::vector<NackPair> TransportLayerNack::PairsFor(std::span<const uint16_t> seqs) {
  std::vector<NackPair> out;
  for (uint16_t s : seqs) {
    if (!out.empty()) {
      // The 16-bit subtraction wraps with the sequence numbers: from 65535 to 2 is a distance of
      // 3, which sets bit 2.
      uint16_t d = uint16_t(s - out.back().packetId);
      if (d >= 1 && d <= 16) {
        out.back().lostPackets |= uint16_t(1 << (d - 1));
        continue;
      }
    }
    out.push_back({s, 0});
  }
  return out;
}

// All or nothing: one malformed packet fails the whole buffer, and packets parsed before it are
// not returned. An empty buffer is an error too.
base::Result<std::vector<Packet>> Unmarshal(std::span<const uint8_t> data) {
  std::vector<Packet> out;
  if (data.size() < 4) return base::Fail(bad("paquete demasiado corto"));
  size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < 4) return base::Fail(bad("cabecera truncada"));
    auto d = data.subspan(off);
    if (d[0] >> 6 != 2) return base::Fail(bad("versión no soportada"));
    bool padding = d[0] & 0x20;
    uint8_t count = d[0] & 0x1F;
    uint8_t type = d[1];
    // The field counts words minus one, so a packet is at least 4 bytes long and the loop moves
    // forward each time; a field of 7 means 32 bytes.
    size_t len = (size_t(get16(d, 2)) + 1) * 4;
    if (len > d.size()) return base::Fail(bad("longitud mayor que el paquete"));
    auto whole = d.first(len);
    auto body = whole.subspan(4);
    if (padding) {
      // The last byte gives the padding size, itself included, so zero is invalid. Padding may
      // fill the body entirely. In a packet of only a header this byte is the low half of a zero
      // length, so it is refused as well.
      uint8_t pad = whole.back();
      if (pad == 0 || pad > body.size()) return base::Fail(bad("relleno inválido"));
      body = body.first(body.size() - pad);
    }
    auto p = parseOne(count, type, whole, body);
    if (!p) return base::Fail(p.error());
    out.push_back(std::move(*p));
    off += len;
  }
  return out;
}

// Writes one packet into a fresh buffer, which therefore starts at offset 0. The limit of 31 comes
// from the five count bits; without it header() would cut the count and the entries would no
// longer match it.
base::Result<Bytes> Marshal(const Packet& packet) {
  Bytes out;
  size_t start = 0;
  auto tooMany = [](size_t n) { return n > 31; };
  if (auto* sr = std::get_if<SenderReport>(&packet)) {
    if (tooMany(sr->reports.size())) return base::Fail(bad("demasiados bloques"));
    header(out, uint8_t(sr->reports.size()), kSR);
    put32(out, sr->ssrc);
    put32(out, uint32_t(sr->ntpTime >> 32));
    put32(out, uint32_t(sr->ntpTime));
    put32(out, sr->rtpTime);
    put32(out, sr->packetCount);
    put32(out, sr->octetCount);
    for (const auto& r : sr->reports) putReport(out, r);
  } else if (auto* rr = std::get_if<ReceiverReport>(&packet)) {
    if (tooMany(rr->reports.size())) return base::Fail(bad("demasiados bloques"));
    header(out, uint8_t(rr->reports.size()), kRR);
    put32(out, rr->ssrc);
    for (const auto& r : rr->reports) putReport(out, r);
  } else if (auto* sd = std::get_if<SourceDescription>(&packet)) {
    if (tooMany(sd->chunks.size())) return base::Fail(bad("demasiados fragmentos"));
    header(out, uint8_t(sd->chunks.size()), kSDES);
    for (const auto& c : sd->chunks) {
      put32(out, c.source);
      for (const auto& it : c.items) {
        // Type 0 would read as the end of the list, and the text length has a single byte.
        if (it.text.size() > 255 || it.type == 0) return base::Fail(bad("elemento SDES inválido"));
        out.push_back(it.type);
        out.push_back(uint8_t(it.text.size()));
        out.insert(out.end(), it.text.begin(), it.text.end());
      }
      // The end marker is written even when the chunk is already aligned, and then takes four
      // zeros. An item with 2 bytes of text ends at byte 12, so the chunk is closed at 16.
      out.push_back(0);
      while (out.size() % 4) out.push_back(0);
    }
  } else if (auto* bye = std::get_if<Goodbye>(&packet)) {
    if (tooMany(bye->sources.size()) || bye->reason.size() > 255)
      return base::Fail(bad("BYE inválido"));
    header(out, uint8_t(bye->sources.size()), kBYE);
    for (uint32_t s : bye->sources) put32(out, s);
    if (!bye->reason.empty()) {
      out.push_back(uint8_t(bye->reason.size()));
      out.insert(out.end(), bye->reason.begin(), bye->reason.end());
    }
  } else if (auto* n = std::get_if<TransportLayerNack>(&packet)) {
    header(out, 1, kRTPFB);
    put32(out, n->senderSsrc);
    put32(out, n->mediaSsrc);
    for (const auto& p : n->nacks) {
      put16(out, p.packetId);
      put16(out, p.lostPackets);
    }
  } else if (auto* pli = std::get_if<PictureLossIndication>(&packet)) {
    header(out, 1, kPSFB);
    put32(out, pli->senderSsrc);
    put32(out, pli->mediaSsrc);
  } else if (auto* fir = std::get_if<FullIntraRequest>(&packet)) {
    header(out, 4, kPSFB);
    put32(out, fir->senderSsrc);
    put32(out, fir->mediaSsrc);
    for (const auto& e : fir->entries) {
      put32(out, e.ssrc);
      out.push_back(e.sequenceNumber);
      out.insert(out.end(), 3, 0);
    }
  } else if (auto* cc = std::get_if<TransportLayerCC>(&packet)) {
    header(out, 15, kRTPFB);
    marshalTwcc(out, *cc);
  } else if (auto* raw = std::get_if<RawPacket>(&packet)) {
    // A raw packet carries its own header and length, so it is returned as it is and skips
    // finish(). Its size must be whole words, or packets placed after it would be misaligned.
    if (raw->data.size() < 4 || raw->data.size() % 4)
      return base::Fail(bad("paquete crudo inválido"));
    return raw->data;
  }
  finish(out, start);
  return out;
}

// Joins the packets into one buffer that Unmarshal can split again by their length fields. The
// first failure discards the rest; an empty list gives an empty buffer.
base::Result<Bytes> Marshal(const std::vector<Packet>& packets) {
  Bytes out;
  for (const auto& p : packets) {
    auto b = Marshal(p);
    if (!b) return base::Fail(b.error());
    out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

// Lists the streams a packet is about, not its sender. The list can hold repeats, as a full intra
// request adds its media SSRC as well as its entries. Source descriptions and raw packets give an
// empty list.
std::vector<uint32_t> DestinationSsrcs(const Packet& p) {
  std::vector<uint32_t> out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SenderReport> || std::is_same_v<T, ReceiverReport>) {
          for (const auto& r : x.reports) out.push_back(r.ssrc);
        } else if constexpr (std::is_same_v<T, TransportLayerNack> ||
                             std::is_same_v<T, PictureLossIndication> ||
                             std::is_same_v<T, TransportLayerCC>) {
          out.push_back(x.mediaSsrc);
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          out.push_back(x.mediaSsrc);
          for (const auto& e : x.entries) out.push_back(e.ssrc);
        } else if constexpr (std::is_same_v<T, Goodbye>) {
          out = x.sources;
        }
      },
      p);
  return out;
}

// Expects arrivals with consecutive sequence numbers, lost packets included without a time: only
// the first number is read, and the rest follow from position. Entries past 65535 are left out,
// because the count has 16 bits.
TransportLayerCC BuildTransportCC(uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t fbCount,
                                  std::span<const TwccArrival> arrivals) {
  TransportLayerCC t;
  t.senderSsrc = senderSsrc;
  t.mediaSsrc = mediaSsrc;
  t.fbPktCount = fbCount;
  if (arrivals.empty()) return t;
  t.baseSequenceNumber = arrivals.front().sequence;
  t.packetStatusCount = uint16_t(std::min<size_t>(arrivals.size(), 0xFFFF));
  int64_t ref = 0;
  for (const auto& a : arrivals)
    if (a.arrivalUs) {
      // The base time counts steps of 64 ms, rounded down from the first packet that arrived. An
      // arrival at 130000 microseconds gives 2, so deltas start from 128000.
      ref = *a.arrivalUs / 64000;
      break;
    }
  t.referenceTime = uint32_t(ref) & 0xFFFFFF;
  // Uses the full value, not the one cut to 24 bits, so the deltas stay right after the sent field
  // wraps.
  int64_t last = ref * 64000;
  std::vector<uint8_t> symbols;
  for (size_t i = 0; i < t.packetStatusCount; ++i) {
    const auto& a = arrivals[i];
    if (!a.arrivalUs) {
      symbols.push_back(kNotReceived);
      continue;
    }
    int64_t delta = (*a.arrivalUs - last) / 250;
    if (delta < INT16_MIN || delta > INT16_MAX) {
      symbols.push_back(kReceivedNoDelta);  // cannot be expressed; count as received
      continue;
    }
    // One unsigned byte reaches 255 * 250 = 63750 microseconds. Larger gaps, and negative ones
    // from reordering, need the signed 16-bit form.
    uint8_t type = (delta >= 0 && delta <= 255) ? kReceivedSmall : kReceivedLarge;
    symbols.push_back(type);
    t.recvDeltas.push_back({type, delta * 250});
    // Moves on by the rounded delta and not to the real arrival, so rounding errors do not add up.
    // From 130000, an arrival at 131100 is sent as 4 units, last becomes 131000, and the missing
    // 100 count towards the next delta.
    last += delta * 250;
  }
  for (size_t i = 0; i < symbols.size();) {
    size_t run = 1;
    while (i + run < symbols.size() && symbols[i + run] == symbols[i] && run < 0x1FFF) ++run;
    // A vector chunk holds 7 two-bit symbols, so a run chunk is used once it covers at least as
    // many. Runs stop at 0x1FFF, the most that 13 bits hold.
    if (run >= 7) {
      t.chunks.push_back({TwccChunk::kRunLength, symbols[i], uint16_t(run), 0, {}});
      i += run;
    } else {
      TwccChunk c{TwccChunk::kStatusVector, 0, 0, 1, {}};
      // Takes the next 7 symbols whatever they are, so it can use up the start of a longer run:
      // three 1s and twenty 0s become one vector with four of the 0s, then a run of 16.
      for (size_t k = 0; k < 7 && i < symbols.size(); ++k, ++i) c.symbols.push_back(symbols[i]);
      t.chunks.push_back(std::move(c));
    }
  }
  return t;
}

}  // namespace rtc::rtcp
