// Core Audio's default playback device with loopback capture. The stream is
// a clock: from IAudioClient::Start on, frames become available at the mix
// format's rate in packets of 10 ms, and at most one second of them waits
// (older ones are lost, with the discontinuity flag on the next packet).
#include "winsim/audio.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

#include "internal.h"
#include "win/api.h"
#include "win/audio.h"
#include "winsim/com.h"

namespace winsim {

namespace wa = win::audio;

namespace {

constexpr win::HRESULT E_NOTIMPL = static_cast<win::HRESULT>(0x80004001);

// Shared by the whole process. GetBuffer takes this lock, through record, while it holds a
// stream's lock, so code holding this one must not take a stream's lock, or the two could
// deadlock.
struct State {
  std::mutex mu;
  PlaybackDevice device;
  std::deque<CapturedPacket> packets;  // the latest kLog only: the demo runs for hours
};
// At 10 ms a packet, this is the last 100 s of captured sound.
constexpr size_t kLog = 10000;
// Allocated once and never freed, so threads still running at exit do not find it destroyed.
State& state() {
  static auto* s = new State;
  return *s;
}

// The tune: eight notes of 200 ms, each followed by 50 ms of rest.
constexpr double kNote = 0.25;
// Must stay below kNote, as the difference is the rest.
constexpr double kTone = 0.20;
constexpr double kNotes[] = {523.25, 659.25, 783.99, 1046.50, 783.99, 659.25, 587.33, 493.88};

// At 48000 Hz a note is 12000 frames and its tone 9600, so frames 9600 to 11999 rest: 20 packets
// of 480 frames sound, then 5 are silent.
bool inRest(uint64_t frame, uint32_t rate) {
  // In whole frames, so that the rests fall on packet boundaries exactly.
  uint64_t note = static_cast<uint64_t>(kNote * rate);
  uint64_t tone = static_cast<uint64_t>(kTone * rate);
  return frame % note >= tone;
}

// A stream's shared state: the audio client and its capture client.
struct Stream {
  // Methods whose names end in Locked expect the caller to hold this.
  std::mutex mu;
  // Set when the audio client is built and not changed later, so it can be read without the lock.
  PlaybackDevice dev;
  bool initialized = false;
  bool started = false;
  std::chrono::steady_clock::time_point startedAt;
  uint64_t elapsedBefore = 0;  // frames of earlier runs (Stop, then Start)
  // On the same scale as elapsedLocked(): the difference between the two is what waits to be read.
  uint64_t position = 0;       // frames handed out and released
  bool lost = false;           // frames were dropped before the next packet
  uint32_t outstanding = 0;    // frames of the packet between GetBuffer and ReleaseBuffer
  // Separate from outstanding because an empty packet is held with 0 frames and must still be
  // released.
  bool holding = false;
  // Also counts calls that find no data, but not those refused while a packet is held.
  uint64_t getBuffers = 0;
  std::vector<uint8_t> buffer;

  uint32_t period() const { return dev.rate / 100; }
  uint32_t blockAlign() const { return dev.channels * (dev.bits / 8); }
  // Worked out from the start time on each call, so rounding does not add up during a run.
  uint64_t elapsedLocked() const {
    uint64_t e = elapsedBefore;
    if (started) {
      auto d = std::chrono::steady_clock::now() - startedAt;
      e += static_cast<uint64_t>(std::chrono::duration<double>(d).count() * dev.rate);
    }
    return e;
  }
  // Also moves the read position, so even asking how much waits can drop frames. At 48000 Hz with
  // 60000 frames elapsed and position 2000, the position jumps to 12000, 48000 frames remain and
  // the loss is marked.
  uint64_t availableLocked() {
    uint64_t e = elapsedLocked();
    if (e > position + dev.rate) {
      position = e - dev.rate;  // the device's buffer holds one second
      lost = true;
    }
    return e - position;
  }
};

class CaptureClient : public ComObject {
 public:
  // The methods stand in the order Core Audio declares them, because COM callers find a method by
  // its place in the table.
  explicit CaptureClient(std::shared_ptr<Stream> s)
      : ComObject({Method<&CaptureClient::GetBuffer>(), Method<&CaptureClient::ReleaseBuffer>(),
                   Method<&CaptureClient::GetNextPacketSize>()},
                  {wa::IID_IAudioCaptureClient}),
        s_(std::move(s)) {}

 private:
  win::HRESULT GetBuffer(uint8_t** data, uint32_t* frames, win::DWORD* flags, uint64_t* devPos,
                         uint64_t* qpc) {
    // When Enter gives a result, the call ends with it before arguments are checked or state
    // changes.
    if (auto f = Enter("IAudioCaptureClient::GetBuffer")) return *f;
    if (!data || !frames || !flags) return win::E_POINTER;
    std::lock_guard lock(s_->mu);
    if (s_->holding) return wa::AUDCLNT_E_OUT_OF_ORDER;
    uint32_t period = s_->period();
    uint64_t n = ++s_->getBuffers;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    // With emptyPacketEvery at 3, calls 3, 6 and 9 succeed with 0 frames, whether or not sound is
    // waiting. Zero turns this off and is tested first, as the remainder would divide by it.
    if (s_->dev.emptyPacketEvery && n % s_->dev.emptyPacketEvery == 0) {
      // One byte keeps the pointer non-null although the packet has no frames.
      s_->buffer.assign(1, 0);
      *data = s_->buffer.data();
      s_->holding = true;
      s_->outstanding = 0;
      record(s_->position, 0, false);
      return win::S_OK;
    }
    // Only whole packets are handed out. Nothing is held after this return, so the caller owes no
    // ReleaseBuffer.
    if (s_->availableLocked() < period) return wa::AUDCLNT_S_BUFFER_EMPTY;
    uint64_t first = s_->position;
    // Testing both ends is enough, since a tone is far longer than a packet. After dropped frames
    // a packet may straddle the edge of a rest; it is then filled like a sounding one.
    bool silent = inRest(first, s_->dev.rate) && inRest(first + period - 1, s_->dev.rate);
    // Not zeros, so a caller that ignores the silent flag reads noise instead of silence.
    s_->buffer.assign(size_t{period} * s_->blockAlign(), 0x5A);  // what a silent packet leaves
    if (!silent)
      fill(first, period);
    else
      *flags |= wa::AUDCLNT_BUFFERFLAGS_SILENT;
    // Reported once. An empty packet returns earlier and leaves the mark for the next packet with
    // frames.
    if (s_->lost) *flags |= wa::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    s_->lost = false;
    if (devPos) *devPos = first;
    if (qpc) *qpc = 0;
    *data = s_->buffer.data();
    *frames = period;
    s_->holding = true;
    s_->outstanding = period;
    // Logged when handed out, not when released, so a packet given back with 0 frames can appear
    // again.
    record(first, period, silent);
    return win::S_OK;
  }

  win::HRESULT ReleaseBuffer(uint32_t frames) {
    if (auto f = Enter("IAudioCaptureClient::ReleaseBuffer")) return *f;
    std::lock_guard lock(s_->mu);
    if (!s_->holding) return wa::AUDCLNT_E_OUT_OF_ORDER;
    // All or nothing: a packet of 480 frames is released with 480, or with 0 to leave the position
    // where it is.
    if (frames != 0 && frames != s_->outstanding) return wa::AUDCLNT_E_INVALID_SIZE;
    s_->position += frames;
    s_->holding = false;
    s_->outstanding = 0;
    return win::S_OK;
  }

  win::HRESULT GetNextPacketSize(uint32_t* frames) {
    if (auto f = Enter("IAudioCaptureClient::GetNextPacketSize")) return *f;
    if (!frames) return win::E_POINTER;
    std::lock_guard lock(s_->mu);
    // Looks ahead to the number the next GetBuffer will get. With emptyPacketEvery at 3 and two
    // calls made, this promises a full packet and GetBuffer then delivers 0 frames.
    bool emptyNext =
        s_->dev.emptyPacketEvery && (s_->getBuffers + 1) % s_->dev.emptyPacketEvery == 0;
    *frames = s_->availableLocked() >= s_->period() || emptyNext ? s_->period() : 0;
    return win::S_OK;
  }

  // Writes interleaved samples: 32 bits as float, otherwise 16-bit integers. The caller holds the
  // stream's lock and has already sized the buffer.
  void fill(uint64_t first, uint32_t frames) {
    uint8_t* p = s_->buffer.data();
    for (uint32_t i = 0; i < frames; i++) {
      for (uint16_t c = 0; c < s_->dev.channels; c++) {
        float v = DesktopSound(first + i, s_->dev.rate, c);
        if (s_->dev.bits == 32) {
          std::memcpy(p, &v, 4);
          p += 4;
        } else {
          // The loudest sample, 0.30, becomes 9830, well inside the 16-bit range.
          auto x = static_cast<int16_t>(std::lround(v * 32767.0f));
          std::memcpy(p, &x, 2);
          p += 2;
        }
      }
    }
  }

  static void record(uint64_t first, uint32_t frames, bool silent) {
    std::lock_guard lock(state().mu);
    state().packets.push_back({first, frames, silent});
    if (state().packets.size() > kLog) state().packets.pop_front();
  }

  std::shared_ptr<Stream> s_;
};

class AudioClient : public ComObject {
 public:
  explicit AudioClient(const PlaybackDevice& dev)
      : ComObject(
            {Method<&AudioClient::Initialize>(), Method<&AudioClient::GetBufferSize>(),
             Method<&AudioClient::GetStreamLatency>(), Method<&AudioClient::GetCurrentPadding>(),
             Method<&AudioClient::IsFormatSupported>(), Method<&AudioClient::GetMixFormat>(),
             Method<&AudioClient::GetDevicePeriod>(), Method<&AudioClient::Start>(),
             Method<&AudioClient::Stop>(), Method<&AudioClient::Reset>(),
             Method<&AudioClient::SetEventHandle>(), Method<&AudioClient::GetService>()},
            {wa::IID_IAudioClient}),
        s_(std::make_shared<Stream>()) {
    s_->dev = dev;
  }

 private:
  // A null format does not match. The format tag is not compared, so a plain and an extensible
  // header with the same numbers both pass.
  bool matchesMix(const wa::WAVEFORMATEX* f) const {
    return f && f->nSamplesPerSec == s_->dev.rate && f->nChannels == s_->dev.channels &&
           f->wBitsPerSample == s_->dev.bits && f->nBlockAlign == s_->blockAlign();
  }

  win::HRESULT Initialize(int32_t mode, win::DWORD flags, int64_t duration, int64_t periodicity,
                          const wa::WAVEFORMATEX* format, const win::GUID* session) {
    (void)duration;
    (void)session;
    if (auto f = Enter("IAudioClient::Initialize")) return *f;
    std::lock_guard lock(s_->mu);
    if (s_->initialized) return wa::AUDCLNT_E_ALREADY_INITIALIZED;
    // Loopback exists in shared mode only; shared mode takes the mix format.
    if (mode != wa::AUDCLNT_SHAREMODE_SHARED || periodicity != 0) return win::E_INVALIDARG;
    if (!(flags & wa::AUDCLNT_STREAMFLAGS_LOOPBACK)) return win::E_INVALIDARG;
    // Tested apart from matchesMix, so that null gets its own error instead of an unsupported
    // format.
    if (!format) return win::E_POINTER;
    if (!matchesMix(format)) return wa::AUDCLNT_E_UNSUPPORTED_FORMAT;
    // Set only after all checks pass, so a refused call can be repeated with other arguments.
    s_->initialized = true;
    return win::S_OK;
  }
  win::HRESULT GetBufferSize(uint32_t* frames) {
    if (auto f = Enter("IAudioClient::GetBufferSize")) return *f;
    if (!frames) return win::E_POINTER;
    *frames = s_->dev.rate;
    return s_->initialized ? win::S_OK : wa::AUDCLNT_E_NOT_INITIALIZED;
  }
  win::HRESULT GetStreamLatency(int64_t* latency) {
    if (!latency) return win::E_POINTER;
    *latency = 100000;
    return win::S_OK;
  }
  win::HRESULT GetCurrentPadding(uint32_t* frames) {
    if (!frames) return win::E_POINTER;
    std::lock_guard lock(s_->mu);
    *frames = static_cast<uint32_t>(std::min<uint64_t>(s_->availableLocked(), s_->dev.rate));
    return win::S_OK;
  }
  win::HRESULT IsFormatSupported(int32_t, const wa::WAVEFORMATEX* format,
                                 wa::WAVEFORMATEX** closest) {
    if (closest) *closest = nullptr;
    return matchesMix(format) ? win::S_OK : wa::AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  win::HRESULT GetMixFormat(wa::WAVEFORMATEX** out) {
    if (auto f = Enter("IAudioClient::GetMixFormat")) return *f;
    if (!out) return win::E_POINTER;
    *out = nullptr;
    // Sleeps without the stream's lock, so other calls on the stream are not held up.
    if (s_->dev.formatDelay.count() > 0) std::this_thread::sleep_for(s_->dev.formatDelay);
    // The caller owns this block and frees it with CoTaskMemFree.
    auto* x = static_cast<wa::WAVEFORMATEXTENSIBLE*>(
        win::ole32::CoTaskMemAlloc(sizeof(wa::WAVEFORMATEXTENSIBLE)));
    if (!x) return win::E_OUTOFMEMORY;
    std::memset(x, 0, sizeof *x);
    x->Format.wFormatTag = wa::WAVE_FORMAT_EXTENSIBLE;
    x->Format.nChannels = s_->dev.channels;
    x->Format.nSamplesPerSec = s_->dev.rate;
    x->Format.nBlockAlign = static_cast<uint16_t>(s_->blockAlign());
    x->Format.nAvgBytesPerSec = s_->dev.rate * s_->blockAlign();
    x->Format.wBitsPerSample = s_->dev.bits;
    // Counts only the bytes that follow the basic header.
    x->Format.cbSize = sizeof(wa::WAVEFORMATEXTENSIBLE) - sizeof(wa::WAVEFORMATEX);
    x->wValidBitsPerSample = s_->dev.bits;
    x->dwChannelMask = s_->dev.channels == 2 ? wa::SPEAKER_FRONT_LEFT | wa::SPEAKER_FRONT_RIGHT : 0;
    x->SubFormat =
        s_->dev.bits == 32 ? wa::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : wa::KSDATAFORMAT_SUBTYPE_PCM;
    *out = &x->Format;
    return win::S_OK;
  }
  win::HRESULT GetDevicePeriod(int64_t* def, int64_t* min) {
    // In units of 100 ns: 10 ms, the same as period(), and 3 ms as the minimum.
    if (def) *def = 100000;
    if (min) *min = 30000;
    return win::S_OK;
  }
  win::HRESULT Start() {
    if (auto f = Enter("IAudioClient::Start")) return *f;
    std::lock_guard lock(s_->mu);
    if (!s_->initialized) return wa::AUDCLNT_E_NOT_INITIALIZED;
    if (s_->started) return wa::AUDCLNT_E_NOT_STOPPED;
    s_->started = true;
    s_->startedAt = std::chrono::steady_clock::now();
    return win::S_OK;
  }
  win::HRESULT Stop() {
    if (auto f = Enter("IAudioClient::Stop")) return *f;
    std::lock_guard lock(s_->mu);
    if (!s_->initialized) return wa::AUDCLNT_E_NOT_INITIALIZED;
    if (!s_->started) return win::S_FALSE;
    // Must come before started is cleared, because elapsedLocked adds the current run only while
    // it is set. Stopped time adds no frames, and those already waiting can still be read.
    s_->elapsedBefore = s_->elapsedLocked();
    s_->started = false;
    return win::S_OK;
  }
  win::HRESULT Reset() { return E_NOTIMPL; }
  win::HRESULT SetEventHandle(win::HANDLE) { return E_NOTIMPL; }
  win::HRESULT GetService(const win::GUID* iid, void** out) {
    if (auto f = Enter("IAudioClient::GetService")) return *f;
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (!iid) return win::E_INVALIDARG;
    if (!s_->initialized) return wa::AUDCLNT_E_NOT_INITIALIZED;
    // Each successful call makes another capture client on the same Stream, so they share one
    // position and one held packet. Their shared_ptr keeps the Stream alive without the audio
    // client.
    if (*iid != wa::IID_IAudioCaptureClient) return win::E_NOINTERFACE;
    *out = (new CaptureClient(s_))->Ptr();
    return win::S_OK;
  }

  std::shared_ptr<Stream> s_;
};

class Device : public ComObject {
 public:
  explicit Device(PlaybackDevice dev)
      : ComObject({Method<&Device::Activate>(), Method<&Device::OpenPropertyStore>(),
                   Method<&Device::GetId>(), Method<&Device::GetState>()},
                  {wa::IID_IMMDevice}),
        dev_(dev) {}

 private:
  win::HRESULT Activate(const win::GUID* iid, win::DWORD context, void* params, void** out) {
    (void)params;
    if (auto f = Enter("IMMDevice::Activate")) return *f;
    if (!out) return win::E_POINTER;
    *out = nullptr;
    // Tests one bit, so a combination of contexts that includes the in-process server is accepted.
    if (!iid || (context & win::ole32::CLSCTX_INPROC_SERVER) == 0) return win::E_INVALIDARG;
    if (*iid != wa::IID_IAudioClient) return win::E_NOINTERFACE;
    *out = (new AudioClient(dev_))->Ptr();
    return win::S_OK;
  }
  win::HRESULT OpenPropertyStore(win::DWORD, void** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  win::HRESULT GetId(char16_t** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  win::HRESULT GetState(win::DWORD* out) {
    if (!out) return win::E_POINTER;
    *out = 1;  // DEVICE_STATE_ACTIVE
    return win::S_OK;
  }

  // A copy, so a later SetPlaybackDevice does not alter devices already handed out or their
  // streams.
  PlaybackDevice dev_;
};

class Enumerator : public ComObject {
 public:
  Enumerator()
      : ComObject(
            {Method<&Enumerator::EnumAudioEndpoints>(),
             Method<&Enumerator::GetDefaultAudioEndpoint>(), Method<&Enumerator::GetDevice>(),
             Method<&Enumerator::RegisterCallback>(), Method<&Enumerator::UnregisterCallback>()},
            {wa::IID_IMMDeviceEnumerator}) {}

 private:
  win::HRESULT EnumAudioEndpoints(int32_t, win::DWORD, void** out) {
    // Cleared even though the call fails, so the caller is not left with a stray pointer.
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  win::HRESULT GetDefaultAudioEndpoint(int32_t flow, int32_t role, void** out) {
    (void)role;
    if (auto f = Enter("IMMDeviceEnumerator::GetDefaultAudioEndpoint")) return *f;
    if (!out) return win::E_POINTER;
    *out = nullptr;
    PlaybackDevice dev;
    {
      // Held just for the copy; the device object is built after it is released.
      std::lock_guard lock(state().mu);
      dev = state().device;
    }
    // Only a playback device is simulated; a machine without one answers so.
    if (flow != wa::eRender || !dev.present) return wa::E_NOTFOUND;
    *out = (new Device(dev))->Ptr();
    return win::S_OK;
  }
  win::HRESULT GetDevice(const char16_t*, void** out) {
    if (out) *out = nullptr;
    return wa::E_NOTFOUND;
  }
  win::HRESULT RegisterCallback(void*) { return E_NOTIMPL; }
  win::HRESULT UnregisterCallback(void*) { return E_NOTIMPL; }
};

void registerEnumerator() {
  RegisterComClass(wa::CLSID_MMDeviceEnumerator, [](const win::GUID& iid, void** out) {
    // Asking for IUnknown works too, as COM clients may create an object that way first.
    if (iid != wa::IID_IMMDeviceEnumerator && iid != win::IID_IUnknown) return win::E_NOINTERFACE;
    *out = (new Enumerator())->Ptr();
    return win::S_OK;
  });
}

}  // namespace

void SetPlaybackDevice(PlaybackDevice d) {
  std::lock_guard lock(state().mu);
  state().device = d;
}

// Depends on nothing but its arguments, so the expected samples can be computed again from a
// captured packet's first frame.
float DesktopSound(uint64_t frame, uint32_t rate, uint16_t channel) {
  // The rate is tested first because inRest divides by a number derived from it.
  if (rate == 0 || inRest(frame, rate)) return 0;
  double t = static_cast<double>(frame) / rate;
  uint64_t noteFrames = static_cast<uint64_t>(kNote * rate);
  double within = static_cast<double>(frame % noteFrames) / rate;
  // The tune starts again after eight notes, or 2 s: at 48000 Hz frame 12000 begins note 1 and
  // frame 96000 is note 0 again.
  size_t note = static_cast<size_t>(frame / noteFrames) % std::size(kNotes);
  // Soft edges, so the notes do not click.
  double env = std::min({1.0, within / 0.005, (kTone - within) / 0.010});
  // Channel 0 is louder, so swapped or mixed channels show in the samples.
  double amp = channel == 0 ? 0.30 : 0.24;
  return static_cast<float>(amp * env * std::sin(2 * std::numbers::pi * kNotes[note] * t));
}

// Returns a copy made under the lock, so the caller can read it while capture goes on.
std::vector<CapturedPacket> CapturedPackets() {
  std::lock_guard lock(state().mu);
  return {state().packets.begin(), state().packets.end()};
}

namespace detail {

void registerAudio(Table&) {
  registerEnumerator();
}

void resetAudio() {
  {
    // The block ends before the class is registered, so this lock is not held during that call.
    std::lock_guard lock(state().mu);
    state().device = PlaybackDevice{};
    state().packets.clear();
  }
  registerEnumerator();
}

}  // namespace detail

}  // namespace winsim
