// The agent under a flood of remote input: a headless Chromium technician in
// control sends key presses on "input" and pointer moves on "input-move" at
// a fixed rate while the agent streams the simulated desktop. Prints what
// the agent's process spent (processor time beyond a quiet window of the
// same length, memory) and whether every reliable event was injected.
// Run inside a loopback-only network namespace:
//   unshare -n sh -c 'ip link set lo up && build/release/cmd/agent/bench/agent_flood_bench'
// FLOOD_RATES (events a second, comma-separated; default 10000) and
// FLOOD_SECONDS (default 10) choose the runs.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "child.h"
#include "e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using cmd::agent::testing::Child;
using cmd::agent::testing::kSigns;
using cmd::agent::testing::Waiting;
using rtc::e2e::Eventually;
using rtc::e2e::json;
namespace fs = std::filesystem;

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A line of /proc/pid/status in megabytes (VmRSS, VmHWM).
double statusMB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
  return 0;
}

json readJson(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = json::parse(ss.str(), nullptr, false);
  return j.is_discarded() ? json{} : j;
}

std::vector<int> rates() {
  std::vector<int> out;
  std::stringstream ss(std::getenv("FLOOD_RATES") ? std::getenv("FLOOD_RATES") : "10000");
  for (std::string r; std::getline(ss, r, ',');) out.push_back(std::stoi(r));
  return out;
}

TEST(Flood, InputAtAFixedRate) {
  const int seconds = std::getenv("FLOOD_SECONDS") ? std::atoi(std::getenv("FLOOD_SECONDS")) : 10;
  fs::path dir = fs::temp_directory_path() / ("agent-flood-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string port = std::to_string(cmd::agent::testing::freePort());
  auto server = cmd::agent::testing::StartServer(SIGNAL_SERVER_BINARY, port, {"-code", "515151"});
  ASSERT_TRUE(cmd::agent::testing::Listening(*server)) << server->Err();
  auto statsFile = dir / "sim.json";
  Child agent({AGENT_BINARY, "-server", "ws://127.0.0.1:" + port, "-log", "", "-accept", "auto"},
              {kSigns, "SOPORTE_SIM=stats=" + statsFile.string()});
  ASSERT_TRUE(Waiting(agent, 20s)) << agent.Err();
  rtc::e2e::Browser browser;
  ASSERT_TRUE(browser.Start("technician.html"));
  ASSERT_EQ(browser.Fn("join", {"ws://127.0.0.1:" + port, "515151", "Ana", "control"}), true);
  ASSERT_TRUE(Eventually(
      [&] {
        return browser.Fn("channelsOpen") == json::array({"input", "input-move"});
      },
      30s));
  ASSERT_TRUE(Eventually([&] { return browser.Fn("frame")["presented"].get<int>() > 30; }, 30s));

  // The simulated desktop's own work (painting, the stand-in encoder) is
  // the desktop's, not the agent's: taken out of both windows.
  auto simCpu = [&] {
    auto s = readJson(statsFile);
    return (s.value("encoderCpuNs", int64_t{0}) + s.value("desktopCpuNs", int64_t{0})) / 1e9;
  };
  auto window = [&](auto during) {
    double cpu0 = cpuSeconds(agent.Pid()), sim0 = simCpu();
    auto t0 = std::chrono::steady_clock::now();
    auto result = during();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double own = (cpuSeconds(agent.Pid()) - cpu0) - (simCpu() - sim0);
    return std::make_pair(result, own / wall * 100);
  };

  auto [unused, quiet] = window([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
  });
  std::printf("quiet streaming: agent's own work %.1f %% of a core, RSS %.1f MB\n", quiet,
              statusMB(agent.Pid(), "VmRSS"));
  int64_t keysBefore = readJson(statsFile).value("keyboardInputs", int64_t{0});
  int64_t movesBefore = readJson(statsFile).value("mouseInputs", int64_t{0});
  for (int rate : rates()) {
    double rss0 = statusMB(agent.Pid(), "VmRSS");
    auto [sent, busy] = window([&] { return browser.Fn("flood", {rate, seconds}); });
    ASSERT_TRUE(sent.is_object()) << sent;
    int64_t keys = sent["keys"], moves = sent["moves"];
    // The reliable channel either delivers every key press or closes (and
    // the agent lets go of what is held): never a silent loss.
    bool all = Eventually(
        [&] {
          return readJson(statsFile).value("keyboardInputs", int64_t{0}) - keysBefore == keys;
        },
        30s);
    auto sim = readJson(statsFile);
    int64_t gotKeys = sim.value("keyboardInputs", int64_t{0}) - keysBefore;
    int64_t gotMoves = sim.value("mouseInputs", int64_t{0}) - movesBefore;
    keysBefore += gotKeys;
    movesBefore += gotMoves;
    bool closed = browser.Fn("channelsOpen") != json::array({"input", "input-move"});
    std::printf(
        "%d events/s for %.1f s: keys sent %lld, injected %lld%s; moves sent %lld, injected "
        "%lld; channel %s; agent's own work %.1f %% of a core (%.1f %% above quiet); RSS "
        "%.1f -> %.1f MB (peak %.1f); browser buffered at most %lld bytes\n",
        rate, sent.value("seconds", 0.0), (long long)keys, (long long)gotKeys, all ? " (all)" : "",
        (long long)moves, (long long)gotMoves, closed ? "CLOSED" : "open", busy, busy - quiet, rss0,
        statusMB(agent.Pid(), "VmRSS"), statusMB(agent.Pid(), "VmHWM"),
        (long long)sent.value("maxBuffered", 0));
    EXPECT_TRUE(all || closed) << "reliable events lost without the channel closing";
    if (closed) break;
  }
  agent.Signal(SIGTERM);
  agent.Wait();
  server->Signal(SIGTERM);
  server->Wait();
  fs::remove_all(dir);
}

}  // namespace
