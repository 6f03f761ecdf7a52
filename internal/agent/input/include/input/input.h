// Injection of the technician's mouse and keyboard events into the
// interactive session with SendInput. Keys go in as hardware scan codes, so
// the local keyboard layout decides the characters.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/messages.h"
#include "screen/screen.h"

namespace agent::input {

// Injects one event. area is the rectangle the technician is shown, in
// virtual-desktop pixels; positions in the event are fractions of it.
// Unknown kinds and keys inject nothing and are no error.
base::MaybeError Apply(const protocol::Input& ev, const screen::Rect& area);

// Whether a "key" event with this code injects anything (the key map knows
// it).
bool KnownKey(std::string_view code);

// One line about the event for the log-only input mode.
std::string Describe(const protocol::Input& ev);

}  // namespace agent::input
