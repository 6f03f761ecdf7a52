// The simulated H.264 encoder transform (CLSID_CMSH264EncoderMFT). It checks
// its media types the way Windows' software encoder does and encodes for
// real with x264: one thread, constant bit rate that can change while it
// runs, Annex B with the parameter sets before every IDR, one picture out
// for every frame in (low-latency use). Its ICodecAPI is a separate object
// with its own method table that shares the transform's state.
//
// It reaches media types, samples and buffers only through their method
// tables, so the same transform also serves Wine's Media Foundation from the
// stand-in encoder DLL (wine/h264mft.cc).
#include <cstdint>
// x264.h needs the fixed-width integers first.
#include <x264.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "mfobjects.h"
#ifndef _WIN32
#include "internal.h"
#endif
#include "win/api.h"
#include "win/error.h"
#include "winsim/mf.h"

namespace winsim::detail {

namespace {

using win::HRESULT;
namespace mf = win::mfplat;

// These identifiers are parsed at compile time and only compared or passed by address. One wrong
// digit still compiles and shows up as an interface or attribute that is never found.
constexpr win::GUID kIIDMFTransform = parseGuid("{BF94C121-5B05-4E6F-8000-BA598961414D}");
constexpr win::GUID kIIDCodecAPI = parseGuid("{901DB4C7-31CE-41A2-85DC-8FA0BF41B8DA}");
constexpr win::GUID kVideo = parseGuid("{73646976-0000-0010-8000-00AA00389B71}");
constexpr win::GUID kH264 = parseGuid("{34363248-0000-0010-8000-00AA00389B71}");
constexpr win::GUID kNV12 = parseGuid("{3231564E-0000-0010-8000-00AA00389B71}");
constexpr win::GUID kSubtype = parseGuid("{F7E34C9A-42E8-4714-B74B-CB29D72C35E5}");
constexpr win::GUID kAvgBitrate = parseGuid("{20332624-FB0D-4D9E-BD0D-CBF6786C102E}");
constexpr win::GUID kFrameSize = parseGuid("{1652C33D-D6B2-4012-B834-72030849A37D}");
constexpr win::GUID kFrameRate = parseGuid("{C459A2E8-3D2C-4E44-B132-FEE5156C7BB0}");
constexpr win::GUID kInterlace = parseGuid("{E2724BB8-E676-4806-B4B2-A8D6EFB44CCD}");
constexpr win::GUID kProfile = parseGuid("{AD76A80B-2D5C-4E0B-B375-64E520137036}");
constexpr win::GUID kRateControl = parseGuid("{1C0608E9-370C-4710-8A58-CB6181C42423}");
constexpr win::GUID kMeanBitrate = parseGuid("{F7222374-2144-4815-B550-A37F8E12EE52}");
constexpr win::GUID kGOPSize = parseGuid("{95F31B26-95A4-41AA-9303-246A7FC6EEF1}");
constexpr win::GUID kWorkerThreads = parseGuid("{B0C8BF60-16F7-4951-A30B-1DB1609293D6}");

constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr uint32_t kProgressive = 2;
constexpr int kNalSEI = 6;

// Method positions of the Media Foundation objects the transform is handed.
namespace pos {
// Slots count from zero and include IUnknown's three methods, so an interface's first own method
// is at 3, as Lock is. Nothing checks these numbers: a wrong one calls another method with the
// wrong arguments.
constexpr size_t GetUINT32 = 7;  // IMFAttributes, so IMFMediaType and IMFSample
constexpr size_t GetUINT64 = 8;
constexpr size_t GetGUID = 10;
// The sample's own methods follow IUnknown's 3 and the attribute store's 30, so they start at 33.
// The flags getter and setter come first, which puts GetSampleTime at 35.
constexpr size_t GetSampleTime = 35;  // IMFSample
constexpr size_t SetSampleTime = 36;
constexpr size_t GetSampleDuration = 37;
constexpr size_t SetSampleDuration = 38;
constexpr size_t GetBufferByIndex = 40;
constexpr size_t ConvertToContiguousBuffer = 41;
constexpr size_t Lock = 3;  // IMFMediaBuffer
constexpr size_t Unlock = 4;
constexpr size_t SetCurrentLength = 6;
}  // namespace pos

// Splits a UINT64 attribute into its high and low halves. A frame size of 0x00000500000002D0 gives
// {1280, 720}, and a frame rate gives numerator, then denominator. An attribute that can't be read
// gives nullopt.
std::optional<std::pair<uint32_t, uint32_t>> pair(void* type, const win::GUID& key) {
  uint64_t v = 0;
  if (win::mcall(type, pos::GetUINT64, &key, &v) != win::S_OK) return std::nullopt;
  return std::pair{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}
// The empty result keeps a missing attribute apart from a stored 0, so callers can refuse it or
// put in a default.
std::optional<uint32_t> u32(void* type, const win::GUID& key) {
  uint32_t v = 0;
  if (win::mcall(type, pos::GetUINT32, &key, &v) != win::S_OK) return std::nullopt;
  return v;
}
// A missing attribute counts as a mismatch, so callers need no separate check for presence.
bool guidIs(void* type, const win::GUID& key, const win::GUID& want) {
  win::GUID v{};
  return win::mcall(type, pos::GetGUID, &key, &v) == win::S_OK && v == want;
}
// The time and duration getters have the same signature, so the slot number chooses between them.
// A sample that has no such value gives nullopt, which processInput accepts.
std::optional<int64_t> i64(void* sample, size_t position) {
  int64_t v = 0;
  if (win::mcall(sample, position, &v) != win::S_OK) return std::nullopt;
  return v;
}

// A media buffer locked for as long as it is in scope; one reference held.
class LockedBuffer {
 public:
  // Takes over the caller's reference without adding one. If the lock fails, data is null, and
  // callers must test it before touching the bytes. A null buffer is accepted and ends up the same
  // way.
  explicit LockedBuffer(void* buffer) : buffer_(buffer) {
    if (buffer_ && win::mcall(buffer_, pos::Lock, &data, &maxLength, &length) != win::S_OK) {
      data = nullptr;
    }
  }
  // Unlocks only what was really locked, and does so before the release, because that release may
  // destroy the buffer.
  ~LockedBuffer() {
    if (!buffer_) return;
    if (data) win::mcall(buffer_, pos::Unlock);
    win::release(buffer_);
  }
  // A copy would unlock and release the same buffer a second time.
  LockedBuffer(const LockedBuffer&) = delete;
  LockedBuffer& operator=(const LockedBuffer&) = delete;

  // Tells the buffer how many bytes are valid after a write. The length member here keeps the
  // value read at lock time.
  void SetLength(uint32_t n) { win::mcall(buffer_, pos::SetCurrentLength, n); }

  uint8_t* data = nullptr;
  win::DWORD maxLength = 0;
  win::DWORD length = 0;

 private:
  void* buffer_;
};

// One encoded picture waiting for processOutput. The time stays 0 and the duration empty when the
// input sample carried none.
struct Picture {
  std::vector<uint8_t> data;
  int64_t time = 0;
  std::optional<int64_t> duration;
};

// Owned jointly by the transform, its ICodecAPI objects and the live list, so a CodecAPI that
// outlives its transform still has valid state. Methods ending in Locked expect the caller to hold
// mu.
struct State {
  std::mutex mu;
  H264Behaviour behaviour;
  H264EncoderInfo info;
  bool outputSet = false;
  // Null until the first accepted frame. A non-null value also means "started": from then on the
  // media types and the group of pictures can't change.
  x264_t* enc = nullptr;
  // The settings the encoder was opened with, kept because a reconfiguration takes a whole
  // parameter set, not just the changed rate.
  x264_param_t param{};
  // A plain frame counter used as x264's timestamp. Sample times may be missing or repeated, while
  // x264 needs increasing values, so the real times travel beside it in the map below.
  int64_t nextPts = 0;
  std::map<int64_t, std::pair<int64_t, std::optional<int64_t>>> times;  // pts -> time, duration
  // Oldest first: processInput appends and processOutput takes from the front.
  std::deque<Picture> pending;

  ~State() {
    if (enc) x264_encoder_close(enc);
  }

  // A rate set through ICodecAPI wins over the one in the media type. An average rate of 0 passes
  // the type check, so it falls back to 2,000,000 here.
  uint32_t bitrateLocked() const {
    if (info.meanBitrate) return *info.meanBitrate;
    return info.avgBitrate ? info.avgBitrate : 2'000'000;
  }

  // Works on a fresh parameter set or on that of a running encoder. x264 counts in kilobits:
  // 1,500,999 becomes 1500, and anything below 1000 becomes 1, not 0. A peak rate equal to the
  // average is what makes the rate constant. effectiveBitrate keeps the unrounded figure.
  void setRateLocked(x264_param_t& p) {
    int kbps = static_cast<int>(std::max<uint32_t>(bitrateLocked() / 1000, 1));
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = kbps;  // one second of data
    info.effectiveBitrate = bitrateLocked();
  }

  // The output type must already be set, since size, frame rate and profile come from info. The
  // preset comes first because it fills the whole structure and would overwrite earlier settings;
  // the profile comes last because it restricts what is already chosen. param is stored only once
  // the encoder has opened.
  HRESULT openLocked() {
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return win::E_FAIL;
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.i_width = static_cast<int>(info.width);
    p.i_height = static_cast<int>(info.height);
    p.i_csp = X264_CSP_NV12;
    p.i_fps_num = info.fpsNum;
    p.i_fps_den = info.fpsDen;
    // An interval that is unset or 0 becomes 250 frames.
    p.i_keyint_max = info.gop && *info.gop > 0 ? static_cast<int>(*info.gop) : 250;
    // With closed groups, no picture refers back past a key frame, so decoding can begin at each
    // one.
    p.b_open_gop = 0;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.b_aud = 0;
    p.i_log_level = X264_LOG_NONE;
    setRateLocked(p);
    // setOutputType lets through only 66, 77 and 100, so baseline here stands for 66.
    const char* profile = info.profile == 77 ? "main" : info.profile == 100 ? "high" : "baseline";
    if (x264_param_apply_profile(&p, profile) < 0) return win::E_FAIL;
    enc = x264_encoder_open(&p);
    if (!enc) return win::E_FAIL;
    param = p;
    return win::S_OK;
  }

  // Before the encoder exists there is nothing to update, as openLocked works out the rate itself.
  // Afterwards the stored parameters are changed and handed to the running encoder, which keeps
  // its stream going.
  void bitrateChangedLocked() {
    if (!enc) return;
    setRateLocked(param);
    x264_encoder_reconfig(enc, &param);
  }

  // With a delay of 0 one waiting picture is enough; with 2, the third makes output ready. A
  // negative delay counts as 0. processInput refuses frames exactly when this is true and
  // processOutput refuses when it is false, so the caller has to alternate once the delay is
  // filled.
  bool outputReadyLocked() const {
    return static_cast<int64_t>(pending.size()) > std::max(behaviour.delay, 0);
  }
};

// Settings and list for the whole process. next is copied into each transform as it is created, so
// changing it leaves existing ones alone.
struct Live {
  std::mutex mu;
  std::vector<std::shared_ptr<State>> states;  // live transforms, creation order
  H264Behaviour next;
};
// Never deleted, so a transform destroyed late in program exit can still take the mutex and remove
// itself.
Live& live() {
  static auto* l = new Live;
  return *l;
}

// Accepts only the VT_UI4 kind. Other integer kinds are refused, not converted.
std::optional<uint32_t> ui4(const win::VARIANT* v) {
  if (!v || v->vt != win::VT_UI4) return std::nullopt;
  return v->ulVal;
}

class CodecAPI : public ComObject {
 public:
  // The list is the method table from slot 3 on, so its order is the interface. An unused method
  // must keep its entry, or the later ones would move to wrong slots.
  explicit CodecAPI(std::shared_ptr<State> s)
      : ComObject(
            {
                Method<&CodecAPI::isSupported>(),  // 3
                notImplemented(),                  // 4 IsModifiable
                notImplemented(),                  // 5 GetParameterRange
                notImplemented(),                  // 6 GetParameterValues
                notImplemented(),                  // 7 GetDefaultValue
                Method<&CodecAPI::getValue>(),     // 8
                Method<&CodecAPI::setValue>(),     // 9
                notImplemented(),                  // 10 RegisterForEvent
                notImplemented(),                  // 11 UnregisterForEvent
                notImplemented(),                  // 12 SetAllDefaults
                notImplemented(),                  // 13 SetValueWithNotify
                notImplemented(),                  // 14 SetAllDefaultsWithNotify
                notImplemented(),                  // 15 GetAllSettings
                notImplemented(),                  // 16 SetAllSettings
                notImplemented(),                  // 17 SetAllSettingsWithNotify
            },
            {kIIDCodecAPI}),
        s_(std::move(s)) {}

 private:
  // Points into the shared info, so the caller must hold mu while using the result. Null means an
  // unknown property; a pointer to an empty optional means a known one that has not been set.
  std::optional<uint32_t>* property(const win::GUID& api) {
    auto& i = s_->info;
    if (api == kMeanBitrate) return &i.meanBitrate;
    if (api == kRateControl) return &i.rateControlMode;
    if (api == kGOPSize) return &i.gop;
    if (api == kWorkerThreads) return &i.workerThreads;
    return nullptr;
  }

  HRESULT isSupported(const win::GUID* api) {
    if (auto f = Enter("ICodecAPI::IsSupported")) return *f;
    if (!api) return win::E_POINTER;
    std::lock_guard l(s_->mu);
    return property(*api) ? win::S_OK : E_NOTIMPL;
  }

  // Reports only what setValue stored. A known property that was never set gives E_FAIL, even for
  // the bit rate when the media type supplied one; an unknown property gives E_NOTIMPL.
  HRESULT getValue(const win::GUID* api, win::VARIANT* v) {
    if (auto f = Enter("ICodecAPI::GetValue")) return *f;
    if (!api || !v) return win::E_POINTER;
    std::lock_guard l(s_->mu);
    auto* p = property(*api);
    if (!p) return E_NOTIMPL;
    if (!*p) return win::E_FAIL;
    *v = win::VARIANT{};
    v->vt = win::VT_UI4;
    v->ulVal = **p;
    return win::S_OK;
  }

  // The value's kind is checked before the property is looked up, so a wrong kind gives
  // E_INVALIDARG even for an unknown property. Nothing is stored unless every check passes.
  HRESULT setValue(const win::GUID* api, win::VARIANT* v) {
    if (auto f = Enter("ICodecAPI::SetValue")) return *f;
    if (!api || !v) return win::E_POINTER;
    auto value = ui4(v);
    if (!value) return win::E_INVALIDARG;
    std::lock_guard l(s_->mu);
    auto* p = property(*api);
    if (!p) return E_NOTIMPL;
    if (*api == kMeanBitrate && *value == 0) return win::E_INVALIDARG;
    if (*api == kWorkerThreads && *value > 64) return win::E_INVALIDARG;
    if (*api == kRateControl && *value > 4) return win::E_INVALIDARG;
    // The group of pictures is fixed once the encoder has started.
    if (*api == kGOPSize && s_->enc) return E_NOTIMPL;
    *p = *value;
    // Must follow the assignment, because the new rate is read back from info. The other
    // properties are just stored: openLocked reads the group of pictures later and does not use
    // the thread count or the rate control mode.
    if (*api == kMeanBitrate) s_->bitrateChangedLocked();
    return win::S_OK;
  }

  std::shared_ptr<State> s_;
};

// The expected order is output type, input type, then frames in and pictures out. The encoder
// itself is opened by the first frame, not by a message.
class Transform : public ComObject {
 public:
  Transform()
      : ComObject(
            {
                notImplemented(),                           // 3 GetStreamLimits
                notImplemented(),                           // 4 GetStreamCount
                notImplemented(),                           // 5 GetStreamIDs
                notImplemented(),                           // 6 GetInputStreamInfo
                Method<&Transform::getOutputStreamInfo>(),  // 7
                notImplemented(),                           // 8 GetAttributes
                notImplemented(),                           // 9 GetInputStreamAttributes
                notImplemented(),                           // 10 GetOutputStreamAttributes
                notImplemented(),                           // 11 DeleteInputStream
                notImplemented(),                           // 12 AddInputStreams
                notImplemented(),                           // 13 GetInputAvailableType
                notImplemented(),                           // 14 GetOutputAvailableType
                Method<&Transform::setInputType>(),         // 15
                Method<&Transform::setOutputType>(),        // 16
                notImplemented(),                           // 17 GetInputCurrentType
                notImplemented(),                           // 18 GetOutputCurrentType
                notImplemented(),                           // 19 GetInputStatus
                notImplemented(),                           // 20 GetOutputStatus
                notImplemented(),                           // 21 SetOutputBounds
                notImplemented(),                           // 22 ProcessEvent
                Method<&Transform::processMessage>(),       // 23
                Method<&Transform::processInput>(),         // 24
                Method<&Transform::processOutput>(),        // 25
            },
            {kIIDMFTransform}),
        s_(std::make_shared<State>()) {
    // Registration and the copy of the behaviour happen under one lock, so the list stays in
    // creation order and later behaviour changes don't reach this transform.
    std::lock_guard l(live().mu);
    s_->behaviour = live().next;
    live().states.push_back(s_);
  }

  // s_ still holds a reference while the list entry goes, so the state and its encoder are not
  // destroyed under the global lock.
  ~Transform() override {
    std::lock_guard l(live().mu);
    std::erase(live().states, s_);
  }

  // Other interfaces are turned away before Enter, so only requests for ICodecAPI are counted.
  // Each successful request creates a new object over the same state.
  HRESULT QueryOther(const win::GUID& iid, void** out) override {
    if (iid != kIIDCodecAPI) return win::E_NOINTERFACE;
    // Counted as the transform's QueryInterface for ICodecAPI.
    if (auto f = Enter("IMFTransform::QueryInterface")) return *f;
    if (!s_->behaviour.codecAPI) return win::E_NOINTERFACE;
    *out = (new CodecAPI(s_))->Ptr();
    return win::S_OK;
  }

 private:
  HRESULT getOutputStreamInfo(win::DWORD stream, mf::MFT_OUTPUT_STREAM_INFO* info) {
    if (auto f = Enter("IMFTransform::GetOutputStreamInfo")) return *f;
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    if (!info) return win::E_POINTER;
    std::lock_guard l(s_->mu);
    if (!s_->outputSet) return mf::MF_E_TRANSFORM_TYPE_NOT_SET;
    // NV12 takes one and a half bytes per pixel: 1280 by 720 gives 1,382,400, and 1,386,496 with
    // the 4096 added below. The 8192 limit on each side keeps this within 32 bits.
    uint32_t frame = s_->info.width * s_->info.height * 3 / 2;
    info->dwFlags = 0x1 | 0x2;  // whole samples, one sample per buffer
    info->cbSize = s_->behaviour.outputStreamSize.value_or(frame + 4096);
    info->cbAlignment = 0;
    return win::S_OK;
  }

  // All checks run before the first write to info, so a refused or merely tested type leaves the
  // earlier one in force.
  HRESULT setOutputType(win::DWORD stream, void* type, win::DWORD flags) {
    if (auto f = Enter("IMFTransform::SetOutputType")) return *f;
    QuietCalls quiet;  // the calls below are the transform's own
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard l(s_->mu);
    if (s_->enc) return mf::MF_E_INVALIDMEDIATYPE;  // no format change while streaming
    // Clearing the output type clears the input type too, since the input is checked against the
    // output's size and rate.
    if (!type) {
      s_->outputSet = false;
      s_->info.inputTypeSet = false;
      return win::S_OK;
    }
    void* t = type;
    auto size = pair(t, kFrameSize);
    auto rate = pair(t, kFrameRate);
    auto bitrate = u32(t, kAvgBitrate);
    auto interlace = u32(t, kInterlace);
    // A type without a profile is taken as 66, baseline.
    auto profile = u32(t, kProfile).value_or(66);
    if (!guidIs(t, kMajorType, kVideo) || !guidIs(t, kSubtype, kH264) || !size || !rate ||
        !bitrate || !interlace)
      return mf::MF_E_INVALIDMEDIATYPE;
    auto [w, h] = *size;
    // NV12 has one chroma pair for each block of two by two pixels, so odd sizes can't be laid
    // out.
    if (w == 0 || h == 0 || w % 2 || h % 2 || w > 8192 || h > 8192)
      return mf::MF_E_INVALIDMEDIATYPE;
    if (rate->first == 0 || rate->second == 0) return mf::MF_E_INVALIDMEDIATYPE;
    if (*interlace != kProgressive) return mf::MF_E_INVALIDMEDIATYPE;
    if (profile != 66 && profile != 77 && profile != 100) return mf::MF_E_INVALIDMEDIATYPE;
    if (flags & 1) return win::S_OK;  // MFT_SET_TYPE_TEST_ONLY
    auto& i = s_->info;
    i.width = w;
    i.height = h;
    i.fpsNum = rate->first;
    i.fpsDen = rate->second;
    i.avgBitrate = *bitrate;
    i.profile = profile;
    i.inputTypeSet = false;  // a new output type asks for a new input type
    s_->outputSet = true;
    return win::S_OK;
  }

  // Needs an accepted output type first, whose size and frame rate it must match.
  HRESULT setInputType(win::DWORD stream, void* type, win::DWORD flags) {
    if (auto f = Enter("IMFTransform::SetInputType")) return *f;
    QuietCalls quiet;  // the calls below are the transform's own
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    std::lock_guard l(s_->mu);
    if (s_->enc) return mf::MF_E_INVALIDMEDIATYPE;
    if (!type) {
      s_->info.inputTypeSet = false;
      return win::S_OK;
    }
    if (!s_->outputSet) return mf::MF_E_TRANSFORM_TYPE_NOT_SET;
    void* t = type;
    auto size = pair(t, kFrameSize);
    auto rate = pair(t, kFrameRate);
    auto interlace = u32(t, kInterlace);
    auto& i = s_->info;
    if (!guidIs(t, kMajorType, kVideo) || !guidIs(t, kSubtype, kNV12) || !size || !rate)
      return mf::MF_E_INVALIDMEDIATYPE;
    if (size->first != i.width || size->second != i.height) return mf::MF_E_INVALIDMEDIATYPE;
    // Compares the two fractions by cross multiplication, so 30/1 matches 30000/1000: both
    // products are 30000. The 64-bit type keeps large terms from overflowing.
    if (uint64_t{rate->first} * i.fpsDen != uint64_t{i.fpsNum} * rate->second)
      return mf::MF_E_INVALIDMEDIATYPE;
    // The interlace mode may be missing here, while the output type must state it.
    if (interlace && *interlace != kProgressive) return mf::MF_E_INVALIDMEDIATYPE;
    if (flags & 1) return win::S_OK;
    i.inputTypeSet = true;
    return win::S_OK;
  }

  HRESULT processMessage(uint32_t message, uintptr_t) {
    if (auto f = Enter("IMFTransform::ProcessMessage")) return *f;
    std::lock_guard l(s_->mu);
    switch (message) {
      // Drops pictures not yet collected but leaves the encoder open, so the media types stay
      // fixed.
      case 0:  // MFT_MESSAGE_COMMAND_FLUSH
        s_->pending.clear();
        return win::S_OK;
      case 1:  // MFT_MESSAGE_COMMAND_DRAIN
        return win::S_OK;
      // The stream notices are only recorded in info; none of them is required before frames are
      // sent.
      case mf::MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
        s_->info.beginStreaming = true;
        return win::S_OK;
      case mf::MFT_MESSAGE_NOTIFY_END_STREAMING:
        s_->info.endStreaming = true;
        return win::S_OK;
      case mf::MFT_MESSAGE_NOTIFY_END_OF_STREAM:
        s_->info.endOfStream = true;
        return win::S_OK;
      case mf::MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        s_->info.startOfStream = true;
        return win::S_OK;
      default:
        return win::S_OK;
    }
  }

  HRESULT processInput(win::DWORD stream, void* sample, win::DWORD flags) {
    if (auto f = Enter("IMFTransform::ProcessInput")) return *f;
    QuietCalls quiet;  // the calls below are the transform's own
    if (stream != 0) return mf::MF_E_INVALIDSTREAMNUMBER;
    if (!sample) return win::E_POINTER;
    if (flags != 0) return win::E_INVALIDARG;
    std::lock_guard l(s_->mu);
    auto& i = s_->info;
    if (!s_->outputSet || !i.inputTypeSet) return mf::MF_E_TRANSFORM_TYPE_NOT_SET;
    // Checked before the sample is touched, so a refused frame leaves no trace and can be sent
    // again once a picture has been taken out.
    if (s_->outputReadyLocked()) return mf::MF_E_NOTACCEPTING;
    // One buffer (the usual case) is encoded in place, under its lock;
    // several are joined first by the sample.
    void* contiguous = nullptr;
    HRESULT hr = win::mcall(sample, pos::ConvertToContiguousBuffer, &contiguous);
    // Success without a buffer is turned into E_FAIL, as passing hr on would report an unencoded
    // frame as accepted.
    if (hr != win::S_OK || !contiguous) return win::Succeeded(hr) ? win::E_FAIL : hr;
    // Takes over the reference from the call above, so each return below unlocks and releases the
    // buffer.
    LockedBuffer buffer(contiguous);
    size_t need = size_t{i.width} * i.height * 3 / 2;
    if (!buffer.data) return win::E_FAIL;
    if (buffer.length < need) return win::E_INVALIDARG;  // not a whole frame
    const uint8_t* frame = buffer.data;
    auto time = i64(sample, pos::GetSampleTime);
    auto duration = i64(sample, pos::GetSampleDuration);
    // Opening waits for the first whole frame, so ICodecAPI settings made up to now take effect.
    if (!s_->enc) {
      if (HRESULT opened = s_->openLocked(); opened != win::S_OK) return opened;
    }
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // Both planes have rows of width bytes, because a chroma row holds half as many pairs of two
    // bytes. Rows are packed without padding, so for 1280 by 720 the chroma plane starts at byte
    // 921,600.
    in.img.i_stride[0] = static_cast<int>(i.width);
    in.img.i_stride[1] = static_cast<int>(i.width);
    in.img.plane[0] = const_cast<uint8_t*>(frame);
    in.img.plane[1] = const_cast<uint8_t*>(frame) + size_t{i.width} * i.height;
    in.i_pts = s_->nextPts++;
    // A missing time goes out as 0 on the encoded picture, while the record in info below marks it
    // as -1.
    s_->times[in.i_pts] = {time.value_or(0), duration};
    i.inputs++;
    if (i.sampleTimes.size() < H264EncoderInfo::kSamplesKept) {
      i.sampleTimes.push_back(time.value_or(-1));
      i.sampleDurations.push_back(duration.value_or(-1));
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
#ifndef _WIN32
    int64_t cpu = threadCpuNs();  // the stand-in's share, for benchmarks
#endif
    // The result is the size in bytes, 0 when no picture came out, or negative on failure. The NAL
    // units belong to x264 and last only until the next call, so their bytes are copied below.
    int size = x264_encoder_encode(s_->enc, &nals, &count, &in, &out);
#ifndef _WIN32
    countEncoderCpu(threadCpuNs() - cpu);
#endif
    if (size < 0) return win::E_FAIL;
    if (size > 0) {
      Picture p;
      for (int n = 0; n < count; n++) {
        if (nals[n].i_type == kNalSEI) continue;  // x264's own banner; Windows sends none
        p.data.insert(p.data.end(), nals[n].p_payload, nals[n].p_payload + nals[n].i_payload);
      }
      // The timestamp on the output names the input frame it came from. Its time and duration are
      // copied before the erase, which also drops older entries so the map does not grow.
      auto it = s_->times.find(out.i_pts);
      if (it != s_->times.end()) {
        p.time = it->second.first;
        p.duration = it->second.second;
        s_->times.erase(s_->times.begin(), std::next(it));
      }
      s_->pending.push_back(std::move(p));
    }
    return win::S_OK;
  }

  // The picture leaves the queue only after it has been copied in full, so a call that fails, for
  // instance on a buffer that is too small, can be repeated with a better one.
  HRESULT processOutput(win::DWORD flags, win::DWORD count, mf::MFT_OUTPUT_DATA_BUFFER* buffers,
                        win::DWORD* status) {
    if (auto f = Enter("IMFTransform::ProcessOutput")) return *f;
    QuietCalls quiet;  // the calls below are the transform's own
    if (count != 1 || flags != 0) return win::E_INVALIDARG;
    if (!buffers || !status) return win::E_POINTER;
    *status = 0;
    std::lock_guard l(s_->mu);
    if (!s_->outputSet || !s_->info.inputTypeSet) return mf::MF_E_TRANSFORM_TYPE_NOT_SET;
    if (!s_->outputReadyLocked()) return mf::MF_E_TRANSFORM_NEED_MORE_INPUT;
    // The software encoder does not allocate samples: the caller provides one.
    if (!buffers->pSample) return win::E_INVALIDARG;
    void* sample = buffers->pSample;
    void* first = nullptr;
    if (win::mcall(sample, pos::GetBufferByIndex, win::DWORD{0}, &first) != win::S_OK || !first)
      return win::E_INVALIDARG;
    Picture& p = s_->pending.front();
    {
      // Takes over the reference from GetBufferByIndex. The inner scope ends the lock before the
      // sample is stamped with its time.
      LockedBuffer out(first);
      if (!out.data) return win::E_FAIL;
      // Recorded before the size check, so it also shows the capacity of a buffer that was
      // refused.
      s_->info.lastOutputBufferSize = out.maxLength;
      if (out.maxLength < p.data.size()) return mf::MF_E_BUFFERTOOSMALL;
      std::copy(p.data.begin(), p.data.end(), out.data);
      out.SetLength(static_cast<uint32_t>(p.data.size()));
    }
    win::mcall(sample, pos::SetSampleTime, p.time);
    if (p.duration) win::mcall(sample, pos::SetSampleDuration, *p.duration);
    buffers->dwStatus = 0;
    // Comes after the last use of p, which refers to the element removed here.
    s_->pending.pop_front();
    s_->info.outputs++;
    return win::S_OK;
  }

  std::shared_ptr<State> s_;
};

}  // namespace

// The result is cleared first, so a refused interface leaves a null pointer. ICodecAPI can't be
// requested here, only from the finished transform.
win::HRESULT NewH264Encoder(const win::GUID& iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (iid != kIIDMFTransform && iid != win::IID_IUnknown) return win::E_NOINTERFACE;
  *out = (new Transform)->Ptr();
  return win::S_OK;
}

// Restores the defaults for transforms created later; living ones keep their behaviour and stay
// listed.
void resetH264Encoder() {
  std::lock_guard l(live().mu);
  live().next = H264Behaviour{};
}

}  // namespace winsim::detail

namespace winsim {

// Copies the list under the global lock, then locks each state on its own, so the two locks are
// never held together here. The shared pointers keep a state readable if its transform is
// destroyed meanwhile. A state that is busy encoding makes this wait.
std::vector<H264EncoderInfo> H264Encoders() {
  std::vector<std::shared_ptr<detail::State>> states;
  {
    std::lock_guard l(detail::live().mu);
    states = detail::live().states;
  }
  std::vector<H264EncoderInfo> out;
  for (auto& s : states) {
    std::lock_guard l(s->mu);
    out.push_back(s->info);
  }
  return out;
}

// Takes effect with the next transform created, so it has to be called before the encoder it is
// meant for exists.
void SetH264Behaviour(H264Behaviour b) {
  std::lock_guard l(detail::live().mu);
  detail::live().next = b;
}

}  // namespace winsim
