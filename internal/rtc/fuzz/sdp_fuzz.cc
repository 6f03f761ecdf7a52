// Feeds arbitrary text to the answer parser and the answer check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/sdp.h"

// Puts each input through the parser alone and then through negotiation against a fixed offer;
// results are discarded, so only a crash or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and then reused unchanged, so an input's outcome doesn't depend on
  // earlier ones.
  static const rtc::OfferParams offer = [] {
    rtc::OfferParams p;
    p.iceUfrag = "abcd";
    p.icePwd = "0123456789abcdefghijkl";
    p.fingerprint = {"sha-256", std::vector<uint8_t>(32, 1)};
    rtc::OfferMedia v;
    v.kind = rtc::MediaKind::kVideo;
    v.mid = "0";
    v.codecs = {{102, "H264", 90000, 0, "", {{"nack", ""}}}};
    v.extensions = {{"urn:x", 1}};
    rtc::OfferMedia d;
    d.kind = rtc::MediaKind::kApplication;
    d.mid = "1";
    p.media = {v, d};
    return p;
  }();
  // Fuzzer input has no terminating null, so the view carries the length.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rtc::ParseSdp(text);
  (void)rtc::NegotiateAnswer(offer, text);
  return 0;
}
