// Technicians' names as the agent's user sees them, and telling them apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace signalserver {

// A technician's name as the agent's user will see it: without control,
// line-break and bidirectional-override characters, without any that
// Unicode marks default-ignorable (zero-width, soft hyphen, variation
// selectors, tags, fillers, ...) or « », white space collapsed, at most
// maxChars characters (invalid UTF-8 reads as U+FFFD). Empty when nothing
// is left.
std::string CleanName(std::string_view name, size_t maxChars);

// What a name looks like, for telling technicians apart: two names with
// the same skeleton may be taken for each other on the user's screen
// (compatibility forms folded as NFKC does, then Unicode's confusable
// skeleton, case ignored). "Ana", "ANA", "Аna" with a Cyrillic А and "Ａｎａ"
// in full width have one skeleton.
std::string NameSkeleton(std::string_view name);

}  // namespace signalserver
