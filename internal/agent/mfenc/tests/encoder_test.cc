/*
 * Runs the H.264 encoder against the simulated Media Foundation in winsim and checks what it
 * configures, returns and releases. Tests build an encoder through make or New, feed it pictures
 * from frameOf, then look at the access units or at the state the simulated transform recorded.
 * nalTypes and decode examine the bitstream itself, the latter with libavcodec. Behaviours and
 * faults in winsim are shared state: a behaviour is set before the encoder is made, a fault just
 * before the call it should hit. The fixture resets the simulation before each test and compares
 * live COM objects afterwards.
 */
#include "mfenc/encoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <optional>

#include "mfenc/mf.h"
#include "win/error.h"
#include "winsim/com.h"
#include "winsim/mf.h"
#include "winsim/winsim.h"

namespace agent::mfenc {
namespace {

using Units = std::vector<std::vector<uint8_t>>;

// An NV12 picture with a bright square that moves with i.
std::vector<uint8_t> frameOf(int64_t w, int64_t h, int64_t i) {
  // NV12 is a full luma plane followed by interleaved chroma at half the height, so 320x240 takes
  // 115200 bytes. The chroma keeps the neutral value 128; only luma is drawn below.
  std::vector<uint8_t> f(w * h * 3 / 2, 128);
  for (int64_t y = 0; y < h; y++)
    for (int64_t x = 0; x < w; x++) f[y * w + x] = static_cast<uint8_t>(16 + (x + y) % 64);
  // Both sides must be larger than 32, or the remainder has a zero or negative divisor. At 64x64
  // the square moves 8 right and 4 down per picture, and picture 4 is back at x0 = 32 % 32 = 0.
  int64_t x0 = (i * 8) % (w - 32), y0 = (i * 4) % (h - 32);
  for (int64_t y = y0; y < y0 + 32; y++)
    for (int64_t x = x0; x < x0 + 32; x++) f[y * w + x] = 235;
  return f;
}

// Lists the NAL unit types in stream order. The search for 00 00 01 also finds the four-byte start
// code, whose last three bytes are the same. The type is the low five bits of the next byte: 0x67
// gives 7, a sequence parameter set; 8 is a picture parameter set, 5 an IDR slice and 1 a slice of
// a non-IDR picture.
std::vector<int> nalTypes(const std::vector<uint8_t>& au) {
  std::vector<int> types;
  // The bound leaves room for the header byte after the start code. Adding to i, not subtracting
  // from size(), keeps inputs shorter than 4 bytes from wrapping around.
  for (size_t i = 0; i + 3 < au.size(); i++) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      // With the loop's own increment this lands on the header byte.
      i += 2;
    }
  }
  return types;
}

// The size is that of the last picture decoded, and stays 0x0 when none came out.
struct Decoded {
  int frames = 0;
  int width = 0;
  int height = 0;
};

// Decodes the access units one by one as a receiver would.
Decoded decode(const Units& units) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      d.frames++;
      d.width = frame->width;
      d.height = frame->height;
    }
  };
  for (const auto& u : units) {
    // av_new_packet also allocates the zeroed padding that libavcodec may read past the end of the
    // data, which the vector itself does not have.
    av_new_packet(pkt, static_cast<int>(u.size()));
    std::memcpy(pkt->data, u.data(), u.size());
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    receive();
  }
  // A null packet puts the decoder into draining mode. Without it and the last receive, pictures
  // still held for reordering would be missing from the count.
  avcodec_send_packet(ctx, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return d;
}

class EncoderTest : public testing::Test {
 protected:
  void SetUp() override {
    winsim::Reset();
    ASSERT_TRUE(startMF());
    // Taken after startMF, so whatever start-up keeps alive is not reported as a leak.
    baseline_ = winsim::LiveComObjects();
  }
  // Locals of the test body are gone by now, so an encoder held there has already released its
  // objects.
  void TearDown() override {
    EXPECT_EQ(winsim::LiveComObjects(), baseline_) << "COM objects leaked";
  }

  // Returns null after a non-fatal failure, so callers still have to assert the result before
  // using it.
  std::unique_ptr<Encoder> make(int64_t w = 320, int64_t h = 240, int64_t fps = 30,
                                int64_t bitrate = 1'000'000, int64_t gop = 300) {
    auto e = New(w, h, fps, bitrate, gop);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : nullptr;
  }
  // Expects exactly one live encoder. After Close the list is empty, so tests that close read the
  // simulation directly.
  static winsim::H264EncoderInfo info() {
    auto list = winsim::H264Encoders();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? winsim::H264EncoderInfo{} : list.back();
  }

  int64_t baseline_ = 0;
};

TEST_F(EncoderTest, OddSizeRefusedBeforeAnyObject) {
  // One odd height, one odd width and both odd.
  for (auto [w, h] : {std::pair{1280, 721}, {1279, 720}, {3, 3}}) {
    auto e = New(w, h, 30, 1'000'000, 300);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), fmt::format("mfenc: ancho/alto deben ser pares ({}x{})", w, h));
  }
  // The size check has to come before the transform is created, not merely before it is
  // configured.
  EXPECT_EQ(winsim::Calls("CoCreateInstance"), 0u);
}

TEST_F(EncoderTest, Configuration) {
  // A frame rate of 0 or less becomes 30 and a group length of 0 or less becomes 100000; positive
  // values pass through unchanged.
  struct Case {
    int64_t fps, bitrate, gop;
    uint32_t wantFps, wantGop;
  } cases[] = {
      {30, 2'500'000, 300, 30, 300},
      {0, 1'000'000, 0, 30, 100000},
      {-5, 800'000, -1, 30, 100000},
      {25, 3'000'000, 250, 25, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fps " << c.fps << " gop " << c.gop);
    auto e = make(640, 360, c.fps, c.bitrate, c.gop);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->FPS(), c.wantFps);
    EXPECT_EQ(e->NV12Size(), 640 * 360 * 3 / 2);
    auto i = info();
    EXPECT_EQ(i.width, 640u);
    EXPECT_EQ(i.height, 360u);
    EXPECT_EQ(i.fpsNum, c.wantFps);
    EXPECT_EQ(i.fpsDen, 1u);
    EXPECT_EQ(i.profile, 66u);
    EXPECT_EQ(i.avgBitrate, c.bitrate);
    EXPECT_TRUE(i.inputTypeSet);
    EXPECT_EQ(i.meanBitrate, c.bitrate);
    EXPECT_EQ(i.rateControlMode, 0u);
    EXPECT_EQ(i.workerThreads, 1u);
    EXPECT_EQ(i.gop, c.wantGop);
    // New sends the two start messages itself, so the transform is ready for the first Encode; the
    // end messages must not have gone out yet.
    EXPECT_TRUE(i.beginStreaming && i.startOfStream);
    EXPECT_FALSE(i.endOfStream || i.endStreaming);
  }
}

TEST_F(EncoderTest, TimeStamps) {
  struct Case {
    int64_t fps;
    // In units of 100 ns. Each time comes from the frame index, not from adding durations: at 30
    // fps frame 3 is at 3 * 10000000 / 30 = 1000000, while three durations of 333333 would give
    // 999999 and drift further with every second of video.
    std::vector<int64_t> times;
    int64_t duration;
  } cases[] = {
      {0, {0, 333333, 666666, 1000000}, 333333},
      {25, {0, 400000, 800000, 1200000}, 400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fps " << c.fps);
    // A rate of 0 exercises the fallback to 30 here too, so time stamps must use the corrected
    // rate.
    auto e = make(64, 64, c.fps);
    ASSERT_TRUE(e);
    for (int64_t i = 0; i < 4; i++) ASSERT_TRUE(e->Encode(frameOf(64, 64, i)));
    auto got = info();
    EXPECT_EQ(got.sampleTimes, c.times);
    EXPECT_EQ(got.sampleDurations, std::vector<int64_t>(4, c.duration));
  }
}

TEST_F(EncoderTest, OutputDecodes) {
  auto e = make(320, 240, 30, 1'000'000, 300);
  ASSERT_TRUE(e);
  Units all;
  for (int64_t i = 0; i < 10; i++) {
    // Every other frame written straight into the encoder's input buffer,
    // as the capture does.
    auto frame = frameOf(320, 240, i);
    // Odd frames take the callback path and even ones the copying path. Both feed one encoder, so
    // mixing them must still give a single continuous stream.
    auto units = i % 2 ? e->EncodeWith([&](uint8_t* nv12) {
      std::copy(frame.begin(), frame.begin() + e->NV12Size(), nv12);
    })
                       : e->Encode(frame);
    ASSERT_TRUE(units) << units.error().Message();
    // Low latency: every frame leaves as one picture in the same call.
    ASSERT_EQ(units->size(), 1u);
    all.push_back(std::move(units->front()));
  }
  // Annex B; the parameter sets lead the first picture, an IDR.
  EXPECT_EQ(std::vector<uint8_t>(all[0].begin(), all[0].begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 1}));
  auto first = nalTypes(all[0]);
  EXPECT_EQ(first, (std::vector<int>{7, 8, 5}));
  // With a group of 300 the second picture is still inside the first group, so it carries neither
  // an IDR slice nor parameter sets.
  EXPECT_EQ(nalTypes(all[1]), std::vector<int>{1});
  auto d = decode(all);
  EXPECT_EQ(d.frames, 10);
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
}

TEST_F(EncoderTest, GroupOfPicturesRepeatsParameterSets) {
  // A group of 3 makes pictures 0 and 3 the group starts. A receiver that joins late can begin at
  // picture 3 only if the parameter sets come again there.
  auto e = make(64, 64, 30, 500'000, 3);
  ASSERT_TRUE(e);
  std::vector<std::vector<int>> types;
  for (int64_t i = 0; i < 4; i++) {
    auto units = e->Encode(frameOf(64, 64, i));
    ASSERT_TRUE(units && units->size() == 1);
    types.push_back(nalTypes(units->front()));
  }
  EXPECT_EQ(types[0], (std::vector<int>{7, 8, 5}));
  EXPECT_EQ(types[3], (std::vector<int>{7, 8, 5}));
}

TEST_F(EncoderTest, FrameLengths) {
  auto e = make(1280, 720);
  ASSERT_TRUE(e);
  std::vector<uint8_t> tiny(10);
  auto r = e->Encode(tiny);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mfenc: fotograma NV12 corto (10 < 1382400)");
  // The short frame is refused before anything reaches the transform.
  EXPECT_EQ(info().inputs, 0);
  e.reset();

  // Bytes past the frame are ignored: the pictures equal those of exact frames.
  Units exact, longer;
  for (auto* out : {&exact, &longer}) {
    auto enc = make(64, 64);
    ASSERT_TRUE(enc);
    for (int64_t i = 0; i < 3; i++) {
      auto f = frameOf(64, 64, i);
      // The extra 0xFF bytes differ from the picture content, so any that got into the encoder
      // could show up in the comparison. That comparison relies on two encoders giving identical
      // bytes for identical input.
      if (out == &longer) f.resize(f.size() + 100, 0xFF);
      auto units = enc->Encode(f);
      ASSERT_TRUE(units);
      out->insert(out->end(), units->begin(), units->end());
    }
  }
  EXPECT_EQ(exact, longer);
}

TEST_F(EncoderTest, TransformThatHoldsPicturesBack) {
  winsim::H264Behaviour slow;
  // The transform keeps one picture back, so the first Encode succeeds with an empty list. Callers
  // must not take an empty result for an error.
  slow.delay = 1;
  winsim::SetH264Behaviour(slow);
  auto e = make(64, 64);
  ASSERT_TRUE(e);
  auto first = e->Encode(frameOf(64, 64, 0));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = e->Encode(frameOf(64, 64, 1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 1u);
}

TEST_F(EncoderTest, OutputBufferSize) {
  // With nothing set the simulated transform's own size applies, here 6144 + 4096 = 10240. A
  // reported 0 falls back to one NV12 frame, 6144 bytes, while any other value is taken as it is,
  // even 5000, which is less than a frame.
  struct Case {
    std::optional<uint32_t> reported;
    int64_t want;
  } cases[] = {
      {std::nullopt, 64 * 64 * 3 / 2 + 4096},
      {0, 64 * 64 * 3 / 2},
      {5000, 5000},
  };
  for (const auto& c : cases) {
    winsim::SetH264Behaviour({.outputStreamSize = c.reported});
    auto e = make(64, 64);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->OutMax(), c.want);
    ASSERT_TRUE(e->Encode(frameOf(64, 64, 0)));
    // Confirms that the buffer handed to the transform really has the size OutMax states.
    EXPECT_EQ(info().lastOutputBufferSize, c.want);
  }
}

TEST_F(EncoderTest, SetBitrate) {
  auto e = make(64, 64, 30, 1'000'000);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Encode(frameOf(64, 64, 0)));
  ASSERT_TRUE(e->SetBitrate(600'000));
  EXPECT_EQ(info().meanBitrate, 600'000u);
  EXPECT_EQ(info().effectiveBitrate, 600'000u);
  EXPECT_EQ(info().avgBitrate, 1'000'000u);  // the output type is left alone
  ASSERT_TRUE(e->Encode(frameOf(64, 64, 1)));

  // Strikes once. The refused change must leave the earlier 600000 in force.
  winsim::Fail("ICodecAPI::SetValue", {.ret = winsim::kComFail, .times = 1});
  auto st = e->SetBitrate(700'000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mfenc: SetValue(MeanBitRate): 0x80004005");
  EXPECT_EQ(info().meanBitrate, 600'000u);
}

TEST_F(EncoderTest, WithoutCodecAPI) {
  winsim::H264Behaviour plain;
  // New tolerates a transform without ICodecAPI, but a later SetBitrate has no other way to change
  // the rate and reports the missing interface.
  plain.codecAPI = false;
  winsim::SetH264Behaviour(plain);
  auto e = make(64, 64, 30, 900'000);
  ASSERT_TRUE(e);
  // The transform runs with the bit rate of the output type.
  EXPECT_FALSE(info().meanBitrate);
  ASSERT_TRUE(e->Encode(frameOf(64, 64, 0)));
  EXPECT_EQ(info().effectiveBitrate, 900'000u);
  auto st = e->SetBitrate(500'000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mfenc: sin ICodecAPI: 0x80004002");
}

TEST_F(EncoderTest, UseAfterClose) {
  auto e = make(64, 64);
  ASSERT_TRUE(e);
  e->Close();
  EXPECT_TRUE(winsim::H264Encoders().empty());
  // The total includes the start messages sent by New. It must not grow on the second Close, which
  // shows that closing twice sends nothing more.
  EXPECT_EQ(winsim::Calls("IMFTransform::ProcessMessage"), 4u);
  e->Close();
  EXPECT_EQ(winsim::Calls("IMFTransform::ProcessMessage"), 4u);
  auto r = e->Encode(frameOf(64, 64, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mfenc: codificador cerrado");
  auto st = e->SetBitrate(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mfenc: codificador cerrado");
}

// Every step of New that can fail, made to fail once: the right text or,
// where failures are ignored, a working encoder; never a leaked reference.
TEST_F(EncoderTest, NewFailures) {
  struct Case {
    const char* function;
    // Matching calls let through before the fault. The output type is set up before the input
    // type, so a skip of 3 on SetUINT64 passes over the output type's values and SetInputType is
    // the call that complains.
    int32_t skip;
    const char* want;  // null: New succeeds
  } cases[] = {
      {"CoCreateInstance", 0, "CoCreateInstance(H264 encoder): 0x80004005"},
      {"MFCreateMediaType", 0, "MFCreateMediaType: 0x80004005"},
      {"MFCreateMediaType", 1, "MFCreateMediaType: 0x80004005"},
      {"IMFTransform::SetOutputType", 0, "SetOutputType: 0x80004005"},
      {"IMFTransform::SetInputType", 0, "SetInputType: 0x80004005"},
      {"IMFTransform::GetOutputStreamInfo", 0, "GetOutputStreamInfo: 0x80004005"},
      // An attribute that did not stick makes the transform refuse the type.
      {"IMFMediaType::SetGUID", 1, "SetOutputType: 0xC00D36B4"},
      {"IMFMediaType::SetUINT64", 3, "SetInputType: 0xC00D36B4"},
      {"IMFTransform::QueryInterface", 0, nullptr},
      {"ICodecAPI::SetValue", 0, nullptr},
      {"IMFTransform::ProcessMessage", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.function << " skip " << c.skip);
    winsim::Fail(c.function, {.ret = winsim::kComFail, .skip = c.skip, .times = 1});
    auto e = New(64, 64, 30, 1'000'000, 60);
    if (c.want) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Message(), c.want);
    } else {
      ASSERT_TRUE(e) << e.error().Message();
      // An ignored failure must leave an encoder that delivers pictures, not just one that was
      // constructed.
      auto units = (*e)->Encode(frameOf(64, 64, 0));
      ASSERT_TRUE(units) << units.error().Message();
      EXPECT_EQ(units->size(), 1u);
    }
    // Overwriting the result destroys any encoder it holds, so the count below sees only leaked
    // objects.
    e = base::Fail(base::Error("gone"));
    EXPECT_EQ(winsim::LiveComObjects(), baseline_);
    winsim::ClearFaults();
  }
}

TEST_F(EncoderTest, EncodeFailures) {
  struct Case {
    const char* function;
    // The input sample is built first, so 0 strikes on the input side and 1 gets past it to the
    // matching call on the output side.
    int32_t skip;
    int64_t ret;
    const char* want;  // null: no error and no picture
    // Whether the next frame goes in: a drain that failed before taking the
    // picture out leaves it in the transform, which then refuses input.
    bool usable = true;
  } cases[] = {
      {"MFCreateSample", 0, winsim::kComFail, "MFCreateSample: 0x80004005"},
      {"MFCreateMemoryBuffer", 0, winsim::kComFail, "MFCreateMemoryBuffer: 0x80004005"},
      {"IMFMediaBuffer::Lock", 0, winsim::kComFail, "Buffer.Lock: 0x80004005"},
      {"IMFTransform::ProcessInput", 0, winsim::kComFail, "ProcessInput: 0x80004005"},
      {"IMFTransform::ProcessInput", 0, 1, "ProcessInput: 0x00000001"},  // S_FALSE
      {"MFCreateSample", 1, winsim::kComFail, "MFCreateSample: 0x80004005", false},
      {"MFCreateMemoryBuffer", 1, winsim::kComFail, "MFCreateMemoryBuffer: 0x80004005", false},
      {"IMFTransform::ProcessOutput", 0, winsim::kComFail, "ProcessOutput: 0x80004005", false},
      {"IMFSample::ConvertToContiguousBuffer", 0, winsim::kComFail,
       "ConvertToContiguousBuffer: 0x80004005"},
      {"IMFMediaBuffer::Lock", 1, winsim::kComFail, "Buffer.Lock(out): 0x80004005"},
      {"IMFTransform::ProcessOutput", 0, static_cast<int64_t>(0xC00D6D61), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.function << " skip " << c.skip);
    // Each case needs a fresh encoder, since a failed drain leaves the transform unable to take
    // input.
    auto e = make(64, 64);
    ASSERT_TRUE(e);
    winsim::Fail(c.function, {.ret = c.ret, .skip = c.skip, .times = 1});
    auto units = e->Encode(frameOf(64, 64, 0));
    if (c.want) {
      ASSERT_FALSE(units);
      EXPECT_EQ(units.error().Message(), c.want);
    } else {
      ASSERT_TRUE(units) << units.error().Message();
      EXPECT_TRUE(units->empty());
    }
    winsim::ClearFaults();
    auto again = e->Encode(frameOf(64, 64, 1));
    // When reading the output fails, the picture has already left the transform: that one is lost,
    // but the next frame still goes in.
    if (c.usable) {
      ASSERT_TRUE(again) << again.error().Message();
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), "ProcessInput: 0xC00D36B5");  // MF_E_NOTACCEPTING
    }
    e.reset();
    EXPECT_EQ(winsim::LiveComObjects(), baseline_);
  }
}

}  // namespace
}  // namespace agent::mfenc
