// A message on the input data channels, whatever it holds, through the whole
// input path: decoding, the move filter, and the conversion of positions,
// buttons, wheel amounts and key names into injected input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "input/input.h"
#include "stream/input.h"
#include "winsim/winsim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the area shown to the technician.
  static const agent::screen::Rect areas[] = {
      {0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}, {0, 0, 1, 1}, {1920, -200, 2560, 1440}};
  const agent::screen::Rect area = areas[data[0] % 4];
  static int runs = 0;
  if (++runs % 1000 == 0) winsim::Reset();  // the simulated desktop keeps what was typed
  agent::stream::inputHandler h([&](const protocol::Input& in) {
    (void)agent::input::Describe(in);
    (void)agent::input::Apply(in, area);
  });
  // The rest: one or more messages, split at NUL bytes (as two channels
  // may deliver them one after the other).
  std::span<const uint8_t> rest(data + 1, size - 1);
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); i++) {
    if (i == rest.size() || rest[i] == 0) {
      h.onMessage(true, rest.subspan(start, i - start));
      start = i + 1;
    }
  }
  return 0;
}
