#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "fixtures.h"
#include "sound.h"

namespace cmd::agent {
namespace {

using namespace std::chrono_literals;
using ::agent::stream::OpusSample;

// A capture that records when it starts, what it is allowed to send and
// when it is stopped.
struct FakeCapture {
  std::mutex mu;
  bool allowed = false;  // whether the test has said somebody watches
  int starts = 0, startsUnwatched = 0, sending = 0, sent = 0;
  bool failStart = false;
  base::Queue<base::MaybeError> errors{1};

  Sound make() {
    return Sound(
        [this](const base::Scope&) -> base::Result<SoundSource> {
          std::lock_guard lock(mu);
          if (failStart) return base::Fail(base::Error("captura de audio no disponible"));
          starts++;
          if (!allowed) startsUnwatched++;
          errors = base::Queue<base::MaybeError>(1);
          base::Queue<OpusSample> packets(64);
          packets.TryPut(OpusSample{{0xF8, 0xFF, 0xFE}, 20ms});
          return SoundSource{packets, errors, nullptr};
        },
        [this](const base::Scope& scope, const base::Queue<OpusSample>& packets) {
          {
            std::lock_guard lock(mu);
            sending++;
          }
          while (packets.Take(scope)) {
            std::lock_guard lock(mu);
            sent++;
          }
          std::lock_guard lock(mu);
          sending--;
        });
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mu);
    return f();
  }
};

TEST(Sound, FollowsWhoWatches) {
  FakeCapture cap;
  Sound sound = cap.make();
  base::Scope session;
  base::LogCapture log;
  std::thread run([&] { sound.Run(session); });
  sound.SetWatched(false);  // nobody yet: nothing starts

  cap.locked([&] { return cap.allowed = true; });
  sound.SetWatched(true);
  ASSERT_TRUE(testing::Eventually([&] { return cap.locked([&] { return cap.sent == 1; }); }));
  EXPECT_TRUE(log.WaitFor("capturando audio del sistema", 5s));

  // The last one leaves: the capture stops, nothing more is sent.
  cap.locked([&] { return cap.allowed = false; });
  sound.SetWatched(false);
  ASSERT_TRUE(testing::Eventually([&] { return cap.locked([&] { return cap.sending == 0; }); }));

  // Somebody watches again: a new capture.
  cap.locked([&] { return cap.allowed = true; });
  sound.SetWatched(true);
  ASSERT_TRUE(testing::Eventually([&] { return cap.locked([&] { return cap.starts == 2; }); }));

  // A capture that ends by itself leaves the sound off for the session.
  cap.locked([&] { return cap.errors; }).TryPut(base::Error("ffmpeg terminó"));
  ASSERT_TRUE(log.WaitFor("audio terminado: ffmpeg terminó", 5s));
  sound.SetWatched(false);
  sound.SetWatched(true);
  session.Cancel();
  run.join();
  EXPECT_EQ(cap.starts, 2);
  EXPECT_EQ(cap.startsUnwatched, 0);
  EXPECT_EQ(cap.sending, 0);
  EXPECT_EQ(log.Count("capturando audio del sistema"), 1u);
}

TEST(Sound, ACaptureThatCannotStartIsNotRetried) {
  FakeCapture cap;
  cap.failStart = true;
  Sound sound = cap.make();
  base::Scope session;
  base::LogCapture log;
  std::thread run([&] { sound.Run(session); });
  sound.SetWatched(true);
  ASSERT_TRUE(log.WaitFor("audio no disponible: captura de audio no disponible", 5s));
  sound.SetWatched(false);
  sound.SetWatched(true);
  session.Cancel();
  run.join();
  EXPECT_EQ(log.Count("audio no disponible"), 1u);
  EXPECT_EQ(log.Count("capturando audio del sistema"), 0u);
}

}  // namespace
}  // namespace cmd::agent
