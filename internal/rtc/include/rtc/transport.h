// The transports under a peer connection: ICE (libnice), DTLS 1.2 with
// use_srtp (OpenSSL), SRTP (libsrtp2) and SCTP with data channels (usrsctp).
// Each is usable on its own, which is how the handshakes are tested in one
// process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"

namespace rtc {

// ---- Certificate -------------------------------------------------------------

// A self-signed ECDSA P-256 certificate with its SHA-256 fingerprint.
class Certificate {
 public:
  static base::Result<std::shared_ptr<Certificate>> Generate();
  ~Certificate();
  const Fingerprint& fingerprint() const { return fingerprint_; }
  void* x509() const { return x509_; }
  void* key() const { return key_; }

 private:
  Certificate() = default;
  void* x509_ = nullptr;
  void* key_ = nullptr;
  Fingerprint fingerprint_;
};

// ---- DTLS ----------------------------------------------------------------------

struct SrtpKeys {
  int profile = 0;                  // SRTP_AES128_CM_SHA1_80 (1) or SRTP_AEAD_AES_128_GCM (7)
  Bytes localMaster, remoteMaster;  // key followed by salt
};

// One DTLS association over a datagram transport given as a send function.
// Input() takes records as they arrive; every callback runs after the
// internal lock is released.
class DtlsTransport {
 public:
  struct Callbacks {
    std::function<void(std::span<const uint8_t>)> send;    // one datagram
    std::function<void(const SrtpKeys&)> onConnected;      // handshake done, peer checked
    std::function<void(const base::Error&)> onFailed;      // handshake or peer check failed
    std::function<void(std::span<const uint8_t>)> onData;  // application data
    std::function<void()> onClosed;                        // close_notify received
  };
  static base::Result<std::unique_ptr<DtlsTransport>> New(std::shared_ptr<Certificate> cert,
                                                          bool server, Fingerprint remote,
                                                          Callbacks cb);
  ~DtlsTransport();

  // Call when the path to the peer is up: a client sends its first flight,
  // and records that came before (kept, a few) are taken now.
  void Start();
  void Input(std::span<const uint8_t> record);
  void Tick();  // retransmissions; call every few tens of milliseconds
  base::Status Send(std::span<const uint8_t> data);
  bool Connected() const;
  void Close();  // sends close_notify once; later calls do nothing

  struct Impl;

 private:
  explicit DtlsTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- SRTP ------------------------------------------------------------------------

class SrtpSession {
 public:
  // Sets the library up once per process. Its self-tests take a noticeable
  // time: better before a connection than while one waits for its media.
  static base::Status Init();
  static base::Result<std::unique_ptr<SrtpSession>> New(const SrtpKeys& keys);
  ~SrtpSession();
  base::Result<Bytes> ProtectRtp(std::span<const uint8_t> packet);
  base::Result<Bytes> ProtectRtcp(std::span<const uint8_t> packet);
  base::Result<Bytes> UnprotectRtp(std::span<const uint8_t> packet);
  base::Result<Bytes> UnprotectRtcp(std::span<const uint8_t> packet);

  struct Impl;

 private:
  explicit SrtpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- SCTP and data channels --------------------------------------------------------

struct DataChannelParams {
  std::string label;
  std::string protocol;
  bool ordered = true;
  std::optional<uint16_t> maxRetransmits;
  std::optional<uint16_t> maxPacketLifeTime;  // milliseconds
};

// An SCTP association in AF_CONN mode over a DTLS transport, speaking the data
// channel establishment protocol (RFC 8832). The side that is the DTLS server
// uses odd stream ids. Events are delivered one at a time on a thread of the
// association's own. Messages wait for that thread in a bounded backlog:
// when it is full, a message of a channel that may lose messages (limited
// retransmissions or lifetime) is dropped, and a reliable channel is
// closed instead, since it must never lose one silently.
class SctpAssociation {
 public:
  struct Callbacks {
    std::function<void(std::span<const uint8_t>)> send;  // an SCTP packet for DTLS
    std::function<void()> onConnected;
    std::function<void()> onClosed;
    // The peer acknowledged a channel we opened (remote = false) or opened one
    // itself (remote = true).
    std::function<void(uint16_t sid, const DataChannelParams&, bool remote)> onChannelOpen;
    std::function<void(uint16_t sid, bool binary, std::span<const uint8_t> data)> onMessage;
    // A channel is closed: the peer reset its stream, or we closed it. No
    // message of it follows.
    std::function<void(uint16_t sid)> onChannelClosed;
  };
  static base::Result<std::unique_ptr<SctpAssociation>> New(bool dtlsServer, uint16_t localPort,
                                                            uint16_t remotePort, Callbacks cb);
  ~SctpAssociation();

  void Start();  // connects; call once DTLS is up
  void Input(std::span<const uint8_t> packet);
  // Reserves a stream id and sends the open request once the association is up.
  base::Result<uint16_t> OpenChannel(const DataChannelParams& p);
  base::Status Send(uint16_t sid, bool binary, std::span<const uint8_t> data);
  // Closes one channel (resets its outgoing stream); onChannelClosed follows.
  void CloseChannel(uint16_t sid);
  // How the dispatch thread keeps up: messages waiting for it, messages of
  // lossy channels dropped at the bound, reliable channels closed there.
  struct Backlog {
    size_t waiting = 0;
    uint64_t dropped = 0;
    uint64_t closed = 0;
  };
  Backlog BacklogNow() const;
  void Close();  // aborts the association; no callback runs after it returns

  struct Impl;

 private:
  explicit SctpAssociation(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// ---- ICE ----------------------------------------------------------------------------

struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::optional<std::string> credential;  // a password credential when set
};

// One URL of an ICE server: stun:, stuns:, turn: or turns:, host (brackets
// taken off an IPv6 address), port (3478, or 5349 for the secure schemes)
// and transport ("udp", or "tcp" for the secure schemes when not given).
struct ICEURL {
  std::string scheme, host;
  uint16_t port = 0;
  std::string transport = "udp";
};
base::Result<ICEURL> ParseICEURL(std::string_view url);

enum class IceState { kNew, kGathering, kChecking, kConnected, kFailed, kClosed };

// One ICE agent with one component (BUNDLE and rtcp-mux), run on a thread of
// its own. We are always the controlling side: the agent makes the offer.
class IceTransport {
 public:
  struct Config {
    std::vector<ICEServer> servers;
    bool includeLoopback = false;
    bool controlling = true;
    // How long gathering may wait for the servers (none when zero); then it
    // ends with the candidates it has.
    std::chrono::milliseconds gatherLimit{10000};
  };
  struct Callbacks {
    std::function<void()> onGatheringDone;
    std::function<void(IceState)> onState;
    std::function<void(std::span<const uint8_t>)> onPacket;  // on the agent thread
    std::function<void()> onTick;                            // every 20 ms on the agent thread
  };
  static base::Result<std::unique_ptr<IceTransport>> New(Config cfg, Callbacks cb);
  ~IceTransport();

  base::Status Gather();
  // Credentials and candidate lines ("candidate:...") once gathering is done.
  std::string LocalUfrag() const;
  std::string LocalPwd() const;
  std::vector<std::string> LocalCandidates() const;
  base::Status SetRemote(const std::string& ufrag, const std::string& pwd,
                         const std::vector<std::string>& candidates);
  base::Status Send(std::span<const uint8_t> packet);
  void Close();  // stops the thread; no callback runs after it returns

  struct Impl;

 private:
  explicit IceTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc
