// The stack against a real peer: headless Chromium answers our offer through
// a tiny page, decodes our H.264 and Opus, sends transport-wide feedback, PLI
// and NACK, and talks on both data channels. Run inside a loopback-only
// network namespace; the page is driven through driver.mjs over a pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "rtc/codecs.h"
#include "rtc/peer.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using e2e::Browser;
using e2e::Eventually;
using e2e::IsIdr;

// ---- A probe stage, innermost, as the bandwidth estimator would sit ----------------------

struct Probe : Interceptor {
  // Guards the fields below, which the wrapped writer, the wrapped reader and the test's own
  // thread all touch.
  std::mutex mu;
  std::map<uint16_t, size_t> twccSent;  // transport-wide seq -> size
  std::vector<rtcp::TransportLayerCC> feedback;
  int dropBudget = 0;  // video packets still to drop, spread out
  // Sequence numbers withheld once, and those of them that came past again; the loss step of the
  // test waits until the two sets are equal.
  std::set<uint16_t> dropped, resent;
  uint32_t videoSsrc = 0;
  int plis = 0;

  std::shared_ptr<RtpWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RtpWriter> w) override {
    // ExtensionId gives 0 when the stream carries no transport-wide extension; id and video are
    // settled once here and not looked up per packet.
    uint8_t id = ExtensionId(info, kTransportCCURI);
    bool video = info.mimeType == "video/H264";
    return MakeRtpWriter([this, w, id, video](const RtpHeader& h, std::span<const uint8_t> p,
                                              Attributes& a) -> base::Result<size_t> {
      {
        // The lock ends before the inner Write, so a slow send does not hold up the test or the
        // reader. The number is noted before the packet leaves, so feedback cannot name one that
        // is not yet in twccSent.
        std::lock_guard lock(mu);
        // The extension holds the number high byte first: payload {0x01, 0x02} is stored as 258.
        if (auto* e = h.GetExtension(id); e && e->payload.size() >= 2)
          twccSent[uint16_t(e->payload[0] << 8 | e->payload[1])] = h.MarshalSize() + p.size();
        if (video) {
          // This check comes before the drop, so the first pass of a packet does not count as its
          // own resend. A second pass with the same number is noted and let through.
          if (dropped.count(h.sequenceNumber)) resent.insert(h.sequenceNumber);
          // Only multiples of 23 are dropped, such as 46, 69 and 92, so losses are isolated
          // packets and not one long gap.
          if (dropBudget > 0 && h.sequenceNumber % 23 == 0 && !dropped.count(h.sequenceNumber)) {
            --dropBudget;
            dropped.insert(h.sequenceNumber);
            // Reports the full size as if the packet had gone out, so the stages above see an
            // ordinary successful write and only the browser notices the loss.
            return h.MarshalSize() + p.size();
          }
        }
      }
      return w->Write(h, p, a);
    });
  }
  std::shared_ptr<RtcpReader> BindRTCPReader(std::shared_ptr<RtcpReader> r) override {
    return MakeRtcpReader([this, r](std::span<uint8_t> b, Attributes& a) -> base::Result<size_t> {
      // The read may block, so it runs before mu is taken; the lock covers only the copying of the
      // results.
      auto n = r->Read(b, a);
      if (!n) return n;
      if (auto pkts = a.RtcpPackets(b.first(*n))) {
        std::lock_guard lock(mu);
        for (const auto& p : **pkts) {
          if (auto* cc = std::get_if<rtcp::TransportLayerCC>(&p)) feedback.push_back(*cc);
          if (std::holds_alternative<rtcp::PictureLossIndication>(p)) ++plis;
        }
      }
      return n;
    });
  }
};

// (sequence, received) for every status of a feedback packet.
std::vector<std::pair<uint16_t, bool>> expand(const rtcp::TransportLayerCC& cc) {
  // Flattens both chunk kinds into one list. With base 100, a run of 3 followed by a vector of 7
  // symbols and a status count of 5, it gives 100 to 104 and ignores the last five symbols.
  std::vector<std::pair<uint16_t, bool>> out;
  uint16_t s = cc.baseSequenceNumber;
  for (const auto& c : cc.chunks) {
    std::vector<uint8_t> syms = c.kind == rtcp::TwccChunk::kRunLength
                                    ? std::vector<uint8_t>(c.runLength, c.symbol)
                                    : c.symbols;
    for (uint8_t sym : syms) {
      // The last chunk can hold more symbols than there are packets, so the status count ends the
      // list and not the chunks.
      if (out.size() == cc.packetStatusCount) return out;
      // Symbol 0 means not received; other symbols count as received. The 16-bit number wraps from
      // 65535 to 0 as transport-wide numbers do.
      out.emplace_back(s++, sym != 0);
    }
  }
  return out;
}

// ---- One call ------------------------------------------------------------------------------

// With RTC_E2E_CORPUS set to a folder, what Chromium sends (its answer, its
// RTCP) is kept there as seeds for the fuzzers.
void SaveForCorpus(const std::string& name, std::span<const uint8_t> data) {
  const char* dir = std::getenv("RTC_E2E_CORPUS");
  // Unset and empty both mean that nothing is kept. The folder has to exist, since it is not
  // created here.
  if (!dir || !*dir) return;
  std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Our side of one call. The constructor builds the connection with its tracks and channels; the
// test then takes Offer, applies the browser's answer, waits for connected and calls StartMedia.
// Callbacks and threads hold this pointer, so a Call has to stay where it was made.
struct Call {
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::shared_ptr<PacerFactory> pacer = std::make_shared<PacerFactory>(24000000);
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<TrackLocalStaticSample> video, audio;
  std::shared_ptr<RTPSender> videoSender, audioSender;
  std::shared_ptr<DataChannel> input, move;
  // Raised by the RTCP thread and read by the video thread and the test, hence atomic.
  std::atomic<int> keyframeRequests{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Guards the two message lists, which the channel callbacks fill while the test polls them.
  std::mutex mu;
  std::vector<std::string> inputMsgs, moveMsgs;
  base::Signal inputOpen, moveOpen, connected;

  explicit Call(std::vector<ICEServer> servers = {}) {
    MediaEngine m;
    EXPECT_TRUE(
        m.RegisterCodec({{"video/H264",
                          90000,
                          0,
                          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                          {}},
                         102},
                        MediaKind::kVideo));
    EXPECT_TRUE(m.RegisterCodec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
                                MediaKind::kAudio));
    auto reg = std::make_shared<InterceptorRegistry>();
    // A local copy lets the factory lambda own the probe without capturing this. It returns the
    // same probe for each connection, so the test can look inside it, and a Call makes just one
    // connection.
    auto probe = this->probe;
    reg->Add(MakeFactory([probe](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
      return std::shared_ptr<Interceptor>(probe);
    }));
    EXPECT_TRUE(ConfigureTWCCHeaderExtensionSender(m, *reg));
    EXPECT_TRUE(RegisterDefaultInterceptors(m, *reg));
    // Order matters: the probe was added first to sit innermost, where it sees headers after the
    // outer stages have written the transport-wide number. The pacer is added last.
    reg->Add(pacer);
    SettingEngine s;
    // The tests run where only the loopback interface exists, so without this there would be no
    // host candidate to offer.
    s.SetIncludeLoopbackCandidate(true);
    API api(m, reg, s);
    Configuration config;
    config.iceServers = servers;
    pc = *api.NewPeerConnection(config);
    pc->OnConnectionStateChange([this](PeerConnectionState st) {
      if (st == PeerConnectionState::kConnected) connected.Raise();
    });
    video = std::make_shared<TrackLocalStaticSample>(
        RTPCodecCapability{"video/H264", 90000, 0, "", {}}, "video", "soporte");
    audio = std::make_shared<TrackLocalStaticSample>(
        RTPCodecCapability{"audio/opus", 48000, 2, "", {}}, "audio", "soporte");
    videoSender = *pc->AddTrack(video);
    audioSender = *pc->AddTrack(audio);
    input = *pc->CreateDataChannel("input");
    // Unordered with zero retransmissions: a lost move message is not sent again. The test checks
    // that the browser sees both options.
    move = *pc->CreateDataChannel("input-move", {false, 0, std::nullopt, ""});
    input->OnOpen([this] { inputOpen.Raise(); });
    move->OnOpen([this] { moveOpen.Raise(); });
    input->OnMessage([this](const DataChannelMessage& msg) {
      std::lock_guard lock(mu);
      inputMsgs.emplace_back(msg.data.begin(), msg.data.end());
    });
    move->OnMessage([this](const DataChannelMessage& msg) {
      std::lock_guard lock(mu);
      moveMsgs.emplace_back(msg.data.begin(), msg.data.end());
    });
    // Counts key frame requests until ReadRTCP fails, which is this thread's only way out.
    threads.emplace_back([this] {
      for (;;) {
        auto pkts = videoSender->ReadRTCP();
        if (!pkts) return;
        for (const auto& p : *pkts)
          if (std::holds_alternative<rtcp::PictureLossIndication>(p) ||
              std::holds_alternative<rtcp::FullIntraRequest>(p))
            ++keyframeRequests;
      }
    });
    // Reads the audio sender's RTCP as raw bytes, so that it can be saved unparsed. Only the first
    // 200 reads are offered to the corpus, as rtcp-0 to rtcp-199, but reading goes on until it
    // fails.
    threads.emplace_back([this] {
      Bytes buf(1500);
      for (int i = 0;; i++) {
        Attributes a;
        auto n = audioSender->Read(buf, a);
        if (!n) return;
        if (i < 200) SaveForCorpus("rtcp-" + std::to_string(i), {buf.data(), *n});
      }
    });
  }
  ~Call() {
    // The media threads end on stop, but the RTCP threads end only when their read fails, so Close
    // has to come before the joins. All threads are joined before the members they use are
    // destroyed.
    stop = true;
    pc->Close();
    for (auto& t : threads) t.join();
  }

  std::string Offer() {
    auto o = pc->CreateOffer();
    EXPECT_TRUE(o.has_value());
    // The promise is taken before SetLocalDescription, so the end of gathering cannot be missed.
    // The description is read again after the wait because the candidates are in it by then, and
    // the answering side gets no others.
    auto done = pc->GatheringCompletePromise();
    EXPECT_TRUE(pc->SetLocalDescription(*o).has_value());
    done.Wait();
    return pc->LocalDescription()->sdp;
  }

  // Sends the stream from a frame that is not a key frame, so the receiver has
  // to ask for one; jumps to the next key frame when asked.
  void StartMedia(const std::vector<Bytes>& units) {
    // Holds units by reference: the vector has to outlive this Call, as the fixture's stream does.
    // It also needs at least one key frame, or the search below would not end.
    threads.emplace_back([this, &units] {
      size_t i = 1;
      int seen = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        if (keyframeRequests > seen) {
          // Takes over the whole count, so several requests since the last frame cause one jump.
          // With key frames at 0, 30 and 60, a request at i = 12 moves on to 30. The index only
          // grows and is wrapped on use: with 120 units, i = 125 sends unit 5.
          seen = keyframeRequests;
          while (!IsIdr(units[i % units.size()])) ++i;
        }
        (void)video->WriteSample({units[i % units.size()], 33333333ns});
        ++i;
        // Sleeps until a running deadline and not for a fixed time, so the time spent writing does
        // not add up and slow the stream.
        next += 33333333ns;
        std::this_thread::sleep_until(next);
      }
    });
    threads.emplace_back([this] {
      const uint8_t silence[3] = {0xF8, 0xFF, 0xFE};
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        (void)audio->WriteSample({silence, 20ms});
        // One packet per 20 ms makes about 50 a second, which the audio bounds in the first test
        // rest on.
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
};

// Shares one browser and one encoded stream among the tests of a suite. Suites derived from it run
// the suite setup again, so each gets a fresh browser and refills the same static pointers after
// the previous suite has freed them.
class Chromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps runs at the same time out of each other's folder.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("rtc-e2e-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    units_ = new std::vector<Bytes>(e2e::MakeH264(*dir_, "testsrc=size=640x480:rate=30"));
    browser_ = new Browser();
    // Only remembered here; SetUp turns it into a failure of each test, which then skips the test
    // body.
    started_ = browser_->Start();
  }
  static void TearDownTestSuite() {
    delete browser_;
    std::filesystem::remove_all(*dir_);
    delete units_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(started_) << "chromium did not start";
    // Four seconds at 30 frames a second come to about 120 access units, so 60 leaves ample room
    // while still catching a failed or truncated encode.
    ASSERT_GT(units_->size(), 60u) << "ffmpeg made no stream";
  }
  static inline Browser* browser_ = nullptr;
  static inline std::vector<Bytes>* units_ = nullptr;
  static inline std::filesystem::path* dir_ = nullptr;
  static inline bool started_ = false;
};

// Walks one call from start to end, each step resting on the one before: offer and answer,
// connection, media, data channels, feedback, and last the forced losses, which come after the
// feedback check so they cannot disturb it.
TEST_F(Chromium, AnswersDecodesGivesFeedbackAndTalksOnBothChannels) {
  Call call;
  std::string offer = call.Offer();
  // What we offer: only our two payload types, their parameters, the
  // transport-wide extension on both media sections, the feedback kinds, a
  // data section and candidates.
  EXPECT_NE(offer.find("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"), std::string::npos) << offer;
  EXPECT_NE(offer.find("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
  EXPECT_NE(
      offer.find(
          "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
      std::string::npos);
  // One string across three lines also pins their order, with nothing in between.
  EXPECT_NE(offer.find("a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=fmtp:111 "
                       "minptime=10;useinbandfec=1"),
            std::string::npos);
  EXPECT_NE(
      offer.find("a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 transport-cc"),
      std::string::npos);
  EXPECT_NE(offer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
  EXPECT_NE(offer.find("a=candidate:"), std::string::npos);
  // mid, rid and repaired-rid on video only, before the audio section.
  for (auto uri : {kMidURI, kRidURI, kRepairedRidURI}) {
    // A missing URI gives npos, the largest value, so this comparison fails for it too.
    auto at = offer.find(std::string(uri));
    EXPECT_LT(at, offer.find("m=audio")) << uri;
    EXPECT_EQ(offer.find(std::string(uri), at + 1), std::string::npos) << uri;
  }
  size_t twcc = 0;
  // Steps one character past each hit so the same one is not found again; the two hits expected
  // are one per media section.
  for (size_t p = 0; (p = offer.find(std::string(kTransportCCURI), p)) != std::string::npos; ++p)
    ++twcc;
  EXPECT_EQ(twcc, 2u);

  auto answer = browser_->Call({{"cmd", "answer"}, {"offer", offer}});
  ASSERT_TRUE(answer.contains("answer")) << answer.dump();
  std::string sdp = answer["answer"];
  SaveForCorpus("answer.sdp", {reinterpret_cast<const uint8_t*>(sdp.data()), sdp.size()});
  ASSERT_TRUE(call.pc->SetRemoteDescription({"answer", sdp}).has_value());
  EXPECT_FALSE(call.pc->SetRemoteDescription({"answer", sdp}).has_value())
      << "a second answer is refused";
  {
    base::Scope s;
    // Select gives the index of what fired first: 0 is the connection, 1 the timeout.
    ASSERT_EQ(base::Select(base::Raised(call.connected), base::After(15s)), 0u)
        << "never connected";
  }
  call.StartMedia(*units_);

  // Video: decoded, at the right size, and still flowing.
  ASSERT_TRUE(Eventually([&] {
    // The video entry can be absent at first, and reading a number from null would throw, so its
    // type is checked before the frame count.
    auto st = browser_->Stats();
    return st["video"].is_object() && st["video"]["frames"].get<int>() > 10;
  })) << browser_->Stats().dump();
  auto s1 = browser_->Stats();
  EXPECT_EQ(s1["state"], "connected");
  EXPECT_EQ(s1["video"]["width"], 640);
  EXPECT_EQ(s1["video"]["height"], 480);
  // StartMedia began after the key frame, so the browser could decode nothing until its request
  // got through.
  EXPECT_GT(call.keyframeRequests.load(), 0) << "a PLI reaches the video sender's reader";

  std::this_thread::sleep_for(1s);
  auto s2 = browser_->Stats();
  int framesGrew = s2["video"]["frames"].get<int>() - s1["video"]["frames"].get<int>();
  // Half the nominal 30 leaves room for a slow machine; a stalled picture would still fail.
  EXPECT_GT(framesGrew, 15) << "about 30 frames a second keep being decoded";
  int audioGrew = s2["audio"]["packets"].get<int>() - s1["audio"]["packets"].get<int>();
  // About 50 packets are due in the second. The upper bound catches audio sent too fast or twice.
  EXPECT_GT(audioGrew, 35);
  EXPECT_LT(audioGrew, 80);

  // Data channels: opened with their options, text arrives intact and in order.
  {
    base::Scope s;
    ASSERT_EQ(base::Select(base::Raised(call.inputOpen), base::After(10s)), 0u);
    ASSERT_EQ(base::Select(base::Raised(call.moveOpen), base::After(10s)), 0u);
  }
  // Our end being open does not prove that the page has seen its end open, so the browser is
  // polled as well.
  ASSERT_TRUE(Eventually([&] {
    auto ch = browser_->Stats()["channels"];
    return ch.contains("input") && ch["input"]["open"] == true && ch.contains("input-move") &&
           ch["input-move"]["open"] == true;
  }));
  auto ch = browser_->Stats()["channels"];
  EXPECT_EQ(ch["input"]["ordered"], true);
  EXPECT_TRUE(ch["input"]["maxRetransmits"].is_null());
  EXPECT_EQ(ch["input-move"]["ordered"], false);
  EXPECT_EQ(ch["input-move"]["maxRetransmits"], 0);
  // The data channel standard gives odd stream ids to the DTLS server and even ones to the client,
  // so the id shows which role we took.
  EXPECT_EQ(ch["input"]["id"].get<int>() % 2, 1) << "we are the DTLS server";
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    // The running number makes each text different, so comparing whole lists later proves order as
    // well as content. The non-ASCII text checks that UTF-8 survives the trip.
    std::string m = json{{"t", "key"}, {"code", "KeyA"}, {"s", i}, {"txt", "ñ«»…"}}.dump();
    sent.push_back(m);
    ASSERT_EQ(browser_->Call({{"cmd", "send"}, {"label", "input"}, {"text", m}})["sent"], true);
  }
  ASSERT_EQ(browser_->Call({{"cmd", "send"},
                            {"label", "input-move"},
                            {"text", "{\"t\":\"move\",\"s\":1,\"k\":7}"}})["sent"],
            true);
  ASSERT_TRUE(Eventually([&] {
    // Locked afresh on each poll; holding mu across the wait would block the callbacks that add
    // the messages.
    std::lock_guard lock(call.mu);
    return call.inputMsgs.size() >= sent.size() && !call.moveMsgs.empty();
  }));
  {
    std::lock_guard lock(call.mu);
    EXPECT_EQ(call.inputMsgs, sent);
    EXPECT_EQ(call.moveMsgs.front(), "{\"t\":\"move\",\"s\":1,\"k\":7}");
  }
  ASSERT_TRUE(call.input->SendText("hola").has_value());
  ASSERT_TRUE(Eventually([&] {
    auto r = browser_->Call({{"cmd", "received"}, {"label", "input"}})["received"];
    return r.size() == 1 && r[0] == "hola";
  }));

  // Transport-wide feedback reaches the chain and acknowledges what we sent.
  {
    std::lock_guard lock(call.probe->mu);
    ASSERT_GT(call.probe->feedback.size(), 5u);
    size_t acked = 0, unknown = 0;
    for (const auto& fb : call.probe->feedback)
      for (auto [seq, received] : expand(fb)) {
        // Statuses of packets not received say nothing about an acknowledgement, so they are
        // passed over.
        if (!received) continue;
        ++acked;
        if (!call.probe->twccSent.count(seq)) ++unknown;
      }
    EXPECT_GT(acked, 100u);
    EXPECT_EQ(unknown, 0u) << "every acknowledged number was sent by us";
  }

  // Drop a handful of upcoming video packets; the receiver asks for them
  // and the responder resends them.
  int nacksBefore = browser_->Stats()["video"]["nacks"].get<int>();
  {
    std::lock_guard lock(call.probe->mu);
    // Set under the lock because the video thread reads it on each packet. Dropping starts at the
    // next sequence number divisible by 23.
    call.probe->dropBudget = 5;
  }
  ASSERT_TRUE(Eventually([&] {
    // Done when five packets were withheld and each of those numbers has passed the probe a second
    // time.
    std::lock_guard lock(call.probe->mu);
    return call.probe->dropped.size() == 5 && call.probe->resent == call.probe->dropped;
  })) << "dropped "
      << call.probe->dropped.size() << ", resent " << call.probe->resent.size();
  // The browser's own NACK count has to rise too, which ties the resends to its requests.
  EXPECT_TRUE(
      Eventually([&] { return browser_->Stats()["video"]["nacks"].get<int>() > nacksBefore; }));
  // Counted after the resends, so more than 20 new frames show that decoding went on after the
  // losses.
  int framesBefore = browser_->Stats()["video"]["frames"].get<int>();
  EXPECT_TRUE(Eventually(
      [&] { return browser_->Stats()["video"]["frames"].get<int>() > framesBefore + 20; }));
}

// ---- Through a TURN relay ----------------------------------------------------------------

// coturn on loopback, with one long-term credential.
class TurnServer {
 public:
  bool Start(const std::filesystem::path& dir) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string pidfile = (dir / "turnserver.pid").string();
      std::string log = (dir / "turnserver.log").string();
      // Everything stays on loopback, and coturn refuses loopback peers unless told otherwise. The
      // user and realm are what the Turn test's credential has to match.
      execlp("turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
             "--listening-port=3478", "--min-port=49152", "--max-port=49200", "--lt-cred-mech",
             "--user=tecnico:clave-de-prueba", "--realm=soporte.test", "--allow-loopback-peers",
             "--no-tls", "--no-dtls", "--no-cli", "--no-tcp-relay", "--simple-log",
             ("--pidfile=" + pidfile).c_str(), ("--log-file=" + log).c_str(), nullptr);
      // Reached only when execlp fails; the parent then sees the child gone and Start returns
      // false.
      _exit(127);
    }
    // Ready once its UDP port is bound (or gone for good when it exits).
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) != 0) {
        // The child is already reaped, so the id is cleared to keep the destructor from signalling
        // a process that is no longer ours.
        pid_ = -1;
        return false;
      }
      if (listening()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // After 200 waits of 50 ms, about 10 seconds, it gives up; pid_ is kept so that the destructor
    // still stops the server.
    return false;
  }
  ~TurnServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      // Allows about 2 seconds for a clean end before SIGKILL. If the loop has already reaped the
      // child, the next waitpid gives -1 and not 0, so nothing is killed.
      for (int i = 0; i < 40 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
      if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
  }

 private:
  // 127.0.0.1:3478 in the kernel's table of UDP sockets.
  static bool listening() {
    std::ifstream udp("/proc/net/udp");
    std::string line;
    while (std::getline(udp, line))
      if (line.find(" 0100007F:0D96 ") != std::string::npos) return true;
    return false;
  }
  pid_t pid_ = -1;
};

// The browser goes silent, either unheard (everything over UDP coming in
// dropped) or, as when the interface has gone down, with the network first
// refusing our own packets while the browser's reports still come, and then
// nothing heard either: after a few seconds the connection says
// "disconnected", which the agent takes for the end of control, and
// "connected" again once the browser is heard, with the picture going on.
struct Silence {
  const char* name;
  // True drops our outgoing packets first and all incoming UDP later; false goes straight to the
  // second step.
  bool oursRefusedFirst;
};
class SilentPeer : public Chromium, public ::testing::WithParamInterface<Silence> {};

// The UDP ports of our candidates in an offer.
std::vector<std::string> CandidatePorts(const std::string& sdp) {
  std::vector<std::string> ports;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string foundation, component, transport, priority, ip, port;
    if (line.rfind("a=candidate:", 0) == 0 &&
        f >> foundation >> component >> transport >> priority >> ip >> port &&
        (transport == "udp" || transport == "UDP")) {
      ports.push_back(port);
    }
  }
  return ports;
}

// Packets counted by the rule in the silence table's input chain.
long HeardPackets() {
  FILE* f = popen("nft list chain inet silence input", "r");
  if (!f) return -1;
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  pclose(f);
  // From "counter packets 12 bytes 3400" it skips the 8 characters of "packets " and atol stops at
  // the next space, giving 12. Without a counter the result is -1, which a poll for a minimum
  // takes as not yet.
  auto at = text.find("packets ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 8);
}

TEST_P(SilentPeer, IsDisconnectedUntilHeardAgain) {
  // Outlive the call, whose closing is reported too.
  std::mutex mu;
  std::vector<PeerConnectionState> states;
  Call call;
  // Set before any negotiation, so the first change is recorded too. It raises connected itself,
  // as the wait below needs that signal.
  call.pc->OnConnectionStateChange([&](PeerConnectionState st) {
    std::lock_guard lock(mu);
    states.push_back(st);
    if (st == PeerConnectionState::kConnected) call.connected.Raise();
  });
  std::string offer = call.Offer();
  auto answer = browser_->Call({{"cmd", "answer"}, {"offer", offer}});
  ASSERT_TRUE(answer.contains("answer")) << answer.dump();
  ASSERT_TRUE(
      call.pc->SetRemoteDescription({"answer", answer["answer"].get<std::string>()}).has_value());
  {
    base::Scope s;
    ASSERT_EQ(base::Select(base::Raised(call.connected), base::After(15s)), 0u)
        << "never connected";
  }
  call.StartMedia(*units_);
  ASSERT_TRUE(Eventually([&] {
    auto st = browser_->Stats();
    return st["video"].is_object() && st["video"]["frames"].get<int>() > 10;
  })) << browser_->Stats().dump();

  // Clears a table left by an interrupted run; normally there is none, so the result and the error
  // text are ignored. The add after it has to succeed.
  std::system("nft delete table inet silence 2>/dev/null");
  ASSERT_EQ(std::system("nft add table inet silence"), 0) << "no nftables";
  // Makes a chain named after its hook and appends one drop rule. An empty match drops all UDP on
  // that hook; the accept policy leaves other traffic alone. Adding the input chain again when it
  // already exists keeps its counter rule.
  auto drop = [](const std::string& hook, const std::string& match) {
    std::string rule = "nft add chain inet silence " + hook + " '{ type filter hook " + hook +
                       " priority 0; policy accept; }' && nft add rule inet silence " + hook +
                       " meta l4proto udp " + match + " drop";
    return std::system(rule.c_str()) == 0;
  };
  if (GetParam().oursRefusedFirst) {
    auto ports = CandidatePorts(offer);
    ASSERT_FALSE(ports.empty()) << offer;
    std::string set;
    // Joins the ports as "50000, 50001". Both peers share the loopback output hook, so the source
    // port is what tells our packets from the browser's.
    for (const auto& p : ports) set += (set.empty() ? "" : ", ") + p;
    ASSERT_TRUE(drop("output", "udp sport { " + set + " }")) << "nftables could not drop UDP";
    // What is heard after our own packets were refused must not keep the peer
    // "connected": counted on the way in until the browser has been heard.
    ASSERT_EQ(std::system(("nft add chain inet silence input '{ type filter hook input priority "
                           "0; policy accept; }' && nft add rule inet silence input udp dport { " +
                           set + " } counter")
                              .c_str()),
              0);
    EXPECT_TRUE(Eventually([] { return HeardPackets() >= 5; })) << "the browser went quiet";
  }
  ASSERT_TRUE(drop("input", "")) << "nftables could not drop UDP";
  // The outcome is kept and checked only after the table is deleted: a failed ASSERT here would
  // return with UDP still blocked for the tests that follow.
  bool disconnected =
      Eventually([&] { return call.pc->ConnectionState() == PeerConnectionState::kDisconnected; });
  EXPECT_EQ(std::system("nft delete table inet silence"), 0);
  ASSERT_TRUE(disconnected) << "still " << ToString(call.pc->ConnectionState());
  ASSERT_TRUE(Eventually([&] {
    return call.pc->ConnectionState() == PeerConnectionState::kConnected;
  })) << "still "
      << ToString(call.pc->ConnectionState());
  int frames = browser_->Stats()["video"]["frames"].get<int>();
  EXPECT_TRUE(Eventually([&] { return browser_->Stats()["video"]["frames"].get<int>() > frames; }))
      << "the picture did not go on";
  // Declared after call, so it is released before call is destroyed, whose closing runs the
  // handler that takes mu. The exact list also rules out extra switches between the states.
  std::lock_guard lock(mu);
  EXPECT_EQ(states, (std::vector<PeerConnectionState>{
                        PeerConnectionState::kConnecting, PeerConnectionState::kConnected,
                        PeerConnectionState::kDisconnected, PeerConnectionState::kConnected}));
}

INSTANTIATE_TEST_SUITE_P(Chromium, SilentPeer,
                         ::testing::Values(Silence{"Unheard", false},
                                           Silence{"OursRefusedThenUnheard", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A class of its own makes this a separate suite, with its own browser.
class Turn : public Chromium {};

TEST_F(Turn, TheSameCallThroughARelayOnlyPeer) {
  // Declared before the call, so the relay is still running while the call closes.
  TurnServer turn;
  ASSERT_TRUE(turn.Start(*dir_)) << "turnserver did not start";
  ICEServer server{{"turn:127.0.0.1:3478?transport=udp"}, "tecnico", "clave-de-prueba"};
  Call call({server});
  std::string offer = call.Offer();
  EXPECT_NE(offer.find(" typ relay"), std::string::npos) << "we gather a relay candidate";
  // Only the browser is held to relay candidates; we may still offer others. That is enough, since
  // its answer then lists no host candidate and its side of any pair is the relay.
  json config = {
      {"iceTransportPolicy", "relay"},
      {"iceServers", json::array({{{"urls", json::array({"turn:127.0.0.1:3478?transport=udp"})},
                                   {"username", "tecnico"},
                                   {"credential", "clave-de-prueba"}}})}};
  auto answer = browser_->Call({{"cmd", "answer"}, {"offer", offer}, {"config", config}});
  ASSERT_TRUE(answer.contains("answer")) << answer.dump();
  std::string sdp = answer["answer"];
  EXPECT_NE(sdp.find(" typ relay"), std::string::npos);
  EXPECT_EQ(sdp.find(" typ host"), std::string::npos);
  ASSERT_TRUE(call.pc->SetRemoteDescription({"answer", sdp}).has_value());
  {
    base::Scope s;
    ASSERT_EQ(base::Select(base::Raised(call.connected), base::After(20s)), 0u)
        << "never connected";
  }
  call.StartMedia(*units_);
  ASSERT_TRUE(Eventually([&] {
    auto st = browser_->Stats();
    return st["video"].is_object() && st["video"]["frames"].get<int>() > 10;
  })) << browser_->Stats().dump();
  auto st = browser_->Stats();
  // The browser's view of the pair in use: its own end is the relay, so the picture did come that
  // way.
  EXPECT_EQ(st["candidatePair"]["localType"], "relay");
  EXPECT_EQ(st["video"]["width"], 640);
  ASSERT_TRUE(Eventually([&] { return call.inputOpen.Raised() && call.moveOpen.Raised(); }));
}

}  // namespace
}  // namespace rtc
