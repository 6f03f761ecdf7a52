/*
 * Checks the command-line parser from the outside: its grammar, its usage text and the integer
 * syntax behind numeric options. The tests are tables of inputs with exact expected results, error
 * texts included, so rewording a message breaks them. Parsed values arrive in an Opts record
 * through pointers registered by makeSet, while the outcome, error and leftover arguments come
 * back in Parse's result.
 */
#include "base/flags.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace base {
namespace {

struct Opts {
  std::string server, name;
  int64_t fps = 0;
  bool audio = false, insecure = false;
};

// The set keeps pointers into o, so o must outlive it. The defaults given here replace the zeros
// in Opts: with no arguments, fps reads 30.
FlagSet makeSet(Opts& o, bool audioDefault = false) {
  FlagSet fs("agent");
  fs.String(&o.server, "server", "ws://localhost:8080", "URL del servidor (ws:// o wss://)");
  fs.String(&o.name, "name", "", "nombre del equipo (por defecto: el hostname)");
  fs.Int(&o.fps, "fps", 30, "fotogramas por segundo");
  fs.Bool(&o.audio, "audio", audioDefault, "capturar audio");
  fs.Bool(&o.insecure, "insecure", false, "no verificar");
  return fs;
}

TEST(FlagSet, Grammar) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    // This value and the next three are compared for Ok rows; Help and Error rows leave them as
    // fillers.
    std::string server;
    int64_t fps;
    bool audio;
    // What is left from the first argument that is not an option. A lone "-" counts as one and
    // stays in the list, while "--" ends the options and is dropped.
    std::vector<std::string> rest;
    std::string error;
  };
  using O = FlagSet::Outcome;
  // Numbers follow their prefix: 0x10 is 16 and 010 is octal, so 8. A value may begin with a dash,
  // so "-fps -3" sets -3 and is not read as another option.
  const Case cases[] = {
      {{}, O::Ok, "ws://localhost:8080", 30, false, {}, ""},
      {{"-server", "wss://a"}, O::Ok, "wss://a", 30, false, {}, ""},
      {{"--server=wss://b", "-fps=25"}, O::Ok, "wss://b", 25, false, {}, ""},
      {{"-audio", "-fps", "5"}, O::Ok, "ws://localhost:8080", 5, true, {}, ""},
      {{"-audio=false"}, O::Ok, "ws://localhost:8080", 30, false, {}, ""},
      // A truth-value option does not take the next argument: "false" ends the options.
      {{"-audio", "false", "-fps", "5"},
       O::Ok,
       "ws://localhost:8080",
       30,
       true,
       {"false", "-fps", "5"},
       ""},
      {{"x", "-fps", "5"}, O::Ok, "ws://localhost:8080", 30, false, {"x", "-fps", "5"}, ""},
      {{"-fps", "7", "--", "-server", "z"},
       O::Ok,
       "ws://localhost:8080",
       7,
       false,
       {"-server", "z"},
       ""},
      {{"-", "-fps", "7"}, O::Ok, "ws://localhost:8080", 30, false, {"-", "-fps", "7"}, ""},
      {{"-fps", "0x10"}, O::Ok, "ws://localhost:8080", 16, false, {}, ""},
      {{"-fps", "-3"}, O::Ok, "ws://localhost:8080", -3, false, {}, ""},
      {{"-fps", "1_000"}, O::Ok, "ws://localhost:8080", 1000, false, {}, ""},
      {{"-fps", "010"}, O::Ok, "ws://localhost:8080", 8, false, {}, ""},
      {{"-server="}, O::Ok, "", 30, false, {}, ""},
      {{"-h"}, O::Help, "", 0, false, {}, ""},
      {{"--help"}, O::Help, "", 0, false, {}, ""},
      {{"-nope"}, O::Error, "", 0, false, {}, "flag provided but not defined: -nope"},
      {{"-fps"}, O::Error, "", 0, false, {}, "flag needs an argument: -fps"},
      {{"-fps", "abc"},
       O::Error,
       "",
       0,
       false,
       {},
       "invalid value \"abc\" for flag -fps: parse error"},
      {{"-fps", "1.5"},
       O::Error,
       "",
       0,
       false,
       {},
       "invalid value \"1.5\" for flag -fps: parse error"},
      {{"-fps", "_1"},
       O::Error,
       "",
       0,
       false,
       {},
       "invalid value \"_1\" for flag -fps: parse error"},
      {{"-fps", "9223372036854775808"},
       O::Error,
       "",
       0,
       false,
       {},
       "invalid value \"9223372036854775808\" for flag -fps: value out of range"},
      {{"-audio=maybe"},
       O::Error,
       "",
       0,
       false,
       {},
       "invalid boolean value \"maybe\" for -audio: parse error"},
      {{"---fps", "1"}, O::Error, "", 0, false, {}, "bad flag syntax: ---fps"},
      {{"-=1"}, O::Error, "", 0, false, {}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    // A fresh record and set for each row, so no value carries over from the row before.
    Opts o;
    FlagSet fs = makeSet(o);
    auto p = fs.Parse(c.args);
    std::string what = fmt::format("{}", fmt::join(c.args, " "));
    // A wrong outcome stops the test, because the checks below would then compare meaningless
    // values.
    ASSERT_EQ(p.outcome, c.outcome) << what << " -> " << p.error;
    EXPECT_EQ(p.error, c.error) << what;
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(o.server, c.server) << what;
    EXPECT_EQ(o.fps, c.fps) << what;
    EXPECT_EQ(o.audio, c.audio) << what;
    EXPECT_EQ(p.rest, c.rest) << what;
  }
}

TEST(FlagSet, UsageListsOptionsSortedWithNonZeroDefaults) {
  // Audio defaults to true here so that a boolean default gets printed. Options are registered as
  // server, name, fps, audio, insecure but must be listed alphabetically; the empty name and the
  // false insecure show no default.
  Opts o;
  FlagSet fs = makeSet(o, true);
  EXPECT_EQ(fs.Usage(),
            "Usage of agent:\n"
            "  -audio\n    \tcapturar audio (default true)\n"
            "  -fps int\n    \tfotogramas por segundo (default 30)\n"
            "  -insecure\n    \tno verificar\n"
            "  -name string\n    \tnombre del equipo (por defecto: el hostname)\n"
            "  -server string\n    \tURL del servidor (ws:// o wss://) (default "
            "\"ws://localhost:8080\")\n");
}

TEST(ParseInt64, Forms) {
  struct Case {
    const char* in;
    // For an out-of-range input this is the nearest limit, INT64_MIN or INT64_MAX.
    int64_t want;
    const char* err;
  };
  // In "08" the leading zero selects octal, where 8 is no digit. The last two rows fix which error
  // wins: twenty nines pass 64 unsigned bits before the x is reached, so the range error is
  // reported, while 9300000000000000000 still fits in them and the x decides.
  const Case cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+12", 12, ""},
      {"0b101", 5, ""},
      {"0o17", 15, ""},
      {"0X1f", 31, ""},
      {"0x_1F", 31, ""},
      {"0_7", 7, ""},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775809", INT64_MIN, "value out of range"},
      {"99999999999999999999999999", INT64_MAX, "value out of range"},
      // Past 64 bits: out of range, never wrapped.
      {"18446744073709551616", INT64_MAX, "value out of range"},
      {"-18446744073709551616", INT64_MIN, "value out of range"},
      {"20000000000000000000", INT64_MAX, "value out of range"},
      {"18446744073709551615", INT64_MAX, "value out of range"},
      {"0x1_0000_0000_0000_0000", INT64_MAX, "value out of range"},
      {"99999999999999999999x", INT64_MAX, "value out of range"},
      {"9300000000000000000x", 0, "parse error"},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(ParseInt64(c.in, v), c.err) << c.in;
    // The value is left unchecked after a parse error, so the 0 in those rows asserts nothing.
    if (std::string(c.err) != "parse error") {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace base
