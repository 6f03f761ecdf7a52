#include <gtest/gtest.h>

#include "base/log.h"
#include "consent.h"
#include "session.h"
#include "fixtures.h"

namespace cmd::agent {
namespace {

using protocol::ParticipantInfo;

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
  session s(base::Scope(), options{}, consent);
  s.code = "123456";
  std::vector<bool> watched;
  s.setWatched = [&](bool w) { watched.push_back(w); };
  handleParticipants(s, {"", ParticipantInfo{"t1", "Ana"}, {}});
  EXPECT_TRUE(s.controlled);
  handleParticipants(s, {"", std::nullopt, {{"t2", "Luis"}}});
  EXPECT_FALSE(s.controlled);
  handleParticipants(s, {"", std::nullopt, {}});
  EXPECT_EQ(watched, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(consent.Controlled(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(consent.Statuses().back(), waitingStatus("123456"));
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
