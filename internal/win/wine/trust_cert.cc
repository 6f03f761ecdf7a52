// Adds a certificate (a DER file) to the current user's trusted root
// certificates, the store the agent trusts; the checks under Wine use it to
// make the development server's certificate trusted.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "win/api.h"
#include "win/error.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: trust-cert certificado.der\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<win::BYTE> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fprintf(stderr, "trust-cert: no se pudo leer %s\n", argv[1]);
    return 1;
  }
  namespace c = win::crypt32;
  auto n = static_cast<win::DWORD>(der.size());
  // The user's roots, where a user adds one on Windows; and the machine's,
  // the only ones Wine reads for "ROOT".
  if (!c::CertAddEncodedCertificateToSystemStoreW(u"ROOT", der.data(), n)) {
    std::fprintf(stderr, "CertAddEncodedCertificateToSystemStoreW: %s\n",
                 win::LastSysError().Message().c_str());
    return 1;
  }
  win::HANDLE machine =
      c::CertOpenStore(c::CERT_STORE_PROV_SYSTEM_W, 0, 0, c::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT");
  if (!machine || !c::CertAddEncodedCertificateToStore(machine, c::X509_ASN_ENCODING, der.data(), n,
                                                       c::CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    std::fprintf(stderr, "CertAddEncodedCertificateToStore: %s\n",
                 win::LastSysError().Message().c_str());
    if (machine) c::CertCloseStore(machine, 0);
    return 1;
  }
  c::CertCloseStore(machine, 0);
  return 0;
}
