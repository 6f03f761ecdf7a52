// Remote input routing: what the agent does with each event the technician
// sends on the data channels, by the -input option.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "protocol/messages.h"
#include "screen/screen.h"

namespace cmd::agent {

namespace screen = ::agent::screen;

using inputFunc = std::function<void(const protocol::Input&)>;

// "log": describe each event in the log, inject nothing; "off": ignore
// events; anything else: inject them onto the area being shown, but only
// while the server says a technician controls (the flag). The handler is
// called on the data channels' threads; the area is read anew for every
// event. area and controlled must outlive the handler.
inputFunc inputHandler(const std::string& mode, std::function<screen::Rect()> area,
                       const std::atomic<bool>& controlled);

}  // namespace cmd::agent
