#include "mfenc/encoder.h"

#include <cstring>
#include <utility>

#include "mfenc/mf.h"
#include "win/api.h"
#include "win/error.h"

namespace agent::mfenc {

using win::HRESULT;
namespace mf = win::mfplat;

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;  // Media Foundation's 100 ns unit
constexpr uint32_t kProgressive = 2;             // MFVideoInterlace_Progressive
constexpr uint32_t kProfileBaseline = 66;        // eAVEncH264VProfile_Base
constexpr uint32_t kRateControlCBR = 0;          // eAVEncCommonRateControlMode_CBR
constexpr uint32_t kNoKeyframeInterval = 100000;

uint32_t u32(int64_t v) {
  return static_cast<uint32_t>(v);
}

}  // namespace

base::Result<std::unique_ptr<Encoder>> New(int64_t width, int64_t height, int64_t fps,
                                           int64_t bitrate, int64_t gop) {
  if (auto st = startMF(); !st) return base::Fail(st.error());
  if (width % 2 != 0 || height % 2 != 0)
    return base::Fail(base::Errorf("mfenc: ancho/alto deben ser pares ({}x{})", width, height));

  void* transform = nullptr;
  HRESULT hr =
      win::ole32::CoCreateInstance(&CLSID_CMSH264EncoderMFT, nullptr,
                                   win::ole32::CLSCTX_INPROC_SERVER, &IID_IMFTransform, &transform);
  if (!win::Succeeded(hr) || !transform) {
    win::release(transform);
    return base::Fail(win::HResultError("CoCreateInstance(H264 encoder)", hr));
  }

  std::unique_ptr<Encoder> e(new Encoder);
  e->transform_ = transform;
  e->width_ = width;
  e->height_ = height;
  e->fps_ = fps > 0 ? fps : 30;
  e->nv12Size_ = width * height + width * height / 2;
  e->frame_ = 0;

  // Properties first, then the output type, then the input type: the
  // transform takes its configuration in that order.
  e->configureCodec(bitrate, gop);
  if (auto st = e->setOutputType(bitrate); !st) {
    e->releaseTransform();
    return base::Fail(st.error());
  }
  if (auto st = e->setInputType(); !st) {
    e->releaseTransform();
    return base::Fail(st.error());
  }
  mf::MFT_OUTPUT_STREAM_INFO info{};
  hr = win::mcall(transform, pos::GetOutputStreamInfo, win::DWORD{0}, &info);
  if (!win::Succeeded(hr)) {
    e->releaseTransform();
    return base::Fail(win::HResultError("GetOutputStreamInfo", hr));
  }
  e->outMax_ = info.cbSize != 0 ? info.cbSize : e->nv12Size_;

  win::mcall(transform, pos::ProcessMessage, mf::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, uintptr_t{0});
  win::mcall(transform, pos::ProcessMessage, mf::MFT_MESSAGE_NOTIFY_START_OF_STREAM, uintptr_t{0});
  return e;
}

Encoder::~Encoder() {
  Close();
}

void Encoder::releaseTransform() {
  win::release(std::exchange(transform_, nullptr));
  closed_ = true;
}

void Encoder::configureCodec(int64_t bitrate, int64_t gop) {
  void* codec = nullptr;
  HRESULT hr = win::mcall(transform_, win::kQueryInterface, &IID_ICodecAPI, &codec);
  Ref api(codec);
  // Without ICodecAPI the transform runs with its defaults and the bit rate
  // of the output type.
  if (!win::Succeeded(hr) || !codec) return;
  auto set = [&](const win::GUID& property, uint32_t value) {
    win::VARIANT v = vUI4(value);
    win::mcall(codec, pos::SetValue, &property, &v);
  };
  set(CODECAPI_AVEncNumWorkerThreads, 1);
  set(CODECAPI_AVEncCommonRateControlMode, kRateControlCBR);
  set(CODECAPI_AVEncCommonMeanBitRate, u32(bitrate));
  set(CODECAPI_AVEncMPVGOPSize, gop > 0 ? u32(gop) : kNoKeyframeInterval);
}

base::Status Encoder::setOutputType(int64_t bitrate) {
  auto type = createMediaType();
  if (!type) return base::Fail(type.error());
  void* t = type->get();
  win::mcall(t, pos::SetGUID, &MF_MT_MAJOR_TYPE, &MFMediaType_Video);
  win::mcall(t, pos::SetGUID, &MF_MT_SUBTYPE, &MFVideoFormat_H264);
  win::mcall(t, pos::SetUINT32, &MF_MT_AVG_BITRATE, u32(bitrate));
  win::mcall(t, pos::SetUINT32, &MF_MT_INTERLACE_MODE, kProgressive);
  win::mcall(t, pos::SetUINT64, &MF_MT_FRAME_SIZE, packU64(u32(width_), u32(height_)));
  win::mcall(t, pos::SetUINT64, &MF_MT_FRAME_RATE, packU64(u32(fps_), 1));
  win::mcall(t, pos::SetUINT64, &MF_MT_PIXEL_ASPECT_RATIO, packU64(1, 1));
  win::mcall(t, pos::SetUINT32, &MF_MT_MPEG2_PROFILE, kProfileBaseline);
  HRESULT hr = win::mcall(transform_, pos::SetOutputType, win::DWORD{0}, t, win::DWORD{0});
  if (!win::Succeeded(hr)) return base::Fail(win::HResultError("SetOutputType", hr));
  return {};
}

base::Status Encoder::setInputType() {
  auto type = createMediaType();
  if (!type) return base::Fail(type.error());
  void* t = type->get();
  win::mcall(t, pos::SetGUID, &MF_MT_MAJOR_TYPE, &MFMediaType_Video);
  win::mcall(t, pos::SetGUID, &MF_MT_SUBTYPE, &MFVideoFormat_NV12);
  win::mcall(t, pos::SetUINT32, &MF_MT_INTERLACE_MODE, kProgressive);
  win::mcall(t, pos::SetUINT64, &MF_MT_FRAME_SIZE, packU64(u32(width_), u32(height_)));
  win::mcall(t, pos::SetUINT64, &MF_MT_FRAME_RATE, packU64(u32(fps_), 1));
  win::mcall(t, pos::SetUINT64, &MF_MT_PIXEL_ASPECT_RATIO, packU64(1, 1));
  HRESULT hr = win::mcall(transform_, pos::SetInputType, win::DWORD{0}, t, win::DWORD{0});
  if (!win::Succeeded(hr)) return base::Fail(win::HResultError("SetInputType", hr));
  return {};
}

base::Result<std::vector<std::vector<uint8_t>>> Encoder::Encode(std::span<const uint8_t> frame) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(base::Error("mfenc: codificador cerrado"));
  auto length = static_cast<int64_t>(frame.size());
  if (length < nv12Size_)
    return base::Fail(base::Errorf("mfenc: fotograma NV12 corto ({} < {})", length, nv12Size_));
  return encodeLocked(
      [&](uint8_t* nv12) { std::memcpy(nv12, frame.data(), static_cast<size_t>(nv12Size_)); });
}

base::Result<std::vector<std::vector<uint8_t>>> Encoder::EncodeWith(
    const std::function<void(uint8_t*)>& fill) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(base::Error("mfenc: codificador cerrado"));
  return encodeLocked(fill);
}

base::Result<std::vector<std::vector<uint8_t>>> Encoder::encodeLocked(
    const std::function<void(uint8_t*)>& fill) {
  auto sample = filledSample(u32(nv12Size_), fill);
  if (!sample) return base::Fail(sample.error());

  int64_t t = frame_ * kTicksPerSecond / fps_;
  int64_t d = kTicksPerSecond / fps_;
  frame_++;
  win::mcall(sample->get(), pos::SetSampleTime, t);
  win::mcall(sample->get(), pos::SetSampleDuration, d);
  HRESULT hr =
      win::mcall(transform_, pos::ProcessInput, win::DWORD{0}, sample->get(), win::DWORD{0});
  sample->Reset();  // the transform keeps its own reference when it needs one
  // Every refusal counts, "not accepting" included: all output is drained
  // after each input, so there is never a picture left to make room for.
  if (!win::Succeeded(hr)) return base::Fail(win::HResultError("ProcessInput", hr));
  return drainLocked();
}

base::Result<std::vector<std::vector<uint8_t>>> Encoder::drainLocked() {
  std::vector<std::vector<uint8_t>> units;
  for (;;) {
    auto sample = createSample();
    if (!sample) return base::Fail(sample.error());
    auto buffer = createMemoryBuffer(u32(outMax_));
    if (!buffer) return base::Fail(buffer.error());
    win::mcall(sample->get(), pos::AddBuffer, buffer->get());

    mf::MFT_OUTPUT_DATA_BUFFER out{};
    out.dwStreamID = 0;
    out.pSample = sample->get();
    win::DWORD status = 0;
    HRESULT hr =
        win::mcall(transform_, pos::ProcessOutput, win::DWORD{0}, win::DWORD{1}, &out, &status);
    if (hr == mf::MF_E_TRANSFORM_NEED_MORE_INPUT || hr == mf::MF_E_TRANSFORM_STREAM_CHANGE)
      return units;  // a stream change is not renegotiated; it only ends this drain
    if (!win::Succeeded(hr)) return base::Fail(win::HResultError("ProcessOutput", hr));
    // The transform may hand back events or a sample of its own; both are
    // ours to release once read.
    Ref events(out.pEvents);
    Ref own(out.pSample != sample->get() ? out.pSample : nullptr);
    auto data = readSample(out.pSample);
    if (!data) return base::Fail(data.error());
    if (!data->empty()) units.push_back(std::move(*data));
  }
}

base::Status Encoder::SetBitrate(int64_t bitrate) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(base::Error("mfenc: codificador cerrado"));
  void* codec = nullptr;
  HRESULT hr = win::mcall(transform_, win::kQueryInterface, &IID_ICodecAPI, &codec);
  Ref api(codec);
  if (!win::Succeeded(hr) || !codec)
    return base::Fail(win::HResultError("mfenc: sin ICodecAPI", hr));
  win::VARIANT v = vUI4(u32(bitrate));
  hr = win::mcall(codec, pos::SetValue, &CODECAPI_AVEncCommonMeanBitRate, &v);
  if (!win::Succeeded(hr)) return base::Fail(win::HResultError("mfenc: SetValue(MeanBitRate)", hr));
  return {};
}

void Encoder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  win::mcall(transform_, pos::ProcessMessage, mf::MFT_MESSAGE_NOTIFY_END_OF_STREAM, uintptr_t{0});
  win::mcall(transform_, pos::ProcessMessage, mf::MFT_MESSAGE_NOTIFY_END_STREAMING, uintptr_t{0});
  win::release(std::exchange(transform_, nullptr));
}

}  // namespace agent::mfenc
