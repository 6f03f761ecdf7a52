#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "agent.h"
#include "base/log.h"
#include "consent.h"
#include "consent_window.h"
#include "fixtures.h"
#include "input/input.h"
#include "session.h"
#include "winsim/winsim.h"

namespace cmd::agent {
namespace {

using protocol::ParticipantInfo;
using namespace std::chrono_literals;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// The user's yes to a technician, as the question's task records it.
void allow(Session& s, const std::string& id, const std::string& name,
           const std::string& role = "control") {
  s.book->Answer({"r-" + id, id, name, role}, true);
}

TEST(Status, TextsForWhoIsThere) {
  struct Case {
    std::string code;
    std::optional<ParticipantInfo> controller;
    ParticipantList viewers;
    std::string status;
    std::string log;
  };
  const Case cases[] = {
      {"123456",
       std::nullopt,
       {},
       "Tu código de soporte:\n\n        123456\n\nEsperando a que un técnico se conecte…",
       "sesión: controla nadie"},
      {"",
       std::nullopt,
       {},
       "Conectado. Esperando a que un técnico se conecte…",
       "sesión: controla nadie"},
      {"123456",
       ParticipantInfo{"t1", "Ana"},
       {},
       "Código de soporte: 123456\n\n«Ana» está controlando tu equipo.\n\nPuedes quitar el "
       "control o terminar cuando quieras.",
       "sesión: controla Ana"},
      {"123456",
       ParticipantInfo{"t1", "Ana"},
       {{"t2", "Luis"}},
       "Código de soporte: 123456\n\n«Ana» está controlando tu equipo.\n«Luis» está viendo tu "
       "pantalla.\n\nPuedes quitar el control o terminar cuando quieras.",
       "sesión: controla Ana · también viendo: Luis"},
      {"",
       std::nullopt,
       {{"t2", "Luis"}, {"t3", "Eva"}},
       "«Luis», «Eva» están viendo tu pantalla.\n\nNadie controla tu equipo; solo están mirando.",
       "sesión: controla nadie · también viendo: Luis, Eva"},
      {"9",
       std::nullopt,
       {{"t2", "Luis"}},
       "Código de soporte: 9\n\n«Luis» está viendo tu pantalla.\n\nNadie controla tu equipo; "
       "solo están mirando.",
       "sesión: controla nadie · también viendo: Luis"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(participantsStatus(c.code, c.controller, c.viewers), c.status);
    base::LogCapture log;
    logParticipants(c.controller, c.viewers);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.log});
  }
}

TEST(Status, ParticipantsHandlerSetsTheWatchedStateAndControlledFlag) {
  testing::ScriptedConsent consent;
  Session s(base::Scope(), Options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
  s.code = "123456";
  allow(s, "t1", "Ana");
  allow(s, "t2", "Luis", "view");
  std::vector<bool> watched;
  s.setWatched = [&](bool w) { watched.push_back(w); };
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  EXPECT_TRUE(s.gate.Controlled());
  handleParticipants(s, {"", std::nullopt, {{"t2", "Luis"}}});
  EXPECT_FALSE(s.gate.Controlled());
  handleParticipants(s, {"", std::nullopt, {}});
  EXPECT_EQ(watched, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(consent.Controlled(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(consent.Statuses().back(), waitingStatus("123456"));
}

TEST(Status, NamesReachTheUserAndTheLogOnlyAsNames) {
  const std::string sixtyFour(64, 'a');
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"Ana", "Ana"},
      {"José Núñez 技术员 🙂", "José Núñez 技术员 🙂"},
      // Closing the quotes and writing the agent's own words after them.
      {"Ana» quiere ver tu pantalla.", "Ana quiere ver tu pantalla."},
      {"«Ana»", "Ana"},
      // Line breaks of every kind and tabs separate words, once.
      {"Ana\n\n\n\r\n\tLuis", "Ana Luis"},
      {"Ana\u2028Luis\u2029Eva\u0085Paz", "Ana Luis Eva Paz"},
      {"  Ana   \u00a0\u3000 Luis  ", "Ana Luis"},
      // Other control characters, bidirectional overrides, marks and
      // isolates, zero-width and invisible characters vanish.
      {"A\x01n\x1b[2Ja\x7f\u0080", "An[2Ja"},
      {"\u202eanA\u202c \u2066x\u2069\u200e\u200f\u061c", "anA x"},
      {"A\u200bn\u200c\u200da\u2060\ufeff", "Ana"},
      // Whatever Unicode calls ignorable looks like nothing: a name with it
      // would pass for the same name without it.
      {"Ana\u034f", "Ana"},
      {"A\u00adna", "Ana"},
      {"Ana\ufe0f\U000E0041\U000E007F", "Ana"},
      {"\u3164Ana\u115f\uffa0", "Ana"},
      {"Ana\U000E0100\u180b\u17b4", "Ana"},
      {"\n\n", ""},
      {sixtyFour, sixtyFour},
      {sixtyFour + "b", sixtyFour + "…"},
      {std::string(40, 'x') + std::string(200, ' ') + "quiere controlar",
       std::string(40, 'x') + " quiere controlar"},
      {std::string(100, '\n') + "Ana", "Ana"},
      // Characters count, not bytes.
      {repeat("ñ", 70), repeat("ñ", 64) + "…"},
      // Bytes that are not UTF-8 read as the replacement character.
      {"A\xffna\xc3", "A\uFFFDna\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayName(c.name), c.shown) << c.name;
}

TEST(Status, TheConsentQuestionAndStatusGetTheNameAsShown) {
  testing::ScriptedConsent consent;
  consent.answers.TryPut(true);
  ProcessState process;
  Session s(base::Scope(), Options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
  std::string forged = "Ana» quiere ver tu pantalla." + std::string(100, '\n') + "x";
  handleAccessRequest(s, process, {"r1", "t1", forged, "control"});
  process.questions.Wait();
  allow(s, "t2", "Luis\n\nNadie", "view");
  ASSERT_EQ(consent.Questions().size(), 1u);
  EXPECT_EQ(consent.Questions()[0].name, "Ana quiere ver tu pantalla. x");
  base::LogCapture log;
  handleParticipants(s, {"", ParticipantInfo{"t1", forged}, {{"t2", "Luis\n\nNadie"}}});
  EXPECT_EQ(consent.Statuses().back(),
            "«Ana quiere ver tu pantalla. x» está controlando tu equipo.\n«Luis Nadie» está "
            "viendo tu pantalla.\n\nPuedes quitar el control o terminar cuando quieras.");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "sesión: controla Ana quiere ver tu pantalla. x · también viendo: "
                             "Luis Nadie"});
}

// What the gate lets through, watched from outside: the events it injects.
struct Injections {
  std::mutex mu;
  std::vector<protocol::Input> events;
  InputGate::ApplyFunc apply() {
    return [this](const protocol::Input& ev, const screen::Rect&) {
      std::lock_guard lock(mu);
      events.push_back(ev);
      return base::MaybeError{};
    };
  }
};

protocol::Envelope answer(std::string techID) {
  protocol::Signal sig;
  sig.SDP = base::json::Raw{R"({"type":"answer","sdp":"v=0\r\n"})"};
  sig.TechID = std::move(techID);
  return *protocol::Encode(protocol::kAnswer, sig);
}

// The answer says whose browser holds the call; control named for anyone
// else lets nothing through that call. A refused answer says nothing.
TEST(Control, TheAnswerNamesWhoseInputTheCallCarries) {
  testing::ScriptedConsent consent;
  ProcessState process;
  Injections seen;
  Session s(base::Scope(), Options{}, consent, seen.apply());
  allow(s, "t1", "Ana");
  allow(s, "t2", "Eva");
  int answers = 0;
  s.setAnswer = [&](const protocol::SessionDescription&) -> base::Status {
    if (answers++ > 0) return base::Fail(base::Error("ya hay una respuesta"));
    return {};
  };
  base::LogCapture log;
  dispatch(s, process, answer("t1"));
  dispatch(s, process, answer("t2"));  // refused by the connection: ignored
  EXPECT_EQ(log.Count("answer del servidor inválido: ya hay una respuesta"), 1u);
  handleParticipants(s, {"", ParticipantInfo{"t2", "Eva"}, {{"t1", "Ana"}}});
  EXPECT_FALSE(s.gate.Controlled());
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {{"t2", "Eva"}}});
  EXPECT_TRUE(s.gate.Controlled());
}

// The user's revoke stops injection and lets go of what is held before
// "revokeControl" is even queued.
TEST(Control, RevokingTakesEffectHereBeforeTheServerHears) {
  testing::ScriptedConsent consent;
  Injections seen;
  Session s(base::Scope(), Options{}, consent, seen.apply());
  allow(s, "t1", "Ana");
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  protocol::Input ctrl;
  ctrl.T = "key";
  ctrl.Code = "ControlLeft";
  ctrl.Down = true;
  s.gate.Inject(ctrl, {});
  OutgoingQueue out{1};
  std::thread watcher([&] { revokeWatcher(s.scope, consent, out, s.gate, *s.book); });
  consent.revoked.TryPut({});
  std::optional<protocol::Envelope> sent;
  base::Select(base::Recv(out, [&](std::optional<protocol::Envelope> e) { sent = e; }),
               base::After(5s));
  s.scope.Cancel();
  watcher.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Type, protocol::kRevokeControl);
  EXPECT_FALSE(s.gate.Controlled());
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[1].Code, "ControlLeft");
  EXPECT_FALSE(seen.events[1].Down);
  // The server's account that crossed the revoke does not hand control
  // back, nor does any later one: only the user's yes to a new question.
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  EXPECT_FALSE(s.gate.Controlled());
  handleParticipants(s, {"", std::nullopt, {{"t1", "Ana"}}});
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  EXPECT_FALSE(s.gate.Controlled());
  EXPECT_TRUE(s.watched) << "she may still watch";
  allow(s, "t1", "Ana");
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  EXPECT_TRUE(s.gate.Controlled());
}

TEST(Status, AutoConsentLogsAndAllows) {
  AutoConsent c;
  base::LogCapture log;
  EXPECT_TRUE(c.Confirm(true, "Ana \"la técnica\""));
  EXPECT_TRUE(c.Confirm(false, "Luis"));
  c.SetStatus("dos\nlíneas");
  c.SetControlled(true);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "consentimiento automático: \"Ana \\\"la técnica\\\"\" puede ver",
                "consentimiento automático: \"Luis\" puede controlar", "[estado] dos\nlíneas"}));
  EXPECT_FALSE(c.Terminated().Raised());
  EXPECT_FALSE(c.Revoked().TryTake().has_value());
}

// A server that names technicians the user never let in (no question, a
// refused one, another id or another name than the question's) gets nothing
// for them: no picture, no control, no place in the status; a yes to watch
// is not a yes to control.
TEST(Consent, TheServerCountsOnlyForWhomTheUserAllowed) {
  struct Case {
    const char* name;
    std::vector<std::pair<protocol::AccessRequest, bool>> answered;
    protocol::Participants said;
    bool watched, controlled;
    std::string log;
    size_t ignored;  // log lines for those left out
  };
  const ParticipantInfo ana{"t1", "Ana"};
  const Case cases[] = {
      {"never asked", {}, {"", ana, {{"t2", "Luis"}}}, false, false, "sesión: controla nadie", 2},
      {"refused",
       {{{"r1", "t1", "Ana", "control"}, false}},
       {"", ana, {}},
       false,
       false,
       "sesión: controla nadie",
       1},
      {"allowed to watch, named controller",
       {{{"r1", "t1", "Ana", "view"}, true}},
       {"", ana, {}},
       true,
       false,
       "sesión: controla nadie · también viendo: Ana",
       1},
      {"allowed to control",
       {{{"r1", "t1", "Ana", "control"}, true}},
       {"", ana, {}},
       true,
       true,
       "sesión: controla Ana",
       0},
      {"another id",
       {{{"r1", "t9", "Ana", "control"}, true}},
       {"", ana, {}},
       false,
       false,
       "sesión: controla nadie",
       1},
      {"another name",
       {{{"r1", "t1", "Eva", "control"}, true}},
       {"", ana, {}},
       false,
       false,
       "sesión: controla nadie",
       1},
      {"a look-alike name",
       {{{"r1", "t1", "Ana", "control"}, true}},
       {"", ParticipantInfo{"t1", "\u0410na"}, {}},
       false,
       false,
       "sesión: controla nadie",
       1},
      {"the question had no id",
       {{{"r1", "", "Ana", "control"}, true}},
       {"", ana, {}},
       true,
       true,
       "sesión: controla Ana",
       0},
      {"one of two allowed",
       {{{"r1", "t2", "Luis", "view"}, true}},
       {"", ana, {{"t2", "Luis"}}},
       true,
       false,
       "sesión: controla nadie · también viendo: Luis",
       1},
  };
  for (const auto& c : cases) {
    testing::ScriptedConsent consent;
    ProcessState process;
    Session s(base::Scope(), Options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
    for (const auto& [req, yes] : c.answered) {
      consent.answers.TryPut(yes);
      handleAccessRequest(s, process, req);
      process.questions.Wait();
    }
    base::LogCapture log;
    handleParticipants(s, c.said);
    handleParticipants(s, c.said);
    EXPECT_EQ(s.watched, c.watched) << c.name;
    EXPECT_EQ(s.gate.Controlled(), c.controlled) << c.name;
    EXPECT_EQ(log.Count(c.log), 2u) << c.name;
    // Each one ignored is logged once, however often the server names them.
    EXPECT_EQ(log.Count("sesión: se ignora a "), c.ignored) << c.name;
    EXPECT_EQ(consent.Statuses().back().find("«" + std::string(c.watched ? "" : "Ana")),
              c.watched ? consent.Statuses().back().find("«") : std::string::npos)
        << c.name;
  }
}

// Unattended, the automatic yes is the user's.
TEST(Consent, TheAutomaticAnswerCounts) {
  AutoConsent unattended;
  GuardedConsent consent(unattended);
  ProcessState process;
  Session s(base::Scope(), Options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
  handleAccessRequest(s, process, {"r1", "t1", "Ana", "control"});
  process.questions.Wait();
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  EXPECT_TRUE(s.gate.Controlled());
}

// The technician whose browser holds the call gets no more of the screen
// once they are no longer in the assistance, whoever else stays; and a call
// answered by someone who is not among those allowed carries nothing.
TEST(Call, EndsWhenTheTechnicianHoldingItLeaves) {
  testing::ScriptedConsent consent;
  ProcessState process;
  Session s(base::Scope(), Options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
  allow(s, "t1", "Ana");
  allow(s, "t2", "Luis", "view");
  allow(s, "t3", "Eva", "view");
  std::vector<bool> watched;
  int closed = 0;
  s.setWatched = [&](bool w) { watched.push_back(w); };
  s.setAnswer = [](const protocol::SessionDescription&) { return base::Status{}; };
  s.closeCall = [&] { closed++; };

  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {{"t2", "Luis"}}});
  dispatch(s, process, answer("t1"));
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(s.watched);
  handleParticipants(s, {"", std::nullopt, {{"t2", "Luis"}}});  // Ana left
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(s.watched);
  EXPECT_FALSE(s.gate.Controlled());
  // Nobody brings that call back.
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {{"t2", "Luis"}, {"t3", "Eva"}}});
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(s.watched);
  EXPECT_FALSE(s.gate.Controlled());

  // Answered by someone the server never names among those allowed.
  Session t(base::Scope(), Options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
  allow(t, "t2", "Luis", "view");
  t.setAnswer = [](const protocol::SessionDescription&) { return base::Status{}; };
  t.closeCall = [&] { closed++; };
  dispatch(t, process, answer("t6"));
  handleParticipants(t, {"", std::nullopt, {{"t2", "Luis"}, {"t6", "Eve"}}});
  EXPECT_FALSE(t.watched);
  // Without a name on the answer, the allowed participants decide.
  Session u(base::Scope(), Options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
  allow(u, "t2", "Luis", "view");
  u.setAnswer = [](const protocol::SessionDescription&) { return base::Status{}; };
  dispatch(u, process, answer(""));
  handleParticipants(u, {"", std::nullopt, {{"t2", "Luis"}}});
  EXPECT_TRUE(u.watched);
}

// While a question is on the user's screen, the controller's input does not
// reach the desktop (it could answer the question), and what it held is let
// go; the user is told why.
TEST(Control, NothingIsInjectedWhileTheUserIsAsked) {
  testing::ScriptedConsent user;
  GuardedConsent consent(user);
  ProcessState process;
  process.guard = &consent;
  Injections seen;
  Session s(base::Scope(), Options{}, consent, seen.apply());
  int token = consent.Watch([&](bool on) { s.gate.Hold(on); });
  allow(s, "t1", "Ana");
  s.code = "123456";
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  protocol::Input shift;
  shift.T = "key";
  shift.Code = "ShiftLeft";
  shift.Down = true;
  s.gate.Inject(shift, {});

  handleAccessRequest(s, process, {"r2", "t2", "Luis", "control"});
  ASSERT_TRUE(user.WaitStatus(participantsStatus("123456", ParticipantInfo{"t1", "Ana"}, {}) +
                              kHeldForQuestion));
  EXPECT_FALSE(s.gate.Controlled());
  protocol::Input enter;
  enter.T = "key";
  enter.Code = "Enter";
  enter.Down = true;
  s.gate.Inject(enter, {});
  {
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.events.size(), 2u) << "Shift let go, Enter never sent";
    EXPECT_EQ(seen.events[1].Code, "ShiftLeft");
    EXPECT_FALSE(seen.events[1].Down);
  }
  user.answers.TryPut(false);
  process.questions.Wait();
  EXPECT_TRUE(s.gate.Controlled());
  EXPECT_EQ(user.Statuses().back(), participantsStatus("123456", ParticipantInfo{"t1", "Ana"}, {}));
  consent.Unwatch(token);
}

// Once the control channel or the call has ended, nothing more is injected
// through it, whatever is still on its way or whatever the server says.
TEST(Control, AClosedGateStaysClosed) {
  testing::ScriptedConsent consent;
  Injections seen;
  Session s(base::Scope(), Options{}, consent, seen.apply());
  allow(s, "t1", "Ana");
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  protocol::Input down;
  down.T = "down";
  s.gate.Inject(down, {});
  s.gate.Close();
  s.gate.Inject(down, {});
  handleParticipants(s, {"", std::nullopt, {}});
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  s.gate.Inject(down, {});
  EXPECT_FALSE(s.gate.Controlled());
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[1].T, "up") << "the button is let go when the gate closes";
}

// A name that mixes writing systems is marked for the user; one script, or
// one with shared characters only, is not.
TEST(Status, NamesThatMixScriptsAreMarked) {
  struct Case {
    std::string name;
    bool marked;
  } cases[] = {
      {"Ana", false},
      {"Ana\u034f", false},
      {"\u0410na", true},
      {"\u0410\u043d\u0430", false},
      {"\u0391na", true},
      {"José Núñez", false},
      {"Ana 2 (soporte)", false},
      {"技术员 Ana", true},
      {"Ана-1", false},
  };
  for (const auto& c : cases) {
    std::string shown = shownName(c.name);
    EXPECT_EQ(shown, displayName(c.name) + (c.marked ? kMixedScripts : "")) << c.name;
  }
}

// The question is a window that takes the foreground: the controller's
// keys and clicks would answer it for the user. On the simulated desktop
// injected keys reach an open question as they do on Windows; the session
// holds them while it is open.
TEST(Control, TheControllerCannotAnswerTheQuestion) {
  winsim::Reset();
  auto window = openConsentWindow();
  ASSERT_TRUE(window);
  GuardedConsent consent(**window);
  ProcessState process;
  protocol::Input enter;
  enter.T = "key";
  enter.Code = "Enter";
  for (bool guarded : {false, true}) {
    Session s(base::Scope(), Options{}, consent, ::agent::input::Apply);
    int token = guarded ? consent.Watch([&](bool on) { s.gate.Hold(on); }) : -1;
    allow(s, "t1", "Ana");
    handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
    handleAccessRequest(s, process, {"r2", "t2", "Luis", "control"});
    ASSERT_TRUE(winsim::WaitMessageBoxes(1, 5s));
    size_t injected = winsim::Injected().size();
    enter.Down = true;
    s.gate.Inject(enter, {});
    enter.Down = false;
    s.gate.Inject(enter, {});
    if (guarded) {
      EXPECT_EQ(winsim::Injected().size(), injected) << "nothing reached the desktop";
      auto open = winsim::OpenMessageBoxes();
      ASSERT_EQ(open.size(), 1u);
      winsim::AnswerMessageBox(open[0].id, win::IDNO);
    }
    std::optional<protocol::Envelope> sent;
    base::Select(base::Recv(s.outgoing, [&](std::optional<protocol::Envelope> e) { sent = e; }),
                 base::After(5s));
    process.questions.Wait();
    ASSERT_TRUE(sent);
    // Unguarded, the Enter reaches the question, whose default button is
    // "No": a stray key never lets anyone in.
    EXPECT_EQ(sent->Data.text, R"({"requestId":"r2","accept":false})")
        << (guarded ? "held" : "Enter pressed the default button");
    if (guarded) {
      consent.Unwatch(token);
    } else {
      EXPECT_GT(winsim::Injected().size(), injected) << "the Enter reached it";
    }
  }
  (*window)->Close();
}

// A test clock that moves only when told.
struct FakeClock {
  base::Clock::time_point t = base::Clock::time_point{} + 1h;
  Now now() {
    return [this] { return t; };
  }
};

// The user's "Quitar el control", as the session's revoke watcher carries
// it out; returns once "revokeControl" is queued.
void pressRevoke(Session& s, testing::ScriptedConsent& consent) {
  OutgoingQueue out{1};
  base::Scope watching;
  std::thread watcher([&] { revokeWatcher(watching, consent, out, s.gate, *s.book); });
  consent.revoked.TryPut({});
  std::optional<protocol::Envelope> sent;
  base::Select(base::Recv(out, [&](std::optional<protocol::Envelope> e) { sent = e; }),
               base::After(5s));
  watching.Cancel();
  watcher.join();
  ASSERT_TRUE(sent && sent->Type == protocol::kRevokeControl);
}

// Whatever shape the question had and whatever the server says next, control
// taken away stays away until the user says yes to a new question.
TEST(Control, ARevokeHoldsUntilANewYes) {
  struct Case {
    const char* name;
    std::vector<std::string> askedIds;   // questions answered yes, all for "Ana"
    ParticipantInfo controller;          // whom the server names before the revoke
    std::vector<ParticipantInfo> after;  // and names controller after it
  };
  const ParticipantInfo t1{"t1", "Ana"}, t9{"t9", "Ana"};
  const Case cases[] = {
      {"asked with an id, named again with it", {"t1"}, t1, {t1}},
      {"asked with an id, named with another", {"t1"}, t1, {t9, t1}},
      {"asked without an id, named again with the same", {""}, t1, {t1}},
      {"asked without an id, named with another", {""}, t1, {t9, t1}},
      {"asked twice, with and without an id", {"t1", ""}, t1, {t1, t9}},
      {"asked without an id, named with another first", {""}, t9, {t9, t1}},
  };
  for (const auto& c : cases) {
    testing::ScriptedConsent consent;
    Session s(base::Scope(), Options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
    for (size_t i = 0; i < c.askedIds.size(); i++)
      s.book->Answer({"r" + std::to_string(i), c.askedIds[i], "Ana", "control"}, true);
    handleParticipants(s, {"", c.controller, {}});
    ASSERT_TRUE(s.gate.Controlled()) << c.name;
    ASSERT_NO_FATAL_FAILURE(pressRevoke(s, consent)) << c.name;
    handleParticipants(s, {"", c.controller, {}});
    EXPECT_TRUE(s.watched) << c.name << ": they may still watch";
    for (const auto& who : c.after) {
      handleParticipants(s, {"", who, {}});
      EXPECT_FALSE(s.gate.Controlled()) << c.name << ": " << who.ID;
      handleParticipants(s, {"", std::nullopt, {who}});
      handleParticipants(s, {"", who, {}});
      EXPECT_FALSE(s.gate.Controlled()) << c.name << ": " << who.ID;
    }
    // The user's new yes gives it back.
    const auto& last = c.after.back();
    s.book->Answer({"again", last.ID, last.Name, "control"}, true);
    handleParticipants(s, {"", last, {}});
    EXPECT_TRUE(s.gate.Controlled()) << c.name;
  }
}

// What the session answered, in order: true for yes.
std::vector<bool> responses(Session& s) {
  std::vector<bool> out;
  while (auto e = s.outgoing.TryTake()) {
    protocol::AccessResponse r;
    if (e->Type == protocol::kAccessResponse && protocol::Decode(*e, r)) out.push_back(r.Accept);
  }
  return out;
}

// After the user's No, that technician (by id or by the name shown) is
// answered No without a question for a while, twice as long after each
// further No; others are still asked.
TEST(Consent, ARefusedTechnicianIsHeldBack) {
  FakeClock clock;
  testing::ScriptedConsent consent;
  ProcessState process;
  Session s(base::Scope(), Options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
  s.book = std::make_shared<ConsentBook>(clock.now());
  base::LogCapture log;
  auto ask = [&](protocol::AccessRequest req, std::optional<bool> answer) {
    if (answer) consent.answers.TryPut(*answer);
    handleAccessRequest(s, process, req);
    process.questions.Wait();
  };
  ask({"r1", "t1", "Ana", "control"}, false);
  ask({"r2", "t1", "Ana", "view"}, std::nullopt);           // the same technician
  ask({"r3", "t2", "Ana\u200b", "control"}, std::nullopt);  // the same name as shown
  ask({"r4", "t1", "Eva", "control"}, std::nullopt);        // the same id
  ask({"r5", "t3", "Luis", "view"}, true);                  // somebody else
  EXPECT_EQ(consent.Questions().size(), 2u);
  EXPECT_EQ(responses(s), (std::vector<bool>{false, false, false, false, true}));
  EXPECT_EQ(log.Count("se rechaza sin preguntar a \"Ana\" (id \"t1\") durante 30 s"), 1u)
      << "one line per hold";

  clock.t += kFirstHoldBack;
  ask({"r6", "t1", "Ana", "control"}, false);  // asked again, and refused again
  EXPECT_EQ(consent.Questions().size(), 3u);
  clock.t += 2 * kFirstHoldBack - 1s;
  ask({"r7", "t1", "Ana", "control"}, std::nullopt);
  EXPECT_EQ(consent.Questions().size(), 3u) << "twice as long the second time";
  EXPECT_EQ(log.Count("durante 1 s: el usuario ya le dijo que no"), 1u);
  clock.t += 1s;
  ask({"r8", "t1", "Ana", "control"}, true);
  EXPECT_EQ(consent.Questions().size(), 4u);
  EXPECT_EQ(responses(s), (std::vector<bool>{false, false, true}));

  // The hold grows to its longest and stays there.
  ConsentBook book(clock.now());
  for (int i = 0; i < 12; i++) book.Answer({"r", "t5", "Paz", "view"}, false);
  EXPECT_EQ(book.HeldBack({"r", "t5", "Paz", "view"}), kLongestHoldBack);
}

// However the server behaves, only a few questions reach the screen: the
// rest are answered No at once, and each spell is logged once. Someone the
// user let in before is asked again outside the rate, never past the limit
// of questions open at once.
TEST(Consent, QuestionsAreRationed) {
  FakeClock clock;
  testing::ScriptedConsent consent;
  ProcessState process;
  process.budget = std::make_unique<QuestionBudget>(clock.now());
  Session s(base::Scope(), Options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
  base::LogCapture log;
  int n = 0;
  std::vector<bool> said;  // every answer the server got, in order
  auto request = [&](const std::string& name) {
    n++;
    handleAccessRequest(s, process,
                        {"r" + std::to_string(n), "t" + std::to_string(n), name, "view"});
  };
  auto flood = [&](int count) {
    for (int i = 0; i < count; i++) {
      size_t asked = consent.Questions().size();
      consent.answers.TryPut(true);
      request("Técnico " + std::to_string(n));
      process.questions.Wait();
      if (consent.Questions().size() == asked) (void)consent.answers.TryTake();  // unused
      for (bool yes : responses(s)) said.push_back(yes);
    }
  };
  flood(12);
  EXPECT_EQ(consent.Questions().size(), size_t(kQuestionBurst));
  clock.t += kQuestionEvery;
  flood(12);
  EXPECT_EQ(consent.Questions().size(), size_t(kQuestionBurst) + 1);
  EXPECT_EQ(log.Count("demasiadas preguntas seguidas"), 2u) << "once per spell";
  // With the budget spent, a technician the user let in is still asked.
  consent.answers.TryPut(true);
  request("Técnico 0");
  process.questions.Wait();
  for (bool yes : responses(s)) said.push_back(yes);
  EXPECT_EQ(consent.Questions().size(), size_t(kQuestionBurst) + 2);
  clock.t += 1h;
  flood(12);
  EXPECT_EQ(consent.Questions().size(), size_t(2 * kQuestionBurst) + 2) << "the burst again";
  EXPECT_EQ(std::count(said.begin(), said.end(), true), 2 * kQuestionBurst + 2);
  EXPECT_EQ(said.size(), 37u);

  // Questions left open count, whoever they are for.
  clock.t += 1h;
  for (int i = 0; i < kMaxOpenQuestions + 2; i++) request("Técnico 0");
  ASSERT_TRUE(testing::Eventually([&] {
    return consent.Questions().size() == size_t(2 * kQuestionBurst + 2 + kMaxOpenQuestions);
  }));
  EXPECT_EQ(responses(s), (std::vector<bool>{false, false})) << "past the open limit";
  for (int i = 0; i < kMaxOpenQuestions; i++) consent.answers.TryPut(false);
  process.questions.Wait();
  EXPECT_EQ(responses(s), (std::vector<bool>{false, false, false}));
}

// Without the window nobody can be asked: the agent lets nobody in, and
// says why, rather than everybody.
TEST(Consent, NoWindowNoEntry) {
  winsim::Reset();
  testing::ScriptedServer srv;
  winsim::Fail("CreateWindowExW", {.ret = 0, .err = 1158});  // ERROR_NO_MORE_USER_HANDLES
  base::LogCapture log;
  int status = agentMain({"agent", "-accept", "ask", "-log", "", "-server", srv.URL()});
  winsim::Reset();
  EXPECT_EQ(status, kNoWindowStatus);
  EXPECT_EQ(log.Count("no se pudo abrir la ventana de soporte ("), 1u);
  EXPECT_EQ(log.Count("el agente se detiene"), 1u);
  EXPECT_EQ(srv.Accepted(), 0u) << "it never connected";
}

TEST(Status, OnlyACodeIsShownAsACode) {
  struct Case {
    std::string code;
    bool shown;
  } cases[] = {
      {"123456789", true},
      {"123 456 789", true},
      {"ABCD-1234", true},
      {"x", true},
      {std::string(32, '7'), true},
      {std::string(33, '7'), false},
      {"", false},
      {"123\n\n«Ana» está controlando tu equipo.", false},
      {"123  456", false},
      {" 123", false},
      {"123-", false},
      {"12\u00a034", false},
      {"１２３", false},
      {"123\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeCode(c.code), c.shown) << c.code;
}

}  // namespace
}  // namespace cmd::agent
