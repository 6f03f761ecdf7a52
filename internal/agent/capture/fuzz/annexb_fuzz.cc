// ffmpeg's standard output, whatever it holds, cut into pictures.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/ffmpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, so start codes straddle reads.
  size_t chunk = data[0] % 16 + 1;
  base::BytesReader r(std::vector<uint8_t>(data + 1, data + size), chunk);
  base::Scope scope;
  base::Queue<agent::capture::Frame> frames(1 << 20);
  (void)agent::capture::readFrames(scope, r, frames);
  while (auto f = frames.TryTake()) {
    if (f->size() < 5 || (*f)[0] != 0 || (*f)[1] != 0 || (*f)[2] != 0 || (*f)[3] != 1)
      __builtin_trap();  // every picture begins with a four-byte start code
  }
  return 0;
}
