// Windows keeps its trusted roots in the system certificate store; OpenSSL
// is given a copy of each at connection time, so certificates the user or
// the domain adds are honoured as for any other program.
#include <openssl/x509.h>

#include "base/log.h"
#include "roots.h"
#include "win/api.h"
#include "win/error.h"

namespace wsock {

void LoadSystemRoots(SSL_CTX* ctx) {
  namespace c = win::crypt32;
  win::HANDLE store = c::CertOpenSystemStoreW(0, u"ROOT");
  if (!store) {
    base::Logf("no se pudo abrir el almacén de certificados raíz: {}", win::LastSysError());
    return;
  }
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  for (const c::CERT_CONTEXT* cert = c::CertEnumCertificatesInStore(store, nullptr); cert;
       cert = c::CertEnumCertificatesInStore(store, cert)) {
    if (!(cert->dwCertEncodingType & c::X509_ASN_ENCODING)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;  // a certificate OpenSSL cannot read is one it cannot trust
    X509_STORE_add_cert(trusted, x);  // a duplicate is refused, harmlessly
    X509_free(x);
  }
  c::CertCloseStore(store, 0);
}

}  // namespace wsock
