// Adds a certificate (a DER file) to one of the current user's system
// certificate stores, the way a user or an administrator would: "ROOT" (the
// trusted roots, the default), "CA" (intermediate authorities) or
// "Disallowed" (distrusted certificates). The checks under Wine use it to
// make the development server's certificates trusted, or distrusted.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win/api.h"
#include "win/error.h"
#include "win/text.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "uso: trust-cert [ROOT|CA|Disallowed] certificado.der\n");
    return 2;
  }
  std::string store = argc == 3 ? argv[1] : "ROOT";
  const char* file = argv[argc - 1];
  std::ifstream in(file, std::ios::binary);
  std::vector<win::BYTE> der((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fprintf(stderr, "trust-cert: no se pudo leer %s\n", file);
    return 1;
  }
  auto n = static_cast<win::DWORD>(der.size());
  if (!win::crypt32::CertAddEncodedCertificateToSystemStoreW(win::Utf16(store).c_str(), der.data(),
                                                             n)) {
    std::fprintf(stderr, "CertAddEncodedCertificateToSystemStoreW(%s): %s\n", store.c_str(),
                 win::LastSysError().Message().c_str());
    return 1;
  }
  return 0;
}
