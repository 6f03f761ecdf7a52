// The peer connection and what is built around it: the codec registry, the
// setting record, sample tracks, RTP senders whose RTCP can be read, and data
// channels. The agent always makes the offer and sends media; it receives
// none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "rtc/interceptor.h"
#include "rtc/sdp.h"
#include "rtc/stages.h"
#include "rtc/transport.h"

namespace rtc {

struct RTPCodecCapability {
  std::string mimeType;  // "video/H264", "audio/opus"
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::string sdpFmtpLine;
  std::vector<RtcpFeedback> rtcpFeedback;
};

struct RTPCodecParameters {
  RTPCodecCapability capability;
  uint8_t payloadType = 0;
};

// The codec registry, with the header extensions and RTCP feedback kinds of
// each media kind. The offer carries exactly what is registered here.
class MediaEngine {
 public:
  base::Status RegisterCodec(const RTPCodecParameters& codec, MediaKind kind);
  // One identifier per URI across kinds, in order of first registration.
  base::Status RegisterHeaderExtension(std::string_view uri, MediaKind kind);
  void RegisterFeedback(const RtcpFeedback& feedback, MediaKind kind);

  const std::vector<RTPCodecParameters>& Codecs(MediaKind kind) const;
  std::vector<HeaderExtension> HeaderExtensions(MediaKind kind) const;
  std::vector<RtcpFeedback> Feedback(MediaKind kind) const;
  std::optional<RTPCodecParameters> FindCodec(std::string_view mimeType) const;

 private:
  std::vector<RTPCodecParameters> video_, audio_;
  struct Ext {
    std::string uri;
    uint8_t id;
    bool video, audio;
  };
  std::vector<Ext> extensions_;
  std::vector<RtcpFeedback> videoFeedback_, audioFeedback_;
};

// Building blocks for the registries; each returns the first failure.
// NACK responder and generator, with "nack" and "nack pli" for video.
base::Status ConfigureNack(MediaEngine& m, InterceptorRegistry& r);
// Receiver and sender reports.
base::Status ConfigureRTCPReports(InterceptorRegistry& r);
// mid, rtp-stream-id and repaired-rtp-stream-id for video.
base::Status ConfigureSimulcastExtensionHeaders(MediaEngine& m);
// The transport-wide sequence-number extension for video and audio, and the
// stage that writes it.
base::Status ConfigureTWCCHeaderExtensionSender(MediaEngine& m, InterceptorRegistry& r);
// The transport-wide feedback generator, with "transport-cc" and the extension
// for video and audio.
base::Status ConfigureTWCCSender(MediaEngine& m, InterceptorRegistry& r);
// All of the above but the sequence-number writer, in the order: NACK, reports,
// extension headers, statistics, feedback generator. stats receives the
// statistics factory when given.
base::Status RegisterDefaultInterceptors(MediaEngine& m, InterceptorRegistry& r,
                                         std::shared_ptr<StatsFactory>* stats = nullptr);

// Network settings of the stack.
struct SettingEngine {
  bool includeLoopbackCandidate = false;
  // How long the offer's gathering waits for STUN and TURN servers before it
  // goes with the candidates it has.
  std::chrono::milliseconds gatheringLimit{10000};
  void SetIncludeLoopbackCandidate(bool on) { includeLoopbackCandidate = on; }
  void SetGatheringLimit(std::chrono::milliseconds limit) { gatheringLimit = limit; }
};

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
// The standard names: "new", "connecting", "connected", "disconnected",
// "failed", "closed".
std::string_view ToString(PeerConnectionState s);

class Certificate;

struct Configuration {
  std::vector<ICEServer> iceServers;
  // The DTLS certificate to use (the first); none: a new one for this
  // connection. Kept across connections, it lets whoever saw the first
  // fingerprint know the same endpoint again.
  std::vector<std::shared_ptr<Certificate>> certificates;
};

// One encoded frame (or audio packet) and how long it lasts.
struct Sample {
  std::span<const uint8_t> data;
  std::chrono::nanoseconds duration{0};
};

// A track that takes whole samples, packetizes them and advances the RTP
// timestamp by each sample's duration.
class TrackLocalStaticSample {
 public:
  // What a sample's duration measures. kOwnLength (audio packets): the
  // sample's timestamp is where the previous ones ended, then the duration
  // is added. kSincePrevious (frames timed by their hand-over): the duration
  // is added first, so each frame's timestamp keeps its own distance from the
  // previous frame; taken the other way every frame would carry the gap
  // before the previous one, which a receiver reads as jitter and buffers.
  enum class Timing { kOwnLength, kSincePrevious };
  TrackLocalStaticSample(RTPCodecCapability codec, std::string id, std::string streamId,
                         Timing timing = Timing::kOwnLength);
  // Fails while the track is not bound to a negotiated connection.
  base::Status WriteSample(const Sample& s);
  const std::string& ID() const { return id_; }
  const std::string& StreamID() const { return streamId_; }
  const RTPCodecCapability& Codec() const { return codec_; }

  struct Binding;
  void bind(std::shared_ptr<Binding> b);
  void unbind();

 private:
  RTPCodecCapability codec_;
  std::string id_, streamId_;
  Timing timing_;
  std::mutex mu_;
  std::shared_ptr<Binding> binding_;
};

class RTPSender {
 public:
  // Reads the next RTCP compound that reached this sender, through the
  // connection's stages. Blocks; fails once the connection is closed.
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attrs);
  base::Result<std::vector<rtcp::Packet>> ReadRTCP();
  uint32_t SSRC() const { return ssrc_; }
  std::shared_ptr<TrackLocalStaticSample> Track() const { return track_; }

  RTPSender(std::shared_ptr<TrackLocalStaticSample> track, uint32_t ssrc, std::string mid,
            MediaKind kind);
  // Called by the connection.
  void deliver(Bytes compound);
  base::Result<size_t> readRaw(std::span<uint8_t> buf);
  void close();
  void setReader(std::shared_ptr<RtcpReader> r) { reader_ = std::move(r); }
  const std::string& mid() const { return mid_; }
  MediaKind kind() const { return kind_; }

 private:
  std::shared_ptr<TrackLocalStaticSample> track_;
  uint32_t ssrc_;
  std::string mid_;
  MediaKind kind_;
  base::Queue<Bytes> queue_{256};
  base::Scope scope_;
  std::shared_ptr<RtcpReader> reader_;
};

struct DataChannelInit {
  std::optional<bool> ordered;  // default true
  std::optional<uint16_t> maxRetransmits;
  std::optional<uint16_t> maxPacketLifeTime;
  std::string protocol;
};

struct DataChannelMessage {
  bool isString = true;
  Bytes data;
};

class PeerConnection;

class DataChannel {
 public:
  const std::string& Label() const { return params_.label; }
  bool Ordered() const { return params_.ordered; }
  std::optional<uint16_t> MaxRetransmits() const { return params_.maxRetransmits; }
  std::optional<uint16_t> ID() const;
  std::string_view ReadyState() const;  // "connecting", "open", "closed"
  void OnOpen(std::function<void()> f);
  void OnMessage(std::function<void(const DataChannelMessage&)> f);
  // Once, when the channel closes for any reason (the peer closed it, the
  // association or the connection went); at once if it already has.
  void OnClose(std::function<void()> f);
  base::Status SendText(std::string_view text);      // a text message
  base::Status Send(std::span<const uint8_t> data);  // a binary message

  struct Shared;
  explicit DataChannel(std::shared_ptr<Shared> s, DataChannelParams p);
  std::shared_ptr<Shared> shared() const { return shared_; }
  void opened(uint16_t sid);
  void message(const DataChannelMessage& m);
  void closed();

 private:
  base::Status send(bool binary, std::span<const uint8_t> data);
  std::shared_ptr<Shared> shared_;
  DataChannelParams params_;
  mutable std::mutex mu_;
  std::optional<uint16_t> sid_;
  enum class State { kConnecting, kOpen, kClosed };
  State state_ = State::kConnecting;
  std::function<void()> onOpen_;
  std::function<void(const DataChannelMessage&)> onMessage_;
  std::function<void()> onClose_;
};

class PeerConnection {
 public:
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  const std::string& ID() const;
  base::Result<std::shared_ptr<RTPSender>> AddTrack(std::shared_ptr<TrackLocalStaticSample> t);
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label,
                                                               const DataChannelInit& init = {});
  base::Result<SessionDescription> CreateOffer();
  // Raised when candidate gathering of this connection is complete.
  base::Signal GatheringCompletePromise() const;
  base::Status SetLocalDescription(const SessionDescription& d);
  // The offer with every candidate gathered so far.
  std::optional<SessionDescription> LocalDescription() const;
  base::Status SetRemoteDescription(const SessionDescription& d);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> f);
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> f);
  PeerConnectionState ConnectionState() const;
  // Closes at once: no graceful SCTP shutdown, every thread joined.
  base::MaybeError Close();

  struct Impl;
  explicit PeerConnection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds peer connections from the registries and settings.
class API {
 public:
  API(MediaEngine m, std::shared_ptr<InterceptorRegistry> r, SettingEngine s);
  base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& c);

 private:
  MediaEngine media_;
  std::shared_ptr<InterceptorRegistry> registry_;
  SettingEngine settings_;
};

}  // namespace rtc
