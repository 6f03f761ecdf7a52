// The development server's hub with scripted agents and technicians: the
// conversation, and what a technician may make of it.
#include <gtest/gtest.h>

#include <map>

#include "fingerprints.h"
#include "hub_fixture.h"

namespace signalserver {
namespace {

using testing::HubTest;
using namespace std::chrono_literals;

// One agent connection carries one call: once its technician has left, the
// next one waits while the agent comes back with a fresh offer.
TEST_F(HubTest, ATechnicianAfterTheCallEndedGetsAFreshOffer) {
  auto agent = Agent("uno");
  auto ana = Dial("/ws/tech");
  Accept(*agent, Ask(*agent, *ana, "Ana"));
  EXPECT_EQ(NextType(*ana), "accepted");
  auto offer = Next(*ana);
  EXPECT_EQ(offer.first, "offer");
  EXPECT_NE(offer.second.find("uno"), std::string::npos);
  EXPECT_EQ(NextType(*agent), "participants");

  ana->CloseNow();
  // The agent stays connected and hears that nobody watches.
  auto nobody = Next(*agent);
  EXPECT_EQ(nobody.first, "participants");
  EXPECT_EQ(nobody.second.find("controller"), std::string::npos) << nobody.second;
  EXPECT_NE(nobody.second.find(R"("viewers":[])"), std::string::npos) << nobody.second;

  auto eva = Dial("/ws/tech");
  Join(*eva, "Eva", "view");
  EXPECT_EQ(NextType(*eva), "waiting");
  EXPECT_EQ(NextType(*agent), "");  // ended, so that it comes back

  auto again = Agent("dos");
  auto [type, data] = Next(*again);
  ASSERT_EQ(type, "accessRequest");
  EXPECT_NE(data.find("\"techName\":\"Eva\""), std::string::npos) << data;
  auto id = data.substr(data.find("\"requestId\":\"") + 13);
  Accept(*again, id.substr(0, id.find('"')));
  EXPECT_EQ(NextType(*eva), "accepted");
  auto fresh = Next(*eva);
  EXPECT_EQ(fresh.first, "offer");
  EXPECT_NE(fresh.second.find("dos"), std::string::npos) << fresh.second;
}

// One technician at a time has the picture: another one let in hears why it
// has none. When the holder leaves, those still there wait, hearing why,
// while the agent comes back with a fresh offer; each is asked for again
// under its id and for what it asked first, and the one who left is never
// named again.
TEST_F(HubTest, WhenTheHolderLeavesTheOthersGetAFreshCall) {
  auto agent = Agent("uno");
  auto ana = Dial("/ws/tech");
  auto anaId = AdmitHolder(*agent, *ana, "Ana", "control");
  // Bob is let in to view; Carla's question is still open.
  auto bob = Dial("/ws/tech", "10.0.0.2");
  auto carla = Dial("/ws/tech", "10.0.0.3");
  auto carlaRequest = Ask(*agent, *carla, "Carla", "view");
  Join(*bob, "Bob", "view");
  EXPECT_EQ(NextType(*bob), "waiting");
  auto [asked, bobRequest] = Next(*agent);
  ASSERT_EQ(asked, "accessRequest");
  Accept(*agent, Field(bobRequest, "requestId"));
  auto [type, accepted] = Next(*bob);
  ASSERT_EQ(type, "accepted");
  auto bobId = Field(accepted, "id");
  auto [why, data] = Next(*bob);
  EXPECT_EQ(why, "noPicture");
  EXPECT_EQ(Field(data, "code"), "heldByOther");
  EXPECT_EQ(NextType(*agent), "participants");

  ana->CloseNow();
  // The agent hears Ana has gone, then its connection ends.
  auto [left, who] = Next(*agent);
  EXPECT_EQ(left, "participants");
  EXPECT_EQ(who.find(anaId), std::string::npos) << who;
  EXPECT_TRUE(UntilClosed(*agent));
  for (auto* t : {bob.get(), carla.get()}) {
    auto waiting = Until(*t, "waiting");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(Field(*waiting, "code"), "newCall");
  }

  auto again = Agent("dos");
  std::map<std::string, std::string> requests;  // tech id -> request id
  for (int i = 0; i < 2; i++) {
    auto [t, request] = Next(*again);
    ASSERT_EQ(t, "accessRequest");
    EXPECT_EQ(Field(request, "role"), "view") << request;
    EXPECT_NE(Field(request, "requestId"), carlaRequest);
    requests[Field(request, "techId")] = Field(request, "requestId");
  }
  ASSERT_TRUE(requests.count(bobId)) << "Bob keeps his id";
  EXPECT_FALSE(requests.count(anaId));
  Accept(*again, requests[bobId]);
  auto back = Next(*bob);
  EXPECT_EQ(back.first, "accepted");
  EXPECT_EQ(Field(back.second, "id"), bobId);
  auto fresh = Next(*bob);
  EXPECT_EQ(fresh.first, "offer");
  EXPECT_NE(fresh.second.find("dos"), std::string::npos) << fresh.second;
  // Named to the agent: only Bob, whom it has let in on this connection;
  // Carla only once it lets her in too.
  auto [p, named] = Next(*again);
  ASSERT_EQ(p, "participants");
  EXPECT_NE(named.find(bobId), std::string::npos) << named;
  EXPECT_EQ(named.find("Carla"), std::string::npos) << named;
  EXPECT_EQ(named.find(anaId), std::string::npos) << named;
}

// The technician learns its own id (to find itself in "participants") and
// why the assistance ended: the user ended it, or the agent went away.
TEST_F(HubTest, TheTechnicianKnowsItselfAndWhyItEnded) {
  for (bool byUser : {true, false}) {
    auto agent = Agent("uno");
    auto ana = Dial("/ws/tech");
    Accept(*agent, Ask(*agent, *ana, "Ana"));
    auto [type, accepted] = Next(*ana);
    ASSERT_EQ(type, "accepted");
    auto id = accepted.substr(accepted.find(R"("id":")") + 6);
    id = id.substr(0, id.find('"'));
    EXPECT_FALSE(id.empty()) << accepted;
    EXPECT_EQ(NextType(*ana), "offer");
    auto participants = Next(*ana);
    EXPECT_NE(participants.second.find(R"("viewers":[{"id":")" + id + R"(","name":"Ana"}])"),
              std::string::npos)
        << participants.second;

    if (byUser) {
      Send(*agent, R"({"type":"endSession","data":{}})");
    } else {
      agent->CloseNow();
    }
    auto ended = Next(*ana);
    EXPECT_EQ(ended.first, "ended");
    EXPECT_EQ(ended.second, byUser ? R"({"reason":"user"})" : R"({"reason":"agent"})");
    EXPECT_EQ(NextType(*ana), "");
  }
}

// The call carries the input channels: only the technician who holds it is
// ever named controller. Another's request for control is refused at once,
// without a question on the user's screen.
TEST_F(HubTest, OnlyTheHolderOfTheCallControls) {
  auto agent = Agent("uno");
  auto ana = Dial("/ws/tech");
  Admit(*agent, *ana, "Ana", "view");
  EXPECT_EQ(NextType(*ana), "offer");
  EXPECT_EQ(NextType(*agent), "participants");

  auto bob = Dial("/ws/tech", "10.0.0.2");
  Join(*bob, "Bob", "control");
  auto [type, data] = Next(*bob);
  EXPECT_EQ(type, "error");
  EXPECT_EQ(Field(data, "code"), "controlTaken") << data;
  EXPECT_EQ(NextType(*bob), "");

  // The next question the user sees is Carla's: Bob's never came.
  auto carla = Dial("/ws/tech", "10.0.0.3");
  Join(*carla, "Carla", "view");
  EXPECT_EQ(NextType(*carla), "waiting");
  auto [asked, request] = Next(*agent);
  EXPECT_EQ(asked, "accessRequest");
  EXPECT_EQ(Field(request, "techName"), "Carla") << request;
}

// Two requests for control before anybody holds the call: the first the
// user allows takes the call and control; the second, allowed later, can
// only watch, and does not become controller when the first leaves.
TEST_F(HubTest, ControlAllowedAfterAnotherTookTheCallIsViewOnly) {
  auto agent = Agent("uno");
  auto ana = Dial("/ws/tech");
  auto bob = Dial("/ws/tech", "10.0.0.2");
  auto anaRequest = Ask(*agent, *ana, "Ana", "control");
  auto bobRequest = Ask(*agent, *bob, "Bob", "control");

  Accept(*agent, bobRequest);
  auto bobIn = Next(*bob);
  EXPECT_EQ(bobIn.first, "accepted");
  EXPECT_EQ(Field(bobIn.second, "role"), "control");
  EXPECT_EQ(NextType(*bob), "offer");
  auto bobId = Field(bobIn.second, "id");
  EXPECT_EQ(NextType(*agent), "participants");

  Accept(*agent, anaRequest);
  auto anaIn = Next(*ana);
  EXPECT_EQ(anaIn.first, "accepted");
  EXPECT_EQ(Field(anaIn.second, "role"), "view") << anaIn.second;
  auto anaId = Field(anaIn.second, "id");
  auto [type, who] = Next(*agent);
  ASSERT_EQ(type, "participants");
  EXPECT_NE(who.find(R"("controller":{"id":")" + bobId), std::string::npos) << who;
  EXPECT_NE(who.find(R"("viewers":[{"id":")" + anaId), std::string::npos) << who;

  bob->CloseNow();
  auto [left, after] = Next(*agent);
  ASSERT_EQ(left, "participants");
  EXPECT_EQ(after.find("controller"), std::string::npos) << after;
}

// What the holder of the call answers reaches the agent as the session
// description alone, with the holder's id in "techId" whatever the sender
// wrote there; nobody else's answer reaches it.
TEST_F(HubTest, TheAnswerNamesItsSender) {
  auto agent = Agent("uno");
  auto ana = Dial("/ws/tech");
  auto anaId = AdmitHolder(*agent, *ana, "Ana", "control");
  auto bob = Dial("/ws/tech", "10.0.0.2");
  Admit(*agent, *bob, "Bob", "view");
  EXPECT_EQ(NextType(*agent), "participants");

  Send(*bob, R"({"type":"answer","data":{"sdp":{"type":"answer","sdp":"de Bob"}}})");
  Send(
      *ana,
      R"({"type":"answer","data":{"techId":"t999","sessionId":"x","sdp":{"type":"answer","sdp":"v=0\r\n"},"extra":[1]}})");
  auto [type, data] = Next(*agent);
  ASSERT_EQ(type, "answer");
  EXPECT_EQ(data, R"({"sdp":{"type":"answer","sdp":"v=0\r\n"},"techId":")" + anaId + R"("})");
}

// The monitor shown is where the controller's clicks land: only the
// controller picks it, or with nobody controlling, the holder of the call.
TEST_F(HubTest, OnlyTheControllerOrTheCallHolderPicksTheMonitor) {
  for (std::string role : {"control", "view"}) {
    SCOPED_TRACE(role);
    auto agent = Agent("uno");
    auto ana = Dial("/ws/tech");
    Admit(*agent, *ana, "Ana", role);
    EXPECT_EQ(NextType(*agent), "participants");
    auto bob = Dial("/ws/tech", "10.0.0.2");
    Admit(*agent, *bob, "Bob", "view");
    EXPECT_EQ(NextType(*agent), "participants");

    // Bob's choice goes nowhere: the next thing the agent hears is that he
    // left.
    Send(*bob, R"({"type":"selectMonitor","data":{"id":2}})");
    bob->CloseNow();
    EXPECT_EQ(NextType(*agent), "participants");

    // Ana's does, and with nothing of hers but the number (a long
    // "sessionId" would be more than the agent reads).
    Send(*ana, R"({"type":"selectMonitor","data":{"id":3,"sessionId":")" + std::string(40000, 's') +
                   R"("}})");
    auto [type, data] = Next(*agent);
    EXPECT_EQ(type, "selectMonitor");
    EXPECT_EQ(data, R"({"id":3})");
    agent->CloseNow();
    EXPECT_TRUE(Until(*ana, "ended"));
  }
}

// The agent reads at most 32768 bytes a message and ends its session (and
// the call) over a longer one. Nothing a technician sends makes the server
// pass on that much: names are cut, an oversized answer is refused to its
// sender, and a technician's own messages are limited too.
TEST_F(HubTest, NothingATechnicianSendsIsTooBigForTheAgent) {
  auto agent = Agent("uno");
  auto ana = Dial("/ws/tech");
  // Over 32768 bytes, with characters that are dropped and line breaks.
  std::string huge;
  for (int i = 0; i < 4000; i++) huge += "An\u202e\u00aba\\n";
  Join(*ana, huge, "control");
  EXPECT_EQ(NextType(*ana), "waiting");
  auto [type, request] = Next(*agent);
  ASSERT_EQ(type, "accessRequest") << "the agent could not read it";
  std::string cut = "Ana";
  for (int i = 1; i < 16; i++) cut += " Ana";  // 63 characters: a space is never last
  EXPECT_EQ(Field(request, "techName"), cut);

  Accept(*agent, Field(request, "requestId"));
  EXPECT_EQ(NextType(*ana), "accepted");
  EXPECT_EQ(NextType(*ana), "offer");
  EXPECT_EQ(NextType(*agent), "participants");
  Send(*ana, R"({"type":"answer","data":{"sdp":{"type":"answer","sdp":")" +
                 std::string(40000, 'x') + R"("}}})");
  auto why = Until(*ana, "error").value_or("");
  EXPECT_EQ(Field(why, "code"), "answerTooLarge") << why;
  EXPECT_EQ(NextType(*agent), "participants") << "Ana left, and nothing else came";

  // Past the technicians' own read limit the connection just ends (maybe
  // before all of it is written).
  auto bob = Dial("/ws/tech", "10.0.0.2");
  (void)bob->Write(scope_, R"({"type":"join","data":{"code":"111111","name":")" +
                               std::string(70000, 'b') + R"(","role":"view"}})");
  EXPECT_EQ(NextType(*bob), "");
}

// ---- who comes back with a code ---------------------------------------------------
//
// An agent whose connection the server ended (its call's holder left) comes
// back 3 s later with the same computer name and user from the same
// address. Anybody can give those: the technicians waiting for the code go
// only to a newcomer whose offer carries the DTLS fingerprint of the agent
// that held it (one agent process keeps one certificate). An impostor that
// copies the fingerprint's text is not caught here: it passes this check,
// and then cannot complete DTLS with any technician's browser, which checks
// the certificate against that fingerprint. What it gets is a consent
// question on the real user's screen, never the picture.

// A second fingerprint, the impostor's (its own certificate).
constexpr const char* kOther =
    "11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:"
    "FF:00";

class ComingBack : public HubTest {
 protected:
  // The real agent of PC-1 at 10.0.0.1 with Ana holding the call and Bea
  // let in to watch; then Ana leaves, the server ends the agent's
  // connection, and Bea waits for the agent's return (with her id in
  // beaId_).
  void HolderLeaves() {
    real_ = Agent("uno", "10.0.0.1", "PC-1");
    ASSERT_EQ(code_, "111111");
    ana_ = Dial("/ws/tech", "10.0.0.5");
    AdmitHolder(*real_, *ana_, "Ana", "control");
    bea_ = Dial("/ws/tech", "10.0.0.6");
    beaId_ = Admit(*real_, *bea_, "Bea", "view");
    EXPECT_EQ(NextType(*bea_), "noPicture");
    EXPECT_EQ(NextType(*real_), "participants");
    ana_->CloseNow();
    EXPECT_TRUE(UntilClosed(*real_));
    auto waiting = Until(*bea_, "waiting");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(Field(*waiting, "code"), "newCall");
  }

  // Everything a connection gets until it is closed (or the time limit),
  // by type.
  std::vector<std::string> TypesUntilClosed(wsock::Conn& c, std::chrono::seconds limit = 20s) {
    std::vector<std::string> seen;
    for (;;) {
      auto [type, data] = Next(c, limit);
      if (type.empty() || type == "timeout") return seen;
      seen.push_back(type == "error" ? "error:" + Field(data, "code") : type);
    }
  }

  std::unique_ptr<wsock::Conn> real_, ana_, bea_;
  std::string beaId_;
};

// The impostor registers first and gets the code back in "registered" (no
// more than the user reads out); Bea is kept from it. The real agent
// registers next. The impostor's offer, with its own fingerprint, does not
// match: it is told so and cut, having seen nothing of Bea, and Bea hears
// nothing of it (the real agent, still to offer, may yet prove itself).
// The real agent's offer proves it: Bea goes to it.
TEST_F(ComingBack, AnImpostorFirstGetsNothingAndTheRealAgentItsTechnicians) {
  ASSERT_NO_FATAL_FAILURE(HolderLeaves());
  auto impostor = Register("10.0.0.1", "PC-1");
  EXPECT_EQ(code_, "111111");
  // What Bea sends meanwhile reaches no agent.
  Send(*bea_, R"({"type":"selectMonitor","data":{"id":2}})");
  Send(*bea_, R"({"type":"answer","data":{"sdp":{"type":"answer","sdp":"de Bea"}}})");
  auto real = Register("10.0.0.1", "PC-1");
  EXPECT_EQ(code_, "111111");
  Offer(*impostor, "falso", kOther);
  EXPECT_EQ(TypesUntilClosed(*impostor), std::vector<std::string>{"error:notTheSameAgent"});

  Offer(*real, "dos");
  auto [type, request] = Next(*real);
  ASSERT_EQ(type, "accessRequest") << request;
  EXPECT_EQ(Field(request, "techId"), beaId_);
  Accept(*real, Field(request, "requestId"));
  EXPECT_EQ(NextType(*bea_), "accepted");
  auto offer = Next(*bea_);
  EXPECT_EQ(offer.first, "offer");
  EXPECT_NE(offer.second.find("dos"), std::string::npos) << offer.second;
  EXPECT_EQ(NextType(*real), "participants");
}

// The impostor has registered and not offered yet when the real agent
// proves itself: the impostor is sent away at once.
TEST_F(ComingBack, AnImpostorStillWaitingIsSentAwayWhenTheRealAgentProvesItself) {
  ASSERT_NO_FATAL_FAILURE(HolderLeaves());
  auto impostor = Register("10.0.0.1", "PC-1");
  auto real = Agent("dos", "10.0.0.1", "PC-1");
  EXPECT_EQ(code_, "111111");
  EXPECT_EQ(NextType(*real), "accessRequest");
  EXPECT_EQ(TypesUntilClosed(*impostor), std::vector<std::string>{"error:notTheSameAgent"});
}

// The impostor is back first and offers first, with its own fingerprint
// (besides the real one's text, which it may have read: every fingerprint
// of the offer must be the agent's, or a browser could check the call
// against the impostor's): Bea is told that the computer will give a new
// code, never let in to the impostor, and the real agent, back next, gets a
// new code (the old one no longer leads anywhere).
TEST_F(ComingBack, AnImpostorsOfferSendsTheTechniciansForANewCode) {
  ASSERT_NO_FATAL_FAILURE(HolderLeaves());
  auto impostor = Register("10.0.0.1", "PC-1");
  Offer(*impostor,
        std::string("falso\\r\\na=fingerprint:sha-256 ") + kFingerprint +
            "\\r\\nm=video 9 UDP/TLS/RTP/SAVPF 96",
        kOther);
  EXPECT_EQ(TypesUntilClosed(*impostor), std::vector<std::string>{"error:notTheSameAgent"});
  auto [type, data] = Next(*bea_);
  EXPECT_EQ(type, "error");
  EXPECT_EQ(Field(data, "code"), "newCodeNeeded") << data;
  EXPECT_FALSE(Field(data, "message").empty());
  EXPECT_EQ(NextType(*bea_), "");

  // The same newcomer (or the real agent) registering again: a new code.
  auto again = Agent("dos", "10.0.0.1", "PC-1");
  EXPECT_NE(code_, "111111");
  EXPECT_FALSE(code_.empty());
  auto eva = Dial("/ws/tech", "10.0.0.7");
  Join(*eva, "Eva", "view");
  auto [miss, why] = Next(*eva);
  EXPECT_EQ(miss, "error");
  EXPECT_EQ(Field(why, "code"), "unknownCode") << why;
}

// The real agent is back first: it proves itself and gets Bea; an impostor
// registering afterwards gets a code of its own and nobody.
TEST_F(ComingBack, TheRealAgentFirstKeepsItsTechnicians) {
  ASSERT_NO_FATAL_FAILURE(HolderLeaves());
  auto real = Register("10.0.0.1", "PC-1");
  EXPECT_EQ(code_, "111111");
  // The same certificate, written otherwise: lower-case hex, in the media
  // section.
  std::string lower = kFingerprint;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Send(
      *real,
      R"({"type":"offer","data":{"sdp":{"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\nA=Fingerprint:SHA-256   )" +
          lower + R"(\r\na=mid:0\r\n"}}})");
  auto [type, request] = Next(*real);
  ASSERT_EQ(type, "accessRequest") << request;
  EXPECT_EQ(Field(request, "techId"), beaId_);

  auto impostor = Agent("falso", "10.0.0.1", "PC-1", kOther);
  EXPECT_NE(code_, "111111");
  auto [t, d] = Next(*impostor, 1s);
  EXPECT_EQ(t, "timeout") << "the impostor heard " << t << " " << d;
}

// An impostor that registers and never offers: after the time limit it is
// told it is not the agent that held the code and cut; Bea hears that the
// computer will give a new code.
TEST_F(ComingBack, AnImpostorWithoutAnOfferIsSentAway) {
  auto cfg = testing::TestConfig();
  cfg.limits.returnProofTimeout = 300ms;
  Start(cfg);
  ASSERT_NO_FATAL_FAILURE(HolderLeaves());
  auto impostor = Register("10.0.0.1", "PC-1");
  EXPECT_EQ(code_, "111111");
  EXPECT_EQ(TypesUntilClosed(*impostor), std::vector<std::string>{"error:notTheSameAgent"});
  auto [type, data] = Next(*bea_);
  EXPECT_EQ(type, "error");
  EXPECT_EQ(Field(data, "code"), "newCodeNeeded") << data;
  auto again = Agent("dos", "10.0.0.1", "PC-1");
  EXPECT_NE(code_, "111111");
}

// An offer without a fingerprint proves nothing; nor does an agent that
// never offered leave one to prove: both come back with a new code.
TEST_F(ComingBack, NoFingerprintNoCodeBack) {
  // Gone, as far as the server knows once its technician hears it.
  auto leave = [&](std::unique_ptr<wsock::Conn> agent, const std::string& code) {
    auto tech = Dial("/ws/tech", "10.0.0.9");
    Ask(*agent, *tech, "Ana", "view", code);
    agent->CloseNow();
    EXPECT_TRUE(Until(*tech, "ended"));
  };
  leave(Agent("uno", "10.0.0.1", "PC-1", ""), "111111");
  auto back = Register("10.0.0.1", "PC-1");
  EXPECT_NE(code_, "111111") << "nothing to prove itself with";

  auto second = Agent("dos", "10.0.0.2", "PC-2");
  auto code = code_;
  leave(std::move(second), code);
  auto unproven = Register("10.0.0.2", "PC-2");
  EXPECT_EQ(code_, code);
  Offer(*unproven, "tres", "");
  EXPECT_EQ(TypesUntilClosed(*unproven), std::vector<std::string>{"error:notTheSameAgent"});
}

// The fingerprints of an offer: every "a=fingerprint:" line, at the session
// level or a media section's, the hash's name and the hex in one case, the
// bytes separated by colons; lines that are not one are left out.
TEST(Fingerprints, AreReadWhereverTheyAre) {
  EXPECT_EQ(OfferFingerprints("v=0\r\na=fingerprint:sha-256 ab:CD:0f\r\nm=video 9\r\n"),
            (std::set<std::string>{"sha-256 AB:CD:0F"}));
  EXPECT_EQ(OfferFingerprints("v=0\nm=audio 9\na=fingerprint:SHA-256\tAB:CD\n"
                              "m=video 9\r\nA=FINGERPRINT:sha-1 01:02 \r\n"
                              "a=fingerprint:sha-256 ab:cd\r\n"),
            (std::set<std::string>{"sha-256 AB:CD", "sha-1 01:02"}));
  for (const char* bad : {"a=fingerprint:sha-256", "a=fingerprint:sha-256 ABCD",
                          "a=fingerprint:sha-256 AB:CD:", "a=fingerprint:sha-256 AB:XY",
                          "a=fingerprint: AB:CD", "a=fingerprint:sha-256 AB:CD extra",
                          "xa=fingerprint:sha-256 AB:CD", "a=fingerprints:sha-256 AB:CD", ""}) {
    EXPECT_TRUE(OfferFingerprints(bad).empty()) << bad;
  }
}

}  // namespace
}  // namespace signalserver
