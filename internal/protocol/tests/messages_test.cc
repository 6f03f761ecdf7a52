/*
 * Pins down the JSON that the protocol's records become and what the reader accepts in return. The
 * writing half sends each payload through Encode and WireText and compares whole lines, so key
 * order, omitted fields and escapes all count. The reading half takes the two steps a receiver
 * takes: ReadEnvelope checks the outer object, then Decode fills a record from its data, and
 * either step may fail without the other. Some tests call Unmarshal directly on a record, where
 * the envelope plays no part.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

// Takes both steps of sending, so the text it returns includes the newline that WireText adds.
template <class T>
std::string wire(std::string_view type, const T& payload) {
  auto env = Encode(type, payload);
  EXPECT_TRUE(env.has_value());
  auto text = WireText(*env);
  EXPECT_TRUE(text.has_value());
  return *text;
}

// An omitted field and a field that holds zero are different cases here. An empty user and a false
// primary vanish, while x, y, current and a refusal's accept are written even when they are 0 or
// false, because the reader needs to see them.
TEST(Encode, WritesKeysInOrderWithOmitEmptyRules) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  Monitors two;
  // The second monitor stands to the left of the first, hence the negative x; its false primary
  // must leave no key in the expected text.
  two.Monitors = {{1, 0, 0, 1920, 1080, true}, {2, -1280, 0, 1280, 1024, false}};
  const Case cases[] = {
      {"register without user", wire("register", Register{"PC-ANA", "", "windows"}),
       R"({"type":"register","data":{"name":"PC-ANA","os":"windows"}})"},
      {"register with user", wire("register", Register{"PC-ANA", "ana", "windows"}),
       R"({"type":"register","data":{"name":"PC-ANA","user":"ana","os":"windows"}})"},
      {"two monitors, whole desktop", wire("monitors", two),
       R"({"type":"monitors","data":{"monitors":[{"id":1,"x":0,"y":0,"width":1920,"height":1080,"primary":true},)"
       R"({"id":2,"x":-1280,"y":0,"width":1280,"height":1024}],"current":0}})"},
      {"no monitors", wire("monitors", Monitors{}),
       R"({"type":"monitors","data":{"monitors":[],"current":0}})"},
      {"empty payload", wire("revokeControl", EmptyPayload{}),
       R"({"type":"revokeControl","data":{}})"},
      {"refusal keeps accept", wire("accessResponse", AccessResponse{"r1", false}),
       R"({"type":"accessResponse","data":{"requestId":"r1","accept":false}})"},
      {"raw sdp embedded as an object, compacted",
       wire("offer",
            Signal{"", "", Raw{"{ \"type\": \"offer\",\n \"sdp\": \"v=0\\r\\n\" }"}, Raw{}, ""}),
       R"({"type":"offer","data":{"sdp":{"type":"offer","sdp":"v=0\r\n"}}})"},
      {"escapes and invalid UTF-8",
       wire("register", Register{"<a> & b\xE2\x80\xA8\xE2\x80\xA9 \xFF\x01\"\\ñ", "", "windows"}),
       R"({"type":"register","data":{"name":"\u003ca\u003e \u0026 b\u2028\u2029 \ufffd\u0001\"\\ñ","os":"windows"}})"},
      {"raw with html characters inside strings",
       wire("offer", Signal{"", "", Raw{R"({"sdp":"<&>"})"}, Raw{}, ""}),
       R"({"type":"offer","data":{"sdp":{"sdp":"\u003c\u0026\u003e"}}})"},
  };
  // The newline is added here once, so the expected texts above can stay plain JSON.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want + "\n") << c.name;
}

// Raw text is checked when the envelope is built: broken JSON stops at Encode and there is no
// envelope to pass to WireText.
TEST(Encode, RefusesARawValueThatIsNotJSON) {
  auto env = Encode("offer", Signal{"", "", Raw{"{not json"}, Raw{}, ""});
  EXPECT_FALSE(env.has_value());
}

// Text from WireText ends in a newline, so white space after the object has to be accepted for a
// sent line to read back.
TEST(ReadEnvelope, AcceptsOneEnvelopeWithSurroundingWhiteSpace) {
  auto env = ReadEnvelope(" \n{\"type\":\"registered\",\"data\":{\"code\":\"123456\"}}\n ");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->Type, "registered");
  Registered reg;
  ASSERT_TRUE(Decode(*env, reg).has_value());
  EXPECT_EQ(reg.Code, "123456");
}

// Covers empty and cut-off text, two envelopes in one text, values that are not objects, a type
// that is not a string, and a trailing comma.
TEST(ReadEnvelope, RefusesWhatIsNotExactlyOneEnvelope) {
  const char* bad[] = {
      "",
      "{",
      "{\"type\":\"a\"} {\"type\":\"b\"}",
      "[1,2]",
      "\"registered\"",
      "{\"type\":5}",
      "{\"type\":\"a\",}",
  };
  for (const char* text : bad) EXPECT_FALSE(ReadEnvelope(text).has_value()) << text;
}

// Upper and lower case differ in the envelope's own keys as well as in the payload's, and the
// unknown key holds nested values, which must be skipped whole.
TEST(Decode, MatchesKeysExactlyThenIgnoringCase) {
  auto env = ReadEnvelope(
      R"({"TYPE":"selectMonitor","Data":{"SessionID":"s","ID":3,"unknown":[1,{"x":2}]}})");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->Type, "selectMonitor");
  SelectMonitor sel;
  ASSERT_TRUE(Decode(*env, sel).has_value());
  EXPECT_EQ(sel.SessionID, "s");
  EXPECT_EQ(sel.ID, 3);

  // An exact key wins over a case-folded one wherever it stands.
  AccessRequest req;
  // Both spellings reach the same field. In each of these two inputs the value left in Role is the
  // one that comes last in the text.
  ASSERT_TRUE(base::json::Unmarshal(R"({"ROLE":"view","role":"control"})", req).has_value());
  EXPECT_EQ(req.Role, "control");
  ASSERT_TRUE(base::json::Unmarshal(R"({"role":"control","Role":"view"})", req).has_value());
  EXPECT_EQ(req.Role, "view");  // later keys overwrite, as they come
}

TEST(Decode, ParticipantsWithoutControllerAndNullViewersIsNobody) {
  Participants p;
  ASSERT_TRUE(base::json::Unmarshal(R"({"sessionId":"x","viewers":null})", p).has_value());
  EXPECT_FALSE(p.Controller.has_value());
  EXPECT_TRUE(p.Viewers.empty());

  ASSERT_TRUE(base::json::Unmarshal(
                  R"({"controller":{"id":"t1","name":"Ana"},"viewers":[{"name":"Luis"}]})", p)
                  .has_value());
  ASSERT_TRUE(p.Controller.has_value());
  EXPECT_EQ(p.Controller->Name, "Ana");
  ASSERT_EQ(p.Viewers.size(), 1u);
  EXPECT_EQ(p.Viewers[0].Name, "Luis");

  // The record still holds Ana from the text before, so null must clear the controller and not
  // merely leave it untouched.
  ASSERT_TRUE(base::json::Unmarshal(R"({"controller":null})", p).has_value());
  EXPECT_FALSE(p.Controller.has_value());
}

// The sdp field keeps whatever JSON value it is given as raw text. A string therefore passes both
// the envelope and Signal, and is refused only when that raw text is read as a SessionDescription.
// Code that receives a Signal has to check that last step too.
TEST(Decode, SdpAsAStringIsNotASessionDescription) {
  auto env = ReadEnvelope(R"({"type":"answer","data":{"sdp":"v=0"}})");
  ASSERT_TRUE(env.has_value());
  Signal sig;
  ASSERT_TRUE(Decode(*env, sig).has_value());
  SessionDescription desc;
  EXPECT_FALSE(base::json::Unmarshal(sig.SDP.text, desc).has_value());

  env = ReadEnvelope(R"({"type":"answer","data":{"sdp":{"type":"answer","sdp":"v=0\r\n"}}})");
  ASSERT_TRUE(env.has_value());
  ASSERT_TRUE(Decode(*env, sig).has_value());
  ASSERT_TRUE(base::json::Unmarshal(sig.SDP.text, desc).has_value());
  EXPECT_EQ(desc.Type, "answer");
  EXPECT_EQ(desc.SDP, "v=0\r\n");
}

// A failed status does not mean an untouched record. The number in sessionId is reported as an
// error, yet the code after it is read, and so are the urls beside the bad credential inside the
// nested server.
TEST(Decode, WrongTypesLeaveTheFieldEmptyAndReadTheRest) {
  Registered reg;
  auto st = base::json::Unmarshal(
      R"({"sessionId":7,"code":"123456","iceServers":[{"urls":["stun:a"],"credential":5}]})", reg);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(reg.SessionID, "");
  EXPECT_EQ(reg.Code, "123456");
  ASSERT_EQ(reg.ICEServers.size(), 1u);
  EXPECT_EQ(reg.ICEServers[0].URLs, std::vector<std::string>{"stun:a"});
  EXPECT_EQ(reg.ICEServers[0].Credential, "");
}

TEST(Decode, InputRecord) {
  struct Case {
    const char* json;
    bool ok;
    Input want;
  };
  // The wanted values follow the order T, X, Y, B, DX, DY, Down, Code, Seq, Src. The limits tried
  // are those of an unsigned 32-bit number: 4294967295 fits in k, while 4294967296 and -1 are
  // refused in s. A fraction is refused in b, which takes whole numbers.
  const Case cases[] = {
      {R"({"t":"move","x":0.25,"y":1,"s":7,"k":4294967295})",
       true,
       {"move", 0.25, 1, 0, 0, 0, false, "", 7, 4294967295u}},
      {R"({"t":"key","d":true,"code":"KeyA"})", true, {"key", 0, 0, 0, 0, 0, true, "KeyA", 0, 0}},
      {R"({"t":"wheel","dx":-1.5,"dy":120})", true, {"wheel", 0, 0, 0, -1.5, 120, false, "", 0, 0}},
      {R"({"t":"down","b":2,"x":0.5,"y":0.5})", true, {"down", 0.5, 0.5, 2, 0, 0, false, "", 0, 0}},
      {R"({"t":"move","s":-1})", false, {"move", 0, 0, 0, 0, 0, false, "", 0, 0}},
      {R"({"t":"move","s":4294967296})", false, {"move", 0, 0, 0, 0, 0, false, "", 0, 0}},
      {R"({"t":"down","b":1.5})", false, {"down", 0, 0, 0, 0, 0, false, "", 0, 0}},
  };
  // Fields are compared for the failing rows as well, which shows that a refused number leaves its
  // field at zero and that T, read before it, stays.
  for (const auto& c : cases) {
    Input in;
    auto st = base::json::Unmarshal(c.json, in);
    EXPECT_EQ(st.has_value(), c.ok) << c.json;
    EXPECT_EQ(in.T, c.want.T) << c.json;
    EXPECT_EQ(in.X, c.want.X) << c.json;
    EXPECT_EQ(in.Y, c.want.Y) << c.json;
    EXPECT_EQ(in.B, c.want.B) << c.json;
    EXPECT_EQ(in.DX, c.want.DX) << c.json;
    EXPECT_EQ(in.DY, c.want.DY) << c.json;
    EXPECT_EQ(in.Down, c.want.Down) << c.json;
    EXPECT_EQ(in.Code, c.want.Code) << c.json;
    EXPECT_EQ(in.Seq, c.want.Seq) << c.json;
    EXPECT_EQ(in.Src, c.want.Src) << c.json;
  }
}

// What standard JSON allows never fails the envelope: a lone surrogate reads
// as U+FFFD, a number past a double's range fails only the payload that has
// it in a known field, and is skipped under a key no record lists.
TEST(Decode, LoneSurrogatesAndHugeNumbersFailNoEnvelope) {
  auto env = ReadEnvelope(R"({"type":"participants","extra":[1e400,"\ud800"],)"
                          R"("data":{"controller":{"id":"t","name":"Ana\udc00"},"n":-1e999}})");
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  Participants p;
  ASSERT_TRUE(Decode(*env, p).has_value());
  ASSERT_TRUE(p.Controller.has_value());
  // The three bytes are U+FFFD in UTF-8, put in place of the lone surrogate; the huge number under
  // "n" was skipped, since Participants has no such key.
  EXPECT_EQ(p.Controller->Name, "Ana\xEF\xBF\xBD");

  env = ReadEnvelope(R"({"type":"selectMonitor","data":{"id":1e400}})");
  ASSERT_TRUE(env.has_value());
  SelectMonitor sel;
  EXPECT_FALSE(Decode(*env, sel).has_value());
}

// Without "data" there is no payload: nothing decodes, not even as empty.
// A "data" of null is an empty payload.
TEST(Decode, AMessageWithoutDataDoesNotDecode) {
  auto env = ReadEnvelope(R"({"type":"accessRequest"})");
  ASSERT_TRUE(env.has_value());
  AccessRequest req;
  EXPECT_FALSE(Decode(*env, req).has_value());
  Participants p;
  EXPECT_FALSE(Decode(*env, p).has_value());
  env = ReadEnvelope(R"({"type":"participants","data":null})");
  ASSERT_TRUE(env.has_value());
  EXPECT_TRUE(Decode(*env, p).has_value());
}

TEST(Decode, InvalidUTF8AndEscapesReadBack) {
  Register r;
  ASSERT_TRUE(base::json::Unmarshal("{\"name\":\"a\xFF\\u00e9\\u003c\",\"os\":\"windows\"}", r)
                  .has_value());
  EXPECT_EQ(r.Name, "a\xEF\xBF\xBD\xC3\xA9<");
}

}  // namespace
}  // namespace protocol
