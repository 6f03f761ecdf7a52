// Session descriptions: our offer (BUNDLE, rtcp-mux, all candidates at once)
// and the parse and check of the answer that comes back from the peer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace rtc {

// The standard record of a description: {"type": "offer"|"answer", "sdp": ...}.
struct SessionDescription {
  std::string type;
  std::string sdp;
  static constexpr auto jsonFields() {
    return std::make_tuple(base::json::F("type", &SessionDescription::type),
                           base::json::F("sdp", &SessionDescription::sdp));
  }
};

struct RtcpFeedback {
  std::string type;       // "nack", "transport-cc", "ccm", "goog-remb"
  std::string parameter;  // "pli", "fir" or empty
  bool operator==(const RtcpFeedback&) const = default;
};

struct HeaderExtension {
  std::string uri;
  uint8_t id = 0;
  bool operator==(const HeaderExtension&) const = default;
};

struct Fingerprint {
  std::string algorithm;  // lower case, "sha-256"
  std::vector<uint8_t> value;
  std::string Text() const;  // "AB:CD:..."
};

enum class MediaKind { kVideo, kAudio, kApplication };
const char* KindName(MediaKind k);

struct SdpCodec {
  uint8_t payloadType = 0;
  std::string name;  // "H264", "opus"
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::string fmtp;
  std::vector<RtcpFeedback> feedback;
};

// One media section of our offer.
struct OfferMedia {
  MediaKind kind = MediaKind::kVideo;
  std::string mid;
  std::vector<SdpCodec> codecs;
  std::vector<HeaderExtension> extensions;
  std::string direction = "sendonly";
  uint32_t ssrc = 0;
  std::string streamId, trackId;
  uint16_t sctpPort = 5000;
  uint32_t maxMessageSize = 262144;
};

struct OfferParams {
  uint64_t sessionId = 0;
  std::string iceUfrag, icePwd;
  Fingerprint fingerprint;
  std::string cname;
  std::vector<std::string> candidates;  // "candidate:..." without "a="
  std::vector<OfferMedia> media;
};

std::string BuildOffer(const OfferParams& p);

// A media section of a parsed description.
struct SdpMedia {
  std::string kind;  // "video", "audio", "application", ...
  uint32_t port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::string mid;
  std::string direction;  // "" when not given
  std::string iceUfrag, icePwd, setup;
  std::optional<Fingerprint> fingerprint;
  std::vector<std::string> candidates;
  std::vector<HeaderExtension> extensions;
  std::map<uint8_t, SdpCodec> codecs;  // by payload type, from rtpmap/fmtp/rtcp-fb
  uint16_t sctpPort = 0;
  uint32_t maxMessageSize = 0;
  bool rtcpMux = false;
};

struct ParsedSdp {
  std::string iceUfrag, icePwd, setup;  // session level
  std::optional<Fingerprint> fingerprint;
  std::vector<std::string> bundle;  // mids of the BUNDLE group
  std::vector<SdpMedia> media;
};

// Parses any description; rejects text that is not SDP.
base::Result<ParsedSdp> ParseSdp(std::string_view text);

// What an answer settles for the connection.
struct NegotiatedMedia {
  std::string mid;
  MediaKind kind = MediaKind::kVideo;
  bool accepted = false;
  std::vector<HeaderExtension> extensions;  // offered and kept, with the answer's ids
  std::vector<RtcpFeedback> feedback;       // for our codec
  uint16_t sctpPort = 0;
  uint32_t maxMessageSize = 0;
};
struct Negotiated {
  std::string iceUfrag, icePwd;
  Fingerprint fingerprint;
  bool remoteActive = true;  // the answerer is the DTLS client: we are the server
  std::vector<std::string> candidates;
  std::vector<NegotiatedMedia> media;  // in offer order
};

// Checks an answer against the offer it answers: the same sections in the same
// order, ICE credentials and a fingerprint (session level or in the
// sections), a DTLS role of active or passive, our codecs kept.
base::Result<Negotiated> NegotiateAnswer(const OfferParams& offer, std::string_view answerSdp);

}  // namespace rtc
