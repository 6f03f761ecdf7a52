#include "base/json.h"

#include <cmath>
#include <string>
#ifndef _WIN32
#include <pthread.h>
#endif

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
                           F("p", &Kitchen::P), F("q", &Kitchen::Q, OmitEmpty), F("l", &Kitchen::L),
                           F("r", &Kitchen::R));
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
  const Case cases[] = {
      {0.1, "0.1"},         {1e21, "1e+21"},        {123456789, "123456789"},       {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"}, {0.000001, "0.000001"}, {1e20, "100000000000000000000"}};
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
      {R"({"i":9223372036854775807})", true},
      {R"({"i":9223372036854775808})", false},
      {R"({"i":-9223372036854775808})", true},
      {R"({"i":1.0})", false},
      {R"({"i":"1"})", false},
      {R"({"u":-1})", false},
      {R"({"d":1})", true},
      {R"({"d":-1e308})", true},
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

// Standard JSON that a double or a UTF-16 pair cannot hold as written still
// reads: a lone surrogate as U+FFFD, a number past a double's range as a value
// only an unknown key or a raw field takes.
TEST(Unmarshal, LoneSurrogatesAndHugeNumbers) {
  struct Case {
    const char* json;
    bool ok;
    std::string name;
  };
  const Case names[] = {
      {R"({"name":"a\ud800b"})", true,
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"name":"\udc00"})", true, "\xEF\xBF\xBD"},
      {R"({"name":"\ud800\u0041"})", true,
       "\xEF\xBF\xBD"
       "A"},
      {R"({"name":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
      {R"({"name":"\ud800\ud83d\ude00"})", true, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"name":"\\ud800"})", true, "\\ud800"},
      {R"({"x":1e400,"name":"n"})", true, "n"},
      {R"({"x":[-1e400,{"y":1E+999}],"name":"n","z":"\udfff"})", true, "n"},
      {R"({"x":1e-400,"name":"n"})", true, "n"},
      {R"({"name":1e400})", false, ""},
      {R"({"name":"a",})", false, ""},
  };
  for (const auto& c : names) {
    Inner in;
    EXPECT_EQ(Unmarshal(c.json, in).has_value(), c.ok) << c.json;
    EXPECT_EQ(in.Name, c.name) << c.json;
  }
  std::string digits(400, '9');
  Inner in;
  EXPECT_TRUE(Unmarshal(R"({"big":)" + digits + R"(,"name":"n"})", in).has_value());

  // A known field refuses it and the rest is read; a raw field keeps the text.
  Kitchen k;
  auto st = Unmarshal(R"({"i":1e400,"u":3,"r":[1e400, -2E999,1],"d":-1e309})", k);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("number 1e400"), std::string::npos) << st.error().Message();
  EXPECT_EQ(k.I, 0);
  EXPECT_EQ(k.U, 3u);
  EXPECT_EQ(k.D, 0);
  EXPECT_EQ(k.R.text, "[1e400,-2E999,1]");
  // The raw field is written back as it came.
  EXPECT_EQ(*Marshal(k), R"({"d":0,"i":0,"u":3,"p":null,"l":[],"r":[1e400,-2E999,1]})");
}

#ifndef _WIN32
// A raw value at the deepest nesting allowed is copied without recursion: on
// a thread with a small stack (a Windows main thread has 2 MiB).
TEST(Unmarshal, DeepRawValueOnASmallStack) {
  struct Job {
    std::string json;
    Kitchen k;
    bool ok = false;
  } job;
  // With the record's own object, the deepest nesting allowed.
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  job.json = R"({"r":)" + deep + "}";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->ok = Unmarshal(j->json, j->k).has_value();
                  return nullptr;
                },
                &job),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.ok);
  EXPECT_TRUE(job.k.R.text == deep) << job.k.R.text.size() << " bytes";
}
#endif

TEST(EqualFold, AsciiAndSpecialFolds) {
  EXPECT_TRUE(EqualFold("sessionId", "SESSIONID"));
  EXPECT_TRUE(EqualFold("k", "\xE2\x84\xAA"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("s", "\xC5\xBF"));
  EXPECT_FALSE(EqualFold("id", "ids"));
  EXPECT_FALSE(EqualFold("\xC3\xA9", "\xC3\x89"));  // only simple ASCII folding
}

}  // namespace
}  // namespace base::json
