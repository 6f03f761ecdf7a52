// The DTLS fingerprints of an agent's offer, by which the server knows the
// agent that comes back for a code (see Limits::returnProofTimeout).
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace signalserver {

// Every "a=fingerprint:" line of an SDP description, at the session level
// or in a media section (the attribute's name in any case, lines ended by
// CRLF or LF), as "<hash> <HEX>": the hash's name in lower case, then the
// bytes as pairs of upper-case hex digits separated by colons. Lines that
// are not one are left out.
std::set<std::string> OfferFingerprints(std::string_view sdp);

}  // namespace signalserver
