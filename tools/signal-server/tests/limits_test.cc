// What the development server holds back: guessing codes, questions piling
// up on the user's screen, codes that nobody returns for, silent and slow
// clients.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "hub_fixture.h"
#include "raw_client.h"

namespace signalserver {
namespace {

using testing::HubTest;
using namespace std::chrono_literals;

class Limited : public HubTest {
 protected:
  std::pair<std::string, std::string> TryJoin(const std::string& from, const std::string& code,
                                              const std::string& name = "Ana") {
    auto tech = Dial("/ws/tech", from);
    Join(*tech, name, "view", code);
    auto reply = Next(*tech);
    if (reply.first == "waiting") kept_.push_back(std::move(tech));
    return reply;
  }
  std::vector<std::unique_ptr<wsock::Conn>> kept_;
};

// Wrong codes are counted per client address (IPv6: its /64) and per
// network (IPv4: /24, IPv6: /48); once either count is spent, every join
// from there is refused for a while, the right code too (a hit must tell
// nothing). Nobody else is held back by them.
TEST_F(Limited, GuessingCodesIsThrottledWhereItComesFrom) {
  auto cfg = testing::TestConfig();
  cfg.limits.failedJoinsPerAddress = {3, std::chrono::hours(1)};
  cfg.limits.failedJoinsPerNetwork = {5, std::chrono::hours(1)};
  cfg.limits.openRequestsPerAgent = 16;
  Start(cfg);
  auto agent = Agent("uno");

  struct Case {
    std::string from, code, want;
  } cases[] = {
      // Three wrong codes from one address (from two IPv6 hosts of one /64)
      // spend its budget: its right code is held back too, and says for
      // how long.
      {"10.0.0.1", "999999990", "unknownCode"},
      {"10.0.0.1", "999999991", "unknownCode"},
      {"10.0.0.1", "999999992", "unknownCode"},
      {"10.0.0.1", "111111", "tooManyAttempts"},
      {"2001:db8:1:1::1", "999999990", "unknownCode"},
      {"2001:db8:1:1::1", "999999991", "unknownCode"},
      {"2001:db8:1:1::ffff", "999999992", "unknownCode"},
      {"2001:db8:1:1::2", "111111", "tooManyAttempts"},
      // Another address of the network still gets in...
      {"10.0.0.2", "111111", "waiting"},
      {"2001:db8:1:2::1", "111111", "waiting"},
      // ...until the network's budget is spent, by a code that was never
      // handed out or one whose agent has gone for good.
      {"10.0.0.3", "999999993", "unknownCode"},
      {"10.0.0.3", "999999994", "unknownCode"},
      {"10.0.0.4", "111111", "tooManyAttempts"},
      {"2001:db8:1:3::1", "999999993", "unknownCode"},
      {"2001:db8:1:3::1", "999999994", "unknownCode"},
      {"2001:db8:1:4::1", "111111", "tooManyAttempts"},
      // Other networks are not held back.
      {"10.0.1.1", "111111", "waiting"},
      {"2001:db8:2::1", "111111", "waiting"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto [type, data] = TryJoin(c.from, c.code, "Técnico " + std::to_string(++n));
    EXPECT_EQ(type == "error" ? Field(data, "code") : type, c.want) << c.from << " " << data;
    if (c.want != "tooManyAttempts") continue;
    auto wait = base::json::Parse(data).value()["retryAfter"];
    ASSERT_TRUE(wait.is_number_integer()) << data;
    EXPECT_GT(wait.get<int64_t>(), 0);
    EXPECT_LE(wait.get<int64_t>(), 3600);
  }
}

// With the budgets the server runs with, eleven addresses that guess all
// they may, each from a network of its own, keep nobody else out.
TEST_F(Limited, OthersGuessesNeverKeepTheRightCodeOut) {
  Config cfg;
  cfg.firstCode = "111111";
  Start(cfg);
  auto agent = Agent("uno");
  for (int a = 0; a < 11; a++) {
    std::string from = "10.0." + std::to_string(a) + ".1";
    for (int i = 0; i < 10; i++) {
      EXPECT_EQ(Field(TryJoin(from, "99999999" + std::to_string(i)).second, "code"), "unknownCode")
          << from;
    }
  }
  EXPECT_EQ(TryJoin("10.0.99.1", "111111").first, "waiting");
}

// Questions the agent has not answered are capped (withdrawn ones count:
// the agent leaves them on the screen); so are a client address's waiting
// requests and a second technician of the same name; and a connection asks
// once.
TEST_F(Limited, RequestsThatPileUpAreRefused) {
  auto cfg = testing::TestConfig();
  cfg.limits.openRequestsPerAgent = 2;
  cfg.limits.pendingPerAddress = 1;
  Start(cfg);
  auto agent = Agent("uno");

  auto ana = Dial("/ws/tech", "10.0.0.1");
  auto anaRequest = Ask(*agent, *ana, "Ana");
  struct Case {
    std::string from, name, refusal;
  } refused[] = {
      {"10.0.0.1", "Luis", "alreadyWaiting"},
      {"10.0.0.2", " ana ", "nameTaken"},
      {"10.0.0.2", "A\u200bna\u202e", "nameTaken"},
  };
  for (const auto& c : refused) {
    auto [type, data] = TryJoin(c.from, "111111", c.name);
    EXPECT_EQ(type, "error") << c.name;
    EXPECT_EQ(Field(data, "code"), c.refusal) << c.name;
  }

  auto bob = Dial("/ws/tech", "10.0.0.2");
  auto bobRequest = Ask(*agent, *bob, "Bob");
  auto full = TryJoin("10.0.0.3", "111111", "Carla");
  EXPECT_EQ(full.first, "error");
  EXPECT_EQ(Field(full.second, "code"), "tooManyRequests");

  // Bob withdraws: his question is still on the screen.
  Send(*bob, R"({"type":"cancel"})");
  EXPECT_EQ(NextType(*agent), "accessCancel");
  EXPECT_EQ(TryJoin("10.0.0.3", "111111", "Carla").first, "error");
  // The user answers it, and lets Ana in (which the server has taken in
  // once Ana hears it): room for two more, Ana's address among them.
  Answer(*agent, bobRequest, true);
  Accept(*agent, anaRequest);
  EXPECT_EQ(NextType(*ana), "accepted");
  EXPECT_EQ(TryJoin("10.0.0.3", "111111", "Carla").first, "waiting");
  EXPECT_EQ(TryJoin("10.0.0.1", "111111", "Luis").first, "waiting");
}

// A withdrawn question stays on the user's screen until the user answers
// it, and counts as its address's waiting request until then: one address
// that asks and withdraws, again and again, does not fill the agent's three
// open questions and lock the real technician out.
TEST_F(Limited, AWithdrawnQuestionKeepsItsAddressesPlace) {
  auto cfg = testing::TestConfig();
  cfg.limits.pendingPerAddress = 1;  // and 3 open questions, as the server runs
  Start(cfg);
  auto agent = Agent("uno");
  std::string first;
  for (int i = 0; i < 3; i++) {
    auto mallory = Dial("/ws/tech", "10.0.0.66");
    Join(*mallory, "Mallory " + std::to_string(i), "view");
    auto [type, data] = Next(*mallory);
    if (i == 0) {
      ASSERT_EQ(type, "waiting");
      auto [asked, request] = Next(*agent);
      ASSERT_EQ(asked, "accessRequest");
      first = Field(request, "requestId");
      Send(*mallory, R"({"type":"cancel"})");
      EXPECT_EQ(NextType(*agent), "accessCancel");
      EXPECT_EQ(NextType(*mallory), "");
      continue;
    }
    EXPECT_EQ(type == "error" ? Field(data, "code") : type, "alreadyWaiting") << i << " " << data;
    if (type == "waiting") {  // the hole: withdraw again
      Next(*agent);
      Send(*mallory, R"({"type":"cancel"})");
      Next(*agent);
    }
  }
  auto bea = Dial("/ws/tech", "10.0.0.7");
  Join(*bea, "Bea", "view");
  auto [type, data] = Next(*bea);
  EXPECT_EQ(type, "waiting") << data;
  auto [asked, request] = Next(*agent);
  EXPECT_EQ(asked, "accessRequest");
  EXPECT_EQ(Field(request, "techName"), "Bea");

  // Once the user has answered the withdrawn question (here: yes, which
  // lets nobody in), that address may ask again.
  Answer(*agent, first, true);
  EXPECT_EQ(TryJoin("10.0.0.66", "111111", "Mallory").first, "waiting");
}

// The user's "no" holds the refused client back at that agent: under that
// name or one that looks like it (from wherever) for 30 s after the first
// refusal, and from that address (whatever name it gives) once it has been
// refused twice there. Not anywhere else, nor anybody else. The agent's
// reconnecting does not wipe it, and a question withdrawn before the user
// said no counts too.
TEST_F(Limited, ARefusedClientIsHeldBackAtThatAgent) {
  auto cfg = testing::TestConfig();
  cfg.limits.pendingPerAddress = 1;
  cfg.limits.openRequestsPerAgent = 16;
  Start(cfg);
  auto agent = Agent("uno", "10.0.0.1", "PC-1");
  auto mallory = Dial("/ws/tech", "10.0.0.66");
  Answer(*agent, Ask(*agent, *mallory, "Mallory"), false);
  EXPECT_EQ(NextType(*mallory), "refused");
  EXPECT_EQ(NextType(*mallory), "");

  auto heldBack = [&](const std::string& from, const std::string& name) {
    auto [type, data] = TryJoin(from, "111111", name);
    EXPECT_EQ(type == "error" ? Field(data, "code") : type, "refusedRecently")
        << from << " " << name << " " << data;
    if (type != "error") return;
    EXPECT_FALSE(Field(data, "message").empty());
    auto wait = base::json::Parse(data).value()["retryAfter"];
    ASSERT_TRUE(wait.is_number_integer()) << data;
    EXPECT_GT(wait.get<int64_t>(), 25) << data;
    EXPECT_LE(wait.get<int64_t>(), 30) << data;
  };
  heldBack("10.0.0.77", "Mallory");
  heldBack("10.0.0.78", "\uff2d\uff41\uff4c\uff4c\uff4f\uff52\uff59");  // Ｍａｌｌｏｒｙ
  heldBack("10.0.0.79", "MaIlory");
  // A colleague behind the same address is asked once; refused too, the
  // address is held back whatever name comes from it.
  auto eva = Dial("/ws/tech", "10.0.0.66");
  Answer(*agent, Ask(*agent, *eva, "Eva"), false);
  EXPECT_EQ(NextType(*eva), "refused");
  heldBack("10.0.0.66", "Otro nombre");

  // The agent's connection ends and it comes back: still held back.
  auto ana = Dial("/ws/tech", "10.0.0.5");
  Ask(*agent, *ana, "Ana");
  agent->CloseNow();
  EXPECT_TRUE(Until(*ana, "ended"));
  agent = Agent("dos", "10.0.0.1", "PC-1");
  ASSERT_EQ(code_, "111111");
  heldBack("10.0.0.66", "Otro nombre");
  heldBack("10.0.0.77", "Mallory");

  // Somebody else gets in; so does Mallory at another computer.
  EXPECT_EQ(TryJoin("10.0.0.88", "111111", "Bea").first, "waiting");
  EXPECT_EQ(Next(*agent).first, "accessRequest");
  auto other = Agent("otro", "10.0.0.2", "PC-2");
  EXPECT_EQ(TryJoin("10.0.0.66", code_, "Mallory").first, "waiting");

  // A question withdrawn, then answered no: held back all the same.
  auto carla = Dial("/ws/tech", "10.0.0.90");
  auto carlaRequest = Ask(*agent, *carla, "Carla");
  auto oscar = Dial("/ws/tech", "10.0.0.99");
  auto request = Ask(*agent, *oscar, "Óscar");
  Send(*oscar, R"({"type":"cancel"})");
  EXPECT_EQ(NextType(*agent), "accessCancel");
  Answer(*agent, request, false);
  // The server has read that answer once Carla hears of the next one.
  Accept(*agent, carlaRequest);
  EXPECT_EQ(NextType(*carla), "accepted");
  heldBack("10.0.0.100", "Óscar");
}

// Each refusal of the same client at the same agent doubles the time it is
// held back, up to a ceiling.
TEST_F(Limited, EachRefusalHoldsBackLonger) {
  auto cfg = testing::TestConfig();
  cfg.limits.refusalHold = {1s, 2s};
  Start(cfg);
  auto agent = Agent("uno");
  for (int64_t want : {1, 2, 2}) {
    auto mallory = Dial("/ws/tech", "10.0.0.66");
    Answer(*agent, Ask(*agent, *mallory, "Mallory"), false);
    EXPECT_EQ(NextType(*mallory), "refused");
    auto [type, data] = TryJoin("10.0.0.66", "111111", "Mallory");
    ASSERT_EQ(Field(data, "code"), "refusedRecently") << data;
    EXPECT_EQ(base::json::Parse(data).value()["retryAfter"].get<int64_t>(), want) << data;
    std::this_thread::sleep_for(std::chrono::seconds(want) + 100ms);
  }
  EXPECT_EQ(TryJoin("10.0.0.66", "111111", "Mallory").first, "waiting");
}

// Names that the user could take for one already at the agent are refused,
// as browsers refuse look-alike domain names: invisible characters, letters
// of other scripts that look the same, case.
TEST_F(Limited, LookAlikeNamesAreRefused) {
  auto cfg = testing::TestConfig();
  cfg.limits.openRequestsPerAgent = 32;
  Start(cfg);
  auto agent = Agent("uno");
  auto ana = Dial("/ws/tech", "10.0.0.1");
  Ask(*agent, *ana, "Ana");
  auto pablo = Dial("/ws/tech", "10.0.0.2");
  Ask(*agent, *pablo, "Pablo Ruiz");
  auto hugo = Dial("/ws/tech", "10.0.0.3");
  Ask(*agent, *hugo, "Hugo");

  struct Case {
    std::string name, want;
  } cases[] = {
      {"Ana", "nameTaken"},
      {"Ana\u034f", "nameTaken"},      // combining grapheme joiner
      {"\u0410na", "nameTaken"},       // Cyrillic А
      {"\u0391na", "nameTaken"},       // Greek Α
      {"\u0430n\u0430", "nameTaken"},  // Cyrillic а, twice
      {"ANA", "nameTaken"},
      {"A\u00adna\ufe0f", "nameTaken"},      // soft hyphen, variation selector
      {"\u3164Ana\U000e0041", "nameTaken"},  // Hangul filler, tag
      {"\uff21na", "nameTaken"},             // full-width A
      {"PabIo Ruiz", "nameTaken"},           // capital I for l
      {"Pab1o Ruiz", "nameTaken"},           // 1 for l
      {"Pablo  Ruiz", "nameTaken"},          // the space collapses
      // Compatibility forms (NFKC): full width, mathematical letters,
      // black-letter and double-struck capitals, ligatures.
      {"\uff28\uff55\uff47\uff4f", "nameTaken"},                  // Ｈｕｇｏ
      {"\uff28\uff35\uff27\uff2f", "nameTaken"},                  // ＨＵＧＯ
      {"H\uff55go", "nameTaken"},                                 // one full-width letter
      {"\U0001d407\U0001d42e\U0001d420\U0001d428", "nameTaken"},  // bold 𝐇𝐮𝐠𝐨
      {"\u210c\U0001d566\U0001d558\U0001d560", "nameTaken"},      // ℌ𝕦𝕘𝕠
      {"\uff30\uff41\uff42\uff4c\uff4f\u3000Ruiz",
       "nameTaken"},                        // Ｐａｂｌｏ and an ideographic space
      {"\uff21\uff4e\uff41", "nameTaken"},  // Ａｎａ
      // Names that look different are let in.
      {"Anna", "waiting"},
      {"\u00c1na", "waiting"},  // Á
      {"Ana María", "waiting"},
      {"Pablo Díaz", "waiting"},
      {"\uff28\uff55\uff47\uff4f\uff4e", "waiting"},  // Ｈｕｇｏｎ
  };
  int n = 3;
  for (const auto& c : cases) {
    auto [type, data] = TryJoin("10.0.1." + std::to_string(++n), "111111", c.name);
    EXPECT_EQ(type == "error" ? Field(data, "code") : type, c.want) << c.name << " " << data;
  }
}

// A request the user leaves unanswered ends for the technician after the
// time limit; the agent hears it withdrawn, and a late answer changes
// nothing.
TEST_F(HubTest, AnUnansweredRequestTimesOut) {
  auto cfg = testing::TestConfig();
  cfg.limits.requestTimeout = 300ms;
  Start(cfg);
  auto agent = Agent("uno");
  auto ana = Dial("/ws/tech");
  auto request = Ask(*agent, *ana, "Ana");
  ExpectCutOffAndWithdrawn(*ana, *agent, "noAnswer", request);

  Accept(*agent, request);
  auto bob = Dial("/ws/tech");
  Accept(*agent, Ask(*agent, *bob, "Bob"));
  EXPECT_EQ(NextType(*bob), "accepted");
  auto [who, list] = Next(*agent);
  EXPECT_EQ(who, "participants");
  EXPECT_EQ(list.find("Ana"), std::string::npos) << list;
}

// A second join on the same connection is refused, and ends it.
TEST_F(HubTest, OneRequestPerConnection) {
  auto agent = Agent("uno");
  auto ana = Dial("/ws/tech");
  auto request = Ask(*agent, *ana, "Ana");
  Join(*ana, "Ana otra vez", "view");
  ExpectCutOffAndWithdrawn(*ana, *agent, "alreadyAsked", request);
}

// The table of codes is bounded. A code that waits for its computer goes
// back only to the same computer and user from the same address; when the
// table is full, the code of the agent gone longest makes room, and with
// every agent present a newcomer gets a plain refusal.
TEST_F(HubTest, CodesAreBoundedAndGoBackOnlyToTheirComputer) {
  auto cfg = testing::TestConfig();
  cfg.limits.maxCodes = 2;
  Start(cfg);
  auto pc1 = Agent("uno", "10.0.0.1", "PC-1");
  ASSERT_EQ(code_, "111111");
  auto ana = Dial("/ws/tech");
  Admit(*pc1, *ana, "Ana", "view");
  pc1->CloseNow();
  EXPECT_EQ(Until(*ana, "ended"), R"({"reason":"agent"})");

  // Somebody else with the same names gets a code of its own.
  auto impostor = Agent("falso", "10.0.0.9", "PC-1");
  auto impostorCode = code_;
  EXPECT_NE(impostorCode, "111111");
  // The real one is back: its code again.
  pc1 = Agent("dos", "10.0.0.1", "PC-1");
  EXPECT_EQ(code_, "111111");

  // Full, with both present.
  auto third = Dial("/ws/agent", "10.0.0.3");
  Send(*third, R"({"type":"register","data":{"name":"PC-3","os":"windows"}})");
  auto [type, data] = Next(*third);
  EXPECT_EQ(type, "error");
  EXPECT_EQ(Field(data, "code"), "noCodes");

  // Once one has gone (its technician hears it), its code makes room.
  auto bob = Dial("/ws/tech");
  Accept(*impostor, Ask(*impostor, *bob, "Bob", "view", impostorCode));
  EXPECT_EQ(NextType(*bob), "accepted");
  impostor->CloseNow();
  EXPECT_TRUE(Until(*bob, "ended"));
  auto fourth = Agent("cuatro", "10.0.0.4", "PC-4");
  EXPECT_FALSE(code_.empty());
  EXPECT_NE(code_, "111111");
}

// A code waits for its computer only for a while: then whoever waits for it
// hears that the agent has gone, and the computer gets a new code.
TEST_F(HubTest, ACodeIsFreedAfterItsAgentHasBeenGoneAWhile) {
  auto cfg = testing::TestConfig();
  cfg.limits.codeHold = 300ms;
  Start(cfg);
  auto agent = Agent("uno");
  auto ana = Dial("/ws/tech");
  Admit(*agent, *ana, "Ana", "view");
  ana->CloseNow();
  EXPECT_EQ(NextType(*agent), "participants");
  // The call is used up: Eva waits for the agent's return, which never
  // comes.
  auto eva = Dial("/ws/tech");
  Join(*eva, "Eva", "view");
  EXPECT_EQ(NextType(*eva), "waiting");
  EXPECT_TRUE(UntilClosed(*agent));
  auto [type, data] = Next(*eva);
  EXPECT_EQ(type, "ended");
  EXPECT_EQ(data, R"({"reason":"agent"})");

  auto back = Agent("dos");
  EXPECT_NE(code_, "111111");
}

// An agent or technician that opens its WebSocket and says nothing is
// dropped.
TEST_F(HubTest, ASilentNewcomerIsDropped) {
  auto cfg = testing::TestConfig();
  cfg.limits.firstMessageTimeout = 200ms;
  Start(cfg);
  for (std::string path : {"/ws/agent", "/ws/tech"}) {
    auto c = Dial(path);
    EXPECT_EQ(NextType(*c), "") << path;
  }
}

// Connections are counted per site (IPv4 /24, IPv6 /48) as well as per
// address: a few addresses of one network, each within its own cap, cannot
// fill every place of the server and shut everybody else out.
class Sites : public HubTest {
 protected:
  // Opens technicians' WebSockets (which then say nothing) from each
  // address in turn; how many the server kept open.
  int OpenFrom(const std::vector<std::string>& from) {
    int open = 0;
    for (const auto& address : from) {
      auto c = std::make_unique<wsock::testing::RawClient>();
      if (c->Connect(server_->Port(), address) && c->Upgrade("/ws/tech")) {
        open++;
        kept_.push_back(std::move(c));
      } else {
        EXPECT_TRUE(c->WaitClosed(10s)) << address;
      }
    }
    return open;
  }
  void StartWith(const std::string& host, size_t total, size_t perAddress, size_t perSite) {
    wsock::Server::Options o;
    o.host = host;
    o.maxConnections = total;
    o.maxConnectionsPerAddress = perAddress;
    o.maxConnectionsPerNetwork = perSite;
    Start(testing::TestConfig(), o);
  }
  std::vector<std::unique_ptr<wsock::testing::RawClient>> kept_;
};

TEST_F(Sites, OneNetworkTakesNoMoreThanItsShare) {
  StartWith("127.0.0.1", 8, 2, 4);
  // Four addresses of 127.0.0.0/24, two connections each: what would fill
  // the server takes half of it.
  std::vector<std::string> site;
  for (int a = 1; a <= 4; a++) site.insert(site.end(), 2, "127.0.0." + std::to_string(a));
  EXPECT_EQ(OpenFrom(site), 4);
  // Others still get in, up to the total.
  EXPECT_EQ(OpenFrom({"127.0.1.1", "127.0.1.1", "127.0.2.1", "127.0.3.1", "127.0.4.1"}), 4);
}

// Run where the loopback also has 2001:db8:1:100::1 ... 2001:db8:1:10f::1
// (16 /64s of one /56) and 2001:db8:2::1 (a network namespace of the test's
// own, ctest hub_ipv6_site_limits).
TEST_F(Sites, SixteenSubnetsOfOneSiteTakeNoMoreThanItsShare) {
  wsock::testing::RawClient probe;
  if (!probe.Connect(0, "2001:db8:1:100::1") && errno == EADDRNOTAVAIL)
    GTEST_SKIP() << "needs the test's own network namespace";
  StartWith("::1", 32, 2, 8);
  std::vector<std::string> site;
  for (int n = 0; n < 16; n++) site.insert(site.end(), 2, fmt::format("2001:db8:1:1{:02x}::1", n));
  EXPECT_EQ(OpenFrom(site), 8);
  EXPECT_EQ(OpenFrom({"2001:db8:2::1", "2001:db8:2::1"}), 2) << "another site";
}

// An agent that stops reading is cut off rather than left to miss messages:
// what it does get is a gapless run, and its technicians hear it has gone.
TEST_F(HubTest, AnAgentThatDoesNotReadIsCutNotSkipped) {
  wsock::Server::Options o;
  o.sendQueueMessages = 16;
  o.socketSendBuffer = 16384;  // what the kernel holds besides
  Start(testing::TestConfig(), o);
  wsock::testing::RawClient agent;
  ASSERT_TRUE(agent.Connect(server_->Port(), "", 4096));
  ASSERT_TRUE(agent.Upgrade("/ws/agent"));
  ASSERT_TRUE(agent.SendText(R"({"type":"register","data":{"name":"PC","os":"windows"}})"));
  ASSERT_TRUE(agent.ReadText(10s).has_value());
  ASSERT_TRUE(agent.SendText(R"({"type":"offer","data":{"sdp":{"type":"offer","sdp":"uno"}}})"));
  auto admit = [&](wsock::Conn& tech, const std::string& name, const std::string& role) {
    Join(tech, name, role);
    EXPECT_EQ(NextType(tech), "waiting");
    std::optional<protocol::Envelope> env;
    while (!env || env->Type != protocol::kAccessRequest) {
      auto text = agent.ReadText(10s);
      ASSERT_TRUE(text.has_value());
      env = protocol::ReadEnvelope(*text).value();
    }
    ASSERT_TRUE(agent.SendText(R"({"type":"accessResponse","data":{"requestId":")" +
                               Field(env->Data.text, "requestId") + R"(","accept":true}})"));
    EXPECT_EQ(NextType(tech), "accepted");
  };
  auto ana = Dial("/ws/tech");
  admit(*ana, "Ana", "control");
  auto bob = Dial("/ws/tech", "10.0.0.2");
  admit(*bob, "Bob", "view");

  // Ana answers, again and again, faster than the agent reads (it reads
  // nothing now): far more than the socket buffers hold.
  const int answers = 500;
  std::string padding(2000, 'x');
  for (int i = 1; i <= answers; i++) {
    if (!ana->Send(R"({"type":"answer","data":{"sdp":{"type":"answer","sdp":")" +
                   std::to_string(i) + ":" + padding + R"("}}})")) {
      break;
    }
    if (i % 10 == 0 && !ana->Flush(scope_)) break;
  }
  // Bob, who only listens, hears the agent has gone.
  EXPECT_EQ(Until(*bob, "ended"), R"({"reason":"agent"})");

  auto bytes = agent.ReadUntilClosed(20s);
  ASSERT_TRUE(bytes.has_value());
  int last = 0;
  for (const auto& text : wsock::testing::SplitFrames(*bytes)) {
    auto e = protocol::ReadEnvelope(text);
    if (!e || e->Type != protocol::kAnswer) continue;
    protocol::Signal sig;
    protocol::SessionDescription desc;
    ASSERT_TRUE(protocol::Decode(*e, sig));
    ASSERT_TRUE(base::json::Unmarshal(sig.SDP.text, desc));
    ASSERT_EQ(desc.SDP.substr(0, desc.SDP.find(':')), std::to_string(last + 1)) << "a gap";
    last++;
  }
  EXPECT_GT(last, 0);
  EXPECT_LT(last, answers);
}

}  // namespace
}  // namespace signalserver
