#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "consent.h"
#include "session.h"
#include "fixtures.h"

namespace cmd::agent {
namespace {

using protocol::ParticipantInfo;
using namespace std::chrono_literals;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(Status, TextsForWhoIsThere) {
  struct Case {
    std::string code;
    std::optional<ParticipantInfo> controller;
    participants viewers;
    std::string status;
    std::string log;
  };
  const Case cases[] = {
      {"123456", std::nullopt, {},
       "Tu código de soporte:\n\n        123456\n\nEsperando a que un técnico se conecte…",
       "sesión: controla nadie"},
      {"", std::nullopt, {}, "Conectado. Esperando a que un técnico se conecte…",
       "sesión: controla nadie"},
      {"123456", ParticipantInfo{"t1", "Ana"}, {},
       "Código de soporte: 123456\n\n«Ana» está controlando tu equipo.\n\nPuedes quitar el "
       "control o terminar cuando quieras.",
       "sesión: controla Ana"},
      {"123456", ParticipantInfo{"t1", "Ana"}, {{"t2", "Luis"}},
       "Código de soporte: 123456\n\n«Ana» está controlando tu equipo.\n«Luis» está viendo tu "
       "pantalla.\n\nPuedes quitar el control o terminar cuando quieras.",
       "sesión: controla Ana · también viendo: Luis"},
      {"", std::nullopt, {{"t2", "Luis"}, {"t3", "Eva"}},
       "«Luis», «Eva» están viendo tu pantalla.\n\nNadie controla tu equipo; solo están mirando.",
       "sesión: controla nadie · también viendo: Luis, Eva"},
      {"9", std::nullopt, {{"t2", "Luis"}},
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
  testing::scriptedConsent consent;
  session s(base::Scope(), options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
  s.code = "123456";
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
  testing::scriptedConsent consent;
  consent.answers.TryPut(true);
  processState process;
  session s(base::Scope(), options{}, consent, [](auto&, auto&) { return base::MaybeError{}; });
  std::string forged = "Ana» quiere ver tu pantalla." + std::string(100, '\n') + "x";
  handleAccessRequest(s, process, {"r1", "t1", forged, "control"});
  process.questions.Wait();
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
struct injections {
  std::mutex mu;
  std::vector<protocol::Input> events;
  inputGate::applyFunc apply() {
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
  testing::scriptedConsent consent;
  processState process;
  injections seen;
  session s(base::Scope(), options{}, consent, seen.apply());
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
  testing::scriptedConsent consent;
  injections seen;
  session s(base::Scope(), options{}, consent, seen.apply());
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  protocol::Input ctrl;
  ctrl.T = "key";
  ctrl.Code = "ControlLeft";
  ctrl.Down = true;
  s.gate.Inject(ctrl, {});
  outgoingQueue out{1};
  std::thread watcher([&] { revokeWatcher(s.scope, consent, out, s.gate); });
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
  // The server's account that crossed the revoke does not hand control back.
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  EXPECT_FALSE(s.gate.Controlled());
}

TEST(Status, AutoConsentLogsAndAllows) {
  autoConsent c;
  base::LogCapture log;
  EXPECT_TRUE(c.Confirm(true, "Ana \"la técnica\""));
  EXPECT_TRUE(c.Confirm(false, "Luis"));
  c.SetStatus("dos\nlíneas");
  c.SetControlled(true);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "consentimiento automático: \"Ana \\\"la técnica\\\"\" puede ver",
                             "consentimiento automático: \"Luis\" puede controlar",
                             "[estado] dos\nlíneas"}));
  EXPECT_FALSE(c.Terminated().Raised());
  EXPECT_FALSE(c.Revoked().TryTake().has_value());
}

}  // namespace
}  // namespace cmd::agent
