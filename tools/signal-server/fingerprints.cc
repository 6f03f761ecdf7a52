/*
 * Reduces the fingerprint lines of an SDP text to one normal spelling, so that two offers can be
 * compared as plain sets of strings. OfferFingerprints cuts the text into lines and hands what
 * follows the attribute's name to fingerprint, which splits it into words, checks them and fixes
 * their case. A malformed line yields an empty string and is dropped without an error, so a text
 * with no valid line gives an empty set.
 */
#include "fingerprints.h"

#include <cctype>
#include <vector>

namespace signalserver {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// "sha-256 AB:CD:..." from the value of one attribute; empty when it is
// not one.
std::string fingerprint(std::string_view value) {
  auto w = words(value);
  if (w.size() != 2) return "";
  std::string out;
  for (char c : w[0]) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return "";
    out += lower(c);
  }
  out += ' ';
  std::string_view hex = w[1];
  // Pairs of hex digits, one colon between two pairs.
  if (hex.size() % 3 != 2) return "";
  // "AB:CD" has 5 characters, 5 % 3 = 2, and its colon at index 2; "AB:" has 3 and was turned down
  // above.
  for (size_t i = 0; i < hex.size(); i++) {
    char c = hex[i];
    if (i % 3 == 2) {
      if (c != ':') return "";
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return "";
    }
    out += upper(c);
  }
  return out;
}

}  // namespace

std::set<std::string> OfferFingerprints(std::string_view sdp) {
  constexpr std::string_view kAttribute = "a=fingerprint:";
  std::set<std::string> out;
  while (!sdp.empty()) {
    size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // Without a last newline end is npos, and npos + 1 would wrap to 0 and repeat the same line
    // forever.
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    // A '\r' left on would count as part of the hex word and fail its check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!startsWithNoCase(line, kAttribute)) continue;
    auto fp = fingerprint(line.substr(kAttribute.size()));
    if (!fp.empty()) out.insert(std::move(fp));
  }
  return out;
}

}  // namespace signalserver
