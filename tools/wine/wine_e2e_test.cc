// agent.exe's second video source under Wine: the agent as a Windows user
// unpacks it (agent.exe with ffmpeg.exe beside it), started with
// "-video ffmpeg", streams the Wine desktop through ffmpeg.exe's GDI grabber
// to a Chromium technician, and a click lands where the technician clicked.
// Run by scripts/windows-checks.sh, which provides the Wine prefix, the
// display, the unpacked package and the programs named in the environment.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using cmd::agent::testing::Child;
using cmd::agent::testing::freePort;
using cmd::agent::testing::kSigns;
using cmd::agent::testing::Listening;
using cmd::agent::testing::StartServer;
using cmd::agent::testing::Waiting;
using rtc::e2e::Eventually;
using rtc::e2e::json;
namespace fs = std::filesystem;

const char kCode[] = "515151";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::unique_ptr<Child> wine(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/wine");
  return std::make_unique<Child>(args, std::vector<std::string>{kSigns});
}

// The Linux processes of a Windows program of this run's Wine prefix (Wine
// names them after the .exe, and starts them apart from their Windows
// parent).
std::vector<pid_t> winePrograms(const std::string& name) {
  std::vector<pid_t> found;
  const std::string prefix = "WINEPREFIX=" + env("WINEPREFIX");
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream comm(e.path() / "comm");
    std::string got;
    if (!std::getline(comm, got) || got != name) continue;
    std::ifstream environ(e.path() / "environ");
    std::string all((std::istreambuf_iterator<char>(environ)), {});
    std::istringstream vars(all);
    for (std::string v; std::getline(vars, v, '\0');)
      if (v == prefix) found.push_back(std::stoi(e.path().filename().string()));
  }
  return found;
}

class WineVisit : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = env("SOPORTE_PACKAGE_DIR");
    target_ = env("SOPORTE_TARGET_EXE");
    if (package_.empty() || target_.empty()) GTEST_SKIP() << "only under scripts/windows-checks.sh";
    port_ = std::to_string(freePort());
    server_ = StartServer(SIGNAL_SERVER_BINARY, port_, {"-code", kCode});
    ASSERT_TRUE(Listening(*server_)) << server_->Err();
    ASSERT_TRUE(browser_.Start("technician.html"));
  }
  void TearDown() override {
    if (agent_) {
      // agent.exe is a windowed program: with no console, Wine passes it no
      // Ctrl+C.
      agent_->Signal(SIGTERM);
      agent_->Wait();
      if (HasFailure()) std::fprintf(stderr, "--- agent.exe ---\n%s\n", agent_->Err().c_str());
    }
    if (target_proc_) {
      target_proc_->Signal(SIGKILL);
      target_proc_->Wait();
    }
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
  }

  void StartAgent(const std::string& exe, std::vector<std::string> extra) {
    std::vector<std::string> args = {exe,       "-server", "ws://127.0.0.1:" + port_,
                                     "-log",    "",        "-name",
                                     "PC-WINE", "-accept", "auto",
                                     "-video",  "ffmpeg"};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = wine(args);
    ASSERT_TRUE(Waiting(*agent_, 120s)) << agent_->Err();
  }
  void Join(const std::string& role) {
    ASSERT_EQ(browser_.Fn("join", {"ws://127.0.0.1:" + port_, kCode, "Ana", role}), true);
  }
  json Frame() { return browser_.Fn("frame"); }
  bool WaitPicture(int width, int height, std::chrono::seconds limit) {
    return Eventually(
        [&] {
          auto f = Frame();
          return f["width"] == width && f["height"] == height && f["presented"].get<int>() > 3;
        },
        limit);
  }
  // The number of "monitors" messages the technician has, and the last one.
  std::pair<int, json> Monitors() {
    int n = 0;
    json last;
    for (const auto& m : browser_.Fn("messages"))
      if (m.value("type", "") == "monitors") n++, last = m;
    return {n, last};
  }
  bool Bright(double fx, double fy) {
    auto px = browser_.Fn("pixel", {fx, fy});
    return px.is_array() && px[0].get<int>() > 200 && px[1].get<int>() > 200 &&
           px[2].get<int>() > 200;
  }
  bool Dark(double fx, double fy) {
    auto px = browser_.Fn("pixel", {fx, fy});
    return px.is_array() && px[0].get<int>() < 60 && px[1].get<int>() < 60 && px[2].get<int>() < 60;
  }

  std::string package_, target_, port_;
  std::unique_ptr<Child> server_, agent_, target_proc_;
  rtc::e2e::Browser browser_;
};

// The package as a user unpacks it: the default -ffmpeg finds ffmpeg.exe
// beside agent.exe (Wine's search path has none). A white window on the
// lower right quarter of the 1920x1080 screen shows where it should.
TEST_F(WineVisit, FFmpegSourceStreamsTheDesktopAndTakesClicks) {
  target_proc_ = wine({target_, "960", "540", "480", "270"});
  ASSERT_TRUE(target_proc_->WaitFor("target: ready", 60s)) << target_proc_->Err();
  ASSERT_NO_FATAL_FAILURE(StartAgent((fs::path(package_) / "agent.exe").string(), {}));

  Join("control");
  ASSERT_TRUE(WaitPicture(1920, 1080, 120s)) << Frame() << agent_->Err();
  EXPECT_TRUE(agent_->WaitFor("capturando la pantalla 1: 1920x1080 en (0,0)"));
  EXPECT_EQ(agent_->Err().find("no se pudo arrancar ffmpeg"), std::string::npos) << agent_->Err();
  EXPECT_TRUE(Eventually([&] { return Bright(0.625, 0.625) && Dark(0.2, 0.8); }, 30s))
      << browser_.Fn("pixel", {0.625, 0.625}) << browser_.Fn("pixel", {0.2, 0.8});

  // A click on the window, injected on the monitor shown.
  ASSERT_TRUE(Eventually([&] { return browser_.Fn("channelsOpen").size() == 2; }, 30s));
  EXPECT_TRUE(browser_.Fn("sendInput",
                          {"input-move",
                           {{"t", "move"}, {"x", 0.6}, {"y", 0.6}, {"s", 1}, {"k", 7}}}) == true);
  EXPECT_TRUE(browser_.Fn("sendInput",
                          {"input", {{"t", "down"}, {"x", 0.6}, {"y", 0.6}, {"b", 0}}}) == true);
  EXPECT_TRUE(
      browser_.Fn("sendInput", {"input", {{"t", "up"}, {"x", 0.6}, {"y", 0.6}, {"b", 0}}}) == true);
  EXPECT_TRUE(target_proc_->WaitFor("{\"x\":1152,\"y\":648}", 30s)) << target_proc_->Err();

  // The whole desktop (here the same 1920x1080).
  auto before = Monitors().first;
  browser_.Fn("sendServer", {"selectMonitor", {{"id", 0}}});
  ASSERT_TRUE(Eventually(
      [&] {
        auto [n, last] = Monitors();
        return n > before && last["data"]["current"] == 0;
      },
      30s))
      << Monitors().second;
  EXPECT_TRUE(agent_->WaitFor("capturando todos los monitores: 1920x1080 en (0,0)", 60s))
      << agent_->Err();
  EXPECT_TRUE(WaitPicture(1920, 1080, 60s)) << Frame();
}

// ffmpeg.exe ending on its own: the capture ends ("captura terminada"), and
// since the monitor's capture lasted less than 3 seconds the agent falls
// back to the whole desktop, which streams again.
TEST_F(WineVisit, FFmpegEndingFallsBackToTheWholeDesktop) {
  // An ffmpeg.exe of the previous test may still be on its way out; only
  // the one this agent starts is to be ended.
  auto earlier = winePrograms("ffmpeg.exe");
  ASSERT_NO_FATAL_FAILURE(StartAgent((fs::path(package_) / "agent.exe").string(), {}));
  Join("view");
  ASSERT_TRUE(agent_->WaitFor("capturando la pantalla 1", 120s)) << agent_->Err();
  ASSERT_TRUE(WaitPicture(1920, 1080, 60s)) << Frame() << agent_->Err();
  std::vector<pid_t> ffmpeg;
  ASSERT_TRUE(Eventually(
      [&] {
        ffmpeg.clear();
        for (pid_t p : winePrograms("ffmpeg.exe"))
          if (std::find(earlier.begin(), earlier.end(), p) == earlier.end()) ffmpeg.push_back(p);
        return !ffmpeg.empty();
      },
      10s));
  for (pid_t p : ffmpeg) kill(p, SIGKILL);
  ASSERT_TRUE(agent_->WaitFor("captura terminada: ", 30s)) << agent_->Err();
  EXPECT_TRUE(
      agent_->WaitFor("no se pudo capturar la pantalla 1; se pasa al escritorio entero", 30s))
      << agent_->Err();
  EXPECT_TRUE(agent_->WaitFor("capturando todos los monitores: 1920x1080 en (0,0)", 60s))
      << agent_->Err();
  EXPECT_TRUE(WaitPicture(1920, 1080, 60s)) << Frame() << agent_->Err();
}

// agent.exe alone, without ffmpeg.exe beside it: the capture cannot start
// and is retried, and the technician is told.
TEST_F(WineVisit, FFmpegMissing) {
  std::string alone = env("SOPORTE_AGENT_EXE");
  ASSERT_FALSE(alone.empty());
  ASSERT_FALSE(fs::exists(fs::path(alone).parent_path() / "ffmpeg.exe"));
  ASSERT_NO_FATAL_FAILURE(StartAgent(alone, {}));
  Join("view");
  EXPECT_TRUE(agent_->WaitForCount("captura: no se pudo arrancar ffmpeg (ffmpeg): ", 2, 60s))
      << agent_->Err();
  EXPECT_TRUE(agent_->WaitFor("; reintento en 3s")) << agent_->Err();
}

}  // namespace
