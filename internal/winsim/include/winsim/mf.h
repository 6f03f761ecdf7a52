// The control panel of the simulated H.264 encoder transform
// (CLSID_CMSH264EncoderMFT): what tests can see of the live transforms and
// the ways they can make one behave like a different Windows installation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace winsim {

// One live encoder transform, as its settings and traffic stand now.
struct H264EncoderInfo {
  // From the output type (0 while unset).
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fpsNum = 0;
  uint32_t fpsDen = 0;
  uint32_t avgBitrate = 0;  // MF_MT_AVG_BITRATE
  uint32_t profile = 0;     // MF_MT_MPEG2_PROFILE
  bool inputTypeSet = false;
  // ICodecAPI properties; none while never set.
  std::optional<uint32_t> meanBitrate;
  std::optional<uint32_t> rateControlMode;
  std::optional<uint32_t> gop;
  std::optional<uint32_t> workerThreads;
  // The bit rate the encoder runs at now, in bits per second.
  uint32_t effectiveBitrate = 0;
  // Streaming messages seen.
  bool beginStreaming = false;
  bool startOfStream = false;
  bool endOfStream = false;
  bool endStreaming = false;
  // Input samples accepted, with the time stamps and durations (100 ns) of
  // the first kSamplesKept: a long run's records do not grow without end.
  static constexpr size_t kSamplesKept = 1024;
  int64_t inputs = 0;
  std::vector<int64_t> sampleTimes;
  std::vector<int64_t> sampleDurations;
  int64_t outputs = 0;
  uint32_t lastOutputBufferSize = 0;  // the maximum length of the last output buffer
};

// The live transforms in creation order.
std::vector<H264EncoderInfo> H264Encoders();

// Behaviour of transforms created from now on; Reset restores the defaults.
struct H264Behaviour {
  // cbSize reported by GetOutputStreamInfo; none: the transform's own figure.
  std::optional<uint32_t> outputStreamSize;
  // Whether QueryInterface answers ICodecAPI.
  bool codecAPI = true;
  // Pictures the transform holds back before the first output (a transform
  // that is not in low-latency mode).
  int32_t delay = 0;
};
void SetH264Behaviour(H264Behaviour b);

}  // namespace winsim
