#include "rtc/sdp.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

OfferParams offer() {
  OfferParams p;
  p.sessionId = 42;
  p.iceUfrag = "abcd";
  p.icePwd = "0123456789abcdefghijkl";
  p.fingerprint = {"sha-256", std::vector<uint8_t>(32, 0xAB)};
  p.cname = "cn";
  p.candidates = {"candidate:1 1 UDP 2130706431 127.0.0.1 5000 typ host"};
  OfferMedia v;
  v.kind = MediaKind::kVideo;
  v.mid = "0";
  v.codecs = {{102,
               "H264",
               90000,
               0,
               "packetization-mode=1",
               {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}}};
  v.extensions = {{"http://example/twcc", 1}, {"urn:ietf:params:rtp-hdrext:sdes:mid", 2}};
  v.ssrc = 1111;
  v.streamId = "soporte";
  v.trackId = "video";
  OfferMedia a;
  a.kind = MediaKind::kAudio;
  a.mid = "1";
  a.codecs = {{111, "opus", 48000, 2, "minptime=10", {{"transport-cc", ""}}}};
  a.extensions = {{"http://example/twcc", 1}};
  a.ssrc = 2222;
  OfferMedia d;
  d.kind = MediaKind::kApplication;
  d.mid = "2";
  p.media = {v, a, d};
  return p;
}

const char* kFp =
    "sha-256 "
    "CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:"
    "CD";

// An answer as a browser writes it; transport attributes in each section.
std::string answer(std::string setup = "active", bool sessionLevel = false) {
  std::string t = std::string(
                      "a=ice-ufrag:WXYZ\r\na=ice-pwd:zyxwvutsrqponmlkjihgfedcba\r\na=ice-options:"
                      "trickle\r\na=fingerprint:") +
                  kFp + "\r\na=setup:" + setup + "\r\n";
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\n";
  if (sessionLevel) s += t;
  auto section = [&](std::string m, std::string mid, std::string rest) {
    s += m + "\r\nc=IN IP4 0.0.0.0\r\n";
    if (!sessionLevel) s += t;
    s += "a=mid:" + mid + "\r\n" + rest;
    s += "a=candidate:9 1 udp 2113937151 127.0.0.1 40000 typ host generation 0\r\n";
  };
  section("m=video 9 UDP/TLS/RTP/SAVPF 102", "0",
          "a=extmap:1 http://example/twcc\r\na=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
          "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n"
          "a=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 transport-cc\r\na=rtcp-fb:102 goog-remb\r\n"
          "a=fmtp:102 packetization-mode=1\r\n");
  section(
      "m=audio 9 UDP/TLS/RTP/SAVPF 111", "1",
      "a=extmap:1 http://example/twcc\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
      "a=rtcp-fb:111 transport-cc\r\n");
  section("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "2",
          "a=sctp-port:5000\r\na=max-message-size:262144\r\n");
  return s;
}

TEST(Sdp, OfferCarriesBundleMuxCodecsFeedbackExtensionsAndCandidates) {
  std::string s = BuildOffer(offer());
  for (const char* want :
       {"v=0\r\n", "a=group:BUNDLE 0 1 2\r\n", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n",
        "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
        "a=rtcp-fb:102 transport-cc\r\na=fmtp:102 packetization-mode=1\r\n",
        "a=extmap:1 http://example/twcc\r\na=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid\r\n",
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "a=rtpmap:111 opus/48000/2\r\n",
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=sctp-port:5000\r\n",
        "a=setup:actpass\r\n", "a=rtcp-mux\r\n", "a=sendonly\r\n", "a=ssrc:1111 cname:cn\r\n",
        "a=msid:soporte video\r\n", "a=candidate:1 1 UDP 2130706431 127.0.0.1 5000 typ host\r\n",
        "a=end-of-candidates\r\n", "a=fingerprint:sha-256 AB:AB:"})
    EXPECT_NE(s.find(want), std::string::npos) << want;
  // The offer parses as SDP, with the same sections.
  auto p = ParseSdp(s);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->media.size(), 3u);
  EXPECT_EQ(p->media[2].sctpPort, 5000);
}

TEST(Sdp, AnswerWithTransportInSectionsOrAtSessionLevel) {
  for (bool sessionLevel : {false, true}) {
    auto n = NegotiateAnswer(offer(), answer("active", sessionLevel));
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(n->iceUfrag, "WXYZ");
    EXPECT_EQ(n->icePwd, "zyxwvutsrqponmlkjihgfedcba");
    EXPECT_EQ(n->fingerprint.value, std::vector<uint8_t>(32, 0xCD));
    EXPECT_TRUE(n->remoteActive);
    ASSERT_EQ(n->candidates.size(), 1u) << "the same candidate in each section is taken once";
    ASSERT_EQ(n->media.size(), 3u);
    const auto& v = n->media[0];
    EXPECT_TRUE(v.accepted);
    EXPECT_EQ(v.extensions.size(), 2u);
    // goog-remb was not offered, so it is not kept.
    EXPECT_EQ(v.feedback,
              (std::vector<RtcpFeedback>{{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
    EXPECT_EQ(n->media[1].feedback, (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
    EXPECT_EQ(n->media[2].sctpPort, 5000);
    EXPECT_EQ(n->media[2].maxMessageSize, 262144u);
  }
}

TEST(Sdp, AnswerSetupDecidesTheDtlsRole) {
  auto passive = NegotiateAnswer(offer(), answer("passive"));
  ASSERT_TRUE(passive.has_value());
  EXPECT_FALSE(passive->remoteActive);
  for (const char* bad : {"actpass", "holdconn", "whatever"})
    EXPECT_FALSE(NegotiateAnswer(offer(), answer(bad)).has_value()) << bad;
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

TEST(Sdp, AnswersThatDoNotFitTheOfferAreRejected) {
  std::string a = answer();
  auto audio = a.find("m=audio"), data = a.find("m=application");
  std::string video = a.substr(0, audio), audioSec = a.substr(audio, data - audio),
              dataSec = a.substr(data);
  struct Case {
    const char* name;
    std::string sdp;
  };
  std::vector<Case> cases = {
      {"missing section", video + dataSec},
      {"reordered sections", video + dataSec + audioSec},
      {"no ICE password", replace(a, "a=ice-pwd:zyxwvutsrqponmlkjihgfedcba\r\n", "")},
      {"short ICE password", replace(a, "a=ice-pwd:zyxwvutsrqponmlkjihgfedcba", "a=ice-pwd:short")},
      {"no fingerprint",
       [&] {
         std::string s = a;
         for (size_t p; (p = s.find("a=fingerprint:")) != std::string::npos;)
           s.erase(p, s.find("\r\n", p) + 2 - p);
         return s;
       }()},
      {"bad fingerprint", replace(a, "CD:CD:CD:CD", "CD:XY:CD:CD")},
      {"codec refused",
       replace(a, "m=video 9 UDP/TLS/RTP/SAVPF 102", "m=video 9 UDP/TLS/RTP/SAVPF 96")},
      {"payload type remapped", replace(a, "a=rtpmap:102 H264/90000", "a=rtpmap:102 VP8/90000")},
      {"different mid", replace(a, "a=mid:1", "a=mid:7")},
      {"everything rejected",
       [&] {
         std::string s = replace(a, "m=video 9", "m=video 0");
         s = replace(s, "m=audio 9", "m=audio 0");
         return replace(s, "m=application 9", "m=application 0");
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(NegotiateAnswer(offer(), c.sdp).has_value()) << c.name;
}

TEST(Sdp, RejectedSectionIsKeptButMarked) {
  auto n = NegotiateAnswer(offer(), replace(answer(), "m=audio 9", "m=audio 0"));
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->media[1].accepted);
  EXPECT_TRUE(n->media[0].accepted);
}

TEST(Sdp, GarbageIsNotSdp) {
  for (std::string g :
       {std::string(""), std::string("hola"), std::string("v=1\r\n"),
        std::string("v=0\r\nm=video\r\n"), std::string("v=0\r\no=- 1 1 IN IP4 x\r\n"),
        std::string("v=0\r\nm=video 99999 RTP/AVP 0\r\n"),
        std::string("v=0\r\nm=audio 9 X 0\r\na=rtpmap:300 x/1\r\n"),
        std::string("v=0\r\nm=audio 9 X 0\r\na=extmap:0 urn:x\r\n"),
        std::string("v=0\r\nm=audio 9 X 0\r\na=fmtp:abc x\r\n"),
        std::string("{\"type\":\"answer\"}"), std::string(300000, 'v'),
        std::string("v=0\r\n\x01=\r\n")}) {
    EXPECT_FALSE(ParseSdp(g).has_value()) << g.substr(0, 40);
    EXPECT_FALSE(NegotiateAnswer(offer(), g).has_value());
  }
}

TEST(Sdp, DescriptionMarshalsAsTypeAndSdp) {
  auto j = base::json::Marshal(SessionDescription{"offer", "v=0\r\n"});
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\"}");
  SessionDescription d;
  ASSERT_TRUE(base::json::Unmarshal("{\"type\":\"answer\",\"sdp\":\"x\"}", d).has_value());
  EXPECT_EQ(d.type, "answer");
}

}  // namespace
}  // namespace rtc
