/*
 * Turns text and numbers into printable form. ValidUTF8 and Quote both step through their input by
 * the length DecodeRune reports, which is at least 1 even for a bad byte, so they always advance
 * and differ only in what they write for each piece.
 */
#include "base/format.h"

#include <fmt/format.h>

namespace base {

// Decodes the character at i, which must be below s.size(). Anything malformed gives code point -1
// and length 1, so the caller resumes at the very next byte.
Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t cp, min;
  // 0xC0 and 0xC1 are left out because they could only begin an overlong form of an ASCII
  // character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes
  // must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp < 0) {
      // Writes U+FFFD once for each bad byte, so the result can be longer than the input.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

namespace {

// Go's strconv.IsPrint without the full Unicode tables: letters, marks,
// numbers, punctuation and symbols are printable; spaces other than U+0020,
// controls, format characters, private use, surrogates and non-characters
// are not. The ranges below are the non-printing ones that occur in text.
bool isPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Masks off the lowest bit, so this matches the last two code points of every plane, such as
  // 0xFFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;  // supplementary private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp < 0) {
      // Shows the raw byte, as there is no code point to print.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r.cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (isPrint(r.cp)) {
          out.append(s.substr(i, r.len));
        } else if (r.cp < 0x80) {
          out += fmt::format("\\x{:02x}", r.cp);
        } else if (r.cp < 0x10000) {
          out += fmt::format("\\u{:04x}", r.cp);
        } else {
          out += fmt::format("\\U{:08x}", r.cp);
        }
    }
    i += r.len;
  }
  out += '"';
  return out;
}

std::string Hex32(uint32_t code) {
  // Pads to eight digits: 5 becomes 0x00000005.
  return fmt::format("0x{:08X}", code);
}

std::string Fixed3(double v) {
  return fmt::format("{:.3f}", v);
}

}  // namespace base
