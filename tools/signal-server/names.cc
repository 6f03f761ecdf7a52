#include "names.h"

#include <cctype>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include "base/format.h"

namespace signalserver {

namespace {

std::string lowerASCII(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isLineOrSpace(int32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Characters that would let a name pass for another or break the text
// around it on the user's screen.
bool isDropped(int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;  // control
  // Nothing to see, whatever the font (soft hyphens, joiners, variation
  // selectors, tags, Hangul fillers, ...): Unicode's own list, so that new
  // ones come with the library.
  if (u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  switch (cp) {
    case 0xAB:
    case 0xBB:  // « », which frame names in the agent's texts
    case 0x061C:
    case 0x200E:
    case 0x200F:  // bidirectional marks
    case 0x200B:
    case 0x200C:
    case 0x200D:
    case 0x2060:
    case 0xFEFF:
    case 0x180E:  // zero width
      return true;
    default:
      return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);  // overrides
  }
}

void appendUTF8(std::string& out, int32_t cp) {
  auto u = static_cast<uint32_t>(cp);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

}  // namespace

std::string CleanName(std::string_view name, size_t maxChars) {
  std::string out;
  size_t chars = 0;
  bool space = false;
  for (size_t i = 0; i < name.size() && chars < maxChars;) {
    auto r = base::DecodeRune(name, i);
    i += r.len;
    int32_t cp = r.cp < 0 ? 0xFFFD : r.cp;
    if (isLineOrSpace(cp)) {
      space = !out.empty();
      continue;
    }
    if (isDropped(cp)) continue;
    if (space) {
      out += ' ';
      space = false;
      if (++chars == maxChars) break;
    }
    appendUTF8(out, cp);
    chars++;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string NameSkeleton(std::string_view name) {
  // A checker once configured is safe to use from several threads; so are
  // ICU's normalizers.
  static const USpoofChecker* checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    USpoofChecker* c = uspoof_open(&status);
    return U_SUCCESS(status) ? c : nullptr;
  }();
  static const icu::Normalizer2* nfkc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  static const icu::Normalizer2* nfkcCasefold = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCCasefoldInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
  if (!checker || !nfkc || !nfkcCasefold) return lowerASCII(std::string(name));
  auto skeleton = [&](const icu::UnicodeString& in) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    uspoof_getSkeletonUnicodeString(checker, 0, in, out, &status);
    return U_SUCCESS(status) ? out : in;
  };
  auto normalize = [](const icu::Normalizer2* n, const icu::UnicodeString& in) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(in, status);
    return U_SUCCESS(status) ? out : in;
  };
  // The skeleton alone leaves some compatibility forms as they are:
  // "Ｈｕｇｏ" in full width passed beside "Hugo". So: compatibility forms
  // folded first (NFKC, case kept: full width, mathematical letters,
  // ligatures), then letters that look alike whatever their case ("I" and
  // "l"), then case and whatever compatibility forms the skeleton made (NFKC
  // case folding), then look-alikes of what folding made. Folding case
  // before the first skeleton would make "I" an "i", which no longer looks
  // like "l".
  std::string out;
  skeleton(normalize(nfkcCasefold, skeleton(normalize(nfkc, text)))).toUTF8String(out);
  return out;
}

}  // namespace signalserver
