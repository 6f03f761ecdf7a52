// The simulated playback device: the default render endpoint of Windows'
// Core Audio, whose loopback capture delivers, at the real pace, the tune
// the simulated desktop keeps playing (notes with short rests between them;
// packets that fall into a rest are flagged silent). Faults go through
// winsim::Fail with the method's name ("IAudioClient::Initialize").
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace winsim {

struct PlaybackDevice {
  bool present = true;  // false: there is no playback device
  uint32_t rate = 48000;
  uint16_t channels = 2;
  uint16_t bits = 32;  // 32: float samples; 16: signed integers
  // How long IAudioClient::GetMixFormat takes to answer.
  std::chrono::milliseconds formatDelay{0};
  // Every n-th GetBuffer hands out a packet of 0 frames (0: never).
  uint32_t emptyPacketEvery = 0;
};
// Takes effect for audio clients activated from then on; Reset restores the
// default (48,000 Hz stereo float).
void SetPlaybackDevice(PlaybackDevice d);

// The tune, in [-1, 1], at a frame of a stream of the given rate.
float DesktopSound(uint64_t frame, uint32_t rate, uint16_t channel);

// What the capture clients have handed out since Reset, in order (the
// latest 10,000 packets).
struct CapturedPacket {
  uint64_t firstFrame;  // position in the stream
  uint32_t frames;
  bool silent;
};
std::vector<CapturedPacket> CapturedPackets();

}  // namespace winsim
