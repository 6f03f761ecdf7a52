/*
 * Leaves the trust decision to OpenSSL: one function fills the context with trusted certificates,
 * the other turns a failed handshake's stored result into text.
 */
#include <openssl/err.h>
#include <openssl/x509.h>

#include "roots.h"

namespace wsock {

base::Status UseSystemTrust(SSL_CTX* ctx, const std::string& extraCAFile) {
  SSL_CTX_set_default_verify_paths(ctx);
  if (!extraCAFile.empty() &&
      SSL_CTX_load_verify_locations(ctx, extraCAFile.c_str(), nullptr) != 1) {
    // Read before the queue is cleared; an error left there could be blamed on a later call.
    const char* why = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return base::Fail(base::Errorf("no se pudo leer {}: {}", extraCAFile, why ? why : "?"));
  }
  return {};
}

std::string VerifyFailure(const SSL* ssl) {
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return "";
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return "";
  return X509_verify_cert_error_string(result);
}

}  // namespace wsock
