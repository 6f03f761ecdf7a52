// Unicode facts about the characters of names that reach the local user.
#pragma once

#include <string>

namespace base {

// True for the code points that Unicode marks Default_Ignorable_Code_Point:
// they show nothing by themselves (soft hyphens, joiners, variation
// selectors, tag characters, Hangul fillers, ...), so two names that differ
// only by them look the same.
bool DefaultIgnorable(char32_t c);

// Appends c in UTF-8.
void AppendUTF8(std::string& out, char32_t c);

}  // namespace base
