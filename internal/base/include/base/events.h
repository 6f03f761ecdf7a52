// Signs for programs: when the environment names a destination in
// SOPORTE_EVENTS, each Event is written there as one line of JSON,
// {"event":"<name>", ...fields}. Log lines are for people and may be
// reworded; tools and tests wait for these instead. SOPORTE_EVENTS is a file
// to append to, or "-" for standard error (the lines carry no date, so a
// reader tells them from log lines by the opening brace).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

void Event(std::string_view name, const nlohmann::json& fields = nlohmann::json::object());

// Where events go from now on ("" for nowhere); for tests. Without a call,
// the destination is read from SOPORTE_EVENTS on the first event.
void EventsTo(const std::string& destination);

}  // namespace base
