/*
 * Checks the helpers beneath the encoder: packed attribute values, GUID parsing, the one-time
 * start, and bytes going into a sample and back. The tests on MFTest also compare live COM objects
 * before and after. startMF keeps its outcome for the whole process, so a test cannot assume that
 * it makes the first call; the one that needs a process where nothing has started runs as a death
 * test.
 */
#include "mfenc/mf.h"

#include "mfenc/encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <thread>

#include "win/api.h"
#include "win/error.h"
#include "winsim/com.h"
#include "winsim/winsim.h"

namespace agent::mfenc {
namespace {

class MFTest : public testing::Test {
 protected:
  void SetUp() override {
    winsim::Reset();
    ASSERT_TRUE(startMF());
    baseline_ = winsim::LiveComObjects();
  }
  void TearDown() override {
    EXPECT_EQ(winsim::LiveComObjects(), baseline_) << "COM objects leaked";
  }
  int64_t baseline_ = 0;
};

TEST(PackTest, Values) {
  // The first value fills the upper 32 bits: 1920 is 0x780 and 1080 is 0x438.
  EXPECT_EQ(packU64(1920, 1080), 0x0000078000000438u);
  EXPECT_EQ(packU64(30, 1), 0x0000001E00000001u);
  EXPECT_EQ(packU64(1, 1), 0x0000000100000001u);
  EXPECT_EQ(packU64(0xFFFFFFFF, 0), 0xFFFFFFFF00000000u);
}

TEST(PackTest, VariantHoldsOnlyTheTagAndTheValue) {
  win::VARIANT v = vUI4(2000000);
  // All 24 bytes are compared, so the reserved fields and the unused part of the union must be
  // zero too. The tag sits at offset 0 and the value at offset 8.
  uint8_t want[24] = {};
  want[0] = 19;  // VT_UI4
  uint32_t n = 2000000;
  std::memcpy(want + 8, &n, 4);
  EXPECT_EQ(std::memcmp(&v, want, sizeof want), 0);
}

TEST(GuidTest, Parse) {
  auto g = parseGuid("{6CA50344-051A-4DED-9779-A43305165E35}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Data1, 0x6CA50344u);
  EXPECT_EQ(g->Data2, 0x051Au);
  EXPECT_EQ(g->Data3, 0x4DEDu);
  const uint8_t d4[8] = {0x97, 0x79, 0xA4, 0x33, 0x05, 0x16, 0x5E, 0x35};
  EXPECT_EQ(std::memcmp(g->Data4, d4, 8), 0);
  EXPECT_EQ(*g, CLSID_CMSH264EncoderMFT);
  EXPECT_EQ(parseGuid("{6ca50344-051a-4ded-9779-a43305165e35}"), g);
  // The first three fail on the length of 38, the fourth on the character at the first dash
  // position, and the last on G, which is no hex digit.
  for (const char* bad :
       {"", "6CA50344-051A-4DED-9779-A43305165E35", "{6CA50344-051A-4DED-9779-A43305165E3}",
        "{6CA50344+051A-4DED-9779-A43305165E35}", "{6CA5034G-051A-4DED-9779-A43305165E35}"}) {
    EXPECT_FALSE(parseGuid(bad)) << bad;
  }
}

TEST(StartTest, RunsOncePerProcess) {
  winsim::Reset();
  ASSERT_TRUE(startMF());
  ASSERT_TRUE(startMF());
  // At most the process's first call, if it is this one, did the work.
  EXPECT_LE(winsim::Calls("MFStartup"), 1u);
  EXPECT_LE(winsim::Calls("CoInitializeEx"), 1u);
  // Clears the counters again, so the zeros below show that New relies on the stored outcome.
  winsim::Reset();
  for (int i = 0; i < 2; i++) {
    auto e = New(64, 64, 30, 1'000'000, 60);
    ASSERT_TRUE(e) << e.error().Message();
  }
  EXPECT_EQ(winsim::Calls("MFStartup"), 0u);
  EXPECT_EQ(winsim::Calls("CoInitializeEx"), 0u);
  EXPECT_EQ(winsim::Calls("CoCreateInstance"), 2u);
}

// Media Foundation started on a thread that then ends (the first session's)
// still serves encoders created on other threads.
TEST(StartTest, ApartmentOutlivesTheFirstCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing started yet
  // The thread is joined before New runs, so its own apartment membership has ended by then. Exit
  // code 3 means the start failed, 1 that New failed, and 0 that the encoder was created.
  EXPECT_EXIT(
      {
        std::thread([] {
          if (!startMF()) std::_Exit(3);
        }).join();
        auto e = New(64, 64, 30, 1'000'000, 60);
        if (!e) {
          std::fprintf(stderr, "%s\n", e.error().Message().c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(MFTest, BufferSampleAndReadBack) {
  // Size 0 covers the path on which filledSample never calls fill.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}}) {
    std::vector<uint8_t> frame(n);
    // The values wrap as bytes: index 248 holds 255 and index 249 holds 0.
    std::iota(frame.begin(), frame.end(), uint8_t{7});
    auto sample = bufferSample(frame);
    ASSERT_TRUE(sample) << sample.error().Message();
    auto back = readSample(sample->get());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, frame);
  }
}

TEST_F(MFTest, ReadSampleOfEmptyBuffer) {
  auto sample = createSample();
  auto buffer = createMemoryBuffer(64);
  ASSERT_TRUE(sample && buffer);
  // The buffer has room for 64 bytes but its current length is still 0, and readSample must go by
  // the length, not the capacity.
  win::mcall(sample->get(), pos::AddBuffer, buffer->get());
  auto back = readSample(sample->get());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->empty());
}

TEST_F(MFTest, Failures) {
  struct Case {
    const char* function;
    int32_t skip;
    const char* want;
  } cases[] = {
      {"MFCreateSample", 0, "MFCreateSample: 0x80004005"},
      {"MFCreateMemoryBuffer", 0, "MFCreateMemoryBuffer: 0x80004005"},
      {"IMFMediaBuffer::Lock", 0, "Buffer.Lock: 0x80004005"},
      {"IMFSample::ConvertToContiguousBuffer", 0, "ConvertToContiguousBuffer: 0x80004005"},
      {"IMFMediaBuffer::Lock", 1, "Buffer.Lock(out): 0x80004005"},
  };
  std::vector<uint8_t> frame(100, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.function << " skip " << c.skip);
    // For Lock, a skip of 0 hits the write in filledSample and a skip of 1 the read in readSample.
    winsim::Fail(c.function, {.ret = winsim::kComFail, .skip = c.skip, .times = 1});
    auto sample = bufferSample(frame);
    base::Result<std::vector<uint8_t>> got = base::Fail(base::Error("not read"));
    if (sample) got = readSample(sample->get());
    base::Error err = sample ? got.error() : sample.error();
    ASSERT_FALSE(sample && got);
    EXPECT_EQ(err.Message(), c.want);
    // The HRESULT stays available as a code, so callers need not parse the message.
    EXPECT_EQ(err.Code(win::kHResult), 0x80004005);
    winsim::ClearFaults();
  }
}

TEST_F(MFTest, CreateFailures) {
  winsim::Fail("MFCreateMediaType", {.ret = winsim::kComFail});
  auto t = createMediaType();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "MFCreateMediaType: 0x80004005");
}

}  // namespace
}  // namespace agent::mfenc
