// The publisher against headless Chromium as the technician: key-frame
// requests, the bandwidth estimate steering the pacer and the encoder's
// bitrate, and remote input on both data channels. Runs inside a
// loopback-only network namespace; the congested case also shapes the
// loopback link (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "e2e/harness.h"
#include "stream/publisher.h"
#include "stream/ratecontroller.h"

namespace agent::stream {
namespace {

using namespace std::chrono_literals;
using rtc::Bytes;
using rtc::e2e::Browser;
using rtc::e2e::Eventually;
using rtc::e2e::IsIdr;
using json = nlohmann::json;

// One publisher with everything its callbacks report.
struct Session {
  std::mutex mu;
  std::vector<protocol::Input> inputs;
  std::vector<int64_t> bitrates;
  std::atomic<int> keyframes{0};
  base::Signal connected;
  std::unique_ptr<Publisher> pub;

  explicit Session(int64_t maxBitrate) {
    Config cfg;
    cfg.MaxBitrate = maxBitrate;
    cfg.OnInput = [this](const protocol::Input& in) {
      std::lock_guard lock(mu);
      inputs.push_back(in);
    };
    cfg.OnKeyframe = [this] { ++keyframes; };
    cfg.OnBitrate = [this](int64_t b) {
      std::lock_guard lock(mu);
      bitrates.push_back(b);
    };
    auto p = NewPublisher(std::move(cfg));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    if (!p) return;
    pub = std::move(*p);
    pub->OnConnectionState([this](rtc::PeerConnectionState s) {
      if (s == rtc::PeerConnectionState::kConnected) connected.Raise();
    });
  }

  // Offer, the browser's answer, and the wait for "connected".
  bool Connect(Browser& browser) {
    base::Scope scope;
    auto offer = pub->Offer(scope);
    if (!offer) return false;
    auto answer = browser.Call({{"cmd", "answer"}, {"offer", offer->sdp}});
    if (!answer.contains("answer")) {
      ADD_FAILURE() << answer.dump();
      return false;
    }
    if (!pub->SetAnswer({"answer", answer["answer"].get<std::string>()})) return false;
    return base::Select(base::Raised(connected), base::After(15s)) == 0;
  }

  std::vector<int64_t> Bitrates() {
    std::lock_guard lock(mu);
    return bitrates;
  }
  std::vector<protocol::Input> Inputs() {
    std::lock_guard lock(mu);
    return inputs;
  }
};

// Writes access units at 30 a second, starting on one that is not a key
// frame so that the browser has to ask; jumps to the next key frame each
// time the publisher reports a request, as the capture would.
class VideoFeed {
 public:
  VideoFeed(Session& s, const std::vector<Bytes>& units)
      : thread_([this, &s, &units] {
          size_t i = 1;
          int served = 0;
          auto next = std::chrono::steady_clock::now();
          while (!stop_) {
            if (s.keyframes > served) {
              served = s.keyframes;
              while (!IsIdr(units[i % units.size()])) ++i;
            }
            s.pub->WriteVideo(units[i % units.size()], 33333333ns);
            ++i;
            next += 33333333ns;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~VideoFeed() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One browser and one test stream per test program.
class Technician : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("stream-e2e-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    // Noise keeps the encoder at its bitrate, well above the shaped link.
    units_ = new std::vector<Bytes>(
        rtc::e2e::MakeH264(*dir_, "testsrc=size=640x480:rate=30,noise=alls=30:allf=t",
                           "-preset ultrafast -b:v 2M -maxrate 2M -bufsize 1M"));
    browser_ = new Browser();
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
    ASSERT_GT(units_->size(), 60u) << "ffmpeg made no stream";
  }
  void TearDown() override { browser_->Call({{"cmd", "hangup"}}); }

  bool send(const std::string& label, const json& msg) {
    return browser_
        ->Call({{"cmd", "send"},
                {"label", label},
                {"text", msg.is_string() ? msg.get<std::string>() : msg.dump()}})
        .value("sent", false);
  }

  static inline Browser* browser_ = nullptr;
  static inline std::vector<Bytes>* units_ = nullptr;
  static inline std::filesystem::path* dir_ = nullptr;
  static inline bool started_ = false;
};

using Chromium = Technician;
using Congested = Technician;

TEST_F(Chromium, KeyframesFirstTargetAndInput) {
  base::LogCapture log;
  Session s(2'000'000);
  ASSERT_TRUE(s.pub);
  ASSERT_TRUE(s.Connect(*browser_)) << "never connected";
  VideoFeed feed(s, *units_);

  // The browser cannot decode before a key frame: its PLI must come back
  // through the publisher as a key-frame request.
  ASSERT_TRUE(Eventually([&] {
    auto st = browser_->Stats();
    return st["video"].is_object() && st["video"]["frames"].get<int>() > 10;
  })) << browser_->Stats().dump();
  EXPECT_GE(s.keyframes.load(), 1);

  // The first feedback reports the starting target: the pacer, the log
  // and the encoder's callback all hear of it.
  ASSERT_TRUE(Eventually([&] { return !s.Bitrates().empty(); }));
  EXPECT_EQ(s.Bitrates().front(), 2'000'000);
  EXPECT_TRUE(log.WaitFor("red: vídeo a 2000 kbps", 1s));
  EXPECT_EQ(s.pub->PacingRate(), pacingFor(2'000'000));

  // Input: moves through the filter on the ordered channel, then on the
  // unordered one, where a move older than one already passed is dropped
  // and anything but a move is dropped too (there it could be lost or come
  // out of order). Garbage is dropped silently.
  ASSERT_TRUE(log.WaitFor("canal de control abierto", 10s));
  ASSERT_TRUE(Eventually([&] {
    auto ch = browser_->Stats()["channels"];
    return ch.contains("input-move") && ch["input-move"]["open"] == true;
  }));
  ASSERT_TRUE(send("input", {{"t", "move"}, {"x", 0.25}, {"y", 0.5}, {"s", 1}, {"k", 7}}));
  ASSERT_TRUE(send("input", {{"t", "move"}, {"x", 0.5}, {"y", 0.5}, {"s", 3}, {"k", 7}}));
  ASSERT_TRUE(send("input", {{"t", "move"}, {"x", 0.75}, {"y", 0.5}, {"s", 2}, {"k", 7}}));
  ASSERT_TRUE(send("input", json("not json")));
  ASSERT_TRUE(send("input", {{"t", "key"}, {"code", "KeyA"}, {"d", true}}));
  ASSERT_TRUE(Eventually([&] { return s.Inputs().size() >= 3; }, 10s));
  ASSERT_TRUE(send("input-move", {{"t", "move"}, {"x", 0.1}, {"y", 0.1}, {"s", 2}, {"k", 7}}));
  ASSERT_TRUE(send("input-move", {{"t", "wheel"}, {"dy", -120}, {"s", 1}, {"k", 7}}));
  ASSERT_TRUE(send("input-move", {{"t", "key"}, {"code", "KeyB"}, {"d", true}}));
  ASSERT_TRUE(send("input-move", {{"t", "move"}, {"x", 0.9}, {"y", 0.9}, {"s", 5}, {"k", 7}}));
  ASSERT_TRUE(Eventually([&] { return s.Inputs().size() >= 4; }, 10s));
  std::this_thread::sleep_for(500ms);  // nothing else may follow

  auto in = s.Inputs();
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(in[0].T, "move");
  EXPECT_EQ(in[0].Seq, 1u);
  EXPECT_EQ(in[0].X, 0.25);
  EXPECT_EQ(in[1].Seq, 3u);
  EXPECT_EQ(in[2].T, "key");
  EXPECT_EQ(in[2].Code, "KeyA");
  EXPECT_TRUE(in[2].Down);
  EXPECT_EQ(in[3].T, "move");
  EXPECT_EQ(in[3].Seq, 5u);
}

TEST_F(Congested, TargetFollowsTheLinkDown) {
  if (!std::getenv("STREAM_E2E_SHAPED")) {
    GTEST_SKIP() << "the loopback link could not be shaped (tc tbf)";
  }
  base::LogCapture log;
  Session s(3'000'000);
  ASSERT_TRUE(s.pub);
  ASSERT_TRUE(s.Connect(*browser_)) << "never connected";
  VideoFeed feed(s, *units_);

  // About 2 Mbit/s into an 800 kbit/s link: queuing delay and loss must
  // bring the target down, and each reported target must reach the pacer.
  ASSERT_TRUE(Eventually(
      [&] {
        auto b = s.Bitrates();
        return b.size() >= 2 && b.back() < 1'500'000;
      },
      25s))
      << "targets: " << ::testing::PrintToString(s.Bitrates());
  auto b = s.Bitrates();
  EXPECT_EQ(b.front(), 3'000'000);
  for (size_t i = 1; i < b.size(); ++i) EXPECT_NE(b[i], b[i - 1]) << "only changes are reported";
  EXPECT_GE(b.back(), 300'000) << "never below the floor";
  // Each report is logged before the callback hears of it.
  EXPECT_GE(log.Count("red: vídeo a "), b.size());
  EXPECT_GE(log.Count("red: vídeo a " + std::to_string(b.back() / 1000) + " kbps"), 1u);
  // The estimate may move on between two reads; the pacer follows the
  // newest target.
  EXPECT_TRUE(
      Eventually([&] { return s.pub->PacingRate() == pacingFor(s.Bitrates().back()); }, 2s));
}

}  // namespace
}  // namespace agent::stream
