/*
 * Writes an SDP offer as text, and reads the peer's answer back into the transport and media
 * settings both sides agreed on. BuildOffer and NegotiateAnswer take the same OfferParams, and the
 * answer is matched to it section by section, by position. NegotiateAnswer first runs the text
 * through ParseSdp, which checks syntax and keeps what was said at session level apart from what
 * each section said; the fallback from one to the other is applied only during negotiation.
 * Failures come back as errors, and no state outlives a call.
 */
#include "rtc/sdp.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace rtc {
namespace {

constexpr size_t kMaxSdp = 256 * 1024;
constexpr size_t kMaxMedia = 64;

base::Error bad(std::string_view what) {
  return base::Errorf("sdp: {}", what);
}

// The pieces are views into s, so the text must outlive them. Empty pieces are kept and there is
// always at least one, which is why callers may take element [0] unchecked: splitting "" gives one
// empty view.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}
// Runs of spaces count as one separator, so unlike split this can return nothing and callers must
// check the size.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto f : split(s, ' '))
    if (!f.empty()) out.push_back(f);
  return out;
}

template <class T>
bool number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "96x" parses as 96 but stops before the end, so it is
  // refused. A value too large for T fails through ec.
  return ec == std::errc() && p == s.data() + s.size();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects an algorithm name and colon-separated bytes, the form Fingerprint::Text writes. The name
// is lowercased.
std::optional<Fingerprint> parseFingerprint(std::string_view v) {
  auto f = fields(v);
  if (f.size() != 2) return std::nullopt;
  Fingerprint fp;
  fp.algorithm = lower(f[0]);
  for (auto h : split(f[1], ':')) {
    unsigned x = 0;
    if (h.size() != 2) return std::nullopt;
    auto [p, ec] = std::from_chars(h.data(), h.data() + 2, x, 16);
    // The end check catches a pair such as "1G", where parsing stops after one digit without an
    // error.
    if (ec != std::errc() || p != h.data() + 2) return std::nullopt;
    fp.value.push_back(uint8_t(x));
  }
  if (fp.value.size() < 16 || fp.value.size() > 64) return std::nullopt;
  return fp;
}

bool validIceChars(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

}  // namespace

// These words are both written on the m= line and compared with the answer's, so changing one
// changes what NegotiateAnswer accepts.
const char* KindName(MediaKind k) {
  switch (k) {
    case MediaKind::kVideo:
      return "video";
    case MediaKind::kAudio:
      return "audio";
    case MediaKind::kApplication:
      return "application";
  }
  return "";
}

std::string Fingerprint::Text() const {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // The colon goes before every byte but the first: bytes 0xAB, 0x01 give "AB:01".
    if (i) out += ':';
    out += fmt::format("{:02X}", value[i]);
  }
  return out;
}

// The order of p.media becomes the order of the m= sections, which the answer has to repeat.
// Transport lines and candidates are the same in every section because all of them share one
// bundled transport.
std::string BuildOffer(const OfferParams& p) {
  std::string s;
  auto line = [&](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line(fmt::format("o=- {} 2 IN IP4 127.0.0.1", p.sessionId));
  line("s=-");
  line("t=0 0");
  std::string bundle = "a=group:BUNDLE";
  for (const auto& m : p.media) bundle += " " + m.mid;
  line(bundle);
  line("a=extmap-allow-mixed");
  line("a=msid-semantic: WMS *");
  for (const auto& m : p.media) {
    if (m.kind == MediaKind::kApplication) {
      line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    } else {
      std::string pts;
      // Each number brings its own leading space, so payload types 96 and 97 complete the line as
      // "SAVPF 96 97".
      for (const auto& c : m.codecs) pts += fmt::format(" {}", c.payloadType);
      line(fmt::format("m={} 9 UDP/TLS/RTP/SAVPF{}", KindName(m.kind), pts));
    }
    line("c=IN IP4 0.0.0.0");
    line(fmt::format("a=ice-ufrag:{}", p.iceUfrag));
    line(fmt::format("a=ice-pwd:{}", p.icePwd));
    line(fmt::format("a=fingerprint:{} {}", p.fingerprint.algorithm, p.fingerprint.Text()));
    // Leaves the DTLS role to the peer, whose answer must then settle on active or passive.
    line("a=setup:actpass");
    line(fmt::format("a=mid:{}", m.mid));
    if (m.kind == MediaKind::kApplication) {
      line(fmt::format("a=sctp-port:{}", m.sctpPort));
      line(fmt::format("a=max-message-size:{}", m.maxMessageSize));
    } else {
      if (m.kind == MediaKind::kVideo || m.kind == MediaKind::kAudio) {
        for (const auto& e : m.extensions) line(fmt::format("a=extmap:{} {}", e.id, e.uri));
      }
      line(fmt::format("a={}", m.direction));
      if (!m.streamId.empty()) line(fmt::format("a=msid:{} {}", m.streamId, m.trackId));
      line("a=rtcp-mux");
      line("a=rtcp-rsize");
      for (const auto& c : m.codecs) {
        // The channel count is written only above one, as in "opus/48000/2"; a video codec line
        // ends at the clock rate.
        if (c.channels > 1)
          line(fmt::format("a=rtpmap:{} {}/{}/{}", c.payloadType, c.name, c.clockRate, c.channels));
        else
          line(fmt::format("a=rtpmap:{} {}/{}", c.payloadType, c.name, c.clockRate));
        for (const auto& f : c.feedback) {
          if (f.parameter.empty())
            line(fmt::format("a=rtcp-fb:{} {}", c.payloadType, f.type));
          else
            line(fmt::format("a=rtcp-fb:{} {} {}", c.payloadType, f.type, f.parameter));
        }
        if (!c.fmtp.empty()) line(fmt::format("a=fmtp:{} {}", c.payloadType, c.fmtp));
      }
      // An ssrc of zero means none is announced.
      if (m.ssrc) {
        line(fmt::format("a=ssrc:{} cname:{}", m.ssrc, p.cname));
        if (!m.streamId.empty())
          line(fmt::format("a=ssrc:{} msid:{} {}", m.ssrc, m.streamId, m.trackId));
      }
    }
    // Only "a=" is added, so each entry must already start with its attribute name, as the ones
    // ParseSdp collects do.
    for (const auto& c : p.candidates) line("a=" + c);
    line("a=end-of-candidates");
  }
  return s;
}

// Attributes before the first m= line go to the session, later ones to the latest section. Unknown
// attributes and line types are skipped, but a malformed value in a known numeric one fails the
// whole description.
base::Result<ParsedSdp> ParseSdp(std::string_view text) {
  if (text.size() > kMaxSdp) return base::Fail(bad("descripción demasiado larga"));
  ParsedSdp out;
  // Points into out.media, whose elements may move when it grows, so it is set again right after
  // each push_back. Null means still at session level.
  SdpMedia* m = nullptr;
  bool first = true;
  // Creates the entry on first use, so rtpmap, fmtp and rtcp-fb lines for a payload type may come
  // in any order. Needs m to be set.
  auto codec = [&](uint8_t pt) -> SdpCodec& {
    auto& c = m->codecs[pt];
    c.payloadType = pt;
    return c;
  };
  for (auto raw : split(text, '\n')) {
    // Splitting on '\n' and dropping one '\r' accepts both line endings; the empty piece after the
    // final line break is skipped below.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty()) continue;
    if (raw.size() < 2 || raw[1] != '=' || !std::islower(static_cast<unsigned char>(raw[0])))
      return base::Fail(bad("línea inválida"));
    char t = raw[0];
    std::string_view v = raw.substr(2);
    if (first) {
      if (t != 'v' || v != "0") return base::Fail(bad("falta v=0"));
      first = false;
      continue;
    }
    if (t == 'm') {
      auto f = fields(v);
      if (f.size() < 3) return base::Fail(bad("línea m= inválida"));
      if (out.media.size() >= kMaxMedia) return base::Fail(bad("demasiadas secciones"));
      SdpMedia sm;
      sm.kind = std::string(f[0]);
      // The port may carry a count, as in "9/2", of which only the 9 is used. Zero is valid here:
      // it marks a refused section.
      auto portPart = split(f[1], '/')[0];
      if (!number(portPart, sm.port) || sm.port > 65535) return base::Fail(bad("puerto inválido"));
      sm.proto = std::string(f[2]);
      for (size_t i = 3; i < f.size(); ++i) sm.formats.emplace_back(f[i]);
      out.media.push_back(std::move(sm));
      m = &out.media.back();
      continue;
    }
    if (t != 'a') continue;
    auto colon = v.find(':');
    std::string_view name = v.substr(0, colon);
    // Flags such as rtcp-mux have no colon, so the name is the whole text and the value is empty.
    std::string_view val = colon == std::string_view::npos ? "" : v.substr(colon + 1);
    if (name == "group") {
      auto f = fields(val);
      if (!f.empty() && f[0] == "BUNDLE")
        for (size_t i = 1; i < f.size(); ++i) out.bundle.emplace_back(f[i]);
      continue;
    }
    std::string* ufrag = m ? &m->iceUfrag : &out.iceUfrag;
    std::string* pwd = m ? &m->icePwd : &out.icePwd;
    std::string* setup = m ? &m->setup : &out.setup;
    if (name == "ice-ufrag") {
      *ufrag = std::string(val);
    } else if (name == "ice-pwd") {
      *pwd = std::string(val);
    } else if (name == "setup") {
      *setup = std::string(val);
    } else if (name == "fingerprint") {
      auto fp = parseFingerprint(val);
      if (!fp) return base::Fail(bad("huella inválida"));
      (m ? m->fingerprint : out.fingerprint) = std::move(fp);
    } else if (!m) {
      // The attributes below belong to a section. Skipping them at session level also guarantees
      // that m is not null in the remaining branches.
      continue;
    } else if (name == "mid") {
      m->mid = std::string(val);
    } else if (name == "sendonly" || name == "recvonly" || name == "sendrecv" ||
               name == "inactive") {
      m->direction = std::string(name);
    } else if (name == "rtcp-mux") {
      m->rtcpMux = true;
    } else if (name == "candidate") {
      // The split at the colon removed the name, so it is put back to keep the candidate in its
      // full form.
      m->candidates.push_back("candidate:" + std::string(val));
    } else if (name == "extmap") {
      auto f = fields(val);
      unsigned id = 0;
      // The id may carry a direction, as in "3/sendonly", which is dropped. The upper bound keeps
      // the cast to uint8_t lossless.
      if (f.size() < 2 || !number(split(f[0], '/')[0], id) || id == 0 || id > 255)
        return base::Fail(bad("extmap inválido"));
      m->extensions.push_back({std::string(f[1]), uint8_t(id)});
    } else if (name == "rtpmap") {
      auto f = fields(val);
      unsigned pt = 0;
      // RTP has seven bits for the payload type, hence the limit of 127 here and below.
      if (f.size() != 2 || !number(f[0], pt) || pt > 127) return base::Fail(bad("rtpmap inválido"));
      auto parts = split(f[1], '/');
      auto& c = codec(uint8_t(pt));
      c.name = std::string(parts[0]);
      if (parts.size() < 2 || !number(parts[1], c.clockRate))
        return base::Fail(bad("rtpmap inválido"));
      if (parts.size() > 2 && !number(parts[2], c.channels))
        return base::Fail(bad("rtpmap inválido"));
    } else if (name == "fmtp") {
      // Only the first space separates, since the parameters may contain spaces themselves.
      auto sp = val.find(' ');
      unsigned pt = 0;
      if (sp == std::string_view::npos || !number(val.substr(0, sp), pt) || pt > 127)
        return base::Fail(bad("fmtp inválido"));
      codec(uint8_t(pt)).fmtp = std::string(val.substr(sp + 1));
    } else if (name == "rtcp-fb") {
      auto f = fields(val);
      unsigned pt = 0;
      if (f.size() < 2) return base::Fail(bad("rtcp-fb inválido"));
      // "96 nack pli" gives type "nack" with parameter "pli"; "96 nack" leaves the parameter
      // empty.
      RtcpFeedback fb{std::string(f[1]), f.size() > 2 ? std::string(f[2]) : ""};
      if (f[0] == "*") {
        continue;  // wildcard feedback is not used by our peers
      }
      if (!number(f[0], pt) || pt > 127) return base::Fail(bad("rtcp-fb inválido"));
      codec(uint8_t(pt)).feedback.push_back(std::move(fb));
    } else if (name == "sctp-port") {
      if (!number(val, m->sctpPort)) return base::Fail(bad("sctp-port inválido"));
    } else if (name == "max-message-size") {
      if (!number(val, m->maxMessageSize)) return base::Fail(bad("max-message-size inválido"));
    }
  }
  // Still set only if no line had any content.
  if (first) return base::Fail(bad("descripción vacía"));
  if (out.media.empty()) return base::Fail(bad("sin secciones de medios"));
  return out;
}

// Checks the answer against the offer it replies to and keeps what both sides support. The result
// has one entry per offered section, in offer order, including refused ones, and a single set of
// transport parameters for all of them.
base::Result<Negotiated> NegotiateAnswer(const OfferParams& offer, std::string_view text) {
  auto parsed = ParseSdp(text);
  if (!parsed) return base::Fail(parsed.error());
  const auto& a = *parsed;
  if (a.media.size() != offer.media.size())
    return base::Fail(bad("la respuesta no tiene las secciones de la oferta"));
  Negotiated n;
  for (size_t i = 0; i < a.media.size(); ++i) {
    const auto& am = a.media[i];
    const auto& om = offer.media[i];
    if (am.kind != KindName(om.kind)) return base::Fail(bad("secciones en otro orden"));
    // An answer may leave out the mid; position alone then identifies the section.
    if (!am.mid.empty() && am.mid != om.mid) return base::Fail(bad("secciones en otro orden"));
    NegotiatedMedia nm;
    nm.mid = om.mid;
    nm.kind = om.kind;
    nm.accepted = am.port != 0;
    if (nm.accepted) {
      // Transport parameters: the section's own, else the session's.
      auto pick = [](const std::string& mine, const std::string& session) {
        return mine.empty() ? session : mine;
      };
      std::string ufrag = pick(am.iceUfrag, a.iceUfrag), pwd = pick(am.icePwd, a.icePwd);
      std::string setup = pick(am.setup, a.setup);
      auto fp = am.fingerprint ? am.fingerprint : a.fingerprint;
      // These minimum lengths also ensure that an accepted ufrag is never empty, which the test on
      // n.iceUfrag below relies on.
      if (!validIceChars(ufrag, 4, 256) || !validIceChars(pwd, 22, 256))
        return base::Fail(bad("credenciales ICE ausentes o inválidas"));
      if (!fp) return base::Fail(bad("falta la huella DTLS"));
      if (setup.empty()) setup = "active";
      if (setup != "active" && setup != "passive") return base::Fail(bad("a=setup inválido"));
      bool active = setup == "active";
      // Empty means this is the first accepted section: it sets the transport, and later ones must
      // agree with it.
      if (n.iceUfrag.empty()) {
        n.iceUfrag = ufrag;
        n.icePwd = pwd;
        n.fingerprint = *fp;
        n.remoteActive = active;
      } else if (n.iceUfrag != ufrag || n.icePwd != pwd || n.remoteActive != active ||
                 n.fingerprint.value != fp->value) {
        // Everything is bundled on one transport: it has one set of parameters.
        return base::Fail(bad("parámetros de transporte distintos en el grupo"));
      }
      // Bundled sections may repeat the same candidates, so each distinct line is kept once.
      for (const auto& c : am.candidates)
        if (std::find(n.candidates.begin(), n.candidates.end(), c) == n.candidates.end())
          n.candidates.push_back(c);
      if (om.kind == MediaKind::kApplication) {
        if (am.proto.find("SCTP") == std::string::npos)
          return base::Fail(bad("sección de datos inválida"));
        // Zero stands for an attribute the answer left out, and is replaced by a default.
        nm.sctpPort = am.sctpPort ? am.sctpPort : 5000;
        nm.maxMessageSize = am.maxMessageSize ? am.maxMessageSize : 65536;
      } else {
        const SdpCodec* ours = nullptr;
        for (const auto& oc : om.codecs)
          if (std::find(am.formats.begin(), am.formats.end(), std::to_string(oc.payloadType)) !=
              am.formats.end())
            ours = &oc;
        if (!ours) return base::Fail(bad("la respuesta no acepta nuestro códec"));
        // With no rtpmap in the answer, the payload type alone settles the match and no feedback
        // is agreed.
        if (auto it = am.codecs.find(ours->payloadType); it != am.codecs.end()) {
          if (lower(it->second.name) != lower(ours->name) ||
              it->second.clockRate != ours->clockRate)
            return base::Fail(bad("el tipo de carga cambia de códec"));
          for (const auto& f : it->second.feedback)
            if (std::find(ours->feedback.begin(), ours->feedback.end(), f) != ours->feedback.end())
              nm.feedback.push_back(f);
        }
        // Extensions are matched by URI, and the id kept is the one the answer gave.
        for (const auto& e : am.extensions) {
          bool offered = std::any_of(om.extensions.begin(), om.extensions.end(),
                                     [&](const auto& o) { return o.uri == e.uri; });
          if (offered) nm.extensions.push_back(e);
        }
      }
    }
    n.media.push_back(std::move(nm));
  }
  // Refused sections add no transport, so this is reached empty when every port was zero.
  if (n.iceUfrag.empty()) return base::Fail(bad("la respuesta rechaza todas las secciones"));
  return n;
}

}  // namespace rtc
