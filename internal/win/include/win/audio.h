// Windows Core Audio (WASAPI) as the loopback capture uses it: the wave
// format records, the interfaces' GUIDs and method positions, and the
// constants, written from Microsoft's documentation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/com.h"
#include "win/types.h"

namespace win::audio {

#pragma pack(push, 1)
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;  // bytes of format data after this record
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  uint16_t wValidBitsPerSample;  // a union with wSamplesPerBlock and wReserved
  uint32_t dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(WAVEFORMATEX, wBitsPerSample) == 14);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24);

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
inline constexpr uint32_t SPEAKER_FRONT_LEFT = 0x1;
inline constexpr uint32_t SPEAKER_FRONT_RIGHT = 0x2;

// {00000001-0000-0010-8000-00AA00389B71}
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM{
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {00000003-0000-0010-8000-00AA00389B71}
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT{
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// {BCDE0395-E52F-467C-8E3D-C4579291692E}
inline constexpr GUID CLSID_MMDeviceEnumerator{
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
// {A95664D2-9614-4F35-A746-DE8DB63617E6}
inline constexpr GUID IID_IMMDeviceEnumerator{
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
// {D666063F-1587-4E43-81F1-B948E807363F}
inline constexpr GUID IID_IMMDevice{
    0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
// {1CB9AD4C-DBFA-4C32-B178-C2F568A703B2}
inline constexpr GUID IID_IAudioClient{
    0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
// {C8ADBD64-E71E-48A0-A4DE-185C395CD317}
inline constexpr GUID IID_IAudioCaptureClient{
    0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};

// EDataFlow and ERole.
inline constexpr int32_t eRender = 0;
inline constexpr int32_t eCapture = 1;
inline constexpr int32_t eConsole = 0;

// AUDCLNT_SHAREMODE and stream flags.
inline constexpr int32_t AUDCLNT_SHAREMODE_SHARED = 0;
inline constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x20000;
// Flags of IAudioCaptureClient::GetBuffer.
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

// Results.
inline constexpr HRESULT E_NOTFOUND = static_cast<HRESULT>(0x80070490);  // ERROR_NOT_FOUND
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = static_cast<HRESULT>(0x88890007);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = static_cast<HRESULT>(0x88890009);
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = static_cast<HRESULT>(0x08890001);

// Method positions (after IUnknown's three).
namespace IMMDeviceEnumerator {
inline constexpr size_t EnumAudioEndpoints = 3;
inline constexpr size_t GetDefaultAudioEndpoint = 4;  // (EDataFlow, ERole, IMMDevice**)
inline constexpr size_t GetDevice = 5;
inline constexpr size_t RegisterEndpointNotificationCallback = 6;
inline constexpr size_t UnregisterEndpointNotificationCallback = 7;
}  // namespace IMMDeviceEnumerator
namespace IMMDevice {
inline constexpr size_t Activate = 3;  // (REFIID, DWORD clsctx, PROPVARIANT*, void**)
inline constexpr size_t OpenPropertyStore = 4;
inline constexpr size_t GetId = 5;
inline constexpr size_t GetState = 6;
}  // namespace IMMDevice
namespace IAudioClient {
// (AUDCLNT_SHAREMODE, DWORD flags, REFERENCE_TIME buffer, REFERENCE_TIME
// periodicity, const WAVEFORMATEX*, LPCGUID session)
inline constexpr size_t Initialize = 3;
inline constexpr size_t GetBufferSize = 4;
inline constexpr size_t GetStreamLatency = 5;
inline constexpr size_t GetCurrentPadding = 6;
inline constexpr size_t IsFormatSupported = 7;
inline constexpr size_t GetMixFormat = 8;  // (WAVEFORMATEX**), freed with CoTaskMemFree
inline constexpr size_t GetDevicePeriod = 9;
inline constexpr size_t Start = 10;
inline constexpr size_t Stop = 11;
inline constexpr size_t Reset = 12;
inline constexpr size_t SetEventHandle = 13;
inline constexpr size_t GetService = 14;  // (REFIID, void**)
}  // namespace IAudioClient
namespace IAudioCaptureClient {
// (BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
// UINT64* qpcPosition)
inline constexpr size_t GetBuffer = 3;
inline constexpr size_t ReleaseBuffer = 4;      // (UINT32 frames)
inline constexpr size_t GetNextPacketSize = 5;  // (UINT32*)
}  // namespace IAudioCaptureClient

}  // namespace win::audio
