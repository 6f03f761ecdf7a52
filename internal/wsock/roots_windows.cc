// On Windows the system decides which servers to trust. Its chain engine
// knows what a copy of the ROOT store handed to OpenSSL cannot: the trusted
// roots Windows adds only when its own chain engine first needs one, the
// certificates the administrator distrusts, and the intermediates of the CA
// store. So OpenSSL's own chain verification is replaced: Windows builds the
// server's chain (with the intermediates the server sent) and judges it by
// its SSL policy for a server of that name, and OpenSSL's name check runs on
// top.
//
// Both must accept. The trust decision is Windows' alone: accepting when
// either OpenSSL (against a copy of ROOT) or Windows accepts would let a root
// that Windows distrusts back in through OpenSSL. OpenSSL's name check adds
// IP addresses (Windows' SSL policy matches the name against DNS names and
// the common name only, so an address is given to it as no name at all) and
// keeps the matching rules the same as on every other platform.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "base/format.h"
#include "roots.h"
#include "win/api.h"
#include "win/error.h"
#include "win/text.h"

namespace wsock {

namespace {

namespace c = win::crypt32;

// Where a connection keeps Windows' reason for refusing the certificate.
int failureIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(p);
      });
  return index;
}

void refuse(X509_STORE_CTX* sctx, int error, std::string why = "") {
  X509_STORE_CTX_set_error(sctx, error);
  X509_STORE_CTX_set_error_depth(sctx, 0);
  X509_STORE_CTX_set_current_cert(sctx, X509_STORE_CTX_get0_cert(sctx));
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl || why.empty()) return;
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, failureIndex()));
  SSL_set_ex_data(ssl, failureIndex(), new std::string(std::move(why)));
}

std::vector<unsigned char> der(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

struct FreeCert {
  void operator()(const c::CERT_CONTEXT* p) const { c::CertFreeCertificateContext(p); }
};
struct FreeChain {
  void operator()(const c::CERT_CHAIN_CONTEXT* p) const { c::CertFreeCertificateChain(p); }
};
struct CloseStore {
  win::HANDLE store;
  ~CloseStore() { c::CertCloseStore(store, 0); }
};

// A failed call and its code; call is nullptr when Windows trusts the chain.
struct Verdict {
  const char* call = nullptr;
  win::DWORD code = 0;
};

Verdict failed(const char* call, win::DWORD code) {
  return {call, code};
}

// Windows' verdict on the server's certificate leaf, with the certificates
// the server sent, for a server called name (no name: not checked).
Verdict windowsVerdict(X509* leaf, STACK_OF(X509) * sent, const char16_t* name) {
  std::vector<unsigned char> leafDer = der(leaf);
  std::unique_ptr<const c::CERT_CONTEXT, FreeCert> cert(c::CertCreateCertificateContext(
      c::X509_ASN_ENCODING, leafDer.data(), static_cast<win::DWORD>(leafDer.size())));
  if (!cert) return failed("CertCreateCertificateContext", win::LastError());

  // The intermediates the server sent, where the chain engine looks for
  // issuers besides the system's stores.
  win::HANDLE store = c::CertOpenStore(c::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store) return failed("CertOpenStore", win::LastError());
  CloseStore closeStore{store};
  for (int i = 0; sent && i < sk_X509_num(sent); i++) {
    std::vector<unsigned char> d = der(sk_X509_value(sent, i));
    // One Windows cannot read cannot be an issuer it would accept anyway.
    c::CertAddEncodedCertificateToStore(store, c::X509_ASN_ENCODING, d.data(),
                                        static_cast<win::DWORD>(d.size()),
                                        c::CERT_STORE_ADD_USE_EXISTING, nullptr);
  }

  const char* usages[] = {c::szOID_PKIX_KP_SERVER_AUTH};
  c::CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = c::USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage = {1, usages};
  const c::CERT_CHAIN_CONTEXT* chain = nullptr;
  if (!c::CertGetCertificateChain(0, cert.get(), nullptr, store, &para, 0, nullptr, &chain)) {
    return failed("CertGetCertificateChain", win::LastError());
  }
  std::unique_ptr<const c::CERT_CHAIN_CONTEXT, FreeChain> freeChain(chain);

  c::SSL_EXTRA_CERT_CHAIN_POLICY_PARA server{};
  server.cbSize = sizeof server;
  server.dwAuthType = c::AUTHTYPE_SERVER;
  server.pwszServerName = name;
  c::CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &server;
  c::CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!c::CertVerifyCertificateChainPolicy(c::CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    return failed("CertVerifyCertificateChainPolicy", win::LastError());
  }
  if (status.dwError != 0) return failed("CertVerifyCertificateChainPolicy", status.dwError);
  return {};
}

// The nearest OpenSSL reason, which also picks the alert sent to the server.
int x509Error(win::DWORD code) {
  switch (code) {
    case c::CERT_E_EXPIRED:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case c::CERT_E_UNTRUSTEDROOT:
    case c::CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case c::CERT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    case c::CERT_E_CN_NO_MATCH:
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case c::CERT_E_WRONG_USAGE:
      return X509_V_ERR_INVALID_PURPOSE;
    case c::TRUST_E_EXPLICIT_DISTRUST:
      return X509_V_ERR_CERT_REJECTED;
    case c::TRUST_E_CERT_SIGNATURE:
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    default:
      return X509_V_ERR_APPLICATION_VERIFICATION;
  }
}

// "call: 0x800B0109 (the system's text)".
std::string describe(const Verdict& v) {
  std::string text = fmt::format("{}: {}", v.call, base::Hex32(v.code));
  std::string system = win::ErrorText(v.code);
  if (system != fmt::format("winapi error #{}", v.code)) text += " (" + system + ")";
  return text;
}

int verifyWithWindows(X509_STORE_CTX* sctx, void*) {
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  std::unique_ptr<char, void (*)(char*)> ip(nullptr, [](char* p) { OPENSSL_free(p); });
  if (!host) {
    // Asking for an address that is not there leaves an error on OpenSSL's
    // queue, which would become the handshake's reason.
    ERR_set_mark();
    ip.reset(X509_VERIFY_PARAM_get1_ip_asc(param));
    ERR_pop_to_mark();
  }
  if (!leaf) {
    refuse(sctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  // Without a name any certificate Windows trusts would do.
  if (!host && !ip) {
    refuse(sctx, X509_V_ERR_HOSTNAME_MISMATCH, "no se indicó el nombre del servidor");
    return 0;
  }
  std::u16string name = host ? win::Utf16(host) : u"";
  Verdict v =
      windowsVerdict(leaf, X509_STORE_CTX_get0_untrusted(sctx), host ? name.c_str() : nullptr);
  if (v.call) {
    refuse(sctx, x509Error(v.code), describe(v));
    return 0;
  }
  if (host) {
    if (X509_check_host(leaf, host, 0, X509_VERIFY_PARAM_get_hostflags(param), nullptr) != 1) {
      refuse(sctx, X509_V_ERR_HOSTNAME_MISMATCH);
      return 0;
    }
  } else if (X509_check_ip_asc(leaf, ip.get(), 0) != 1) {
    refuse(sctx, X509_V_ERR_IP_ADDRESS_MISMATCH);
    return 0;
  }
  return 1;
}

}  // namespace

base::Status UseSystemTrust(SSL_CTX* ctx, const std::string& extraCAFile) {
  if (!extraCAFile.empty()) {
    return base::Fail(base::Errorf(
        "{}: en Windows solo cuenta el almacén de certificados del sistema", extraCAFile));
  }
  SSL_CTX_set_cert_verify_callback(ctx, verifyWithWindows, nullptr);
  return {};
}

std::string VerifyFailure(const SSL* ssl) {
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return "";
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return "";
  if (auto* why = static_cast<const std::string*>(SSL_get_ex_data(ssl, failureIndex())))
    return *why;
  return X509_verify_cert_error_string(result);
}

}  // namespace wsock
