// The data channel establishment protocol's messages (RFC 8832): the open
// request that names a channel and the acknowledgement that answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtc/transport.h"

namespace rtc::dcep {

inline constexpr uint8_t kAck = 0x02;
inline constexpr uint8_t kOpen = 0x03;

// The DATA_CHANNEL_OPEN message for a channel.
std::vector<uint8_t> OpenMessage(const DataChannelParams& p);
// The channel a DATA_CHANNEL_OPEN message asks for; none when it is short,
// of another type or its label and protocol overrun it.
std::optional<DataChannelParams> ParseOpen(std::span<const uint8_t> m);

}  // namespace rtc::dcep
