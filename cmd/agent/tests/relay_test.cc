// A technician reaches the agent on a network that lets no UDP through:
// both ends go through a TURN relay (coturn) over TCP or over TLS, and for
// comparison over UDP with only the relay's port open. The whole agent, the
// development server handing the relay out in "registered", and headless
// Chromium as the technician, behind the same relay with the "relay" policy.
//
// Runs in a network namespace of its own (ctest starts it under unshare -n):
// nftables drops every UDP datagram except those between two relayed
// addresses (the relay's own traffic, which in a real network flows outside
// the blocked site) and, in the UDP case, those to and from the relay's port.
// Local ports are moved above the relay's range, so no host candidate can
// pass for a relayed one.
//
// In the proxy case the agent is on a network whose only way out is an HTTP
// proxy: it runs in a network namespace of its own, joined to the test's by
// a veth pair and nothing else, and on the test's side nftables takes from
// that link only connections to the proxy's port. The agent is given a
// server and a "turns:" relay by names that only the proxy resolves, so
// registering and the picture both prove that signaling and relay went
// through the proxy.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "child.h"
#include "connect_proxy.h"
#include "e2e/harness.h"

namespace cmd::agent {
namespace {

using namespace std::chrono_literals;
using rtc::e2e::Eventually;
using rtc::e2e::json;
using testing::Child;
using testing::kSigns;
using testing::Waiting;
namespace fs = std::filesystem;

const char kCode[] = "515151";
const char kRealm[] = "soporte.test";
// The agent and the technician have credentials of their own, so the relay's
// log tells their allocations apart.
const char kAgentUser[] = "agente", kAgentKey[] = "clave-del-agente";
const char kTechUser[] = "tecnico", kTechKey[] = "clave-del-tecnico";
const int kRelayPortMin = 40000, kRelayPortMax = 40999;
// The agent's proxy, on the test's end of the link to the agent's network,
// and its credentials (Basic: "oficina:clave-del-proxy").
const char kProxyAddress[] = "10.77.0.1", kAgentAddress[] = "10.77.0.2";
const char kAgentNetFirst[] = "10.77.0.0", kAgentNetLast[] = "10.77.0.255";
const char kProxyUser[] = "oficina", kProxyKey[] = "clave-del-proxy";
const char kProxyAuthorization[] = "Basic b2ZpY2luYTpjbGF2ZS1kZWwtcHJveHk=";

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Standard output of a shell command line; empty when it fails.
std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return pclose(p) == 0 ? out : std::string();
}

// A TCP or UDP socket of the namespace listening on 127.0.0.1:port.
bool listening(const char* table, int port) {
  char local[32];
  std::snprintf(local, sizeof local, " 0100007F:%04X ", port);
  std::ifstream f(table);
  for (std::string line; std::getline(f, line);)
    if (line.find(local) != std::string::npos) return true;
  return false;
}

struct Kind {
  std::string name;       // udp, tcp, tls, proxy
  std::string url;        // what the technician is given
  std::string agentURL;   // what the server hands the agent
  bool tcpPort, udpPort;  // what the relay listens on: 3478/tcp, 3478/udp …
  bool tlsPort;           // … and 5349 with TLS only
  bool proxy;             // the agent's only way out is an HTTP proxy
  // The technician's transport to the relay.
  std::string relayProtocol() const { return proxy ? "tls" : name; }
};

const Kind kKinds[] = {
    {"udp", "turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=udp", false, true,
     false, false},
    {"tcp", "turn:127.0.0.1:3478?transport=tcp", "turn:127.0.0.1:3478?transport=tcp", true, false,
     false, false},
    {"tls", "turns:127.0.0.1:5349?transport=tcp", "turns:127.0.0.1:5349?transport=tcp", false,
     false, true, false},
    {"proxy", "turns:127.0.0.1:5349?transport=tcp", "turns:relay.test:5349?transport=tcp", false,
     false, true, true},
};

class Relay : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    const Kind& k = GetParam();
    // The test changes the namespace's firewall and port range: never those
    // of a machine's own network.
    std::ifstream devices("/proc/net/dev");
    for (std::string line; std::getline(devices, line);) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      auto name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      if (name != "lo") GTEST_SKIP() << "needs a network namespace of its own (ctest gives it one)";
    }
    dir_ = fs::temp_directory_path() / ("agent-relay-" + std::to_string(getpid()) + "-" + k.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (k.proxy) {
      ASSERT_NO_FATAL_FAILURE(isolateAgent());
    }
    ASSERT_NO_FATAL_FAILURE(firewall(k));
    ASSERT_NO_FATAL_FAILURE(makeCertificate());
    ASSERT_NO_FATAL_FAILURE(startRelay(k));

    port_ = std::to_string(testing::freePort());
    server_ = testing::StartServer(SIGNAL_SERVER_BINARY, port_,
                                   {"-code", kCode, "-ice", k.agentURL, "-ice-user", kAgentUser,
                                    "-ice-credential", kAgentKey});
    ASSERT_TRUE(testing::Listening(*server_)) << server_->Err();

    // Chromium checks a relay's certificate like a web site's: it is told to
    // accept this one key, and nothing else.
    const char* chromium = std::getenv("CHROMIUM");
    auto wrapper = dir_ / "chromium";
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << (chromium ? chromium : "/usr/bin/chromium")
                           << " --ignore-certificate-errors-spki-list=" << spki_ << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    setenv("CHROMIUM", wrapper.c_str(), 1);
    bool started = browser_.Start("technician-relay.html");
    if (chromium)
      setenv("CHROMIUM", chromium, 1);
    else
      unsetenv("CHROMIUM");
    ASSERT_TRUE(started);
  }

  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait();
      if (HasFailure()) std::fprintf(stderr, "--- agent ---\n%s\n", agent_->Err().c_str());
    }
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
    if (relay_) {
      relay_->Signal(SIGTERM);
      relay_->Wait();
      if (HasFailure())
        std::fprintf(stderr, "--- relay ---\n%s\n", slurp(dir_ / "turn.log").c_str());
    }
    proxy_.reset();
    agentNet_.reset();  // its network namespace, and the veth pair, go with it
    std::system("nft delete table inet relaytest 2>/dev/null");
    fs::remove_all(dir_);
  }

  // A network namespace for the agent whose one link leads to this one,
  // where the proxy listens at that link's address.
  void isolateAgent() {
    std::string unshare = output("command -v unshare"), nsenter = output("command -v nsenter");
    while (!unshare.empty() && unshare.back() == '\n') unshare.pop_back();
    while (!nsenter.empty() && nsenter.back() == '\n') nsenter.pop_back();
    ASSERT_FALSE(unshare.empty() || nsenter.empty()) << "no unshare or nsenter on PATH";
    // The namespace lasts as long as this process in it, which waits on its
    // standard input until the test ends.
    agentNet_ = std::make_unique<Child>(std::vector<std::string>{
        unshare, "-n", "/bin/sh", "-c", "ip link set lo up && echo listo && exec cat"});
    ASSERT_TRUE(agentNet_->WaitFor("listo")) << agentNet_->Err();
    std::string pid = std::to_string(agentNet_->Pid());
    ASSERT_EQ(std::system(("ip link add pr-main type veth peer name pr-agent netns " + pid +
                           " && ip addr add " + kProxyAddress + "/24 dev pr-main" +
                           " && ip link set pr-main up && " + nsenter + " -t " + pid +
                           " -n sh -c 'ip addr add " + kAgentAddress +
                           "/24 dev pr-agent && ip link set pr-agent up'")
                              .c_str()),
              0);
    ASSERT_TRUE(Eventually(
        [] {
          return output("ip -o link show dev pr-main").find(" state UP ") != std::string::npos;
        },
        10s))
        << output("ip -o link show dev pr-main");
    wsock::testing::ConnectProxy::Options po;
    po.address = kProxyAddress;
    po.authorization = kProxyAuthorization;
    proxy_ = std::make_unique<wsock::testing::ConnectProxy>(po);
    agentPrefix_ = {nsenter, "-t", pid, "-n"};
  }

  void firewall(const Kind& k) {
    // Ephemeral ports (the agent's and the browser's sockets) above the
    // relay's range.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "50000 60999\n";
    ASSERT_EQ(slurp("/proc/sys/net/ipv4/ip_local_port_range"), "50000\t60999\n");
    std::ofstream rules(dir_ / "rules.nft");
    // On the way in, as a firewall elsewhere would: dropped on the way out,
    // a datagram fails its sender's call, and coturn ends an allocation
    // whose relayed send fails.
    rules << "table inet relaytest {\n"
             "  chain input {\n"
             "    type filter hook input priority 0; policy accept;\n"
          << "    udp sport " << kRelayPortMin << "-" << kRelayPortMax << " udp dport "
          << kRelayPortMin << "-" << kRelayPortMax << " accept\n";
    if (k.udpPort) rules << "    udp dport 3478 accept\n    udp sport 3478 accept\n";
    rules << "    meta l4proto udp counter drop\n  }\n";
    // From the agent's network, the proxy alone.
    if (proxy_)
      rules << "  chain agent {\n"
               "    type filter hook input priority -10; policy accept;\n"
            << "    iifname \"pr-main\" ip daddr " << kProxyAddress << " tcp dport "
            << proxy_->Port()
            << " accept\n"
               "    iifname \"pr-main\" counter drop\n  }\n";
    rules << "}\n";
    rules.close();
    ASSERT_EQ(std::system(("nft -f " + (dir_ / "rules.nft").string()).c_str()), 0)
        << "nftables could not load the rules";
  }

  void makeCertificate() {
    auto cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-days 1 -subj /CN=relay.test "
                           "-addext subjectAltName=IP:127.0.0.1,DNS:relay.test "
                           "-keyout " +
                           key + " -out " + cert + " 2>/dev/null")
                              .c_str()),
              0);
    spki_ = output("openssl x509 -in " + cert +
                   " -pubkey -noout | openssl pkey -pubin -outform der | "
                   "openssl dgst -sha256 -binary | base64");
    while (!spki_.empty() && spki_.back() == '\n') spki_.pop_back();
    ASSERT_EQ(spki_.size(), 44u);
  }

  void startRelay(const Kind& k) {
    // The child is spawned without a search of PATH.
    std::string turnserver = output("command -v turnserver");
    while (!turnserver.empty() && turnserver.back() == '\n') turnserver.pop_back();
    ASSERT_FALSE(turnserver.empty()) << "no turnserver (coturn) on PATH";
    std::vector<std::string> argv = {turnserver,
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--min-port=" + std::to_string(kRelayPortMin),
                                     "--max-port=" + std::to_string(kRelayPortMax),
                                     "--lt-cred-mech",
                                     std::string("--user=") + kAgentUser + ":" + kAgentKey,
                                     std::string("--user=") + kTechUser + ":" + kTechKey,
                                     std::string("--realm=") + kRealm,
                                     "--allow-loopback-peers",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--no-tcp-relay",
                                     "--verbose",
                                     "--simple-log",
                                     "--log-file=" + (dir_ / "turn.log").string(),
                                     "--pidfile=" + (dir_ / "turn.pid").string(),
                                     "--listening-port=3478",
                                     "--tls-listening-port=5349"};
    // A relay's TLS port that also took plain TCP would let a client that
    // never starts TLS pass for one that does.
    if (!k.tcpPort) argv.push_back("--no-tcp");
    if (!k.udpPort) argv.push_back("--no-udp");
    if (!k.tlsPort) argv.push_back("--no-tls");
    // The agent's own network cannot be reached from the relay's, as from a
    // relay on the Internet: the relay refuses permissions to it. Sent
    // there, a datagram from the relay's loopback address would fail its
    // call, and coturn would end the technician's allocation.
    if (k.proxy)
      argv.push_back(std::string("--denied-peer-ip=") + kAgentNetFirst + "-" + kAgentNetLast);
    if (k.tlsPort) {
      argv.push_back("--cert=" + (dir_ / "cert.pem").string());
      argv.push_back("--pkey=" + (dir_ / "key.pem").string());
    }
    relay_ = std::make_unique<Child>(argv);
    ASSERT_TRUE(Eventually(
        [&] {
          return (!k.tcpPort || listening("/proc/net/tcp", 3478)) &&
                 (!k.tlsPort || listening("/proc/net/tcp", 5349)) &&
                 (!k.udpPort || listening("/proc/net/udp", 3478));
        },
        20s))
        << "turnserver did not start\n"
        << relay_->Err() << slurp(dir_ / "turn.log");
  }

  // The lines of the relay's log that open an allocation for user.
  std::vector<std::string> allocations(const std::string& user) {
    std::vector<std::string> out;
    std::istringstream log(slurp(dir_ / "turn.log"));
    for (std::string line; std::getline(log, line);)
      if (line.find(": new, realm=<") != std::string::npos &&
          line.find("username=<" + user + ">") != std::string::npos)
        out.push_back(line);
    return out;
  }

  std::string StateFile() const { return (dir_ / "state.json").string(); }
  json State() const {
    auto j = json::parse(slurp(StateFile()), nullptr, false);
    return j.is_discarded() ? json{} : j;
  }
  bool SendInput(const std::string& label, const json& event) {
    return browser_.Fn("sendInput", {label, event}) == true;
  }

  fs::path dir_;
  std::string spki_, port_;
  std::unique_ptr<Child> agentNet_, relay_, server_, agent_;
  std::unique_ptr<wsock::testing::ConnectProxy> proxy_;
  // What starts a program in the agent's network (the proxy case).
  std::vector<std::string> agentPrefix_;
  rtc::e2e::Browser browser_;
};

TEST_P(Relay, PictureAndInputWhenUdpIsBlocked) {
  const Kind& k = GetParam();
  // The agent trusts the relay's certificate as the system's own (OpenSSL
  // reads the system's store from SSL_CERT_FILE when it is set).
  std::vector<std::string> env = {kSigns,
                                  "SOPORTE_SIM=monitors=1280x720 stamp=on state=" + StateFile()};
  if (k.tlsPort) env.push_back("SSL_CERT_FILE=" + (dir_ / "cert.pem").string());
  std::vector<std::string> argv = agentPrefix_;
  std::string server = "ws://127.0.0.1:" + port_;
  if (k.proxy) {
    // Names only the proxy resolves: nothing reaches them around it.
    server = "ws://soporte.test:" + port_;
    std::string proxy = std::string("http://") + kProxyUser + ":" + kProxyKey + "@" +
                        kProxyAddress + ":" + std::to_string(proxy_->Port());
    env.push_back("HTTP_PROXY=" + proxy);
    env.push_back("HTTPS_PROXY=" + proxy);
  }
  argv.insert(argv.end(),
              {AGENT_BINARY, "-server", server, "-log", "", "-name", "PC-ANA", "-accept", "auto"});
  agent_ = std::make_unique<Child>(argv, env);
  ASSERT_TRUE(Waiting(*agent_, 30s)) << agent_->Err();

  json relay = {{"urls", json::array({k.url})}, {"username", kTechUser}, {"credential", kTechKey}};
  ASSERT_EQ(browser_.Fn("useRelay",
                        {{{"iceServers", json::array({relay})}, {"iceTransportPolicy", "relay"}}}),
            true);
  ASSERT_EQ(browser_.Fn("join", {"ws://127.0.0.1:" + port_, kCode, "Ana", "control"}), true);

  // Chromium decodes the agent's desktop.
  ASSERT_TRUE(Eventually(
      [&] {
        auto f = browser_.Fn("frame");
        return f["width"] == 1280 && f["height"] == 720 && f["presented"].get<int>() > 3;
      },
      60s))
      << browser_.Fn("frame") << "\n"
      << browser_.Fn("messages");

  // Both ends relayed, the technician's over the transport under test; the
  // agent's end is the relayed address it was given.
  auto route = browser_.Fn("route");
  EXPECT_EQ(route["local"]["type"], "relay") << route;
  EXPECT_EQ(route["local"]["relayProtocol"], k.relayProtocol()) << route;
  EXPECT_EQ(route["remote"]["type"], "relay") << route;
  int remotePort = route["remote"]["port"].is_number() ? route["remote"]["port"].get<int>() : 0;
  EXPECT_TRUE(remotePort >= kRelayPortMin && remotePort <= kRelayPortMax) << route;

  // The relay saw each end allocate; over TLS, both allocations were made
  // inside a TLS session.
  auto agentAllocs = allocations(kAgentUser), techAllocs = allocations(kTechUser);
  ASSERT_FALSE(agentAllocs.empty()) << slurp(dir_ / "turn.log");
  ASSERT_FALSE(techAllocs.empty()) << slurp(dir_ / "turn.log");
  if (k.name == "tls") {
    EXPECT_NE(techAllocs[0].find("cipher="), std::string::npos) << techAllocs[0];
    EXPECT_NE(agentAllocs[0].find("cipher="), std::string::npos) << agentAllocs[0];
  }

  // Input crosses the relays the other way and reaches the desktop.
  ASSERT_TRUE(Eventually([&] {
    return browser_.Fn("channelsOpen") == json::array({"input", "input-move"});
  }));
  EXPECT_TRUE(
      SendInput("input-move", {{"t", "move"}, {"x", 0.25}, {"y", 0.5}, {"s", 1}, {"k", 7}}));
  EXPECT_TRUE(SendInput("input", {{"t", "down"}, {"x", 0.25}, {"y", 0.5}, {"b", 0}}));
  EXPECT_TRUE(SendInput("input", {{"t", "up"}, {"x", 0.25}, {"y", 0.5}, {"b", 0}}));
  for (char c : std::string("hola")) {
    std::string code = std::string("Key") + char(std::toupper(c));
    EXPECT_TRUE(SendInput("input", {{"t", "key"}, {"code", code}, {"d", true}}));
    EXPECT_TRUE(SendInput("input", {{"t", "key"}, {"code", code}}));
  }
  ASSERT_TRUE(Eventually([&] { return State().value("text", "") == "hola"; }, 20s)) << State();
  EXPECT_EQ(State()["x"], 320);  // 0.25 of 1280
  EXPECT_EQ(State()["clicks"][0], 1);

  // The agent's credentials, the relay's and the proxy's, stay out of its
  // log.
  std::string agentLog = agent_->Err();
  for (const std::string secret : {kAgentKey, kProxyKey, kProxyAuthorization + 6})
    EXPECT_EQ(agentLog.find(secret), std::string::npos) << secret;
  if (k.proxy) {
    // The proxy was asked for the server and the relay, and for nothing
    // else.
    auto asked = proxy_->Requests();
    std::set<std::string> places(asked.begin(), asked.end());
    EXPECT_EQ(places, (std::set<std::string>{"soporte.test:" + port_, "relay.test:5349"}))
        << ::testing::PrintToString(asked);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Relay, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cmd::agent
