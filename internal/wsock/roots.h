// How the client decides whether to trust a server's certificate: the way
// the system it runs on does.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "base/error.h"

namespace wsock {

// Makes ctx verify the server's certificate chain against what the system
// trusts, and the name set on each connection with SSL_set1_host (a DNS name
// or an IP address) against the certificate.
//
// Linux: OpenSSL's chain building from its default paths, plus the PEM
// certificates of extraCAFile when it is not empty.
// Windows: the system's own chain engine and its SSL policy decide, so that
// what the system trusts, distrusts, or fetches on demand counts exactly as
// for every other program; extraCAFile is refused there (the user's root
// store is the place for a certificate of one's own).
base::Status UseSystemTrust(SSL_CTX* ctx, const std::string& extraCAFile);

// Why the server's certificate was refused, for an error message, once a
// handshake on ssl has failed; empty when the certificate was not the
// reason.
std::string VerifyFailure(const SSL* ssl);

}  // namespace wsock
