// The whole agent as a user meets it: the real agent process on the
// simulated desktop, the development signaling server, and headless Chromium
// as the technician (technician.html of the shared browser harness). Runs in
// a loopback-only network namespace.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "child.h"
#include "e2e/harness.h"
#include "wsock/wsock.h"

namespace cmd::agent {
namespace {

using namespace std::chrono_literals;
using rtc::e2e::Eventually;
using rtc::e2e::json;
using testing::Child;
using testing::kSigns;
using testing::Waiting;
namespace fs = std::filesystem;

const char kCode[] = "424242";
const char kScene[] = "monitors=1920x1080,1280x1024 stamp=on user=stdin";
const char kConsentPrompt[] = "¿Respuesta? (s/n): ";

// The server, the agent and the technician's browser of one test.
class Visit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("agent-e2e-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    port_ = std::to_string(testing::freePort());
    server_ = testing::StartServer(SIGNAL_SERVER_BINARY, port_, {"-code", kCode});
    ASSERT_TRUE(testing::Listening(*server_)) << server_->Err();
    ASSERT_TRUE(browser_.Start("technician.html"));
  }
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait();
      if (HasFailure()) std::fprintf(stderr, "--- agent ---\n%s\n", agent_->Err().c_str());
    }
    server_->Signal(SIGTERM);
    server_->Wait();
    fs::remove_all(dir_);
  }

  void StartAgent(std::vector<std::string> extra, const std::string& scene = kScene) {
    std::vector<std::string> argv = {AGENT_BINARY, "-server", "ws://127.0.0.1:" + port_, "-log", "",
                                     "-name",      "PC-ANA"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent_ = std::make_unique<Child>(
        argv, std::vector<std::string>{kSigns, "SOPORTE_SIM=" + scene + " state=" + StateFile()});
    ASSERT_TRUE(Waiting(*agent_, 20s)) << agent_->Err();
  }

  std::string StateFile() const { return (dir_ / "state.json").string(); }
  // The simulated desktop's input state, as the agent last wrote it.
  json State() const {
    std::ifstream f(StateFile());
    std::stringstream ss;
    ss << f.rdbuf();
    auto j = json::parse(ss.str(), nullptr, false);
    return j.is_discarded() ? json{} : j;
  }

  void Join(const std::string& name, const std::string& role) {
    ASSERT_EQ(browser_.Fn("join", {"ws://127.0.0.1:" + port_, kCode, name, role}), true);
  }
  json Messages() { return browser_.Fn("messages"); }
  // The nth message of the type the technician received (from 1), waiting
  // for it.
  json WaitMessage(const std::string& type, size_t nth = 1, std::chrono::seconds limit = 20s) {
    json found;
    Eventually(
        [&] {
          size_t seen = 0;
          for (const auto& m : Messages())
            if (m.value("type", "") == type && ++seen == nth) found = m;
          return !found.is_null();
        },
        limit);
    return found;
  }
  json Frame() { return browser_.Fn("frame"); }
  bool WaitPicture(int width, int height, std::chrono::seconds limit = 20s) {
    return Eventually(
        [&] {
          auto f = Frame();
          return f["width"] == width && f["height"] == height && f["presented"].get<int>() > 3;
        },
        limit);
  }
  // The technician's decoder loses a frame (allowFrameDrops before the
  // call): the browser asks for a key frame and the agent's encoder starts
  // again with one, long before its periodic one.
  void ExpectKeyframeAfterLoss(std::chrono::seconds limit) {
    auto before = browser_.Stats()["video"];
    ASSERT_EQ(browser_.Fn("dropFrames", {1}), true);
    EXPECT_TRUE(Eventually(
        [&] {
          auto now = browser_.Stats()["video"];
          return now["plis"].get<int>() > before["plis"].get<int>() &&
                 now["keyFrames"].get<int>() > before["keyFrames"].get<int>();
        },
        limit))
        << before << "\n"
        << browser_.Stats();
  }
  bool SendInput(const std::string& label, const json& event) {
    return browser_.Fn("sendInput", {label, event}) == true;
  }
  void Click(double x, double y) {
    EXPECT_TRUE(
        SendInput("input-move", {{"t", "move"}, {"x", x}, {"y", y}, {"s", ++seq_}, {"k", 7}}));
    EXPECT_TRUE(SendInput("input", {{"t", "down"}, {"x", x}, {"y", y}, {"b", 0}}));
    EXPECT_TRUE(SendInput("input", {{"t", "up"}, {"x", x}, {"y", y}, {"b", 0}}));
  }
  void Type(const std::string& lower) {
    for (char c : lower) {
      std::string code = c == ' ' ? "Space" : std::string("Key") + char(std::toupper(c));
      EXPECT_TRUE(SendInput("input", {{"t", "key"}, {"code", code}, {"d", true}}));
      EXPECT_TRUE(SendInput("input", {{"t", "key"}, {"code", code}}));
    }
  }

  // Ana asks for control through the page, the user says yes, the picture
  // shows and both input channels are open.
  void AnaControls() {
    ASSERT_NO_FATAL_FAILURE(StartAgent({"-accept", "ask"}));
    Join("Ana", "control");
    ASSERT_TRUE(agent_->WaitForCount(kConsentPrompt, 1));
    ASSERT_TRUE(agent_->WriteLine("s"));
    ASSERT_TRUE(WaitPicture(1920, 1080)) << Frame();
    ASSERT_TRUE(Eventually([&] {
      return browser_.Fn("channelsOpen") == json::array({"input", "input-move"});
    }));
  }

  // Another technician, without a page: a WebSocket that asks to join.
  std::unique_ptr<wsock::Conn> JoinWithoutPage(const base::Scope& scope, const std::string& name,
                                               const std::string& role) {
    auto conn = wsock::Dial(scope, "ws://127.0.0.1:" + port_ + "/ws/tech");
    if (!conn) {
      ADD_FAILURE() << conn.error().Message();
      return nullptr;
    }
    json join = {{"type", "join"}, {"data", {{"code", kCode}, {"name", name}, {"role", role}}}};
    EXPECT_TRUE((*conn)->Write(scope, join.dump()));
    return std::move(*conn);
  }
  // What the server told that technician of the user's answer: "accepted",
  // "refused", or nothing when the connection ended first.
  static std::string Answer(wsock::Conn& conn, const base::Scope& scope) {
    for (;;) {
      auto text = conn.Read(scope);
      if (!text) return "";
      auto m = json::parse(*text, nullptr, false);
      std::string type = m.is_object() ? m.value("type", "") : "";
      if (type == "accepted" || type == "refused") return type;
    }
  }

  fs::path dir_;
  std::string port_;
  std::unique_ptr<Child> server_;
  std::unique_ptr<Child> agent_;
  rtc::e2e::Browser browser_;
  uint32_t seq_ = 0;
};

// Processes whose parent is pid and whose command is name.
size_t childrenNamed(pid_t pid, const std::string& name) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    auto close = stat.rfind(')');
    auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == pid && stat.substr(open + 1, close - open - 1) == name) n++;
  }
  return n;
}

TEST_F(Visit, ATechnicianWatchesControlsAndLeaves) {
  ASSERT_NO_FATAL_FAILURE(StartAgent({"-accept", "ask"}));

  // The local user is asked and says yes.
  Join("Ana", "control");
  ASSERT_TRUE(agent_->WaitForCount(kConsentPrompt, 1));
  EXPECT_TRUE(agent_->WaitFor("«Ana» quiere controlar tu equipo (mover el ratón y escribir)."));
  ASSERT_TRUE(agent_->WriteLine("s"));
  ASSERT_FALSE(WaitMessage("accepted").is_null());
  auto participants = WaitMessage("participants");
  EXPECT_EQ(participants["data"]["controller"]["name"], "Ana") << participants;

  // The offer first, then the monitors with the primary one shown.
  ASSERT_FALSE(WaitMessage("monitors").is_null());
  {
    auto all = Messages();
    auto index = [&](const std::string& type) {
      for (size_t i = 0; i < all.size(); i++)
        if (all[i]["type"] == type) return i;
      return all.size();
    };
    EXPECT_LT(index("offer"), index("monitors"));
    auto m = WaitMessage("monitors")["data"];
    EXPECT_EQ(m["current"], 1);
    EXPECT_EQ(m["monitors"],
              json::parse(R"([{"id":1,"x":0,"y":0,"width":1920,"height":1080,"primary":true},
                              {"id":2,"x":1920,"y":0,"width":1280,"height":1024}])"));
  }
  ASSERT_TRUE(WaitPicture(1920, 1080)) << Frame();
  EXPECT_TRUE(agent_->WaitFor("capturando la pantalla 1: 1920x1080 en (0,0)"));

  // The latency stamp decodes on most presented frames.
  browser_.Fn("resetFigures");
  ASSERT_TRUE(Eventually([&] { return Frame()["presented"].get<int>() >= 60; }, 30s));
  auto figures = Frame();
  int presented = figures["presented"], stamped = figures["stamped"];
  EXPECT_GE(stamped * 10, presented * 8) << figures;
  std::printf("glass-to-glass at 1920x1080: median %s ms over %d frames (%d presented)\n",
              figures["median"].dump().c_str(), stamped, presented);

  // The other monitor, then the whole desktop (narrowed to 1920 wide).
  browser_.Fn("sendServer", {"selectMonitor", {{"id", 2}}});
  auto second = WaitMessage("monitors", 2);
  EXPECT_EQ(second["data"]["current"], 2) << second;
  EXPECT_TRUE(WaitPicture(1280, 1024)) << Frame();
  browser_.Fn("sendServer", {"selectMonitor", {{"id", 0}}});
  EXPECT_EQ(WaitMessage("monitors", 3)["data"]["current"], 0);
  EXPECT_TRUE(WaitPicture(1920, 648)) << Frame();
  browser_.Fn("sendServer", {"selectMonitor", {{"id", 1}}});
  EXPECT_EQ(WaitMessage("monitors", 4)["data"]["current"], 1);
  ASSERT_TRUE(WaitPicture(1920, 1080)) << Frame();

  // A click on the desktop and typed text reach the simulated desktop, and
  // the click's mark shows in the picture.
  ASSERT_TRUE(Eventually([&] {
    auto open = browser_.Fn("channelsOpen");
    return open == json::array({"input", "input-move"});
  }));
  Click(0.15, 0.6);
  Type("hola");
  ASSERT_TRUE(Eventually([&] { return State().value("text", "") == "hola"; })) << State();
  auto state = State();
  EXPECT_EQ(state["x"], 288);  // 0.15 of 1920
  EXPECT_EQ(state["y"], 648);  // 0.6 of 1080
  EXPECT_EQ(state["clicks"][0], 1);
  EXPECT_TRUE(Eventually([&] {
    // The left arm of the red cross drawn where the click landed (the
    // pointer covers its centre).
    auto px = browser_.Fn("pixel", {(288.0 - 5) / 1920, 648.0 / 1080});
    return px.is_array() && px[0].get<int>() > 150 && px[1].get<int>() < 110 &&
           px[2].get<int>() < 110;
  })) << browser_.Fn("pixel", {(288.0 - 5) / 1920, 648.0 / 1080});

  // The local user takes control away: the server hears of it, names no
  // controller any more, and input stops.
  ASSERT_TRUE(agent_->WriteLine("Quitar el control"));
  ASSERT_FALSE(WaitMessage("revoked").is_null());
  auto after = WaitMessage("participants", 2);
  EXPECT_FALSE(after["data"].contains("controller")) << after;
  EXPECT_EQ(after["data"]["viewers"][0]["name"], "Ana");
  ASSERT_TRUE(agent_->WaitFor("sesión: controla nadie · también viendo: Ana"));
  Click(0.5, 0.5);
  Type("x");
  // Nothing to wait for when nothing happens: give the events time to
  // arrive, then look.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(State()["clicks"][0], 1);
  EXPECT_EQ(State()["text"], "hola");

  // Without -audio no audio capture runs.
  EXPECT_EQ(agent_->Err().find("audio"), std::string::npos);
  EXPECT_EQ(childrenNamed(agent_->Pid(), "ffmpeg"), 0u);

  // The last technician leaves: the capture pauses.
  browser_.Fn("leave");
  ASSERT_TRUE(agent_->WaitFor("ya no hay técnicos; captura en pausa"));

  // Another technician: the agent comes back with a fresh offer, the user is
  // asked again, and the picture starts with a key frame; a lost frame
  // brings another.
  ASSERT_EQ(browser_.Fn("allowFrameDrops"), true);
  Join("Eva", "view");
  ASSERT_TRUE(agent_->WaitForCount(kConsentPrompt, 2, 30s)) << agent_->Err();
  ASSERT_TRUE(agent_->WriteLine("s"));
  ASSERT_TRUE(WaitPicture(1920, 1080, 30s)) << Frame();
  auto stats = browser_.Stats();
  EXPECT_GE(stats["video"]["keyFrames"].get<int>(), 1) << stats;
  ExpectKeyframeAfterLoss(5s);

  // The local user ends the assistance.
  ASSERT_TRUE(agent_->WriteLine("Terminar asistencia"));
  EXPECT_EQ(agent_->Wait(), 0);
  EXPECT_NE(agent_->Err().find("agente detenido"), std::string::npos);
  EXPECT_TRUE(server_->WaitFor("terminó la asistencia")) << server_->Err();
  agent_.reset();
}

// What the technician held down when the user took control away is let go
// on the user's desktop at once; and once another technician asks for
// control, the technician who still holds the call (as a viewer, with a
// page that sends input anyway) injects nothing.
TEST_F(Visit, NothingStaysPressedAndAViewerOnTheCallInjectsNothing) {
  ASSERT_NO_FATAL_FAILURE(AnaControls());

  // Ctrl held, and a drag under way with the left button.
  EXPECT_TRUE(SendInput("input", {{"t", "key"}, {"code", "ControlLeft"}, {"d", true}}));
  EXPECT_TRUE(SendInput("input", {{"t", "down"}, {"x", 0.25}, {"y", 0.25}, {"b", 0}}));
  EXPECT_TRUE(
      SendInput("input-move", {{"t", "move"}, {"x", 0.5}, {"y", 0.5}, {"s", ++seq_}, {"k", 7}}));
  ASSERT_TRUE(Eventually([&] {
    auto s = State();
    return s["keys"] == json::array({0x1D}) && s["buttons"][0] == true && s["x"] == 960;
  })) << State();

  ASSERT_TRUE(agent_->WriteLine("Quitar el control"));
  EXPECT_TRUE(Eventually([&] {
    auto s = State();
    return s["keys"] == json::array() && s["buttons"] == json::array({false, false, false});
  })) << State();
  EXPECT_EQ(State()["x"], 960) << "released where the drag was";
  ASSERT_FALSE(WaitMessage("revoked").is_null());
  ASSERT_TRUE(agent_->WaitFor("sesión: controla nadie · también viendo: Ana"));

  // Eva asks for control while Ana's browser holds the call. Whatever the
  // server makes of it (refused at once, or put to the user and allowed),
  // Ana's events must not reach the desktop.
  base::Scope scope;
  auto eva = JoinWithoutPage(scope, "Eva", "control");
  ASSERT_TRUE(eva);
  for (bool settled = false; !settled;) {
    auto text = eva->Read(scope);
    if (!text) break;  // refused: the server closes
    auto m = json::parse(*text, nullptr, false);
    std::string type = m.is_object() ? m.value("type", "") : "";
    if (type == "waiting") {
      ASSERT_TRUE(agent_->WaitForCount(kConsentPrompt, 2, 30s)) << agent_->Err();
      ASSERT_TRUE(agent_->WriteLine("s"));
    }
    settled = type == "participants" || type == "error" || type == "refused";
  }
  auto before = State();
  Click(0.15, 0.6);
  Type("hi");
  EXPECT_TRUE(SendInput("input", {{"t", "key"}, {"code", "ShiftLeft"}, {"d", true}}));
  // Nothing to wait for when nothing happens: give the events time to
  // arrive, then look.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(State(), before);
  scope.Cancel();
}

// The consent question takes the foreground of the user's desktop: on
// Windows, and on the simulated desktop, which models it, the controller's
// Enter or a click on its "Sí" would answer it for the user and let another
// technician in. Nothing the technicians send is injected while it is open,
// and the user's own answer stands; control comes back after it.
TEST_F(Visit, TheControllerCannotAnswerForTheUser) {
  ASSERT_NO_FATAL_FAILURE(AnaControls());

  base::Scope scope;
  auto luis = JoinWithoutPage(scope, "Luis", "view");
  ASSERT_TRUE(luis);
  ASSERT_TRUE(agent_->WaitForCount(kConsentPrompt, 2, 30s)) << agent_->Err();
  // Enter and Space press the question's default button; the click lands
  // on "Sí" where the system puts the question.
  for (const char* code : {"Enter", "Space"}) {
    EXPECT_TRUE(SendInput("input", {{"t", "key"}, {"code", code}, {"d", true}}));
    EXPECT_TRUE(SendInput("input", {{"t", "key"}, {"code", code}}));
  }
  Click(181.0 / 1920, 234.0 / 1080);
  // Everything Ana sent has reached the agent, and been held, before the
  // user answers.
  ASSERT_TRUE(agent_->WaitFor("input: retenido mientras se pregunta al usuario: up botón0", 30s))
      << agent_->Err();
  EXPECT_TRUE(agent_->WaitFor("input: retenido mientras se pregunta al usuario: key down Enter"));
  ASSERT_TRUE(agent_->WriteLine("n"));
  EXPECT_EQ(Answer(*luis, scope), "refused") << "the user's no, not the controller's yes";
  Type("z");
  ASSERT_TRUE(Eventually([&] { return State().value("text", "") == "z"; })) << State();
  EXPECT_EQ(State()["clicks"][0], 0) << State();
  scope.Cancel();
}

// A technician who leaves the assistance while their page keeps the call
// (its WebSocket closes, the WebRTC connection stays up) gets no more of
// the screen, although another technician still watches.
TEST_F(Visit, WhoLeftGetsNoMorePicture) {
  ASSERT_NO_FATAL_FAILURE(AnaControls());

  base::Scope scope;
  auto luis = JoinWithoutPage(scope, "Luis", "view");
  ASSERT_TRUE(luis);
  ASSERT_TRUE(agent_->WaitForCount(kConsentPrompt, 2, 30s)) << agent_->Err();
  ASSERT_TRUE(agent_->WriteLine("s"));
  ASSERT_TRUE(agent_->WaitFor("sesión: controla Ana · también viendo: Luis", 30s));

  ASSERT_EQ(browser_.Fn("leaveServerOnly"), true);
  // The agent closes that call itself, or the server ends the agent's
  // connection first to offer the picture anew: either way the call ends.
  ASSERT_TRUE(Eventually(
      [&] {
        auto err = agent_->Err();
        return err.find("webrtc: se cierra la llamada") != std::string::npos ||
               err.find("conexión perdida") != std::string::npos;
      },
      30s))
      << agent_->Err();
  // Nothing to wait for when nothing arrives: let what was on its way land,
  // then look for a while.
  std::this_thread::sleep_for(1s);
  auto before = browser_.Stats()["video"]["packets"].get<int>();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(browser_.Stats()["video"]["packets"].get<int>(), before) << browser_.Stats();

  // Luis, still there, is told why there is no picture yet, is asked for
  // again on the agent's new connection, and gets the fresh call.
  std::vector<std::string> seen;
  for (;;) {
    auto text = luis->Read(scope);
    ASSERT_TRUE(text) << fmt::format("{}", fmt::join(seen, " "));
    auto m = json::parse(*text, nullptr, false);
    std::string type = m.is_object() ? m.value("type", "") : "";
    if (type == "waiting" && m["data"].value("code", "") == "newCall") {
      ASSERT_TRUE(agent_->WaitForCount(kConsentPrompt, 3, 30s)) << agent_->Err();
      ASSERT_TRUE(agent_->WriteLine("s"));
    }
    seen.push_back(type);
    if (type == "offer") break;
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "waiting"), seen.end());
  scope.Cancel();
}

TEST_F(Visit, LogOnlyInputAndSystemSound) {
  ASSERT_NO_FATAL_FAILURE(StartAgent({"-accept", "auto", "-input", "log", "-audio"}));
  Join("Ana", "control");
  // The sound, like the picture, waits for someone the user allowed.
  ASSERT_TRUE(agent_->WaitFor("capturando audio del sistema")) << agent_->Err();
  auto log = agent_->Err();
  EXPECT_LT(log.find("sesión: controla Ana"), log.find("capturando audio del sistema")) << log;
  ASSERT_TRUE(WaitPicture(1920, 1080)) << Frame();
  ASSERT_TRUE(Eventually([&] {
    return browser_.Fn("channelsOpen") == json::array({"input", "input-move"});
  }));

  Click(0.5, 0.25);
  Type("a");
  EXPECT_TRUE(agent_->WaitFor("[input] move 0.500,0.250"));
  EXPECT_TRUE(agent_->WaitFor("[input] key up KeyA -> scan 0x1E ext=false"));
  EXPECT_EQ(State()["clicks"][0], 0) << "something was injected: " << State();
  EXPECT_EQ(State()["text"], "");

  // Opus at 20 ms a packet: about 50 a second.
  ASSERT_TRUE(Eventually([&] {
    auto s = browser_.Stats();
    return s["audio"].is_object() && s["audio"]["packets"].get<int>() > 50;
  }));
  auto first = browser_.Stats()["audio"]["packets"].get<int>();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  auto last = browser_.Stats()["audio"]["packets"].get<int>();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double rate = (last - first) / seconds;
  EXPECT_GT(rate, 35) << rate;
  EXPECT_LT(rate, 65) << rate;
}

// agent.exe under Wine: the same visit against the real Windows program,
// which grabs the virtual X screen (1920x1080) with GDI and encodes through
// Media Foundation (Wine's, with our stand-in H.264 transform). Run by
// scripts/windows-checks.sh, which provides the Wine prefix, the display and
// these two programs.
TEST_F(Visit, WindowsAgentUnderWine) {
  const char* exe = std::getenv("SOPORTE_AGENT_EXE");
  const char* press = std::getenv("SOPORTE_PRESS_EXE");
  if (!exe || !press) GTEST_SKIP() << "only under scripts/windows-checks.sh";
  auto wine = [](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/wine");
    return std::make_unique<Child>(args, std::vector<std::string>{kSigns});
  };
  agent_ = wine(
      {exe, "-server", "ws://127.0.0.1:" + port_, "-log", "", "-name", "PC-WINE", "-input", "log"});
  ASSERT_TRUE(Waiting(*agent_, 120s)) << agent_->Err();

  // The local user answers the consent question with the window's own button.
  ASSERT_EQ(browser_.Fn("allowFrameDrops"), true);
  Join("Ana", "control");
  auto yes = wine({press, "yes"});
  ASSERT_EQ(yes->Wait(), 0) << yes->Err();
  ASSERT_FALSE(WaitMessage("accepted", 1, 60s).is_null()) << agent_->Err();
  auto participants = WaitMessage("participants");
  EXPECT_EQ(participants["data"]["controller"]["name"], "Ana") << participants;

  ASSERT_TRUE(WaitPicture(1920, 1080, 120s)) << Frame() << agent_->Err();
  EXPECT_TRUE(agent_->WaitFor("capturando la pantalla 1: 1920x1080"));
  EXPECT_TRUE(Eventually([&] { return browser_.Fn("channelsOpen").size() == 2; }, 30s))
      << browser_.Fn("channelsOpen");
  auto stats = browser_.Stats();
  EXPECT_GE(stats["video"]["keyFrames"].get<int>(), 1) << stats;
  // The request travels to the encoder transform in Wine and back.
  ExpectKeyframeAfterLoss(10s);

  // -input log: what arrives on both channels is written down, not injected.
  EXPECT_TRUE(
      SendInput("input-move", {{"t", "move"}, {"x", 0.5}, {"y", 0.25}, {"s", 1}, {"k", 7}}));
  EXPECT_TRUE(SendInput("input", {{"t", "key"}, {"code", "KeyA"}}));
  EXPECT_TRUE(agent_->WaitFor("[input] move 0.500,0.250", 30s)) << agent_->Err();
  EXPECT_TRUE(agent_->WaitFor("[input] key up KeyA -> scan 0x1E ext=false", 30s));

  // The local user ends the assistance from the status window.
  auto end = wine({press, "Terminar asistencia"});
  EXPECT_EQ(end->Wait(), 0) << end->Err();
  EXPECT_EQ(agent_->Wait(), 0);
  EXPECT_NE(agent_->Err().find("agente detenido"), std::string::npos) << agent_->Err();
  EXPECT_TRUE(server_->WaitFor("terminó la asistencia")) << server_->Err();
  agent_.reset();
}

// Under Wine, a real Win32 implementation: the question takes the
// foreground and a click injected on its "Sí" would press it. The agent
// holds the controller's input while the question is open.
TEST_F(Visit, WindowsQuestionIgnoresTheController) {
  const char* exe = std::getenv("SOPORTE_AGENT_EXE");
  const char* press = std::getenv("SOPORTE_PRESS_EXE");
  if (!exe || !press) GTEST_SKIP() << "only under scripts/windows-checks.sh";
  auto wine = [](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/wine");
    return std::make_unique<Child>(args, std::vector<std::string>{kSigns});
  };
  agent_ = wine({exe, "-server", "ws://127.0.0.1:" + port_, "-log", "", "-name", "PC-WINE"});
  ASSERT_TRUE(Waiting(*agent_, 120s)) << agent_->Err();
  Join("Ana", "control");
  auto yes = wine({press, "yes"});
  ASSERT_EQ(yes->Wait(), 0) << yes->Err();
  ASSERT_TRUE(WaitPicture(1920, 1080, 120s)) << Frame() << agent_->Err();
  ASSERT_TRUE(Eventually([&] { return browser_.Fn("channelsOpen").size() == 2; }, 30s));

  base::Scope scope;
  auto luis = JoinWithoutPage(scope, "Luis", "view");
  ASSERT_TRUE(luis);
  auto where = wine({press, "where"});
  ASSERT_EQ(where->Wait(), 0) << where->Err();
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(where->Out().c_str(), "%d %d", &x, &y), 2) << where->Out();
  Click(x / 1920.0, y / 1080.0);
  EXPECT_TRUE(SendInput("input", {{"t", "key"}, {"code", "Enter"}, {"d", true}}));
  EXPECT_TRUE(SendInput("input", {{"t", "key"}, {"code", "Enter"}}));
  ASSERT_TRUE(agent_->WaitFor("input: retenido mientras se pregunta al usuario: key up Enter", 60s))
      << agent_->Err();
  auto no = wine({press, "no"});
  ASSERT_EQ(no->Wait(), 0) << no->Err();
  EXPECT_EQ(Answer(*luis, scope), "refused") << "the user's no, not the controller's click";
  EXPECT_TRUE(agent_->WaitFor("input: retenido mientras se pregunta al usuario: up botón0"));
  scope.Cancel();
}

}  // namespace
}  // namespace cmd::agent
