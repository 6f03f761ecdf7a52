// The client side of TLS, set up the same way for the dialer (wss://) and the
// relay tunnel: the context decides which certificates are trusted, and each
// connection says which server it expects.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"

namespace wsock {

// Makes ctx, a TLS client's context, verify the server's certificate chain
// against what the system trusts (UseSystemTrust, with extraCAFile), or,
// when verify is false, accept any certificate. Fails when extraCAFile cannot
// be used.
base::Status SetUpTlsClient(boost::asio::ssl::context& ctx, bool verify,
                            const std::string& extraCAFile);

// Readies one connection to host for its handshake: host goes out as the
// server's name (SNI) when it is a DNS name rather than an IP address, and,
// when verify, it is the DNS name or IP address the certificate must carry.
// False when OpenSSL does not take host as that name.
bool SetTlsServerName(SSL* ssl, const std::string& host, bool verify);

}  // namespace wsock
