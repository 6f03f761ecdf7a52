// ffmpeg's standard output, whatever it holds, read as Ogg Opus.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 64 + 1;
  base::BytesReader r(std::vector<uint8_t>(data + 1, data + size), chunk);
  base::Scope scope;
  base::Queue<agent::audio::Sample> packets(1 << 20);
  (void)agent::audio::readOpus(scope, r, packets);
  return 0;
}
