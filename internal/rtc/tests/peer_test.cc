/*
 * Drives a PeerConnection inside one process, from codec registration through the SDP offer,
 * gathering and packetizing to shutdown. The tests with media build a Fixture, which fills a
 * MediaEngine and an interceptor registry, makes the connection through API and adds two tracks
 * and two data channels. Its Offer() waits for gathering, and deadEndAnswer() then stands in for
 * the remote side, so the connection starts connecting without a peer. Packets are checked in a
 * Capture interceptor, not on a socket. The order is fixed: tracks and channels before the offer,
 * state callbacks before the answer.
 */
#include "rtc/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace rtc {
namespace {

using namespace std::chrono_literals;

TEST(PeerConnectionState, StandardNames) {
  struct Case {
    PeerConnectionState s;
    const char* name;
  };
  // Only the first element has to spell out Case: it fixes the type of the list, and the plain
  // braces after it convert to that type.
  for (Case c : {Case{PeerConnectionState::kNew, "new"},
                 {PeerConnectionState::kConnecting, "connecting"},
                 {PeerConnectionState::kConnected, "connected"},
                 {PeerConnectionState::kDisconnected, "disconnected"},
                 {PeerConnectionState::kFailed, "failed"},
                 {PeerConnectionState::kClosed, "closed"}})
    EXPECT_EQ(ToString(c.s), c.name);
}

RTPCodecParameters h264() {
  return {{"video/H264",
           90000,
           0,
           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
           {}},
          102};
}
RTPCodecParameters opus() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111};
}

TEST(MediaEngine, RegistrationRules) {
  MediaEngine m;
  EXPECT_TRUE(m.RegisterCodec(h264(), MediaKind::kVideo).has_value());
  EXPECT_FALSE(m.RegisterCodec(opus(), MediaKind::kVideo).has_value()) << "audio codec as video";
  // Here the kind fits the codec. Only the number 102, held by H.264 since the first call, causes
  // the refusal.
  EXPECT_FALSE(m.RegisterCodec({opus().capability, 102}, MediaKind::kAudio).has_value())
      << "payload type taken";
  // 12 is free, but it lies below 96, where the dynamic payload types of the RTP audio/video
  // profile begin.
  EXPECT_FALSE(m.RegisterCodec({opus().capability, 12}, MediaKind::kAudio).has_value())
      << "static payload type";
  // Succeeds with 111 although the same parameters were refused as video above, so a refused call
  // reserves nothing.
  EXPECT_TRUE(m.RegisterCodec(opus(), MediaKind::kAudio).has_value());
  // One identifier per URI, shared by the kinds that registered it.
  ASSERT_TRUE(m.RegisterHeaderExtension(kTransportCCURI, MediaKind::kVideo).has_value());
  ASSERT_TRUE(m.RegisterHeaderExtension(kMidURI, MediaKind::kVideo).has_value());
  // The URI already has identifier 1 from video. Audio reuses it instead of taking 3, while mid
  // keeps 2 and stays out of the audio list.
  ASSERT_TRUE(m.RegisterHeaderExtension(kTransportCCURI, MediaKind::kAudio).has_value());
  EXPECT_EQ(
      m.HeaderExtensions(MediaKind::kVideo),
      (std::vector<HeaderExtension>{{std::string(kTransportCCURI), 1}, {std::string(kMidURI), 2}}));
  EXPECT_EQ(m.HeaderExtensions(MediaKind::kAudio),
            (std::vector<HeaderExtension>{{std::string(kTransportCCURI), 1}}));
  EXPECT_FALSE(m.RegisterHeaderExtension("urn:x", MediaKind::kApplication).has_value());
  // Registered as "video/H264" and found under another spelling: the lookup ignores case.
  EXPECT_EQ(m.FindCodec("VIDEO/h264")->payloadType, 102);
}

// The agent's setup: the two codecs, transport-wide numbers, the defaults.
struct Fixture {
  MediaEngine m;
  std::shared_ptr<InterceptorRegistry> reg = std::make_shared<InterceptorRegistry>();
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<TrackLocalStaticSample> video, audio;
  // Kept from AddTrack because tests read RTCP through it and compare its SSRC with the packets
  // sent.
  std::shared_ptr<RTPSender> videoSender;
  explicit Fixture(
      std::shared_ptr<InterceptorFactory> last = nullptr,
      TrackLocalStaticSample::Timing videoTiming = TrackLocalStaticSample::Timing::kOwnLength) {
    EXPECT_TRUE(m.RegisterCodec(h264(), MediaKind::kVideo).has_value());
    EXPECT_TRUE(m.RegisterCodec(opus(), MediaKind::kAudio).has_value());
    // Comes before the defaults so that transport-cc takes extension identifier 1 and mid, next in
    // the offer, takes 2. deadEndAnswer writes that 2 into its extmap line, so swapping these
    // calls would break the mid checks.
    EXPECT_TRUE(ConfigureTWCCHeaderExtensionSender(m, *reg).has_value());
    EXPECT_TRUE(RegisterDefaultInterceptors(m, *reg).has_value());
    reg->Add(std::make_shared<PacerFactory>(24000000));
    // The interceptor added last is the first to see a written packet. Capture relies on this: its
    // tests read the packets right after WriteSample, without waiting for the pacer.
    if (last) reg->Add(last);
    SettingEngine s;
    s.SetIncludeLoopbackCandidate(true);
    API api(m, reg, s);
    pc = *api.NewPeerConnection({});
    video = std::make_shared<TrackLocalStaticSample>(h264().capability, "video", "soporte",
                                                     videoTiming);
    audio = std::make_shared<TrackLocalStaticSample>(opus().capability, "audio", "soporte");
    // Video before audio makes them sections 0 and 1, the order in which deadEndAnswer lists its
    // mids.
    videoSender = *pc->AddTrack(video);
    EXPECT_TRUE(pc->AddTrack(audio).has_value());
    EXPECT_TRUE(pc->CreateDataChannel("input").has_value());
    EXPECT_TRUE(pc->CreateDataChannel("input-move", {false, 0, std::nullopt, ""}).has_value());
  }
  std::string Offer() {
    auto o = pc->CreateOffer();
    EXPECT_TRUE(o.has_value());
    // Taken before SetLocalDescription, so the signal is already in hand however quickly gathering
    // ends.
    auto done = pc->GatheringCompletePromise();
    EXPECT_TRUE(pc->SetLocalDescription(*o).has_value());
    base::Scope sc;
    // Select returns the index of the case that became ready: 0 is the end of gathering, 1 would
    // be the ten second limit.
    EXPECT_EQ(base::Select(base::Raised(done), base::After(10s)), 0u) << "gathering never ended";
    // Read back from the connection instead of returning o->sdp, because this description also
    // holds the gathered candidates.
    return pc->LocalDescription()->sdp;
  }
};

TEST(PeerConnection, OfferIsCompleteAfterGatheringAndListsOnlyWhatIsRegistered) {
  Fixture f;
  EXPECT_FALSE(f.pc->LocalDescription().has_value());
  std::string sdp = f.Offer();
  auto p = ParseSdp(sdp);
  ASSERT_TRUE(p.has_value());
  // Video, audio and one application section: the two data channels share the last one.
  ASSERT_EQ(p->media.size(), 3u);
  EXPECT_EQ(p->media[0].formats, std::vector<std::string>{"102"});
  EXPECT_EQ(p->media[1].formats, std::vector<std::string>{"111"});
  EXPECT_EQ(p->media[2].kind, "application");
  // h264() names no feedback itself, so these entries were added between registration and the
  // offer.
  EXPECT_EQ(p->media[0].codecs.at(102).feedback,
            (std::vector<RtcpFeedback>{{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
  EXPECT_EQ(p->media[1].codecs.at(111).feedback, (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
  std::vector<std::string> videoExt, audioExt;
  for (auto& e : p->media[0].extensions) videoExt.push_back(e.uri);
  for (auto& e : p->media[1].extensions) audioExt.push_back(e.uri);
  EXPECT_EQ(videoExt,
            (std::vector<std::string>{std::string(kTransportCCURI), std::string(kMidURI),
                                      std::string(kRidURI), std::string(kRepairedRidURI)}));
  EXPECT_EQ(audioExt, (std::vector<std::string>{std::string(kTransportCCURI)}));
  // Loopback candidates are included when the settings say so.
  EXPECT_NE(sdp.find("127.0.0.1"), std::string::npos) << sdp;
  EXPECT_FALSE(f.pc->AddTrack(f.video).has_value()) << "nothing is added after the offer";
}

TEST(PeerConnection, LocalDescriptionMustBeTheCreatedOfferAndAnswersAreChecked) {
  Fixture f;
  EXPECT_FALSE(f.pc->SetRemoteDescription({"answer", "v=0\r\n"}).has_value()) << "no offer yet";
  auto o = *f.pc->CreateOffer();
  // One extra attribute line is enough for a refusal, and the next call shows that the right text
  // under the wrong type is refused too.
  EXPECT_FALSE(f.pc->SetLocalDescription({"offer", o.sdp + "a=x\r\n"}).has_value());
  EXPECT_FALSE(f.pc->SetLocalDescription({"answer", o.sdp}).has_value());
  ASSERT_TRUE(f.pc->SetLocalDescription(o).has_value());
  EXPECT_FALSE(f.pc->SetRemoteDescription({"offer", "v=0\r\n"}).has_value());
  EXPECT_FALSE(f.pc->SetRemoteDescription({"answer", "garbage"}).has_value());
  // Neither the refused calls nor the accepted local description moves the state; that takes an
  // accepted answer.
  EXPECT_EQ(f.pc->ConnectionState(), PeerConnectionState::kNew);
}

// An answer that points at a port where nobody answers: the connection is
// left in the middle of ICE checks.
std::string deadEndAnswer(const std::string& offer) {
  (void)offer;
  // These lines go ahead of the first m= line, so they apply to the whole session and need not be
  // repeated in the three sections.
  std::string t =
      "a=ice-ufrag:WXYZ\r\na=ice-pwd:zyxwvutsrqponmlkjihgfedcba\r\na=fingerprint:sha-256 "
      "CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:CD:"
      "CD:CD\r\n"
      "a=setup:active\r\n";
  // Only the video section carries the candidate. BUNDLE puts the three sections on one transport,
  // so one is enough.
  std::string cand = "a=candidate:1 1 udp 2113937151 127.0.0.1 9 typ host\r\n";
  // The identifier must be the one the offer gave to mid. Audio gets no extmap line at all, which
  // leaves its packets without extensions.
  std::string mid = "a=extmap:2 " + std::string(kMidURI) + "\r\n";
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\n" + t +
         "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=recvonly\r\na=rtpmap:102 H264/90000\r\n" +
         mid + cand +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=recvonly\r\na=rtpmap:111 "
         "opus/48000/2\r\n" +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\na=sctp-port:5000\r\n";
}

TEST(PeerConnection, CloseMidHandshakeEndsReadsWritesAndStatesPromptly) {
  Fixture f;
  // Guards states, which the connection's callback fills while the test body runs on its own
  // thread.
  std::mutex mu;
  std::vector<PeerConnectionState> states;
  f.pc->OnConnectionStateChange([&](PeerConnectionState s) {
    std::lock_guard lock(mu);
    states.push_back(s);
  });
  std::string offer = f.Offer();
  ASSERT_TRUE(f.pc->SetRemoteDescription({"answer", deadEndAnswer(offer)}).has_value());
  EXPECT_FALSE(f.pc->SetRemoteDescription({"answer", deadEndAnswer(offer)}).has_value())
      << "a second answer is refused";
  // An Annex B frame: a four byte start code, then a NAL unit whose header 0x65 has type 5, a key
  // frame slice.
  const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  // Accepted by the pacer; the transport drops it until it is up.
  (void)f.video->WriteSample({frame, 33ms});
  base::Signal readEnded;
  // ReadRTCP blocks until there is something to read or the connection closes, so it needs a
  // thread of its own.
  std::thread reader([&] {
    auto r = f.videoSender->ReadRTCP();
    EXPECT_FALSE(r.has_value());
    readEnded.Raise();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(readEnded.Raised()) << "the read blocks while the connection lives";
  // Close returns an optional error, so an empty result means success.
  EXPECT_FALSE(f.pc->Close().has_value());
  {
    base::Scope sc;
    EXPECT_EQ(base::Select(base::Raised(readEnded), base::After(5s)), 0u);
  }
  reader.join();
  EXPECT_EQ(f.pc->ConnectionState(), PeerConnectionState::kClosed);
  EXPECT_FALSE(f.video->WriteSample({frame, 33ms}).has_value());
  EXPECT_FALSE(f.videoSender->ReadRTCP().has_value());
  EXPECT_FALSE(f.pc->SetRemoteDescription({"answer", deadEndAnswer(offer)}).has_value());
  EXPECT_FALSE(f.pc->Close().has_value()) << "closing twice is harmless";
  std::lock_guard lock(mu);
  ASSERT_FALSE(states.empty());
  // Only the two ends of the sequence are checked; what comes between them is left open.
  EXPECT_EQ(states.front(), PeerConnectionState::kConnecting);
  EXPECT_EQ(states.back(), PeerConnectionState::kClosed);
}

// A callback that closes its own connection: Close cannot wait for the
// callback it is called from, and nothing queued behind it runs afterwards.
TEST(PeerConnection, CloseFromAStateCallbackEndsTheCallbacks) {
  auto f = std::make_unique<Fixture>();
  std::mutex mu;
  std::vector<PeerConnectionState> states;
  base::Signal closed;
  // Captures a plain pointer, because a shared_ptr inside the connection's own callback would keep
  // that connection alive.
  f->pc->OnConnectionStateChange([&, pc = f->pc.get()](PeerConnectionState s) {
    {
      // The inner block releases the mutex before Close is called, so Close never runs with it
      // held.
      std::lock_guard lock(mu);
      states.push_back(s);
    }
    if (s != PeerConnectionState::kConnecting) return;
    EXPECT_FALSE(pc->Close().has_value());
    closed.Raise();
  });
  std::string offer = f->Offer();
  // Fails when the callback has closed the connection before it returns.
  (void)f->pc->SetRemoteDescription({"answer", deadEndAnswer(offer)});
  {
    base::Scope sc;
    ASSERT_EQ(base::Select(base::Raised(closed), base::After(10s)), 0u);
  }
  EXPECT_EQ(f->pc->ConnectionState(), PeerConnectionState::kClosed);
  // Destroying the connection before the comparison means that a callback run during teardown
  // would show up in states as well.
  f.reset();
  std::lock_guard lock(mu);
  // kClosed is absent, unlike in the previous test: a callback that closes the connection is not
  // told about its own close.
  EXPECT_EQ(states, std::vector<PeerConnectionState>{PeerConnectionState::kConnecting});
}

// Sees what the tracks write, before any other stage.
struct Capture : Interceptor {
  std::mutex mu;
  std::vector<std::pair<StreamInfo, RtpHeader>> seen;
  std::vector<size_t> sizes;
  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RtpWriter> w) override {
    // Copies info, since the writer outlives this call. It holds the Capture by plain pointer,
    // which stays valid because the test and its factory both own it.
    return MakeRtpWriter(
        [this, info, w](const RtpHeader& h, std::span<const uint8_t> p, Attributes& a) {
          {
            // Released before the packet is passed on, so the later stages do not run under this
            // lock.
            std::lock_guard lock(mu);
            seen.emplace_back(info, h);
            sizes.push_back(p.size());
          }
          return w->Write(h, p, a);
        });
  }
};

TEST(PeerConnection, SampleTracksPacketizeAndAdvanceTheTimestampByTheDuration) {
  auto capture = std::make_shared<Capture>();
  Fixture f(
      MakeFactory([capture](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
        // Hands out the one shared Capture instead of a new object, so that the test can inspect
        // what the connection recorded.
        return std::shared_ptr<Interceptor>(capture);
      }));
  std::string offer = f.Offer();
  ASSERT_TRUE(f.pc->SetRemoteDescription({"answer", deadEndAnswer(offer)}).has_value());
  Bytes big = {0, 0, 0, 1, 0x65};
  big.resize(3000, 0x11);  // three packets
  const uint8_t small[] = {0, 0, 1, 0x41, 7, 7};
  // 33333333 ns at 90 kHz is 2999.99997 ticks, and the check below expects 3000, so the advance
  // must be rounded, not cut off.
  ASSERT_TRUE(f.video->WriteSample({big, 33333333ns}).has_value());
  ASSERT_TRUE(f.video->WriteSample({small, 20ms}).has_value());
  ASSERT_TRUE(f.video->WriteSample({small, 20ms}).has_value());
  const uint8_t opusPkt[] = {0xF8, 0xFF, 0xFE};
  ASSERT_TRUE(f.audio->WriteSample({opusPkt, 20ms}).has_value());
  ASSERT_TRUE(f.audio->WriteSample({opusPkt, 20ms}).has_value());
  std::lock_guard lock(capture->mu);
  std::vector<RtpHeader> v, a;
  for (auto& [info, h] : capture->seen) (info.mimeType == "video/H264" ? v : a).push_back(h);
  // Three packets for the big frame and one for each of the two small ones.
  ASSERT_EQ(v.size(), 5u);
  ASSERT_EQ(a.size(), 2u);
  // The difference is cut to 16 bits so that a step from 65535 to 0 still counts as 1.
  for (size_t i = 1; i < v.size(); ++i)
    EXPECT_EQ(uint16_t(v[i].sequenceNumber - v[i - 1].sequenceNumber), 1);
  EXPECT_EQ(v[0].timestamp, v[2].timestamp) << "one sample, one timestamp";
  // v[3] opens the second sample, so the gap is the length of the first. Likewise the next 1800 is
  // 20 ms times 90, the length of the second sample.
  EXPECT_EQ(v[3].timestamp - v[0].timestamp, 3000u) << "33.3 ms at 90 kHz";
  EXPECT_EQ(v[4].timestamp - v[3].timestamp, 1800u);
  EXPECT_FALSE(v[0].marker);
  EXPECT_TRUE(v[2].marker) << "the last packet of a frame";
  EXPECT_TRUE(v[3].marker);
  EXPECT_EQ(v[0].payloadType, 102);
  EXPECT_EQ(v[0].ssrc, f.videoSender->SSRC());
  // The answer kept mid on video: every packet names its section.
  ASSERT_NE(v[0].GetExtension(2), nullptr);
  // The payload is the character '0', the mid of the video section in the answer.
  EXPECT_EQ(v[0].GetExtension(2)->payload, Bytes{'0'});
  EXPECT_FALSE(a[0].extension) << "audio negotiated no extension";
  EXPECT_EQ(a[1].timestamp - a[0].timestamp, 960u) << "20 ms at 48 kHz";
  EXPECT_EQ(a[0].payloadType, 111);
  EXPECT_TRUE(a[0].marker);
}

// Frames timed by their hand-over carry the gap before themselves: 40 ms,
// then 10 ms, then 40 ms apart on the wire as at the hand-over.
TEST(PeerConnection, FramesTimedSinceThePreviousKeepTheirOwnSpacing) {
  auto capture = std::make_shared<Capture>();
  Fixture f(
      MakeFactory([capture](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
        return std::shared_ptr<Interceptor>(capture);
      }),
      TrackLocalStaticSample::Timing::kSincePrevious);
  ASSERT_TRUE(f.pc->SetRemoteDescription({"answer", deadEndAnswer(f.Offer())}).has_value());
  const uint8_t frame[] = {0, 0, 1, 0x41, 7, 7};
  // The first 33 ms lie before the first frame and show in no difference. The others give 40 x 90
  // = 3600, 10 x 90 = 900 and 3600 again. With kOwnLength the gaps would be 2970, 3600 and 900.
  for (auto d : {33ms, 40ms, 10ms, 40ms})
    ASSERT_TRUE(f.video->WriteSample({frame, std::chrono::nanoseconds(d)}).has_value());
  std::lock_guard lock(capture->mu);
  std::vector<uint32_t> ts;
  for (auto& [info, h] : capture->seen)
    if (info.mimeType == "video/H264") ts.push_back(h.timestamp);
  ASSERT_EQ(ts.size(), 4u);
  EXPECT_EQ(ts[1] - ts[0], 3600u);
  EXPECT_EQ(ts[2] - ts[1], 900u);
  EXPECT_EQ(ts[3] - ts[2], 3600u);
}

// A TURN relay over TCP that takes each connection and closes it at once
// (as a TLS tunnel does when the relay behind it goes away) left libnice
// gathering for ever, and the offer with it.
TEST(PeerConnection, GatheringEndsWhenARelayNeverAnswers) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one. getsockname reads it back for the
  // relay URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  // Runs until accept fails, which the shutdown at the end of the test brings about.
  std::thread closer([fd] {
    for (int c; (c = accept(fd, nullptr, nullptr)) >= 0;) close(c);
  });

  SettingEngine settings;
  settings.SetIncludeLoopbackCandidate(true);
  // Has to stay well under the five seconds waited below, or the test would time out before the
  // limit applies.
  settings.SetGatheringLimit(1s);
  API api(MediaEngine{}, nullptr, settings);
  std::string relay = "turn:127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "?transport=tcp";
  Configuration config;
  config.iceServers = {{{relay}, "u", std::string("p")}};
  auto pc = api.NewPeerConnection(config);
  ASSERT_TRUE(pc.has_value()) << pc.error().Message();
  ASSERT_TRUE((*pc)->CreateDataChannel("input").has_value());
  auto o = (*pc)->CreateOffer();
  ASSERT_TRUE(o.has_value());
  auto done = (*pc)->GatheringCompletePromise();
  ASSERT_TRUE((*pc)->SetLocalDescription(*o).has_value());
  EXPECT_EQ(base::Select(base::Raised(done), base::After(5s)), 0u) << "gathering never ended";
  auto local = (*pc)->LocalDescription();
  ASSERT_TRUE(local.has_value());
  // The failed relay must not cost the offer its host candidates.
  EXPECT_NE(local->sdp.find("typ host"), std::string::npos) << local->sdp;
  (*pc)->Close();

  // Wakes the thread blocked in accept. The descriptor is closed only after the join, so its
  // number cannot be reused while that thread still uses it.
  shutdown(fd, SHUT_RDWR);
  closer.join();
  close(fd);
}

TEST(PeerConnection, CloseBeforeGatheringEndsReleasesTheWaiter) {
  Fixture f;
  auto o = *f.pc->CreateOffer();
  auto done = f.pc->GatheringCompletePromise();
  ASSERT_TRUE(f.pc->SetLocalDescription(o).has_value());
  f.pc->Close();
  // This wait has no time limit: it returns once the signal is raised, by Close or by gathering
  // ending first.
  done.Wait();
  EXPECT_FALSE(f.pc->CreateDataChannel("late").has_value());
}

}  // namespace
}  // namespace rtc

namespace rtc {
namespace {

TEST(PeerConnection, IceServerUrlsAreCheckedWhenTheConnectionIsMade) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The accepted URLs show that the port and the transport are optional and that IPv6 hosts go in
  // brackets. The refused ones have a wrong scheme, no host, port 0, a port above 65535, trailing
  // characters after the port, or no scheme at all.
  for (Case c : {Case{"stun:127.0.0.1:3478", true}, Case{"turn:127.0.0.1?transport=udp", true},
                 Case{"turn:[::1]:3478", true}, Case{"turns:localhost:5349?transport=tcp", true},
                 Case{"http://127.0.0.1", false}, Case{"turn:", false},
                 Case{"stun:127.0.0.1:0", false}, Case{"stun:127.0.0.1:99999", false},
                 Case{"turn:127.0.0.1:34x", false}, Case{"nonsense", false}}) {
    API api(MediaEngine{}, nullptr, SettingEngine{});
    Configuration config;
    config.iceServers = {{{c.url}, "u", std::string("p")}};
    auto pc = api.NewPeerConnection(config);
    // The verdict comes from NewPeerConnection itself, before any offer or gathering, so no server
    // has to listen at these addresses.
    EXPECT_EQ(pc.has_value(), c.ok) << c.url;
    if (pc) (*pc)->Close();
  }
}

}  // namespace
}  // namespace rtc
