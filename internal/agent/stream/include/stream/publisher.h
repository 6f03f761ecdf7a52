// The agent's end of one WebRTC connection to the technician: H.264 video
// and Opus audio out, the two input data channels in, and the agent's own
// bandwidth estimation steering the pacer and the encoder's bitrate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/sync.h"
#include "protocol/messages.h"
#include "rtc/peer.h"
#include "stream/bwe.h"
#include "stream/estimator.h"
#include "stream/input.h"
#include "stream/sample.h"

namespace agent::stream {

struct Config {
  std::vector<rtc::ICEServer> ICEServers;
  std::function<void(const protocol::Input&)> OnInput;
  // The reliable "input" channel closed (by the technician's side, through
  // overload, or with the connection): no release of a key or button the
  // technician holds can arrive any more.
  std::function<void()> OnInputClosed;
  std::function<void()> OnKeyframe;
  std::function<void(int64_t)> OnBitrate;
  int64_t MaxBitrate = 0;  // bits per second; 0 or less: 3,000,000
  std::function<void(rtc::SettingEngine&)> network;
  // The DTLS certificate; none: one of the connection's own.
  std::shared_ptr<rtc::Certificate> Certificate;
};

class Publisher {
 public:
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The complete offer, once candidate gathering has finished (or the scope
  // has ended, which fails).
  base::Result<rtc::SessionDescription> Offer(const base::Scope& scope);
  base::Status SetAnswer(const rtc::SessionDescription& answer);
  void OnConnectionState(std::function<void(rtc::PeerConnectionState)> handler);
  // One access unit (Annex B) and its duration; failures are not reported.
  void WriteVideo(std::span<const uint8_t> data, base::Duration duration);
  // Sends the queue's packets until it closes or the scope ends.
  void RunAudio(const base::Scope& scope, const base::Queue<OpusSample>& packets);
  // Closes the connection at once and waits for the RTCP readers.
  base::MaybeError Close();

  // The pacer's rate for this connection, for tests.
  std::optional<int64_t> PacingRate() const;

 private:
  friend base::Result<std::unique_ptr<Publisher>> NewPublisher(Config cfg);
  Publisher() = default;
  void onTarget(int64_t t);

  Config cfg_;
  std::unique_ptr<estimator> est_;
  std::shared_ptr<bweFactory> bwe_;
  std::shared_ptr<rtc::PacerFactory> pacer_;
  std::shared_ptr<inputHandler> input_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::TrackLocalStaticSample> track_;
  std::shared_ptr<rtc::TrackLocalStaticSample> audio_;
  std::shared_ptr<rtc::DataChannel> inputChannel_;
  std::shared_ptr<rtc::DataChannel> moveChannel_;
  base::Tasks readers_;
  std::once_flag closed_;
  base::MaybeError closeResult_;
};

base::Result<std::unique_ptr<Publisher>> NewPublisher(Config cfg);

// The two RTCP reader tasks: key-frame requests of the video receiver, and
// the audio sender's RTCP read only so that the stages see it.
void readVideoRTCP(rtc::RTPSender& sender, const std::function<void()>& onKeyframe);
void drainRTCP(rtc::RTPSender& sender);

}  // namespace agent::stream
