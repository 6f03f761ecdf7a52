// The certificates the system trusts, loaded into an OpenSSL context.
#pragma once

#include <openssl/ssl.h>

namespace wsock {

// Adds the system's trusted root certificates to ctx's store: OpenSSL's
// default paths on Linux, the "ROOT" certificate store on Windows (OpenSSL's
// default paths mean nothing there).
void LoadSystemRoots(SSL_CTX* ctx);

}  // namespace wsock
