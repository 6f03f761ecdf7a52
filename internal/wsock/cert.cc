/*
 * Makes a P-256 key and a certificate signed with that same key, and hands both back as PEM text.
 * The OpenSSL objects live in Owned pointers, so an early return frees them. The certificate is
 * filled in, extended and signed in that order, then written to memory buffers that bioText copies
 * out.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

#include "wsock/wsock.h"

namespace wsock {

namespace {
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}
}  // namespace

base::Result<CertPair> MakeSelfSigned(const std::string& host) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  Owned<X509, X509_free> cert(X509_new());
  if (!key || !cert) return base::Fail(base::Error("no se pudo crear la clave"));
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit of the big-endian number (0xFF becomes 0x7F), so the serial fits eight DER
  // bytes without a leading zero.
  serial[0] &= 0x7F;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Starts an hour back, so that a peer whose clock runs a little behind accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  bool ip = host.find_first_not_of("0123456789.:") == std::string::npos;
  std::string san = (ip ? "IP:" : "DNS:") + host;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The key identifiers let a verifier that trusts several certificates of
  // this name (one per server start) pick the one that signed, instead of the
  // first with a matching name.
  auto add = [&](int nid, const char* value) {
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert.get(), ext.get(), -1);
  };
  // The order matters: "hash" is taken from the public key set above, the authority identifier
  // copies the subject identifier just added, and the signature covers it all.
  if (!add(NID_subject_alt_name, san.c_str()) || !add(NID_subject_key_identifier, "hash") ||
      !add(NID_authority_key_identifier, "keyid:always") ||
      !X509_sign(cert.get(), key.get(), EVP_sha256())) {
    return base::Fail(base::Error("no se pudo firmar el certificado"));
  }
  Owned<BIO, BIO_free_all> certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), cert.get());
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return CertPair{bioText(certBio.get()), bioText(keyBio.get())};
}

}  // namespace wsock
