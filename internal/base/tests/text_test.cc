#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "base/format.h"

namespace base {
namespace {

// The agent's own ranges must be ICU's, code point for code point.
TEST(Text, DefaultIgnorableIsUnicodesProperty) {
  for (char32_t c = 0; c <= 0x10FFFF; c++) {
    bool icu = u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
    ASSERT_EQ(DefaultIgnorable(c), icu) << std::hex << "U+" << uint32_t(c);
  }
}

TEST(Text, AppendUTF8RoundTrips) {
  for (char32_t c : {U'A', U'ñ', U'…', U'€', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendUTF8(s, c);
    auto r = DecodeRune(s, 0);
    EXPECT_EQ(r.cp, int32_t(c));
    EXPECT_EQ(r.len, s.size());
  }
}

}  // namespace
}  // namespace base
