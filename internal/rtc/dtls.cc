/*
 * Runs a DTLS 1.2 association over datagrams that the caller carries, and draws the SRTP keys from
 * it. Input queues a datagram, OpenSSL reads it through a custom BIO, and whatever it writes
 * gathers in a list of outgoing datagrams. Calls that drive OpenSSL work under the mutex, collect
 * their results, and run the callbacks only after unlocking, so a callback may call back in. Start
 * must come before any input is processed, and Tick has to be called regularly during the
 * handshake, because nothing here keeps a timer.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <deque>

#include "rtc/transport.h"

namespace rtc {
namespace {

constexpr int kMtu = 1200;

// OpenSSL keeps errors in a queue for each thread. It is emptied here, because a leftover entry
// would make a later SSL_get_error report a failure that is not its own.
std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "error desconocido";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The algorithm's name is compared exactly, so it must be in lower case as written here.
base::Result<Bytes> digest(X509* cert, const std::string& algorithm) {
  const EVP_MD* md = EVP_get_digestbyname(algorithm == "sha-256"   ? "SHA256"
                                          : algorithm == "sha-384" ? "SHA384"
                                          : algorithm == "sha-512" ? "SHA512"
                                          : algorithm == "sha-1"   ? "SHA1"
                                                                   : "");
  if (!md) return base::Fail(base::Errorf("dtls: algoritmo de huella no soportado {}", algorithm));
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, md, buf, &n)) return base::Fail(base::Error("dtls: X509_digest falló"));
  return Bytes(buf, buf + n);
}

}  // namespace

// ---- Certificate ----------------------------------------------------------------

Certificate::~Certificate() {
  X509_free(static_cast<X509*>(x509_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

base::Result<std::shared_ptr<Certificate>> Certificate::Generate() {
  std::shared_ptr<Certificate> c(new Certificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return base::Fail(base::Errorf("dtls: EVP_EC_gen: {}", sslError()));
  // Stored at once, so that the destructor frees the key on an early return; the same goes for the
  // certificate below.
  c->key_ = key;
  X509* x = X509_new();
  c->x509_ = x;
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift keeps the top bit clear, so the serial number fits in eight bytes when encoded as a
  // positive integer.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
  // Versions count from zero: 2 means X.509 v3.
  X509_set_version(x, 2);
  // Validity starts a day back, so a peer whose clock is somewhat behind does not see a
  // certificate from the future.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("soporte"), -1, -1, 0);
  // Subject and issuer are the same because the certificate is signed with its own key.
  X509_set_issuer_name(x, name);
  if (!X509_set_pubkey(x, key) || !X509_sign(x, key, EVP_sha256()))
    return base::Fail(base::Errorf("dtls: firmar el certificado: {}", sslError()));
  auto d = digest(x, "sha-256");
  if (!d) return base::Fail(d.error());
  c->fingerprint_ = Fingerprint{"sha-256", *d};
  return c;
}

// ---- DTLS -----------------------------------------------------------------------

struct DtlsTransport::Impl {
  // Guards the state below; the callbacks are run without it.
  std::mutex mu;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* bio = nullptr;
  std::shared_ptr<Certificate> cert;
  Fingerprint remote;
  Callbacks cb;
  bool server = false;
  // None of these goes back to false. connected stays set after a close, so it has to be read
  // together with closed.
  bool connected = false, failed = false, closed = false;
  // The peer's first flight can arrive before ICE lets us answer (the peer's
  // checks succeed first); it waits here for Start instead of being answered
  // into the void, which would cost the peer's retransmission timeout.
  bool started = false;
  std::vector<Bytes> early;
  // Datagram boundaries: one queued input and the outputs of one call.
  std::deque<Bytes> in;
  std::vector<Bytes> out;

  ~Impl() {
    SSL_free(ssl);  // frees the BIO too
    SSL_CTX_free(ctx);
  }

  // Pending work collected under the lock, run after it is released.
  struct After {
    std::vector<Bytes> send;
    std::optional<SrtpKeys> connected;
    std::optional<base::Error> failed;
    std::vector<Bytes> data;
    bool closed = false;
  };
  void flushLocked(After& a) {
    for (auto& d : out) a.send.push_back(std::move(d));
    out.clear();
  }
  // The order matters: handshake datagrams leave before onConnected can start new traffic, and the
  // keys are announced before any data that arrived in the same call. The closing comes last,
  // after the data that preceded it.
  void run(After& a) {
    for (auto& d : a.send)
      if (cb.send) cb.send(d);
    if (a.failed && cb.onFailed) cb.onFailed(*a.failed);
    if (a.connected && cb.onConnected) cb.onConnected(*a.connected);
    for (auto& d : a.data)
      if (cb.onData) cb.onData(d);
    if (a.closed && cb.onClosed) cb.onClosed();
  }

  // Only the first failure is kept, so onFailed runs at most once.
  void failLocked(After& a, base::Error e) {
    if (failed) return;
    failed = true;
    a.failed = std::move(e);
  }

  // Drives the handshake, then reads application data.
  void pumpLocked(After& a) {
    if (failed || closed) return;
    if (!connected) {
      // Called again for each datagram until it returns 1; wanting to read only means that the
      // peer's next flight is not here yet.
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        // The handshake can succeed and the keys still be refused, in which case the association
        // counts as failed and never as connected.
        auto keys = finishLocked();
        if (!keys) {
          failLocked(a, keys.error());
        } else {
          connected = true;
          a.connected = std::move(*keys);
        }
      } else {
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
          failLocked(a, base::Errorf("dtls: negociación fallida: {}", sslError()));
      }
    }
    // Not an else branch: the call that completes the handshake goes on to read, since application
    // data may already be waiting.
    if (connected) {
      for (;;) {
        // 16384 bytes is the largest plaintext of one record, so each read yields a whole message
        // and boundaries are kept.
        uint8_t buf[16384];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          a.data.emplace_back(buf, buf + n);
          continue;
        }
        int e = SSL_get_error(ssl, n);
        // The peer sent its closing alert.
        if (e == SSL_ERROR_ZERO_RETURN) {
          closed = true;
          a.closed = true;
        } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          ERR_clear_error();  // a bad record is dropped; the association goes on
        }
        break;
      }
    }
    // Runs after a failure too, so that an alert written by OpenSSL still reaches the peer.
    flushLocked(a);
  }

  // Checks the fingerprint once more on the finished session before any key is drawn, then splits
  // the exported material between the two directions.
  base::Result<SrtpKeys> finishLocked() {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (!peer) return base::Fail(base::Error("dtls: el par no presentó certificado"));
    auto d = digest(peer, remote.algorithm);
    // SSL_get1_peer_certificate returned a reference of our own, which must be released on every
    // path.
    X509_free(peer);
    if (!d) return base::Fail(d.error());
    if (*d != remote.value) return base::Fail(base::Error("dtls: la huella del par no coincide"));
    SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl);
    if (!p) return base::Fail(base::Error("dtls: no se negoció perfil SRTP"));
    size_t keyLen = 16, saltLen = p->id == SRTP_AEAD_AES_128_GCM ? 12 : 14;
    if (p->id != SRTP_AEAD_AES_128_GCM && p->id != SRTP_AES128_CM_SHA1_80)
      return base::Fail(base::Error("dtls: perfil SRTP no soportado"));
    // For GCM this is 2 * (16 + 12) = 56 bytes: client key at 0, server key at 16, client salt at
    // 32, server salt at 44. With the 14-byte salt of the other profile it is 60.
    Bytes km(2 * (keyLen + saltLen));
    static const char kLabel[] = "EXTRACTOR-dtls_srtp";
    // The label's length leaves out the terminating zero; counting it would give keys that differ
    // from the peer's.
    if (SSL_export_keying_material(ssl, km.data(), km.size(), kLabel, sizeof kLabel - 1, nullptr, 0,
                                   0) != 1)
      return base::Fail(base::Error("dtls: no se pudo exportar material de claves"));
    // client key | server key | client salt | server salt
    auto part = [&](size_t off, size_t n) { return Bytes(km.begin() + off, km.begin() + off + n); };
    Bytes ck = part(0, keyLen), sk = part(keyLen, keyLen), cs = part(2 * keyLen, saltLen),
          ss = part(2 * keyLen + saltLen, saltLen);
    SrtpKeys k;
    k.profile = int(p->id);
    auto cat = [](Bytes a, const Bytes& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    // Each side sends with the key of its own role, so one end's local master is the other end's
    // remote master.
    k.localMaster = server ? cat(sk, ss) : cat(ck, cs);
    k.remoteMaster = server ? cat(ck, cs) : cat(sk, ss);
    return k;
  }
};

namespace {

// A BIO that keeps datagram boundaries: each read returns one queued datagram,
// each write is one outgoing datagram.
int bioWrite(BIO* b, const char* data, int len) {
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
  impl->out.emplace_back(data, data + len);
  return len;
}
// With nothing queued, the retry flag is what makes OpenSSL report that it wants more input
// instead of a broken connection.
int bioRead(BIO* b, char* data, int len) {
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (impl->in.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  Bytes d = std::move(impl->in.front());
  impl->in.pop_front();
  // A datagram longer than the buffer is cut and its rest is lost, as with a UDP socket.
  int n = std::min<int>(len, int(d.size()));
  std::memcpy(data, d.data(), size_t(n));
  return n;
}
long bioCtrl(BIO* b, int cmd, long, void*) {
  auto* impl = static_cast<DtlsTransport::Impl*>(BIO_get_data(b));
  switch (cmd) {
    // OpenSSL flushes at the end of a flight and does not go on with the handshake unless this
    // succeeds.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      // Counts the front datagram only, because one read never returns more than that.
      return impl && !impl->in.empty() ? long(impl->in.front().size()) : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kMtu;
    default:
      return 0;
  }
}
int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialized.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* bioMethod() {
  // Built once, on first use, and shared by all connections.
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc-dgram");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return m;
}

// The peer is checked against the fingerprint from its description, not a
// chain of authorities: a certificate whose digest does not match ends the
// handshake with an alert.
int verifyPeer(int, X509_STORE_CTX* store) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* impl = static_cast<DtlsTransport::Impl*>(SSL_get_app_data(ssl));
  // This is the peer's own certificate, whichever one of its chain the call is about. OpenSSL's
  // own verdict, the unnamed first parameter, is not used: a self-signed certificate would not
  // pass it.
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!impl || !cert) return 0;
  auto d = digest(cert, impl->remote.algorithm);
  return d && *d == impl->remote.value ? 1 : 0;
}

}  // namespace

DtlsTransport::DtlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsTransport::~DtlsTransport() = default;

// Each object is stored in impl as soon as it exists, so a failing step can simply return and the
// destructor frees what was made.
base::Result<std::unique_ptr<DtlsTransport>> DtlsTransport::New(std::shared_ptr<Certificate> cert,
                                                                bool server, Fingerprint remote,
                                                                Callbacks cb) {
  auto impl = std::make_unique<Impl>();
  impl->cert = cert;
  impl->remote = std::move(remote);
  impl->cb = std::move(cb);
  impl->server = server;
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return base::Fail(base::Errorf("dtls: SSL_CTX_new: {}", sslError()));
  impl->ctx = ctx;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(cert->x509())) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(cert->key())) != 1)
    return base::Fail(base::Errorf("dtls: certificado: {}", sslError()));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPeer);
  // Unlike its neighbours, this function returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return base::Fail(base::Errorf("dtls: use_srtp: {}", sslError()));
  // With no MTU query, OpenSSL keeps to the size set below.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  // A datagram has to be read in one go, since bioRead does not keep what is left over.
  SSL_CTX_set_read_ahead(ctx, 1);
  impl->ssl = SSL_new(ctx);
  if (!impl->ssl) return base::Fail(base::Errorf("dtls: SSL_new: {}", sslError()));
  // The raw pointer stays valid when the unique_ptr is moved, because impl itself does not move.
  SSL_set_app_data(impl->ssl, impl.get());
  impl->bio = BIO_new(bioMethod());
  BIO_set_data(impl->bio, impl.get());
  // The one BIO serves both directions and now belongs to ssl, so it is not freed separately.
  SSL_set_bio(impl->ssl, impl->bio, impl->bio);
  SSL_set_mtu(impl->ssl, kMtu);
  DTLS_set_link_mtu(impl->ssl, kMtu);
  if (server)
    SSL_set_accept_state(impl->ssl);
  else
    SSL_set_connect_state(impl->ssl);
  return std::unique_ptr<DtlsTransport>(new DtlsTransport(std::move(impl)));
}

void DtlsTransport::Start() {
  Impl::After a;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started) return;
    impl_->started = true;
    // The client speaks first; a server has nothing to send until the peer's first flight is read.
    if (!impl_->server) impl_->pumpLocked(a);
    for (auto& record : impl_->early) {
      impl_->in.push_back(std::move(record));
      impl_->pumpLocked(a);
      impl_->in.clear();
    }
    impl_->early.clear();
  }
  impl_->run(a);
}

namespace {
// Every record of the datagram has a DTLS header and fits in it.
bool wellFramed(std::span<const uint8_t> d) {
  if (d.empty()) return false;
  while (!d.empty()) {
    // A record header takes 13 bytes: type, two of version, eight of epoch and sequence number,
    // and two of length. FE FD is DTLS 1.2 and FE FF is 1.0, which a first hello may still carry.
    // With a length field of 50, the record needs 63 bytes; whatever follows must be another whole
    // record.
    if (d.size() < 13 || d[0] < 20 || d[0] > 63 || d[1] != 0xFE || (d[2] != 0xFD && d[2] != 0xFF))
      return false;
    size_t len = size_t(d[11]) << 8 | d[12];
    if (13 + len > d.size()) return false;
    d = d.subspan(13 + len);
  }
  return true;
}
}  // namespace

void DtlsTransport::Input(std::span<const uint8_t> record) {
  if (!wellFramed(record)) return;
  Impl::After a;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->started) {
      // Only eight datagrams wait for Start; more are dropped, and the peer's retransmission has
      // to bring them again.
      if (impl_->early.size() < 8) impl_->early.emplace_back(record.begin(), record.end());
      return;
    }
    if (impl_->in.size() < 64) impl_->in.emplace_back(record.begin(), record.end());
    impl_->pumpLocked(a);
    // Drops what pumpLocked left unread, for example after a failure.
    impl_->in.clear();
  }
  impl_->run(a);
}

void DtlsTransport::Tick() {
  Impl::After a;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->connected || impl_->failed || impl_->closed) return;
    // Resends the last flight if its timer has run out, and does nothing before that. A negative
    // result ends the association.
    if (DTLSv1_handle_timeout(impl_->ssl) < 0)
      impl_->failLocked(a, base::Errorf("dtls: demasiadas retransmisiones: {}", sslError()));
    impl_->flushLocked(a);
  }
  impl_->run(a);
}

base::Status DtlsTransport::Send(std::span<const uint8_t> data) {
  Impl::After a;
  base::Status st;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->connected || impl_->closed || impl_->failed) {
      st = base::Fail(base::Error("dtls: no conectado"));
    } else if (SSL_write(impl_->ssl, data.data(), int(data.size())) <= 0) {
      st = base::Fail(base::Errorf("dtls: SSL_write: {}", sslError()));
    }
    impl_->flushLocked(a);
  }
  impl_->run(a);
  return st;
}

bool DtlsTransport::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connected && !impl_->closed;
}

void DtlsTransport::Close() {
  Impl::After a;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    // Writes the closing alert into the outgoing list; it is sent after the lock is released.
    if (impl_->connected) SSL_shutdown(impl_->ssl);
    impl_->closed = true;
    impl_->flushLocked(a);
  }
  // Only the send callback runs here: onClosed reports a close that came from the peer, not one
  // asked for by the owner.
  for (auto& d : a.send)
    if (impl_->cb.send) impl_->cb.send(d);
}

}  // namespace rtc
