// Text forms shared by every log line and error message: Go's %q quoting,
// result codes as 0x%08X and fixed three-decimal numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// A double-quoted text with special characters escaped the way Go's %q does:
// \a \b \f \n \r \t \v \\ \", other control and non-printing characters as
// \xNN, \uNNNN or \UNNNNNNNN, and bytes that are not valid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// "0x%08X": a 32-bit result code (HRESULT, Windows error) in upper-case hex.
std::string Hex32(uint32_t code);

// "%.3f".
std::string Fixed3(double v);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string ValidUTF8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or {-1, 1} for an invalid byte (overlong forms and surrogates included).
struct Rune {
  int32_t cp;
  size_t len;
};
Rune DecodeRune(std::string_view s, size_t i);

}  // namespace base
