/*
 * Encrypts and decrypts RTP and RTCP packets with libsrtp, using keys already agreed elsewhere.
 * New builds one context per direction from the local and remote master keys; the Protect methods
 * use the first and the Unprotect methods the second. All four go through apply, which works on a
 * copy of the packet and holds the session's mutex during the library call.
 */
#include <srtp2/srtp.h>

#include <mutex>

#include "rtc/transport.h"

namespace rtc {
namespace {

base::Status initSrtpOnce() {
  // A static local is initialised once, even with concurrent callers, so later calls get the first
  // result back, a failure included.
  static srtp_err_status_t status = srtp_init();
  if (status != srtp_err_status_ok)
    return base::Fail(base::Error::WithCode("srtp: srtp_init falló", "srtp", status));
  return {};
}

// The longest authentication tag and trailer either profile adds.
constexpr size_t kMaxTrailer = SRTP_MAX_TRAILER_LEN + 16;

}  // namespace

struct SrtpSession::Impl {
  std::mutex mu;
  srtp_t tx = nullptr, rx = nullptr;
  ~Impl() {
    // Either context can be null: if creating rx fails in New, Impl is destroyed with only tx set.
    if (tx) srtp_dealloc(tx);
    if (rx) srtp_dealloc(rx);
  }
};

SrtpSession::SrtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SrtpSession::~SrtpSession() = default;

base::Status SrtpSession::Init() {
  return initSrtpOnce();
}

base::Result<std::unique_ptr<SrtpSession>> SrtpSession::New(const SrtpKeys& keys) {
  if (auto st = initSrtpOnce(); !st) return base::Fail(st.error());
  auto impl = std::make_unique<Impl>();
  auto make = [&](srtp_t* out, const Bytes& master, srtp_ssrc_type_t dir) -> base::Status {
    srtp_policy_t p{};
    if (keys.profile == 7) {  // SRTP_AEAD_AES_128_GCM
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
      // The master is key and salt together: 16 + 12 bytes for GCM, and 16 + 14 for the SHA1
      // profile below.
      if (master.size() != 28) return base::Fail(base::Error("srtp: clave de longitud inválida"));
    } else if (keys.profile == 1) {  // SRTP_AES128_CM_SHA1_80
      srtp_crypto_policy_set_rtp_default(&p.rtp);
      srtp_crypto_policy_set_rtcp_default(&p.rtcp);
      if (master.size() != 30) return base::Fail(base::Error("srtp: clave de longitud inválida"));
    } else {
      return base::Fail(base::Error("srtp: perfil no soportado"));
    }
    // A wildcard for the direction, so streams need not be registered by SSRC beforehand.
    p.ssrc.type = dir;
    p.key = const_cast<uint8_t*>(master.data());
    p.window_size = 1024;
    // NACK answers resend a packet with its old sequence number.
    p.allow_repeat_tx = 1;
    auto e = srtp_create(out, &p);
    if (e != srtp_err_status_ok)
      return base::Fail(base::Error::WithCode("srtp: srtp_create falló", "srtp", e));
    return {};
  };
  if (auto st = make(&impl->tx, keys.localMaster, ssrc_any_outbound); !st)
    return base::Fail(st.error());
  if (auto st = make(&impl->rx, keys.remoteMaster, ssrc_any_inbound); !st)
    return base::Fail(st.error());
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(impl)));
}

namespace {
// f transforms the buffer in place and updates the length. extra is the room it may need beyond
// the input: protecting appends a trailer, while unprotecting only shrinks the packet and passes
// zero.
template <class F>
base::Result<Bytes> apply(std::mutex& mu, std::span<const uint8_t> in, size_t extra, F f,
                          const char* what) {
  if (in.size() < 4 || in.size() > 65536)
    return base::Fail(base::Errorf("srtp: {}: longitud inválida", what));
  Bytes buf(in.begin(), in.end());
  buf.resize(in.size() + extra);
  int len = int(in.size());
  srtp_err_status_t e;
  {
    std::lock_guard lock(mu);
    e = f(buf.data(), &len);
  }
  if (e != srtp_err_status_ok)
    return base::Fail(
        base::Error::WithCode(base::Errorf("srtp: {} falló", what).Message(), "srtp", e));
  // Cuts off the unused room, or the trailer that was removed.
  buf.resize(size_t(len));
  return buf;
}
}  // namespace

base::Result<Bytes> SrtpSession::ProtectRtp(std::span<const uint8_t> p) {
  if (p.size() < 12) return base::Fail(base::Error("srtp: RTP demasiado corto"));
  return apply(
      impl_->mu, p, kMaxTrailer, [&](uint8_t* b, int* n) { return srtp_protect(impl_->tx, b, n); },
      "protect");
}
base::Result<Bytes> SrtpSession::ProtectRtcp(std::span<const uint8_t> p) {
  if (p.size() < 8) return base::Fail(base::Error("srtp: RTCP demasiado corto"));
  // Four bytes more than for RTP, because SRTCP also appends a 32-bit word with its packet index.
  return apply(
      impl_->mu, p, kMaxTrailer + 4,
      [&](uint8_t* b, int* n) { return srtp_protect_rtcp(impl_->tx, b, n); }, "protect_rtcp");
}
base::Result<Bytes> SrtpSession::UnprotectRtp(std::span<const uint8_t> p) {
  if (p.size() < 12) return base::Fail(base::Error("srtp: RTP demasiado corto"));
  return apply(
      impl_->mu, p, 0, [&](uint8_t* b, int* n) { return srtp_unprotect(impl_->rx, b, n); },
      "unprotect");
}
base::Result<Bytes> SrtpSession::UnprotectRtcp(std::span<const uint8_t> p) {
  if (p.size() < 8) return base::Fail(base::Error("srtp: RTCP demasiado corto"));
  return apply(
      impl_->mu, p, 0, [&](uint8_t* b, int* n) { return srtp_unprotect_rtcp(impl_->rx, b, n); },
      "unprotect_rtcp");
}

}  // namespace rtc
