// One Opus packet and how long it lasts: what the system audio capture
// hands to the publisher's audio track.
#pragma once

#include <cstdint>
#include <vector>

#include "base/sync.h"

namespace agent::stream {

struct OpusSample {
  std::vector<uint8_t> data;
  base::Duration duration{0};
};

}  // namespace agent::stream
