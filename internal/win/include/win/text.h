// UTF-8 <-> UTF-16 for texts handed to and read from Windows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace win {

// The UTF-16 form of a text (c_str() is NUL-terminated). Invalid UTF-8 turns
// into U+FFFD. A text with a NUL character cannot be passed to Windows
// whole, so it gives the empty text instead of a silently shortened one.
std::u16string Utf16(std::string_view s);

// The UTF-8 form of UTF-16 units up to the first NUL or max units, whichever
// comes first; unpaired surrogates turn into U+FFFD.
std::string Utf8(const char16_t* s, size_t max);
std::string Utf8(std::u16string_view s);

}  // namespace win
