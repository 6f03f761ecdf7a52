#include <gtest/gtest.h>

#include "mfenc/encoder.h"
#include "mfenc/mf.h"
#include "winsim/com.h"
#include "winsim/winsim.h"

namespace agent::mfenc {
namespace {

TEST(StartupTest, FailedStartIsRememberedForEveryEncoder) {
  winsim::Reset();
  winsim::Fail("MFStartup", {.ret = static_cast<int64_t>(0x80004005), .times = 1});
  for (int i = 0; i < 3; i++) {
    auto e = New(320, 240, 30, 1'000'000, 300);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "MFStartup: 0x80004005");
    // The fault struck once; the later encoders fail without a new attempt.
    EXPECT_EQ(winsim::Calls("MFStartup"), 1u);
  }
  EXPECT_EQ(winsim::Calls("CoCreateInstance"), 0u);
  EXPECT_EQ(winsim::LiveComObjects(), 0);
}

}  // namespace
}  // namespace agent::mfenc
