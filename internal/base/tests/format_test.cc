/*
 * Pins the exact text made by the quoting, number and error formatting helpers and by UTF-8
 * repair. It also checks that a formatted error still leads back to the errors put into it.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Ana", R"("Ana")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"Jos\xC3\xA9 \xC2\xAB\xC2\xBB \xE2\x80\xA6",
       "\"Jos\xC3\xA9 \xC2\xAB\xC2\xBB \xE2\x80\xA6\""},
      {"\xFF"
       "a\xC3",
       R"("\xffa\xc3")"},
      {"\xC2\xA0\xE2\x80\xA8\xEF\xBB\xBF", R"("\u00a0\u2028\ufeff")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, CodesNumbersAndErrors) {
  EXPECT_EQ(Hex32(0x80040154u), "0x80040154");
  EXPECT_EQ(Hex32(0xc00d36b4u), "0xC00D36B4");
  EXPECT_EQ(Hex32(0), "0x00000000");
  EXPECT_EQ(Fixed3(0.5), "0.500");
  EXPECT_EQ(Fixed3(-1.23456), "-1.235");
  EXPECT_EQ(fmt::format("{}", MaybeError()), "<nil>");
  EXPECT_EQ(fmt::format("{} {}", true, false), "true false");
  EXPECT_EQ(fmt::format("{}", MaybeError(Error("boom"))), "boom");
}

TEST(Error, WrappingKeepsTheCauseReachable) {
  const Error root = Error::WithCode("ProcessInput: 0xC00D36B4", "hresult", 0xC00D36B4);
  // Passing an Error as an argument makes it the cause, so Is and Code can search down the chain
  // from outer to root, but not upwards.
  Error wrapped = Errorf("mfenc: {}", root);
  Error outer = Errorf("captura: {} ({})", wrapped, 3);
  EXPECT_EQ(outer.Message(), "captura: mfenc: ProcessInput: 0xC00D36B4 (3)");
  EXPECT_TRUE(outer.Is(root));
  EXPECT_TRUE(outer.Is(wrapped));
  EXPECT_FALSE(root.Is(outer));
  EXPECT_FALSE(outer.Is(Error("ProcessInput: 0xC00D36B4")));  // identity, not text
  EXPECT_EQ(outer.Code("hresult"), 0xC00D36B4);
  EXPECT_EQ(outer.Code("errno"), std::nullopt);
  EXPECT_FALSE(Errorf("plain {}", 1).Cause().has_value());
}

// Each bad byte gets its own U+FFFD: the truncated pair E2 82 yields two, not one.
TEST(ValidUTF8, ReplacesEveryBadSequence) {
  EXPECT_EQ(ValidUTF8("ok"), "ok");
  // Overlong, surrogate, truncated and stray continuation bytes.
  EXPECT_EQ(
      ValidUTF8("\xC0\xAF|\xED\xA0\x80|\xE2\x82|\x80"),
      "\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|"
      "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace base
