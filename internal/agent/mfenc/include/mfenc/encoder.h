// H.264 with the Media Foundation encoder transform that ships with Windows,
// set up for live screen streaming: constant bit rate, Baseline, progressive,
// a fixed group of pictures, one worker thread, and a bit rate that can be
// changed while it runs. Every frame in drains all the output the transform
// has ready, so a picture leaves in the same call as its frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"

namespace agent::mfenc {

class Encoder;

// An encoder for width x height NV12 frames (both even) at fps frames per
// second (30 when 0 or less), bitrate bits per second, a key frame every gop
// frames (0 or less: practically never).
base::Result<std::unique_ptr<Encoder>> New(int64_t width, int64_t height, int64_t fps,
                                           int64_t bitrate, int64_t gop);

class Encoder {
 public:
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  // One NV12 frame (at least NV12Size bytes; the rest is ignored) in; the
  // access units the transform produced for it out, each one picture in
  // Annex B form exactly as the transform delivers it (possibly none).
  base::Result<std::vector<std::vector<uint8_t>>> Encode(std::span<const uint8_t> frame);
  // The same with the frame written by fill straight into the transform's
  // input buffer (NV12Size bytes), so it is not copied on its way in. fill
  // runs under the encoder's lock: Close waits for it.
  base::Result<std::vector<std::vector<uint8_t>>> EncodeWith(
      const std::function<void(uint8_t* nv12)>& fill);
  // A new target for the running encoder, in bits per second.
  base::Status SetBitrate(int64_t bitrate);
  // Ends the encoder; pictures still inside the transform are discarded.
  // Safe to call more than once and from any thread.
  void Close();

  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  int64_t FPS() const { return fps_; }
  int64_t NV12Size() const { return nv12Size_; }
  int64_t OutMax() const { return outMax_; }

 private:
  friend base::Result<std::unique_ptr<Encoder>> New(int64_t, int64_t, int64_t, int64_t, int64_t);
  Encoder() = default;

  void configureCodec(int64_t bitrate, int64_t gop);
  base::Status setOutputType(int64_t bitrate);
  base::Status setInputType();
  base::Result<std::vector<std::vector<uint8_t>>> encodeLocked(
      const std::function<void(uint8_t*)>& fill);
  base::Result<std::vector<std::vector<uint8_t>>> drainLocked();
  void releaseTransform();

  void* transform_ = nullptr;  // IMFTransform; null once closed
  int64_t width_ = 0;
  int64_t height_ = 0;
  int64_t fps_ = 0;
  int64_t nv12Size_ = 0;
  int64_t outMax_ = 0;
  int64_t frame_ = 0;  // index of the next input frame
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace agent::mfenc
