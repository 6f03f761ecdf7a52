/*
 * Converts text between UTF-8 and UTF-16. Malformed pieces become U+FFFD and the conversion goes
 * on, but a NUL on the way to UTF-16 empties the whole result. The bounded Utf8 finds the end of
 * the text and leaves the conversion to the other overload.
 */
#include "win/text.h"

#include "base/format.h"

namespace win {

std::u16string Utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    i += r.len;
    int32_t cp = r.cp < 0 ? 0xFFFD : r.cp;
    // The caller sees the same empty string for a refused text as for an empty one.
    if (cp == 0) return {};
    if (cp >= 0x10000) {
      // For U+1F600 this leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200,
      // give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

namespace {
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::string Utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    uint32_t u = s[i];
    // The length is tested before s[i + 1] is read, so a high surrogate at the end counts as
    // unpaired.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      i++;
    } else if (u >= 0xD800 && u < 0xE000) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

std::string Utf8(const char16_t* s, size_t max) {
  if (!s) return {};
  size_t n = 0;
  while (n < max && s[n] != 0) n++;
  return Utf8(std::u16string_view(s, n));
}

}  // namespace win
