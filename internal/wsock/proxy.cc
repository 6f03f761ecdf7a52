#include "proxy.h"

#include <cstdlib>
#include <stdexcept>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"

namespace wsock {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

namespace {

// The proxy's reason phrase as it may go into a log line: printable ASCII,
// and not so long that a hostile proxy fills the log.
std::string printableReason(std::string_view reason) {
  std::string out;
  for (char c : reason.substr(0, 80)) out += c >= 0x20 && c < 0x7f ? c : '?';
  return out;
}

}  // namespace

asio::awaitable<void> ProxyConnect(asio::ip::tcp::socket& sock, const ProxyTarget& proxy,
                                   const std::string& host, const std::string& port) {
  std::string authority =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  co_await http::async_write(sock, req, use_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(sock, buf, parser, use_awaitable);
  const auto& res = parser.get();
  int status = res.result_int();
  if (status < 200 || status > 299) {
    // What to do about it, since the status alone does not say whose fault
    // it is.
    std::string hint;
    if (status == 407)
      hint = proxy.authorization.empty() ? " (el proxy pide credenciales)"
                                         : " (el proxy no acepta las credenciales)";
    else if (status == 403)
      hint = " (el proxy no permite ese destino)";
    throw std::runtime_error(
        fmt::format("el proxy respondió {} {}{}", status,
                    printableReason({res.reason().data(), res.reason().size()}), hint));
  }
  // The server speaks only after the client has, so anything read past the
  // proxy's answer would be bytes that the tunnel then loses.
  if (buf.size() > 0) throw std::runtime_error("el proxy envió datos tras su respuesta");
}

}  // namespace wsock
