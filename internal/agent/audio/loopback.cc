// WASAPI loopback capture of the default playback device, through the COM
// objects' method tables.
#include <cstring>

#include "audio/audio.h"
#include "base/log.h"
#include "win/api.h"
#include "win/audio.h"
#include "win/com.h"
#include "win/error.h"

namespace agent::audio {

namespace {

namespace wa = win::audio;
using namespace std::chrono_literals;

// With a poll every 10 ms, a one-second buffer leaves room for the hand-over to ffmpeg to block
// for a while before the device has to drop sound.
constexpr int64_t kBufferDuration = 10'000'000;  // one second, in 100 ns units
constexpr auto kPoll = 10ms;

}  // namespace

// Hands the format over before the stream is set up, so that Start can launch ffmpeg meanwhile. A
// failure up to that point reaches Start as a queue closed without a value; a later one travels as
// the returned error, through the pipe, to ffmpeg's outcome.
base::MaybeError doCapture(const base::Scope& scope, pcmPipe& pcm, const formatQueue& formats) {
  // The task is one thread for its whole life, so COM's per-thread state
  // stays with it.
  win::HRESULT hr = win::ole32::CoInitializeEx(nullptr, win::ole32::COINIT_MULTITHREADED);
  // The cleanup guard does not exist yet, so this exit closes the queue itself; otherwise Start
  // would wait out its whole deadline. S_FALSE is a success code that has to be balanced, yet it
  // ends the capture too.
  if (hr != win::S_OK) {
    if (hr == win::S_FALSE) win::ole32::CoUninitialize();  // it still counts
    formats.Close();
    return win::HResultError("CoInitializeEx", hr);
  }

  void* enumerator = nullptr;
  void* device = nullptr;
  void* client = nullptr;
  void* capture = nullptr;
  wa::WAVEFORMATEX* mix = nullptr;
  bool started = false;
  // Declared after the pointers it reads, so it runs on each return below while they still exist.
  // The interfaces go in reverse order of acquisition, and before CoUninitialize, which must come
  // after the last COM call.
  struct cleanup {
    std::function<void()> f;
    ~cleanup() { f(); }
  } down{[&] {
    if (started) win::mcall(client, wa::IAudioClient::Stop);
    win::release(capture);
    win::release(client);
    win::release(device);
    win::release(enumerator);
    if (mix) win::ole32::CoTaskMemFree(mix);
    win::ole32::CoUninitialize();
    formats.Close();  // without a value when it never got one
  }};

  hr = win::ole32::CoCreateInstance(&wa::CLSID_MMDeviceEnumerator, nullptr, win::ole32::CLSCTX_ALL,
                                    &wa::IID_IMMDeviceEnumerator, &enumerator);
  if (!win::Succeeded(hr)) return win::HResultError("CoCreateInstance", hr);
  hr = win::mcall(enumerator, wa::IMMDeviceEnumerator::GetDefaultAudioEndpoint, wa::eRender,
                  wa::eConsole, &device);
  if (!win::Succeeded(hr)) return win::HResultError("GetDefaultAudioEndpoint", hr);
  hr = win::mcall(device, wa::IMMDevice::Activate, &wa::IID_IAudioClient, win::ole32::CLSCTX_ALL,
                  static_cast<void*>(nullptr), &client);
  if (!win::Succeeded(hr)) return win::HResultError("Activate", hr);
  hr = win::mcall(client, wa::IAudioClient::GetMixFormat, &mix);
  if (!win::Succeeded(hr)) return win::HResultError("GetMixFormat", hr);
  // Success with a null pointer counts as a failure, because the fields are read next.
  if (!mix) return win::HResultError("GetMixFormat", win::E_POINTER);

  formats.TryPut(format{mix->nSamplesPerSec, mix->nChannels, mix->wBitsPerSample == 32});
  formats.Close();
  // Bytes in one frame over all channels: 8 for 32-bit stereo, so a packet of 480 frames takes
  // 3,840 bytes.
  const size_t blockAlign = mix->nBlockAlign;

  // Loopback works only in shared mode, where the period has to be 0. Passing the device's own mix
  // format keeps the samples as announced to ffmpeg.
  hr =
      win::mcall(client, wa::IAudioClient::Initialize, wa::AUDCLNT_SHAREMODE_SHARED,
                 wa::AUDCLNT_STREAMFLAGS_LOOPBACK, kBufferDuration, int64_t{0},
                 static_cast<const wa::WAVEFORMATEX*>(mix), static_cast<const win::GUID*>(nullptr));
  if (!win::Succeeded(hr)) return win::HResultError("Initialize", hr);
  hr = win::mcall(client, wa::IAudioClient::GetService, &wa::IID_IAudioCaptureClient, &capture);
  if (!win::Succeeded(hr)) return win::HResultError("GetService", hr);
  hr = win::mcall(client, wa::IAudioClient::Start);
  if (!win::Succeeded(hr)) return win::HResultError("Start", hr);
  started = true;

  while (!scope.Done()) {
    if (!base::Sleep(scope, kPoll)) break;
    for (;;) {
      uint32_t next = 0;
      hr = win::mcall(capture, wa::IAudioCaptureClient::GetNextPacketSize, &next);
      if (!win::Succeeded(hr)) return win::HResultError("GetNextPacketSize", hr);
      if (next == 0) break;

      uint8_t* data = nullptr;
      uint32_t frames = 0;
      win::DWORD flags = 0;
      hr = win::mcall(capture, wa::IAudioCaptureClient::GetBuffer, &data, &frames, &flags,
                      static_cast<uint64_t*>(nullptr), static_cast<uint64_t*>(nullptr));
      if (!win::Succeeded(hr)) return win::HResultError("GetBuffer", hr);
      // Copied so that the device's buffer can go back before the pipe write, which may block for
      // as long as ffmpeg is slow.
      std::vector<uint8_t> pcmBytes(size_t{frames} * blockAlign);
      // A silent packet's buffer holds nothing meaningful: it stays zeros.
      if (!(flags & wa::AUDCLNT_BUFFERFLAGS_SILENT) && data && !pcmBytes.empty())
        std::memcpy(pcmBytes.data(), data, pcmBytes.size());
      hr = win::mcall(capture, wa::IAudioCaptureClient::ReleaseBuffer, frames);
      if (!win::Succeeded(hr)) return win::HResultError("ReleaseBuffer", hr);

      if (pcmBytes.empty()) continue;
      if (auto st = pcm.Write(scope, pcmBytes); !st) {
        // A write cut short by the scope's end is a normal stop; otherwise the broken pipe is the
        // outcome.
        if (scope.Done()) return std::nullopt;
        return st.error();
      }
    }
  }
  return std::nullopt;
}

// Closes the pipe on success as well as on failure, since ffmpeg would otherwise wait for input
// for ever.
void captureLoopback(const base::Scope& scope, pcmPipe& pcm, const formatQueue& formats) {
  base::MaybeError err = doCapture(scope, pcm, formats);
  // The line comes first: closing the pipe lets the capture end, and the
  // session may then end the scope before it could be written.
  if (err && !scope.Done()) base::Logf("captura de audio: {}", *err);
  pcm.CloseWithError(err);
}

}  // namespace agent::audio
