#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/ranges.h>

#include "agent.h"
#include "base/log.h"
#include "connect_proxy.h"
#include "fixtures.h"

namespace cmd::agent::testing {
namespace {

// The agent's process around the reconnection loop, with a short wait
// between attempts unless a test asks for the real one.
class AgentUnderTest {
 public:
  AgentUnderTest(Options opt, Consenter& consent, base::Duration wait = 100ms) {
    process_.consent = &consent;
    process_.cancel = [s = process_.scope] { s.Cancel(base::Error("señal de interrupción")); };
    tasks_.Go([this] { processWatcher(process_); });
    tasks_.Go([this, opt, wait] {
      reconnectLoop(process_, opt, run, wait);
      finished_.Raise();
    });
  }
  ~AgentUnderTest() {
    process_.cancel();
    tasks_.Wait();
    process_.questions.Wait();
  }
  void Interrupt() { process_.cancel(); }
  bool WaitFinished(std::chrono::milliseconds timeout = 5s) {
    return base::Select(base::Raised(finished_), base::After(timeout)) == 0;
  }
  bool Stopped() const { return process_.stop; }

 private:
  ProcessState process_;
  base::Signal finished_;
  base::Tasks tasks_;
};

Options optionsFor(const std::string& server) {
  Options o;
  o.server = server;
  o.hostname = "PC-ANA";
  o.user = "ana";
  o.accept = "auto";
  return o;
}

TEST(Session, RegistersShowsTheCodeAndFollowsParticipants) {
  ScriptedServer srv;
  ScriptedConsent consent;
  base::LogCapture log;
  Options opt = optionsFor(srv.URL());
  opt.user = "";
  AgentUnderTest agent(opt, consent);

  auto peer = srv.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->path, "/ws/agent");
  auto reg = peer->Next();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Type, "register");
  EXPECT_EQ(reg->Data.text, R"({"name":"PC-ANA","os":"windows"})");  // no "user" when empty

  peer->Send(R"({"type":"registered","data":{"sessionId":"s","code":"123456","iceServers":[]}})");
  EXPECT_TRUE(consent.WaitStatus(waitingStatus("123456")));
  EXPECT_TRUE(log.WaitFor("registrado — código de sesión: 123456", 5s));
  EXPECT_TRUE(log.WaitFor("esperando técnico…", 5s));

  // The user lets both in first: only then does the server's account count.
  consent.answers.TryPut(true);
  consent.answers.TryPut(true);
  peer->Send("accessRequest", protocol::AccessRequest{"r1", "t1", "Ana", "control"});
  peer->Send("accessRequest", protocol::AccessRequest{"r2", "t2", "Luis", "view"});
  ASSERT_TRUE(peer->NextOf("accessResponse"));
  ASSERT_TRUE(peer->NextOf("accessResponse"));
  peer->Send("participants",
             protocol::Participants{"s", protocol::ParticipantInfo{"t1", "Ana"}, {{"t2", "Luis"}}});
  EXPECT_TRUE(consent.WaitStatus(
      "Código de soporte: 123456\n\n«Ana» está controlando tu equipo.\n«Luis» está viendo tu "
      "pantalla.\n\nPuedes quitar el control o terminar cuando quieras."));
  EXPECT_TRUE(log.WaitFor("sesión: controla Ana · también viendo: Luis", 5s));
  // A payload that does not decode changes nothing.
  peer->Send(R"({"type":"participants","data":{"viewers":"nadie"}})");
  peer->Send("participants", protocol::Participants{"s", std::nullopt, {}});
  EXPECT_TRUE(consent.WaitStatus(waitingStatus("123456")));
  // The flag follows the status on the reader's task.
  for (int i = 0; i < 2000 && consent.Controlled().size() < 2; i++)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(consent.Controlled(), (std::vector<bool>{true, false}));
  EXPECT_EQ(log.Count("conexión perdida"), 0u);
}

// A server that never asks the user gets nothing for the technicians it
// names: no capture, no place in the status. Once the user lets someone in,
// the picture follows that one alone.
TEST(Session, AServerCannotSkipTheQuestion) {
  ScriptedServer srv;
  ScriptedConsent consent;
  base::LogCapture log;
  AgentUnderTest agent(optionsFor(srv.URL()), consent);
  auto peer = srv.AcceptRegistered("123456");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(log.WaitFor("esperando técnico…", 5s));
  peer->Send("participants", protocol::Participants{
                                 "s", protocol::ParticipantInfo{"t1", "Eve"}, {{"t3", "Mallory"}}});
  ASSERT_TRUE(log.WaitFor("sesión: controla nadie", 5s));
  ASSERT_TRUE(consent.WaitStatus(waitingStatus("123456")));
  consent.answers.TryPut(true);
  peer->Send("accessRequest", protocol::AccessRequest{"r2", "t2", "Luis", "view"});
  ASSERT_TRUE(peer->NextOf("accessResponse"));
  peer->Send("participants",
             protocol::Participants{"s", protocol::ParticipantInfo{"t1", "Eve"}, {{"t2", "Luis"}}});
  ASSERT_TRUE(log.WaitFor("capturando ", 10s));
  auto lines = log.Lines();
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(text); }) -
           lines.begin();
  };
  EXPECT_LT(at("sesión: controla nadie · también viendo: Luis"), at("capturando "))
      << "nothing was captured for the technicians the user never allowed";
  EXPECT_EQ(log.Count("sesión: se ignora a \"Eve\" (id \"t1\")"), 1u);
  EXPECT_EQ(log.Count("sesión: se ignora a \"Mallory\" (id \"t3\")"), 1u);
  for (const auto& status : consent.Statuses()) EXPECT_EQ(status.find("Eve"), std::string::npos);
}

// The messages' reader takes invalid UTF-8 as U+FFFD; the WebSocket layer
// under it must not end the session first.
TEST(Session, InvalidUTF8FromTheServerReadsAsReplacement) {
  ScriptedServer srv;
  ScriptedConsent consent;
  base::LogCapture log;
  AgentUnderTest agent(optionsFor(srv.URL()), consent);
  auto peer = srv.AcceptRegistered("123456");
  ASSERT_TRUE(peer);
  consent.answers.TryPut(true);
  peer->Send(
      std::string(
          R"({"type":"accessRequest","data":{"requestId":"r1","techId":"t1","techName":"An)") +
      "\xFF" + R"(a"}})");
  ASSERT_TRUE(peer->NextOf("accessResponse"));
  peer->Send(std::string(R"({"type":"participants","data":{"controller":{"id":"t1","name":"An)") +
             "\xFF" + R"(a"}}})");
  EXPECT_TRUE(
      log.WaitFor("sesión: controla An\xEF\xBF\xBD"
                  "a",
                  5s));
  peer->Send("participants", protocol::Participants{"s", std::nullopt, {}});
  EXPECT_TRUE(consent.WaitStatus(waitingStatus("123456")));
  EXPECT_EQ(log.Count("conexión perdida"), 0u);
  EXPECT_EQ(srv.Accepted(), 1u);
}

TEST(Session, AnotherFirstReplyMeansNoCode) {
  ScriptedServer srv;
  ScriptedConsent consent;
  base::LogCapture log;
  AgentUnderTest agent(optionsFor(srv.URL()), consent);
  auto peer = srv.Accept();
  ASSERT_TRUE(peer && peer->Next());
  // Taken as the registration reply, so it is lost as a "participants".
  peer->Send("participants",
             protocol::Participants{"s", protocol::ParticipantInfo{"t", "Ana"}, {}});
  EXPECT_TRUE(consent.WaitStatus("Conectado. Esperando a que un técnico se conecte…"));
  EXPECT_TRUE(log.WaitFor("esperando técnico…", 5s));
  EXPECT_EQ(log.Count("registrado"), 0u);
  EXPECT_TRUE(consent.Controlled().empty());
}

// A "code" that is not one reaches neither the window nor the log as text of
// the agent's own: no line pushed out of sight, no forged log line.
TEST(Session, OnlyACodeIsShownAsTheCode) {
  ScriptedServer srv;
  ScriptedConsent consent;
  base::LogCapture log;
  AgentUnderTest agent(optionsFor(srv.URL()), consent);
  const std::string forged =
      "1\n\n\n\n\n\n\n\n\n\n«Ana» está controlando tu equipo.\n2026/12/18 10:00:00 agente detenido";
  auto peer = srv.AcceptRegistered(forged);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(consent.WaitStatus(kNoValidCode));
  EXPECT_TRUE(log.WaitFor("esperando técnico…", 5s));
  EXPECT_EQ(log.Count("registrado sin un código de soporte válido: \"1\\n\\n"), 1u);
  for (const auto& line : log.Lines())
    EXPECT_EQ(line.find('\n'), std::string::npos) << "a line of the server's: " << line;
  for (const auto& status : consent.Statuses())
    EXPECT_EQ(status.find("controlando"), std::string::npos) << status;
}

// The DTLS fingerprint of an offer the agent sent.
std::string fingerprintOf(const protocol::Envelope& offer) {
  protocol::Signal sig;
  protocol::SessionDescription desc;
  if (!protocol::Decode(offer, sig) || !base::json::Unmarshal(sig.SDP.text, desc)) return "";
  auto at = desc.SDP.find("a=fingerprint:");
  return at == std::string::npos ? "" : desc.SDP.substr(at, desc.SDP.find('\r', at) - at);
}

// Every call of one agent process shows the same DTLS fingerprint, which
// only this process can answer for: the server can tell this agent coming
// back after a lost connection from another program under its name.
TEST(Session, OneCertificateForTheProcess) {
  ScriptedServer srv;
  ScriptedConsent consent;
  std::vector<std::string> seen;
  {
    AgentUnderTest agent(optionsFor(srv.URL()), consent);
    for (const char* code : {"111111", "222222"}) {
      auto peer = srv.AcceptRegistered(code);
      ASSERT_TRUE(peer);
      auto offer = peer->NextOf("offer", 20s);
      ASSERT_TRUE(offer);
      seen.push_back(fingerprintOf(*offer));
      peer->hold.Cancel();
    }
  }
  AgentUnderTest another(optionsFor(srv.URL()), consent);
  auto peer = srv.AcceptRegistered("333333");
  ASSERT_TRUE(peer);
  auto offer = peer->NextOf("offer", 20s);
  ASSERT_TRUE(offer);
  seen.push_back(fingerprintOf(*offer));
  EXPECT_EQ(seen[0].rfind("a=fingerprint:sha-256 ", 0), 0u) << seen[0];
  EXPECT_EQ(seen[0], seen[1]) << "the same process";
  EXPECT_NE(seen[0], seen[2]) << "another process";
}

TEST(Session, ToICEServersKeepsAnEmptyCredentialUnset) {
  auto list = toICEServers(
      {{{"stun:a", "stun:b"}, "", ""}, {{"turn:t"}, "user", ""}, {{"turn:u"}, "user", "secret"}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].urls, (std::vector<std::string>{"stun:a", "stun:b"}));
  EXPECT_EQ(list[1].username, "user");
  EXPECT_FALSE(list[1].credential.has_value());
  EXPECT_EQ(list[2].credential, "secret");
}

// Each "turns:" relay is reached through a tunnel of its own; a relay that
// cannot be reached that way is left out rather than used in the clear, and
// so is a URL that cannot be read (rather than failing the session).
TEST(Session, SecureRelaysGoThroughTunnels) {
  std::mutex mu;
  std::set<std::pair<std::string, uint16_t>> opened;
  auto open = [&](const std::string& host, uint16_t port) -> base::Result<uint16_t> {
    if (host == "caido.example") return base::Fail(base::Error("sin túnel"));
    std::lock_guard lock(mu);
    opened.emplace(host, port);
    return uint16_t(port == 443 ? 40002 : 40001);
  };
  base::LogCapture log;
  auto list = throughTunnels(
      {{{"stun:s.example", "turns:t.example?transport=tcp", "turn:t.example"}, "u", "p"},
       {{"turns:[2001:db8::1]:443", "turns:t.example?transport=udp"}, "", std::nullopt},
       {{"turns:caido.example"}, "u", "p"},
       {{"no es una URL", "turn:"}, "u", "p"}},
      open);
  ASSERT_EQ(list.size(), 2u) << "a server with no usable URL is left out";
  EXPECT_EQ(list[0].urls,
            (std::vector<std::string>{"stun:s.example", "turn:127.0.0.1:40001?transport=tcp",
                                      "turn:t.example"}));
  EXPECT_EQ(list[0].username, "u");
  EXPECT_EQ(list[0].credential, "p");
  EXPECT_EQ(list[1].urls, (std::vector<std::string>{"turn:127.0.0.1:40002?transport=tcp"}));
  EXPECT_EQ(opened, (std::set<std::pair<std::string, uint16_t>>{{"t.example", 5349},
                                                                {"2001:db8::1", 443}}));
  EXPECT_EQ(log.Count("se omite el relé \"turns:caido.example\": sin túnel"), 1u);
  EXPECT_EQ(log.Count("se omite el servidor ICE \"no es una URL\": "), 1u);
  EXPECT_EQ(log.Count("se omite el servidor ICE \"turn:\": "), 1u);
}

// However many relays the server hands out, the agent opens a bounded
// number of tunnels, all at once: every open here waits until all the
// tunnels it will open have started, which one after another would never
// happen.
TEST(Session, RelaysAreBoundedAndReachedSideBySide) {
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  auto open = [&](const std::string&, uint16_t port) -> base::Result<uint16_t> {
    std::unique_lock lock(mu);
    started++;
    cv.notify_all();
    if (!cv.wait_for(lock, 20s, [&] { return started == kMaxTunnels; }))
      return base::Fail(base::Error("uno tras otro"));
    return port;
  };
  std::vector<rtc::ICEServer> many;
  for (int i = 0; i < 40; i++)
    many.push_back({{fmt::format("turns:r{}.example:{}?transport=tcp", i, 1000 + i)}, "u", "p"});
  base::LogCapture log;
  auto list = throughTunnels(many, open);
  EXPECT_EQ(started, kMaxTunnels);
  ASSERT_EQ(list.size(), kMaxTunnels);
  for (size_t i = 0; i < list.size(); i++)
    EXPECT_EQ(list[i].urls[0], fmt::format("turn:127.0.0.1:{}?transport=tcp", 1000 + i));
  EXPECT_EQ(log.Count("se omite el relé "), kMaxICEURLs - kMaxTunnels);
  EXPECT_EQ(log.Count("se omite el servidor ICE "), 40 - kMaxICEURLs);
}

// STUN servers and plain relays cannot go through an HTTP proxy: with one in
// effect for them, the log says they are tried directly. Those NO_PROXY
// exempts, and the tunnels of "turns:" relays (at 127.0.0.1), are not named.
TEST(Session, WhatMissesTheProxyIsLogged) {
  base::LogCapture log;
  noteWhatMissesTheProxy(
      {{{"stun:s.example", "turn:t.example?transport=tcp", "turn:directo.example:3478"}, "u", "p"},
       {{"turn:127.0.0.1:40001?transport=tcp", "no es una URL"}, "u", "p"}},
      [](const char* k) {
        std::string name = k;
        return name == "HTTPS_PROXY" ? "http://ana:s3cr3t@proxy.example:3128"
               : name == "NO_PROXY"  ? "directo.example"
                                     : "";
      });
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("\"stun:s.example\" no pasa por el proxy proxy.example:3128"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"turn:t.example?transport=tcp\" no pasa por el proxy"),
            std::string::npos)
      << lines[1];
  for (const auto& line : lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;

  // HTTP_PROXY is for ws:// alone: without HTTPS_PROXY nothing is logged.
  noteWhatMissesTheProxy({{{"turn:t.example"}, "u", "p"}}, [](const char* k) {
    return std::string(k) == "HTTP_PROXY" ? "proxy.example:3128" : "";
  });
  EXPECT_EQ(log.Lines().size(), 2u);
}

// What ends a session, and that each ends it with one log line, the lost
// connection status and a new registration.
TEST(Session, LostConnectionsAreRetried) {
  struct Case {
    const char* name;
    std::function<void(ServerPeer&)> breakIt;
    const char* logged;
  };
  const Case cases[] = {
      {"server closes", [](ServerPeer& p) { p.hold.Cancel(); }, "conexión perdida ("},
      {"bad json", [](ServerPeer& p) { p.Send("{nope"); },
       "conexión perdida (failed to unmarshal JSON"},
      {"not an envelope", [](ServerPeer& p) { p.Send("[1]"); },
       "conexión perdida (failed to unmarshal JSON"},
      // The writer may fail on the dropped connection at the same moment
      // and end the session too, which the error then also says.
      {"message too long", [](ServerPeer& p) { p.Send(std::string(40000, ' ')); },
       "conexión perdida (websocket: read limited at 32768 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv;
    ScriptedConsent consent;
    base::LogCapture log;
    AgentUnderTest agent(optionsFor(srv.URL()), consent);
    auto first = srv.AcceptRegistered("111111");
    ASSERT_TRUE(first);
    ASSERT_TRUE(consent.WaitStatus(waitingStatus("111111")));
    c.breakIt(*first);
    auto second = srv.AcceptRegistered("222222");
    ASSERT_TRUE(second);
    EXPECT_TRUE(consent.WaitStatus(waitingStatus("222222")));
    EXPECT_EQ(log.Count("conexión perdida"), 1u);
    EXPECT_EQ(log.Count(c.logged), 1u) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    auto statuses = consent.Statuses();
    EXPECT_NE(
        std::find(statuses.begin(), statuses.end(), "Se ha perdido la conexión. Reintentando…"),
        statuses.end());
  }
}

size_t entriesIn(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) n++;
  return n;
}

// Every session builds a WebSocket connection and a peer connection, with
// their sockets, event descriptors and threads; an agent that reconnects for
// days must get all of them back when a session ends.
TEST(Session, SessionsLeaveNoDescriptorsOrThreadsBehind) {
  ScriptedServer srv;
  ScriptedConsent consent;
  auto sessions = [&](int n) {
    AgentUnderTest agent(optionsFor(srv.URL()), consent, 10ms);
    for (int i = 0; i < n; i++) {
      auto peer = srv.AcceptRegistered("123456");
      ASSERT_TRUE(peer);
      ASSERT_TRUE(peer->NextOf("offer", 10s));
      if (i == n - 1) break;  // the last one ends with the agent
      peer->hold.Cancel();    // the server goes away
      ASSERT_TRUE(peer->WaitClosed());
    }
  };
  struct Counts {
    size_t fds, threads;
    bool operator==(const Counts&) const = default;
  };
  auto now = [] { return Counts{entriesIn("/proc/self/fd"), entriesIn("/proc/self/task")}; };
  // What is made once per process (library set-up) comes with the first.
  sessions(1);
  Counts before = now();
  sessions(5);
  Counts after = now();
  // Threads on their way out may need a moment to be gone.
  for (int i = 0; i < 500 && !(after == before); i++) {
    std::this_thread::sleep_for(10ms);
    after = now();
  }
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.threads, before.threads);
}

TEST(Session, BadJsonClosesWith1007) {
  wsock::Server::Options o;
  base::Queue<uint16_t> codes(4);
  o.onConn = [&](wsock::Conn& c, const std::string&) {
    base::Scope s;
    (void)c.Read(s);
    (void)c.Write(s, "no es json");
    auto r = c.Read(s);
    codes.TryPut(c.CloseCode().value_or(0));
  };
  auto srv = wsock::Server::Listen(o);
  ASSERT_TRUE(srv.has_value());
  ProcessState process;
  AutoConsent consent;
  process.consent = &consent;
  process.cancel = [s = process.scope] { s.Cancel(); };
  auto err = run(process, optionsFor("ws://127.0.0.1:" + std::to_string((*srv)->Port())));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message().rfind("failed to unmarshal JSON: ", 0), 0u) << err->Message();
  base::Scope s;
  EXPECT_EQ(codes.Take(s), 1007);
  (*srv)->Stop();
}

TEST(Session, TheWaitBetweenAttemptsIsThreeSeconds) {
  ScriptedServer srv;
  AutoConsent consent;
  base::LogCapture log;
  Options opt = optionsFor(srv.URL());
  ProcessState process;
  process.consent = &consent;
  process.cancel = [s = process.scope] { s.Cancel(); };
  std::thread loop([&] { reconnectLoop(process, opt); });
  auto first = srv.AcceptRegistered("111111");
  ASSERT_TRUE(first);
  ASSERT_TRUE(log.WaitFor("esperando técnico…", 5s));
  auto lost = base::Clock::now();
  first->Send(std::string(40000, 'x'));
  auto second = srv.Accept(10s);
  auto waited = base::Clock::now() - lost;
  process.cancel();
  loop.join();
  ASSERT_TRUE(second);
  EXPECT_GE(waited, 2900ms);
}

TEST(Session, AccessRequestsAreAnsweredByTheBackEnd) {
  // The unattended back end allows everything and says so.
  {
    ScriptedServer srv;
    AutoConsent consent;
    base::LogCapture log;
    AgentUnderTest agent(optionsFor(srv.URL()), consent);
    auto peer = srv.AcceptRegistered("123456");
    ASSERT_TRUE(peer);
    // Without a payload there is nobody to ask about: ignored.
    peer->Send(R"({"type":"accessRequest"})");
    peer->Send("accessRequest", protocol::AccessRequest{"r1", "t1", "Ana", "view"});
    auto resp = peer->NextOf("accessResponse");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Data.text, R"({"requestId":"r1","accept":true})");
    EXPECT_EQ(log.Count("consentimiento automático: \"Ana\" puede ver"), 1u);
    peer->Send("accessRequest", protocol::AccessRequest{"r2", "t2", "Luis", "control"});
    ASSERT_TRUE(peer->NextOf("accessResponse"));
    EXPECT_EQ(log.Count("consentimiento automático: \"Luis\" puede controlar"), 1u);
    EXPECT_EQ(log.Count("consentimiento automático: \"\""), 0u);
  }
  // A scripted user: questions run side by side and are answered in the
  // user's order; only "view" asks to watch.
  ScriptedServer srv;
  ScriptedConsent consent;
  base::LogCapture log;
  AgentUnderTest agent(optionsFor(srv.URL()), consent);
  auto peer = srv.AcceptRegistered("123456");
  ASSERT_TRUE(peer);
  peer->Send("accessRequest", protocol::AccessRequest{"r1", "t1", "Ana", ""});
  peer->Send("accessRequest", protocol::AccessRequest{"r2", "t2", "Luis", "view"});
  peer->Send(R"({"type":"accessCancel","data":{"requestId":"r1"}})");
  ASSERT_TRUE(log.WaitFor("petición de acceso cancelada", 5s));
  for (int i = 0; i < 1000 && consent.Questions().size() < 2; i++)
    std::this_thread::sleep_for(10ms);
  auto qs = consent.Questions();
  ASSERT_EQ(qs.size(), 2u);
  std::map<std::string, bool> viewOnly;
  for (const auto& q : qs) viewOnly[q.name] = q.viewOnly;
  EXPECT_FALSE(viewOnly["Ana"]);
  EXPECT_TRUE(viewOnly["Luis"]);
  consent.answers.TryPut(false);
  consent.answers.TryPut(true);
  auto a = peer->NextOf("accessResponse");
  auto b = peer->NextOf("accessResponse");
  ASSERT_TRUE(a && b);
  std::set<std::string> got = {a->Data.text, b->Data.text};
  // Who got which answer depends on which question the user saw first; both
  // requests are answered once, one refused and one allowed.
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.count(R"({"requestId":"r1","accept":false})") +
                  got.count(R"({"requestId":"r2","accept":false})") ==
              1);
}

TEST(Session, RevokeAndTerminateReachTheServer) {
  ScriptedServer srv;
  ScriptedConsent consent;
  base::LogCapture log;
  // Pressed between two sessions: it waits and goes out with the next one.
  consent.revoked.TryPut({});
  AgentUnderTest agent(optionsFor(srv.URL()), consent);
  auto peer = srv.AcceptRegistered("123456");
  ASSERT_TRUE(peer);
  auto revoke = peer->NextOf("revokeControl");
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->Data.text, "{}");
  consent.revoked.TryPut({});
  EXPECT_TRUE(peer->NextOf("revokeControl"));

  consent.terminated.Raise();
  ASSERT_TRUE(agent.WaitFinished());
  EXPECT_TRUE(agent.Stopped());
  EXPECT_EQ(log.Count("conexión perdida"), 0u);
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_EQ(srv.Accepted(), 1u);  // no reconnection after the user ended it
}

TEST(Session, InterruptEndsTheLoopInASessionAndInTheWait) {
  {
    ScriptedServer srv;
    AutoConsent consent;
    base::LogCapture log;
    AgentUnderTest agent(optionsFor(srv.URL()), consent);
    auto peer = srv.AcceptRegistered("123456");
    ASSERT_TRUE(peer);
    ASSERT_TRUE(log.WaitFor("esperando técnico…", 5s));
    agent.Interrupt();
    EXPECT_TRUE(agent.WaitFinished());
    EXPECT_EQ(log.Count("conexión perdida"), 0u);
    EXPECT_TRUE(peer->WaitClosed());
  }
  // Nothing listens: the agent is waiting between attempts when the user
  // ends the assistance.
  ScriptedConsent consent;
  base::LogCapture log;
  AgentUnderTest agent(optionsFor("ws://127.0.0.1:1"), consent, std::chrono::hours(1));
  ASSERT_TRUE(log.WaitFor("conexión perdida (dial tcp 127.0.0.1:1: ", 5s));
  consent.terminated.Raise();
  EXPECT_TRUE(agent.WaitFinished(2s));
  EXPECT_TRUE(agent.Stopped());
}

TEST(Session, SelfSignedCertificateNeedsInsecure) {
  ScriptedServer srv(true);
  AutoConsent consent;
  base::LogCapture log;
  {
    AgentUnderTest agent(optionsFor(srv.URL()), consent);
    ASSERT_TRUE(log.WaitFor("conexión perdida (tls handshake with localhost", 5s));
  }
  Options opt = optionsFor(srv.URL());
  opt.insecure = true;
  AgentUnderTest agent(opt, consent);
  EXPECT_TRUE(srv.AcceptRegistered("123456"));
  EXPECT_TRUE(log.WaitFor("registrado — código de sesión: 123456", 5s));
}

TEST(Session, ProxyFromTheEnvironmentUnlessInsecure) {
  ScriptedServer srv;
  wsock::testing::ConnectProxy proxy;
  AutoConsent consent;
  base::LogCapture log;
  setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  {
    // Only the proxy can reach this host.
    AgentUnderTest agent(optionsFor("ws://soporte.invalid:" + std::to_string(srv.Port())), consent);
    EXPECT_TRUE(srv.AcceptRegistered("123456"));
    EXPECT_TRUE(log.WaitFor("registrado — código de sesión: 123456", 5s));
  }
  EXPECT_EQ(proxy.Requests().size(), 1u);
  Options opt = optionsFor("ws://soporte.invalid:" + std::to_string(srv.Port()));
  opt.insecure = true;
  {
    AgentUnderTest agent(opt, consent);
    EXPECT_TRUE(log.WaitFor("conexión perdida (dial tcp soporte.invalid", 5s));
  }
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(Session, ServerURLIsFollowedByThePath) {
  ScriptedServer srv;
  AutoConsent consent;
  AgentUnderTest agent(optionsFor(srv.URL() + "/"), consent);
  auto peer = srv.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->path, "//ws/agent");
}

}  // namespace
}  // namespace cmd::agent::testing
