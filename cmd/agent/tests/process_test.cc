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

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Process, HelpAndBadOptions) {
  {
    Child c({AGENT_BINARY, "-h"});
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_NE(c.Out().find("  -server string\n"), std::string::npos);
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
  Child server({SIGNAL_SERVER_BINARY, "-listen", "127.0.0.1:" + port, "-code", "424242"});
  ASSERT_TRUE(server.WaitFor("servidor de señalización en ws://127.0.0.1:" + port));
  Child agent({AGENT_BINARY, "-server", "ws://127.0.0.1:" + port, "-accept", "auto", "-log", "",
               "-name", "PC-ANA"});
  ASSERT_TRUE(agent.WaitFor("registrado — código de sesión: 424242")) << agent.Err();
  ASSERT_TRUE(agent.WaitFor("esperando técnico…"));

  base::Scope s;
  auto tech = wsock::Dial(s, "ws://127.0.0.1:" + port + "/ws/tech");
  ASSERT_TRUE(tech.has_value());
  ASSERT_TRUE((*tech)->Write(s, R"({"type":"join","data":{"code":"424242","name":"Ana","role":"control"}})"));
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
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Process, AutoLogGoesToAPrivateFolderAndAppends) {
  fs::path tmp = fs::temp_directory_path() / ("agentlog-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  std::string port = std::to_string(freePort());  // nothing listens there
  for (int run = 0; run < 2; run++) {
    Child agent({AGENT_BINARY, "-server", "ws://127.0.0.1:" + port, "-accept", "auto"},
                {"TMPDIR=" + tmp.string()});
    fs::path file = tmp / "ZelfoSoporte" / "soporte.log";
    for (int i = 0; i < 100 && !fs::exists(file); i++) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_EQ(agent.Err(), "");  // everything went to the file
  }
  fs::path dir = tmp / "ZelfoSoporte";
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  std::ifstream f(dir / "soporte.log");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  size_t started = 0, stopped = 0;
  for (size_t p = 0; (p = text.find("— conectando a", p)) != std::string::npos; p++) started++;
  for (size_t p = 0; (p = text.find("agente detenido", p)) != std::string::npos; p++) stopped++;
  EXPECT_EQ(started, 2u) << text;
  EXPECT_EQ(stopped, 2u);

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
