/*
 * Builds the sending side of a peer connection and keeps its bitrate matched to the path. Outgoing
 * packets run through the pacer and then the estimator's stage; RTCP coming back, pulled in by two
 * reader tasks, feeds the estimator, whose new targets reach the pacer and the bitrate callback.
 * Tracks and data channels are set up during construction, so that the offer describes them; the
 * answer is set after it. Closing ends the readers and has to come before the members go.
 */
#include "stream/publisher.h"

#include "base/events.h"
#include "base/log.h"

namespace agent::stream {

namespace {

const rtc::RTPCodecCapability kH264{
    "video/H264",
    90000,
    0,
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
    {}};
const rtc::RTPCodecCapability kOpus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};

}  // namespace

// Runs until a read fails, which closing the connection brings about. Without a handler it still
// reads, because the interceptors see RTCP only when someone pulls it.
void readVideoRTCP(rtc::RTPSender& sender, const std::function<void()>& onKeyframe) {
  for (;;) {
    auto packets = sender.ReadRTCP();
    if (!packets) return;
    if (!onKeyframe) continue;
    for (const auto& p : *packets) {
      if (std::holds_alternative<rtc::rtcp::PictureLossIndication>(p) ||
          std::holds_alternative<rtc::rtcp::FullIntraRequest>(p)) {
        onKeyframe();
      }
    }
  }
}

void drainRTCP(rtc::RTPSender& sender) {
  std::vector<uint8_t> buf(1500);
  for (;;) {
    rtc::Attributes attrs;
    if (!sender.Read(buf, attrs)) return;
  }
}

base::Result<std::unique_ptr<Publisher>> NewPublisher(Config cfg) {
  std::unique_ptr<Publisher> p(new Publisher());
  p->cfg_ = std::move(cfg);

  rtc::MediaEngine media;
  if (auto st = media.RegisterCodec({kH264, 102}, rtc::MediaKind::kVideo); !st) {
    return base::Fail(st.error());
  }
  if (auto st = media.RegisterCodec({kOpus, 111}, rtc::MediaKind::kAudio); !st) {
    return base::Fail(st.error());
  }
  auto registry = std::make_shared<rtc::InterceptorRegistry>();
  const int64_t e = p->cfg_.MaxBitrate > 0 ? p->cfg_.MaxBitrate : 3000000;

  // A raw pointer is enough: the object owns the estimator, can be neither copied nor moved, and
  // keeps its address when the unique_ptr is returned.
  Publisher* self = p.get();
  p->est_ = std::make_unique<estimator>(e, [self](int64_t t) { self->onTarget(t); });
  p->bwe_ = std::make_shared<bweFactory>(*p->est_);
  // First in the chain: it sees each packet last, right before the transport.
  registry->Add(p->bwe_);
  if (auto st = rtc::ConfigureTWCCHeaderExtensionSender(media, *registry); !st) {
    return base::Fail(st.error());
  }
  if (auto st = rtc::RegisterDefaultInterceptors(media, *registry); !st) {
    return base::Fail(st.error());
  }
  // The pacer starts from the same figure as the estimator: at the default of 3,000,000 it is set
  // to 24,000,000 bits per second.
  p->pacer_ = std::make_shared<rtc::PacerFactory>(pacingFor(e));
  registry->Add(p->pacer_);

  rtc::SettingEngine settings;
  settings.SetIncludeLoopbackCandidate(true);
  if (p->cfg_.network) p->cfg_.network(settings);

  rtc::API api(media, registry, settings);
  rtc::Configuration config{p->cfg_.ICEServers, {}};
  if (p->cfg_.Certificate) config.certificates.push_back(p->cfg_.Certificate);
  auto pc = api.NewPeerConnection(config);
  if (!pc) return base::Fail(pc.error());
  p->pc_ = *pc;

  // From here on a failure closes the connection first.
  auto fail = [&](const base::Error& err) -> base::Result<std::unique_ptr<Publisher>> {
    p->Close();
    return base::Fail(err);
  };
  // A frame's duration is the time since the previous hand-over.
  p->track_ = std::make_shared<rtc::TrackLocalStaticSample>(
      kH264, "video", "soporte", rtc::TrackLocalStaticSample::Timing::kSincePrevious);
  auto videoSender = p->pc_->AddTrack(p->track_);
  if (!videoSender) return fail(videoSender.error());
  // The task holds its own copies of the sender handle and the callback, so it does not touch the
  // Publisher's members.
  p->readers_.Go([sender = *videoSender, onKeyframe = p->cfg_.OnKeyframe] {
    readVideoRTCP(*sender, onKeyframe);
  });

  p->audio_ = std::make_shared<rtc::TrackLocalStaticSample>(kOpus, "audio", "soporte");
  auto audioSender = p->pc_->AddTrack(p->audio_);
  if (!audioSender) return fail(audioSender.error());
  p->readers_.Go([sender = *audioSender] { drainRTCP(*sender); });

  p->input_ = std::make_shared<inputHandler>(p->cfg_.OnInput);
  auto input = p->pc_->CreateDataChannel("input");
  if (!input) return fail(input.error());
  p->inputChannel_ = *input;
  p->inputChannel_->OnOpen([] { base::LogLine("canal de control abierto"); });
  p->inputChannel_->OnMessage([handler = p->input_](const rtc::DataChannelMessage& m) {
    handler->onMessage(m.isString, m.data);
  });
  p->inputChannel_->OnClose([onClosed = p->cfg_.OnInputClosed] {
    if (onClosed) onClosed();
  });

  rtc::DataChannelInit unreliable;
  // A lost move is not resent and one may overtake another; the shared handler's filter drops
  // those that arrive late.
  unreliable.ordered = false;
  unreliable.maxRetransmits = 0;
  auto move = p->pc_->CreateDataChannel("input-move", unreliable);
  if (!move) return fail(move.error());
  p->moveChannel_ = *move;
  p->moveChannel_->OnMessage([handler = p->input_](const rtc::DataChannelMessage& m) {
    handler->onMove(m.isString, m.data);
  });
  return p;
}

void Publisher::onTarget(int64_t t) {
  // The pacer gets the multiplied rate, the callback the plain target: for 1,000,000 the pacer is
  // set to 8,000,000 and OnBitrate hears 1,000,000.
  pacer_->SetRate(bwe_->id(), pacingFor(t));
  base::Logf("red: vídeo a {} kbps", t / 1000);
  base::Event("videoTarget", {{"kbps", t / 1000}});
  if (cfg_.OnBitrate) cfg_.OnBitrate(t);
}

base::Result<rtc::SessionDescription> Publisher::Offer(const base::Scope& scope) {
  auto offer = pc_->CreateOffer();
  if (!offer) return base::Fail(offer.error());
  // Taken before the local description is set, so completion cannot be missed.
  base::Signal gathered = pc_->GatheringCompletePromise();
  if (auto st = pc_->SetLocalDescription(*offer); !st) return base::Fail(st.error());
  bool done = false;
  base::Select(base::Raised(gathered, [&] { done = true; }), base::Ended(scope));
  if (!done) {
    return base::Fail(base::Errorf("oferta: {}", scope.Err().value_or(base::Scope::Canceled())));
  }
  // Read back rather than returning the offer made above, which predates gathering and so lacks
  // the gathered candidates.
  auto local = pc_->LocalDescription();
  if (!local) return base::Fail(base::Error("oferta: sin descripción local"));
  return *local;
}

base::Status Publisher::SetAnswer(const rtc::SessionDescription& answer) {
  return pc_->SetRemoteDescription(answer);
}

void Publisher::OnConnectionState(std::function<void(rtc::PeerConnectionState)> handler) {
  pc_->OnConnectionStateChange(std::move(handler));
}

void Publisher::WriteVideo(std::span<const uint8_t> data, base::Duration duration) {
  (void)track_->WriteSample(rtc::Sample{data, duration});
}

void Publisher::RunAudio(const base::Scope& scope, const base::Queue<OpusSample>& packets) {
  // The handlers are lambdas and cannot break out of the loop, so they clear a flag; an empty
  // optional means the queue has closed.
  for (bool running = true; running;) {
    base::Select(base::Ended(scope, [&] { running = false; }),
                 base::Recv(packets, [&](std::optional<OpusSample> s) {
                   if (!s) {
                     running = false;
                     return;
                   }
                   (void)audio_->WriteSample(rtc::Sample{s->data, s->duration});
                 }));
  }
}

// Closing comes first because it makes the readers' blocking reads fail; waiting first could hang.
// call_once makes concurrent callers wait for the first, and later ones get the same result. Must
// not be called from OnKeyframe, which runs on a reader task and would wait for itself.
base::MaybeError Publisher::Close() {
  std::call_once(closed_, [&] {
    // There is no connection yet when NewPublisher fails early and the destructor comes here.
    if (pc_) closeResult_ = pc_->Close();
    readers_.Wait();
  });
  return closeResult_;
}

std::optional<int64_t> Publisher::PacingRate() const {
  return pacer_->Rate(bwe_->id());
}

Publisher::~Publisher() {
  Close();
}

}  // namespace agent::stream
