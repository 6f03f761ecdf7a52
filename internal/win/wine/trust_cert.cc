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
  auto n = static_cast<win::DWORD>(der.size());
  if (!win::crypt32::CertAddEncodedCertificateToSystemStoreW(u"ROOT", der.data(), n)) {
    std::fprintf(stderr, "CertAddEncodedCertificateToSystemStoreW: %s\n",
                 win::LastSysError().Message().c_str());
    return 1;
  }
  return 0;
}
