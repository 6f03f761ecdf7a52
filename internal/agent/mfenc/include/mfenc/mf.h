// Media Foundation by hand: the GUIDs, the one-time start of COM and Media
// Foundation, and media types, samples and memory buffers made, filled and
// read through their method tables by position. No COM framework, no type
// library: every call names the method's place in its published interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "win/com.h"

namespace agent::mfenc {

// "{6CA50344-051A-4DED-9779-A43305165E35}": braces, upper- or lower-case
// hexadecimal digits, the usual dashes. None when the text is not one.
std::optional<win::GUID> parseGuid(std::string_view text);
// parseGuid for the fixed table below; a bad text stops the program.
win::GUID guid(std::string_view text);

inline const win::GUID CLSID_CMSH264EncoderMFT = guid("{6CA50344-051A-4DED-9779-A43305165E35}");
inline const win::GUID IID_IMFTransform = guid("{BF94C121-5B05-4E6F-8000-BA598961414D}");
inline const win::GUID MFMediaType_Video = guid("{73646976-0000-0010-8000-00AA00389B71}");
inline const win::GUID MFVideoFormat_H264 = guid("{34363248-0000-0010-8000-00AA00389B71}");
inline const win::GUID MFVideoFormat_NV12 = guid("{3231564E-0000-0010-8000-00AA00389B71}");
inline const win::GUID MF_MT_MAJOR_TYPE = guid("{48EBA18E-F8C9-4687-BF11-0A74C9F96A8F}");
inline const win::GUID MF_MT_SUBTYPE = guid("{F7E34C9A-42E8-4714-B74B-CB29D72C35E5}");
inline const win::GUID MF_MT_AVG_BITRATE = guid("{20332624-FB0D-4D9E-BD0D-CBF6786C102E}");
inline const win::GUID MF_MT_FRAME_SIZE = guid("{1652C33D-D6B2-4012-B834-72030849A37D}");
inline const win::GUID MF_MT_FRAME_RATE = guid("{C459A2E8-3D2C-4E44-B132-FEE5156C7BB0}");
inline const win::GUID MF_MT_PIXEL_ASPECT_RATIO = guid("{C6376A1E-8D0A-4027-BE45-6D9A0AD39BB6}");
inline const win::GUID MF_MT_INTERLACE_MODE = guid("{E2724BB8-E676-4806-B4B2-A8D6EFB44CCD}");
inline const win::GUID MF_MT_MPEG2_PROFILE = guid("{AD76A80B-2D5C-4E0B-B375-64E520137036}");
inline const win::GUID IID_ICodecAPI = guid("{901DB4C7-31CE-41A2-85DC-8FA0BF41B8DA}");
inline const win::GUID CODECAPI_AVEncCommonRateControlMode =
    guid("{1C0608E9-370C-4710-8A58-CB6181C42423}");
inline const win::GUID CODECAPI_AVEncCommonMeanBitRate =
    guid("{F7222374-2144-4815-B550-A37F8E12EE52}");
inline const win::GUID CODECAPI_AVEncMPVGOPSize = guid("{95F31B26-95A4-41AA-9303-246A7FC6EEF1}");
inline const win::GUID CODECAPI_AVEncNumWorkerThreads =
    guid("{B0C8BF60-16F7-4951-A30B-1DB1609293D6}");

// Method positions in the published interfaces (IUnknown's three first).
namespace pos {
inline constexpr size_t SetUINT32 = 21;  // IMFAttributes, so IMFMediaType
inline constexpr size_t SetUINT64 = 22;
inline constexpr size_t SetGUID = 24;
inline constexpr size_t GetOutputStreamInfo = 7;  // IMFTransform
inline constexpr size_t SetInputType = 15;
inline constexpr size_t SetOutputType = 16;
inline constexpr size_t ProcessMessage = 23;
inline constexpr size_t ProcessInput = 24;
inline constexpr size_t ProcessOutput = 25;
inline constexpr size_t SetSampleTime = 36;  // IMFSample
inline constexpr size_t SetSampleDuration = 38;
inline constexpr size_t ConvertToContiguousBuffer = 41;
inline constexpr size_t AddBuffer = 42;
inline constexpr size_t Lock = 3;  // IMFMediaBuffer
inline constexpr size_t Unlock = 4;
inline constexpr size_t SetCurrentLength = 6;
inline constexpr size_t SetValue = 9;  // ICodecAPI
}  // namespace pos

// One reference to a COM object, given up when the holder goes.
class Ref {
 public:
  Ref() = default;
  explicit Ref(void* p) : p_(p) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      win::release(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { win::release(p_); }

  void* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the reference up now (the object may go with it).
  void Reset() { win::release(std::exchange(p_, nullptr)); }

 private:
  void* p_ = nullptr;
};

// COM (multithreaded apartment, on the calling thread) and Media Foundation,
// started by the first call in the process; every call returns the first
// call's outcome. Neither is ever shut down.
base::Status startMF();

base::Result<Ref> createMediaType();
base::Result<Ref> createSample();
base::Result<Ref> createMemoryBuffer(uint32_t size);

// A new sample of one memory buffer of size bytes that fill writes in
// place (no copy of a frame made elsewhere).
base::Result<Ref> filledSample(uint32_t size, const std::function<void(uint8_t*)>& fill);
// A new sample carrying a copy of frame in one memory buffer.
base::Result<Ref> bufferSample(std::span<const uint8_t> frame);
// A copy of the sample's data; the caller keeps its reference to the sample.
base::Result<std::vector<uint8_t>> readSample(void* sample);

// hi in the upper 32 bits, lo in the lower: frame sizes, rates, ratios.
constexpr uint64_t packU64(uint32_t hi, uint32_t lo) {
  return uint64_t{hi} << 32 | lo;
}

// A VT_UI4 property value; every other byte is 0.
inline win::VARIANT vUI4(uint32_t v) {
  win::VARIANT out;
  std::memset(&out, 0, sizeof out);
  out.vt = win::VT_UI4;
  out.ulVal = v;
  return out;
}

}  // namespace agent::mfenc
