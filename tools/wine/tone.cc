// Plays a steady 440 Hz sine through the default playback device, for the
// sound checks under Wine: the sound a user's computer would be playing.
//
//   tone [seconds]      (default: until stopped)
//
// Writes one line once the device is open and the first buffers are
// queued; exits 1 when the device cannot be opened.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

#include "win/proc.h"

namespace {

using win::DWORD;
using win::Proc;
using win::UINT;
using win::WORD;
using HWAVEOUT = uintptr_t;

struct WaveFormat {  // WAVEFORMATEX
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};

struct WaveHeader {  // WAVEHDR
  char* lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  uintptr_t dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  WaveHeader* lpNext;
  uintptr_t reserved;
};
static_assert(sizeof(WaveHeader) == 48);

constexpr const char* kDll = "winmm.dll";
const Proc<UINT(HWAVEOUT*, UINT, const WaveFormat*, uintptr_t, uintptr_t, DWORD)> waveOutOpen{
    kDll, "waveOutOpen"};
const Proc<UINT(HWAVEOUT, WaveHeader*, UINT)> waveOutPrepareHeader{kDll, "waveOutPrepareHeader"};
const Proc<UINT(HWAVEOUT, WaveHeader*, UINT)> waveOutWrite{kDll, "waveOutWrite"};

constexpr UINT kWaveMapper = 0xFFFFFFFF;
constexpr DWORD kDone = 1;  // WHDR_DONE
constexpr int kRate = 48000;
constexpr int kFrames = kRate / 10;  // 100 ms a buffer

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0;
  WaveFormat fmt{1, 2, kRate, kRate * 4, 4, 16, 0};  // PCM, 16-bit stereo
  HWAVEOUT out = 0;
  if (UINT r = waveOutOpen(&out, kWaveMapper, &fmt, 0, 0, 0); r != 0) {
    std::fprintf(stderr, "tone: waveOutOpen: %u\n", r);
    return 1;
  }
  std::vector<std::vector<int16_t>> buffers(4, std::vector<int16_t>(kFrames * 2));
  std::vector<WaveHeader> headers(buffers.size());
  int64_t n = 0;
  auto fill = [&](size_t i) {
    for (int f = 0; f < kFrames; f++, n++) {
      double v = 0.25 * std::sin(2 * std::numbers::pi * 440.0 * double(n) / kRate);
      buffers[i][2 * f] = buffers[i][2 * f + 1] = int16_t(std::lround(v * 32767));
    }
    headers[i] = {};
    headers[i].lpData = reinterpret_cast<char*>(buffers[i].data());
    headers[i].dwBufferLength = kFrames * 4;
    waveOutPrepareHeader(out, &headers[i], sizeof(WaveHeader));
    waveOutWrite(out, &headers[i], sizeof(WaveHeader));
  };
  for (size_t i = 0; i < buffers.size(); i++) fill(i);
  std::printf("tone: 440 Hz\n");
  std::fflush(stdout);
  while (seconds <= 0 || double(n) < seconds * kRate) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (size_t i = 0; i < buffers.size(); i++)
      if (headers[i].dwFlags & kDone) fill(i);
  }
  return 0;
}
