// The agent and the development server as real processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "child.h"
#include "protocol/messages.h"
#include "wsock/wsock.h"

extern char** environ;

namespace cmd::agent {
namespace {

using testing::Child;
using testing::freePort;
using testing::kSigns;
using testing::Listening;
using testing::StartServer;
using testing::Waiting;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t countIn(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p++) n++;
  return n;
}

TEST(Process, HelpAndBadOptions) {
  {
    Child c({AGENT_BINARY, "-h"});
    EXPECT_EQ(c.Wait(), 0);
    // The build's version and commit first, then the options.
    std::string out = c.Out();
    EXPECT_EQ(out.rfind(AGENT_VERSION_START, 0), 0u) << out;
    auto usage = out.find(")\nUsage of agent:\n");
    ASSERT_NE(usage, std::string::npos) << out;
    EXPECT_EQ(out.find('\n'), usage + 1) << out;
    EXPECT_NE(out.find("  -server string\n"), std::string::npos);
  }
  {
    Child c({AGENT_BINARY, "-fps", "x"});
    EXPECT_EQ(c.Wait(), 2);
    EXPECT_EQ(c.Err().rfind("invalid value \"x\" for flag -fps: parse error\nUsage of agent:\n", 0),
              0u)
        << c.Err();
    EXPECT_EQ(c.Out(), "");
  }
}

// Agent, development server and a technician speaking the server's protocol.
TEST(Process, TechnicianVisitThroughTheDevelopmentServer) {
  std::string port = std::to_string(freePort());
  auto server = StartServer(SIGNAL_SERVER_BINARY, port, {"-code", "424242"});
  ASSERT_TRUE(Listening(*server)) << server->Err();
  Child agent({AGENT_BINARY, "-server", "ws://127.0.0.1:" + port, "-accept", "auto", "-log", "",
               "-name", "PC-ANA"},
              {kSigns});
  ASSERT_TRUE(agent.WaitFor("registrado — código de sesión: 424242")) << agent.Err();
  ASSERT_TRUE(Waiting(agent));

  base::Scope s;
  auto tech = wsock::Dial(s, "ws://127.0.0.1:" + port + "/ws/tech");
  ASSERT_TRUE(tech.has_value());
  ASSERT_TRUE((*tech)->Write(
      s, R"({"type":"join","data":{"code":"424242","name":"Ana","role":"control"}})"));
  std::vector<std::string> types;
  std::string offer;
  for (int i = 0; i < 4; i++) {
    auto m = (*tech)->Read(s);
    ASSERT_TRUE(m.has_value());
    auto env = protocol::ReadEnvelope(*m);
    types.push_back(env->Type);
    if (env->Type == "offer") offer = env->Data.text;
  }
  // The first accepted technician gets the agent's complete offer.
  EXPECT_EQ(types, (std::vector<std::string>{"waiting", "accepted", "offer", "participants"}));
  EXPECT_EQ(offer.rfind(R"({"sdp":{"type":"offer","sdp":"v=0\r\n)", 0), 0u) << offer;
  EXPECT_NE(offer.find("a=candidate:"), std::string::npos);
  EXPECT_NE(offer.find("m=application"), std::string::npos);
  EXPECT_TRUE(agent.WaitFor("consentimiento automático: \"Ana\" puede controlar"));
  EXPECT_TRUE(agent.WaitFor("sesión: controla Ana"));
  EXPECT_TRUE(agent.WaitFor("«Ana» está controlando tu equipo."));

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_NE(agent.Err().find("agente detenido"), std::string::npos);
  EXPECT_EQ(agent.Err().find("conexión perdida"), std::string::npos);
  // The agent reports its monitors as they change; then the visit ends.
  std::string last;
  for (;;) {
    auto m = (*tech)->Read(s);
    ASSERT_TRUE(m.has_value()) << "no \"ended\" after " << last;
    last = protocol::ReadEnvelope(*m)->Type;
    if (last != "monitors") break;
  }
  EXPECT_EQ(last, "ended");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// At a terminal the agent reads consent answers on a thread of its own; an
// interrupt must still reach the agent's tear-down, not that thread.
TEST(Process, InterruptAtATerminalStopsCleanly) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  std::string port = std::to_string(freePort());  // nothing listens there
  for (int sig : {SIGINT, SIGTERM}) {
    Child agent({AGENT_BINARY, "-server", "ws://127.0.0.1:" + port, "-accept", "auto", "-log", ""},
                {}, terminal);
    ASSERT_TRUE(agent.WaitFor("— conectando a")) << agent.Err();
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(), 0) << sig;
    EXPECT_NE(agent.Err().find("agente detenido"), std::string::npos) << agent.Err();
  }
  close(terminal);
  close(master);
}

TEST(Process, AutoLogGoesToAPrivateFolderAndAppends) {
  fs::path tmp = fs::temp_directory_path() / ("agentlog-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  std::string port = std::to_string(freePort());  // nothing listens there
  for (int run = 0; run < 2; run++) {
    Child agent({AGENT_BINARY, "-server", "ws://127.0.0.1:" + port, "-accept", "auto"},
                {"TMPDIR=" + tmp.string()});
    // The file is there from the first run: the sign of this run being up
    // (its signal handling included) is its own start line in the file.
    fs::path file = tmp / "ZelfoSoporte" / "soporte.log";
    for (int i = 0; i < 1000 && countIn(readFile(file), "— conectando a") < size_t(run + 1); i++) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(countIn(readFile(file), "— conectando a"), size_t(run + 1));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_EQ(agent.Err(), "");  // everything went to the file
  }
  fs::path dir = tmp / "ZelfoSoporte";
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string text = readFile(dir / "soporte.log");
  EXPECT_EQ(countIn(text, "— conectando a"), 2u) << text;
  // Each run starts its part of the log with the build that wrote it.
  EXPECT_EQ(countIn(text, AGENT_VERSION_START), 2u) << text;
  EXPECT_LT(text.find(AGENT_VERSION_START), text.find('\n')) << text;
  EXPECT_EQ(countIn(text, "agente detenido"), 2u);

  // A folder that is a link (someone else's trap in the shared temporary
  // folder) is refused and the log stays on standard error.
  fs::path other = tmp / "elsewhere";
  fs::path trapTmp = tmp / "trap";
  fs::create_directories(other);
  fs::create_directories(trapTmp);
  fs::create_directory_symlink(other, trapTmp / "ZelfoSoporte");
  Child agent({AGENT_BINARY, "-server", "ws://127.0.0.1:" + port, "-accept", "auto"},
              {"TMPDIR=" + trapTmp.string()});
  EXPECT_TRUE(agent.WaitFor("no se pudo abrir el registro " + (trapTmp / "ZelfoSoporte").string() +
                            "/soporte.log: "));
  EXPECT_TRUE(agent.WaitFor("conectando a"));
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_FALSE(fs::exists(other / "soporte.log"));
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace cmd::agent
