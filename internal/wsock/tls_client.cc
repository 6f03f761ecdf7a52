/*
 * Chain checking is set once on the context, and the host name check on each connection, where
 * OpenSSL applies it during the handshake.
 */
#include "tls_client.h"

#include <boost/asio/ip/address.hpp>

#include "roots.h"

namespace wsock {

namespace ssl = boost::asio::ssl;

base::Status SetUpTlsClient(ssl::context& ctx, bool verify, const std::string& extraCAFile) {
  if (!verify) {
    ctx.set_verify_mode(ssl::verify_none);
    return {};
  }
  if (auto trust = UseSystemTrust(ctx.native_handle(), extraCAFile); !trust) {
    return base::Fail(trust.error());
  }
  ctx.set_verify_mode(ssl::verify_peer);
  return {};
}

bool SetTlsServerName(SSL* ssl, const std::string& host, bool verify) {
  boost::system::error_code ec;
  // Parsed only for ec: an IP literal leaves it clear and skips SNI, while a name like
  // relay.example sets it and is sent.
  boost::asio::ip::make_address(host, ec);
  if (ec) SSL_set_tlsext_host_name(ssl, host.c_str());
  return !verify || SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace wsock
