#include "url.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/error.hpp>

#include "base/format.h"
#include "wsock/wsock.h"

namespace wsock {

namespace asio = boost::asio;
namespace beast = boost::beast;
using base::Errorf;
using base::Fail;

namespace {

// An authority's host and port: "host", "host:port", "[address]" or
// "[address]:port", the host without its brackets and the port empty when
// there is none. None for a '[' without its ']'.
struct HostPort {
  std::string host, port;
};
std::optional<HostPort> splitHostPort(const std::string& authority) {
  HostPort hp;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    hp.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      // In "[h]:81" the bracket closes at 2, so the port starts at 4, past the "]:".
      hp.port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    // The last colon divides, so an IPv6 address has to come in brackets: bare, its last group
    // would be taken for the port.
    hp.host = authority.substr(0, colon);
    hp.port = authority.substr(colon + 1);
  } else {
    hp.host = authority;
  }
  return hp;
}

// s with its %XX escapes decoded. A '%' without two hexadecimal digits after
// it stays as it is when keepMalformed, and makes the result none otherwise.
std::optional<std::string> percentDecoding(std::string_view s, bool keepMalformed) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs three characters, so i + 2 must still lie inside s: "%4" at the end is
    // malformed. The casts matter because isxdigit is undefined for the negative values that bytes
    // above 0x7F have where char is signed.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      if (!keepMalformed) return std::nullopt;
      out += s[i];
      continue;
    }
    // "%2F" gives 0x2F, a slash. Decoded bytes are not scanned again, so "%2541" becomes "%41" and
    // not "A".
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace

// The strict form: one malformed escape makes the whole result none, never a partly decoded
// string.
std::optional<std::string> PercentDecoded(std::string_view s) {
  return percentDecoding(s, false);
}

base::Result<URL> parseURL(const std::string& url) {
  URL u;
  auto sep = url.find("://");
  if (sep == std::string::npos) return Fail(Errorf("URL sin esquema: {}", base::Quote(url)));
  u.scheme = url.substr(0, sep);
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "ws" && u.scheme != "wss") {
    return Fail(Errorf("esquema no admitido {} (se espera ws:// o wss://)", base::Quote(u.scheme)));
  }
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target[0] != '/') u.target = "/" + u.target;
  // User information must go before the split, or "user:pw@h" would give the host "user" and the
  // port "pw@h".
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  auto hp = splitHostPort(authority);
  if (!hp) return Fail(Errorf("URL no válida: {}", base::Quote(url)));
  u.host = hp->host;
  u.port = hp->port;
  if (u.host.empty()) return Fail(Errorf("URL sin host: {}", base::Quote(url)));
  if (u.port.empty()) u.port = u.scheme == "wss" ? "443" : "80";
  return u;
}

// Hosts are stored without brackets, so a colon in one is taken as the sign of an IPv6 address and
// the brackets are put back. The port is left out only when it is the scheme's own: wss with 443
// gives "h", ws with 443 gives "h:443".
std::string hostHeader(const URL& u) {
  bool v6 = u.host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + u.host + "]" : u.host;
  bool defaultPort = (u.scheme == "ws" && u.port == "80") || (u.scheme == "wss" && u.port == "443");
  return defaultPort ? h : h + ":" + u.port;
}

namespace {

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// Tries the comma-separated entries in order and stops at the first match. An entry that parses as
// a block or an address never falls through to the name comparison.
bool noProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port) {
  beast::error_code ec;
  auto hostAddr = asio::ip::make_address(host, ec);
  bool hostIsIP = !ec;
  std::string lhost = host;
  for (auto& c : lhost) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = noProxy.substr(start, comma - start);
    // On the last entry comma - start is a huge count, which substr clamps to the end of the
    // string; size + 1 then ends the loop.
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    for (auto& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // CIDR block or single address.
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      if (!hostIsIP) continue;
      auto net = asio::ip::make_address(entry.substr(0, slash), ec);
      if (ec || net.is_v4() != hostAddr.is_v4()) continue;
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (net.is_v4()) {
        // For /20, 32 - 20 = 12 and the mask is ~0xFFF = 0xFFFFF000. The ends are handled apart
        // because shifting a 32-bit value by 32 is undefined.
        uint32_t mask = bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
        if ((net.to_v4().to_uint() & mask) == (hostAddr.to_v4().to_uint() & mask)) return true;
      } else {
        auto a = net.to_v6().to_bytes(), b = hostAddr.to_v6().to_bytes();
        bool same = true;
        for (int i = 0; i < 16 && same; i++) {
          // Bits of byte i that count: for /20 they are 8, 8, 4, then 0. With 4, 0xFF00 >> 4 is
          // 0xFF0, whose low byte 0xF0 is the mask.
          int keep = std::clamp(bits - i * 8, 0, 8);
          uint8_t m = static_cast<uint8_t>(0xFF00 >> keep);
          same = (a[i] & m) == (b[i] & m);
        }
        if (same) return true;
      }
      continue;
    }
    std::string ehost = entry, eport;
    if (auto colon = entry.rfind(':'); colon != std::string::npos &&
                                       entry.find(']') == std::string::npos &&
                                       entry.find(':') == colon) {
      ehost = entry.substr(0, colon);
      eport = entry.substr(colon + 1);
    }
    if (auto ip = asio::ip::make_address(ehost, ec); !ec) {
      if (hostIsIP && ip == hostAddr && (eport.empty() || eport == port)) return true;
      continue;
    }
    // "*.ex.org" becomes ".ex.org" and matches names below it only; "ex.org" gets the dot added
    // and exactToo, so it matches itself as well. The dot keeps "notex.org" from matching.
    if (ehost.rfind("*.", 0) == 0) ehost = ehost.substr(1);
    bool exactToo = ehost[0] != '.';
    if (exactToo) ehost = "." + ehost;
    bool match = (lhost.size() > ehost.size() &&
                  lhost.compare(lhost.size() - ehost.size(), ehost.size(), ehost) == 0) ||
                 (exactToo && lhost == ehost.substr(1));
    if (match && (eport.empty() || eport == port)) return true;
  }
  return false;
}

}  // namespace

// An empty optional means a direct connection, an error means a proxy setting that cannot be used.
// The upper-case variable wins over the lower-case one unless it is empty.
base::Result<std::optional<ProxyTarget>> ProxyFor(
    const std::string& scheme, const std::string& host, const std::string& port,
    const std::function<std::string(const char*)>& getenv) {
  auto env = [&](const char* upper, const char* lower) {
    std::string v = getenv(upper);
    return v.empty() ? getenv(lower) : v;
  };
  std::string proxy =
      scheme == "wss" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || isLoopback(host)) return std::nullopt;
  if (noProxyMatches(env("NO_PROXY", "no_proxy"), host, port)) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto sep = proxy.find("://");
  std::string pscheme = proxy.substr(0, sep);
  if (pscheme != "http") {
    return Fail(Errorf("proxy no admitido {} (solo http://)", base::Quote(proxy)));
  }
  std::string authority = proxy.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  ProxyTarget t;
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    // A '%' that starts no escape is taken as it is: a password such as
    // "50%off" works unescaped.
    std::string cred = *percentDecoding(authority.substr(0, at), true);
    authority = authority.substr(at + 1);
    // encoded_size gives room enough for the encoder, which returns the length it really wrote;
    // resize trims to that.
    std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
    enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
    t.authorization = "Basic " + enc;
  }
  auto hp = splitHostPort(authority);
  if (!hp || hp->host.empty()) return Fail(Errorf("proxy no válido {}", base::Quote(proxy)));
  t.host = hp->host;
  t.port = hp->port;
  if (t.port.empty()) t.port = "80";
  return std::optional<ProxyTarget>(t);
}

}  // namespace wsock
