#include "base/json.h"

#include <cmath>

#include <gtest/gtest.h>

namespace base::json {
namespace {

struct Inner {
  std::string Name;
  static constexpr auto jsonFields() { return std::make_tuple(F("name", &Inner::Name)); }
};

struct Kitchen {
  double D = 0;
  int64_t I = 0;
  uint32_t U = 0;
  std::optional<Inner> P;
  std::optional<Inner> Q;
  std::vector<int64_t> L;
  Raw R;
  static constexpr auto jsonFields() {
    return std::make_tuple(F("d", &Kitchen::D), F("i", &Kitchen::I), F("u", &Kitchen::U),
                           F("p", &Kitchen::P), F("q", &Kitchen::Q, OmitEmpty),
                           F("l", &Kitchen::L), F("r", &Kitchen::R));
  }
};

TEST(Marshal, NumbersAbsentValuesAndRaw) {
  Kitchen k;
  EXPECT_EQ(*Marshal(k), R"({"d":0,"i":0,"u":0,"p":null,"l":[],"r":null})");
  k.I = -9007199254740993;
  k.U = 4294967295u;
  k.P = Inner{"x"};
  k.L = {1, -2};
  k.R = Raw{" [1, 2.50, \"a b\"] "};
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {{0.1, "0.1"},     {1e21, "1e+21"},   {123456789, "123456789"},
                        {1e-7, "1e-7"},   {-2.5e-7, "-2.5e-7"}, {0.000001, "0.000001"},
                        {1e20, "100000000000000000000"}};
  for (const auto& c : cases) {
    k.D = c.d;
    EXPECT_EQ(*Marshal(k), std::string(R"({"d":)") + c.want +
                               R"(,"i":-9007199254740993,"u":4294967295,"p":{"name":"x"},)"
                               R"("l":[1,-2],"r":[1,2.50,"a b"]})");
  }
  k.D = NAN;
  EXPECT_FALSE(Marshal(k).has_value());
}

TEST(Unmarshal, SyntaxErrorsLeaveTheRecordAlone) {
  Kitchen k;
  k.I = 7;
  EXPECT_FALSE(Unmarshal(R"({"i":1,)", k).has_value());
  EXPECT_EQ(k.I, 7);
  // Null keeps plain fields, clears lists and absent-able ones.
  k.L = {1};
  k.P = Inner{"x"};
  ASSERT_TRUE(Unmarshal(R"({"i":null,"l":null,"p":null,"r":null})", k).has_value());
  EXPECT_EQ(k.I, 7);
  EXPECT_TRUE(k.L.empty());
  EXPECT_FALSE(k.P.has_value());
  EXPECT_EQ(k.R.text, "null");
}

TEST(Unmarshal, IntegerRangesAndKinds) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"i":9223372036854775807})", true},  {R"({"i":9223372036854775808})", false},
      {R"({"i":-9223372036854775808})", true}, {R"({"i":1.0})", false},
      {R"({"i":"1"})", false},                 {R"({"u":-1})", false},
      {R"({"d":1})", true},                    {R"({"d":-1e308})", true},
      {R"({"l":[1,"x",3]})", false},
  };
  for (const auto& c : cases) {
    Kitchen k;
    EXPECT_EQ(Unmarshal(c.json, k).has_value(), c.ok) << c.json;
  }
  Kitchen k;
  EXPECT_FALSE(Unmarshal(R"({"l":[1,"x",3]})", k).has_value());
  EXPECT_EQ(k.L, (std::vector<int64_t>{1, 0, 3}));
}

TEST(Parse, RefusesDeepNestingWithoutCrashing) {
  std::string deep(200000, '[');
  EXPECT_FALSE(Parse(deep).has_value());
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(Parse(ok).has_value());
}

TEST(EqualFold, AsciiAndSpecialFolds) {
  EXPECT_TRUE(EqualFold("sessionId", "SESSIONID"));
  EXPECT_TRUE(EqualFold("k", "\xE2\x84\xAA"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("s", "\xC5\xBF"));
  EXPECT_FALSE(EqualFold("id", "ids"));
  EXPECT_FALSE(EqualFold("\xC3\xA9", "\xC3\x89"));  // only simple ASCII folding
}

}  // namespace
}  // namespace base::json
