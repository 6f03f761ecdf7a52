#include "wsock/wsock.h"
#include "wsock/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log.h"
#include "connect_proxy.h"
#include "raw_client.h"

namespace wsock {
namespace {

using namespace std::chrono_literals;

// An echo server: every text message comes back; "close:<code>" closes.
Server::Options echoOptions() {
  Server::Options o;
  o.readLimit = 1 << 20;
  o.http = [](const HttpRequest& r) {
    HttpResponse res;
    if (r.target == "/hola") {
      res.status = 200;
      res.body = "hola\n";
    }
    return res;
  };
  o.onConn = [](Conn& c, const std::string& path) {
    base::Scope s;
    if (!c.Write(s, "path " + path)) return;
    for (;;) {
      auto m = c.Read(s);
      if (!m) return;
      if (m->rfind("close:", 0) == 0) {
        c.Close(static_cast<uint16_t>(std::stoi(m->substr(6))), "adiós");
        return;
      }
      if (!c.Write(s, *m)) return;
    }
  };
  return o;
}

std::string writeTemp(const std::string& text) {
  char name[] = "/tmp/wsockXXXXXX";
  int fd = mkstemp(name);
  (void)!write(fd, text.data(), text.size());
  close(fd);
  return name;
}

TEST(Wsock, EchoAndLimits) {
  auto srv = Server::Listen(echoOptions());
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  base::Scope s;
  std::string url = "ws://127.0.0.1:" + std::to_string((*srv)->Port()) + "/ws/agent";
  auto c = Dial(s, url);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->Read(s).value(), "path /ws/agent");
  ASSERT_TRUE((*c)->Write(s, "hola").has_value());
  EXPECT_EQ((*c)->Read(s).value(), "hola");

  // A message above the client's limit ends the read with an error.
  ASSERT_TRUE((*c)->Write(s, std::string(40000, 'x')).has_value());
  auto big = (*c)->Read(s);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().Message().find("32768"), std::string::npos) << big.error().Message();

  // The peer's close status reaches the reader.
  auto c2 = Dial(s, url);
  ASSERT_TRUE(c2.has_value());
  (void)(*c2)->Read(s);
  ASSERT_TRUE((*c2)->Write(s, "close:1007").has_value());
  auto closed = (*c2)->Read(s);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ((*c2)->CloseCode(), 1007);
  (*srv)->Stop();
}

TEST(Wsock, ScopeEndsAPendingReadAndADial) {
  auto srv = Server::Listen(echoOptions());
  ASSERT_TRUE(srv.has_value());
  base::Scope s;
  auto c = Dial(s, "ws://127.0.0.1:" + std::to_string((*srv)->Port()) + "/");
  ASSERT_TRUE(c.has_value());
  (void)(*c)->Read(s);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.Cancel();
  });
  auto r = (*c)->Read(s);
  t.join();
  EXPECT_FALSE(r.has_value());

  // A dial to a server that accepts TCP but never answers ends with the scope.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  base::Scope d;
  std::thread t2([&] {
    std::this_thread::sleep_for(50ms);
    d.Cancel();
  });
  auto hung = Dial(d, "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  t2.join();
  ::close(fd);
  EXPECT_FALSE(hung.has_value());
}

// A text message that is not valid UTF-8 reaches the client's reader as it
// came (the JSON reader above takes invalid bytes as U+FFFD), whatever its
// length form, in plain text and over TLS; the connection goes on.
TEST(Wsock, ClientReadsTextThatIsNotValidUTF8) {
  auto pair = MakeSelfSigned("localhost");
  ASSERT_TRUE(pair.has_value());
  std::string cert = writeTemp(pair->certPem), key = writeTemp(pair->keyPem);
  const std::vector<std::string> messages = {
      "a\xFF"
      "b",
      std::string(300, '\xC0'), "\xE2\x82" + std::string(70000, 'x'), "ok"};
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Server::Options o;
    o.readLimit = 1 << 20;
    if (tls) {
      o.certFile = cert;
      o.keyFile = key;
    }
    o.onConn = [&](Conn& c, const std::string&) {
      base::Scope s;
      for (const auto& m : messages)
        if (!c.Write(s, m)) return;
      (void)c.Read(s);
    };
    auto srv = Server::Listen(o);
    ASSERT_TRUE(srv.has_value());
    base::Scope s;
    DialOptions d;
    d.insecure = true;
    d.readLimit = 1 << 20;
    auto c = Dial(
        s, std::string(tls ? "wss" : "ws") + "://localhost:" + std::to_string((*srv)->Port()) + "/",
        d);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    for (const auto& want : messages) {
      auto got = (*c)->Read(s);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_TRUE(*got == want) << got->size() << " bytes";
    }
    (*srv)->Stop();
  }
  std::remove(cert.c_str());
  std::remove(key.c_str());
}

TEST(Wsock, RefusedDialReadsLikeANetworkError) {
  base::Scope s;
  auto c = Dial(s, "ws://127.0.0.1:1/ws/agent");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message().rfind("dial tcp 127.0.0.1:1: ", 0), 0u) << c.error().Message();
  for (const char* bad : {"http://x/", "x", "ws:///p"})
    EXPECT_FALSE(Dial(s, bad).has_value()) << bad;
}

// A loopback port nobody listens on (for a moment).
uint16_t unusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// The echo server over TLS with a certificate; its files go with it.
struct TlsEcho {
  std::string cert, key;
  std::unique_ptr<Server> srv;
  explicit TlsEcho(const CertPair& pair)
      : cert(writeTemp(pair.certPem)), key(writeTemp(pair.keyPem)) {
    auto o = echoOptions();
    o.certFile = cert;
    o.keyFile = key;
    auto listening = Server::Listen(o);
    if (listening)
      srv = std::move(*listening);
    else
      ADD_FAILURE() << listening.error().Message();
  }
  ~TlsEcho() {
    if (srv) srv->Stop();
    std::remove(cert.c_str());
    std::remove(key.c_str());
  }
  std::string Port() const { return std::to_string(srv->Port()); }
};

TEST(Wsock, TlsVerificationAndInsecure) {
  auto pair = MakeSelfSigned("localhost");
  ASSERT_TRUE(pair.has_value());
  TlsEcho echo(*pair);
  ASSERT_TRUE(echo.srv);
  base::Scope s;
  std::string port = echo.Port();

  // A refusal says why, not only that the verification failed.
  auto refused = Dial(s, "wss://localhost:" + port + "/ws/agent");
  ASSERT_FALSE(refused.has_value());
  for (const char* part :
       {"tls handshake with localhost", "certificate verify failed", ": self-signed certificate"}) {
    EXPECT_NE(refused.error().Message().find(part), std::string::npos) << refused.error().Message();
  }

  DialOptions insecure;
  insecure.insecure = true;
  auto ok = Dial(s, "wss://localhost:" + port + "/ws/agent", insecure);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ((*ok)->Read(s).value(), "path /ws/agent");

  // Trusting the certificate is not enough when the name does not match.
  DialOptions trusted;
  trusted.extraCAFile = echo.cert;
  EXPECT_TRUE(Dial(s, "wss://localhost:" + port + "/", trusted).has_value());
  auto otherName = Dial(s, "wss://127.0.0.1:" + port + "/", trusted);
  ASSERT_FALSE(otherName.has_value());
  EXPECT_NE(otherName.error().Message().find(": IP address mismatch"), std::string::npos)
      << otherName.error().Message();
}

// A server's certificate is made anew at every start, so a client may come
// to trust several with the same name; each must verify for its own server.
TEST(Wsock, EachOfTwoTrustedCertificatesOfOneNameVerifies) {
  auto a = MakeSelfSigned("localhost"), b = MakeSelfSigned("localhost");
  ASSERT_TRUE(a.has_value() && b.has_value());
  std::string bundle = writeTemp(a->certPem + b->certPem);
  for (const CertPair* pair : {&*a, &*b}) {
    TlsEcho echo(*pair);
    ASSERT_TRUE(echo.srv);
    base::Scope s;
    DialOptions trusted;
    trusted.extraCAFile = bundle;
    auto c = Dial(s, "wss://localhost:" + echo.Port() + "/", trusted);
    EXPECT_TRUE(c.has_value()) << (pair == &*a ? "first: " : "second: ") << c.error().Message();
  }
  std::remove(bundle.c_str());
}

// The tunnel carries a plain client to a TLS server (here a WebSocket one),
// but only to a server it trusts under the name it was given: one it cannot
// reach or does not trust is refused when the tunnel is opened, and a
// connection that finds it gone later is closed. Closing the tunnel ends
// the connections through it.
TEST(TlsTunnel, CarriesOnlyToAServerItTrusts) {
  auto pair = MakeSelfSigned("localhost");
  ASSERT_TRUE(pair.has_value());
  auto echo = std::make_unique<TlsEcho>(*pair);
  ASSERT_TRUE(echo->srv);
  const uint16_t port = echo->srv->Port();
  TunnelOptions trusted, insecure;
  trusted.extraCAFile = echo->cert;
  insecure.insecure = true;
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    TunnelOptions opt;
    const char* refusal;  // why the tunnel is not opened
  };
  const Case cases[] = {
      {"trusted", "localhost", port, trusted, nullptr},
      {"insecure", "127.0.0.1", port, insecure, nullptr},
      {"untrusted", "localhost", port, {}, "tls handshake falló: "},
      {"other name", "127.0.0.1", port, trusted, ": IP address mismatch"},
      {"nobody there", "127.0.0.1", unusedPort(), insecure, "connect falló: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Scope s;
    auto tunnel = TlsTunnel::Open(c.host, c.port, c.opt);
    if (c.refusal) {
      ASSERT_FALSE(tunnel.has_value());
      EXPECT_NE(tunnel.error().Message().find(c.refusal), std::string::npos)
          << tunnel.error().Message();
      continue;
    }
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Message();
    DialOptions roomy;
    roomy.readLimit = 1 << 20;
    auto conn =
        Dial(s, "ws://127.0.0.1:" + std::to_string((*tunnel)->LocalPort()) + "/tunel", roomy);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ((*conn)->Read(s).value_or(""), "path /tunel");
    std::string big(100000, 'x');  // more than one TLS record each way
    ASSERT_TRUE((*conn)->Write(s, big));
    auto back = (*conn)->Read(s);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_TRUE(*back == big) << back->size() << " bytes";
    tunnel->reset();
    EXPECT_FALSE((*conn)->Read(s).has_value());
  }

  base::LogCapture log;
  auto tunnel = TlsTunnel::Open("localhost", port, trusted);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Message();
  echo.reset();
  base::Scope s;
  EXPECT_FALSE(
      Dial(s, "ws://127.0.0.1:" + std::to_string((*tunnel)->LocalPort()) + "/").has_value());
  EXPECT_TRUE(log.WaitFor("túnel TLS a localhost:" + std::to_string(port) + ": connect falló", 5s));
}

// Whether a tunnel carries a WebSocket client to the echo server behind it,
// with messages of more than one TLS record each way.
void expectCarries(TlsTunnel& tunnel) {
  base::Scope s;
  DialOptions roomy;
  roomy.readLimit = 1 << 20;
  auto conn = Dial(s, "ws://127.0.0.1:" + std::to_string(tunnel.LocalPort()) + "/tunel", roomy);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ((*conn)->Read(s).value_or(""), "path /tunel");
  std::string big(100000, 'x');
  ASSERT_TRUE((*conn)->Write(s, big));
  auto back = (*conn)->Read(s);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(*back == big) << back->size() << " bytes";
}

// Another program on the computer cannot use the tunnel, and with it the
// user's proxy and its credentials: only this process's connections are
// carried.
TEST(TlsTunnel, CarriesOnlyThisProcesssConnections) {
  auto pair = MakeSelfSigned("localhost");
  ASSERT_TRUE(pair.has_value());
  TlsEcho echo(*pair);
  ASSERT_TRUE(echo.srv);
  TunnelOptions trusted;
  trusted.extraCAFile = echo.cert;
  base::LogCapture log;
  auto tunnel = TlsTunnel::Open("localhost", echo.srv->Port(), trusted);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Message();
  const uint16_t local = (*tunnel)->LocalPort();
  pid_t child = fork();
  if (child == 0) {
    // Another process: asks the server behind the tunnel for something and
    // reports whether any byte came back.
    alarm(20);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(local);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) _exit(2);
    const char ask[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (write(fd, ask, sizeof ask - 1) < 0) _exit(3);
    char buf[64];
    _exit(read(fd, buf, sizeof buf) > 0 ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the other program's connection was carried (status " << status << ")";
  EXPECT_TRUE(log.WaitFor("se rechaza una conexión local de otro programa", 5s));
  expectCarries(**tunnel);  // ours still is
}

// The tunnel reaches its server through the proxy that a wss:// connection
// to it would use, and only then: the proxy resolves the name, the
// certificate is checked against that name end to end through it, and a
// refusal says the proxy's status, never its credentials.
TEST(TlsTunnel, ThroughTheEnvironmentsProxy) {
  auto pair = MakeSelfSigned("relay.test");  // a name only the proxy knows
  ASSERT_TRUE(pair.has_value());
  TlsEcho echo(*pair);
  ASSERT_TRUE(echo.srv);
  const uint16_t port = echo.srv->Port();
  testing::ConnectProxy::Options po;
  po.authorization = "Basic YW5hOnMzY3IzdA==";  // ana:s3cr3t
  testing::ConnectProxy proxy(po);
  const std::string at = "127.0.0.1:" + std::to_string(proxy.Port());
  const std::string with = "http://ana:s3cr3t@" + at;
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::string host;
    bool insecure;
    bool asked;           // whether the proxy is asked for host
    std::string refusal;  // why the tunnel is not opened; empty when it is
  };
  const Case cases[] = {
      {"through the proxy", {{"HTTPS_PROXY", with}}, "relay.test", false, true, ""},
      {"lower-case name", {{"https_proxy", with}}, "relay.test", false, true, ""},
      {"HTTP_PROXY is not for TLS",
       {{"HTTP_PROXY", with}},
       "relay.test",
       false,
       false,
       "resolve falló: "},
      {"NO_PROXY",
       {{"HTTPS_PROXY", with}, {"NO_PROXY", ".test"}},
       "relay.test",
       false,
       false,
       "resolve falló: "},
      {"insecure goes direct",
       {{"HTTPS_PROXY", with}},
       "relay.test",
       true,
       false,
       "resolve falló: "},
      {"no credentials",
       {{"HTTPS_PROXY", at}},
       "relay.test",
       false,
       true,
       "CONNECT por el proxy " + at +
           " falló: el proxy respondió 407 Proxy Authentication Required (el proxy pide "
           "credenciales)"},
      {"wrong credentials",
       {{"HTTPS_PROXY", "http://ana:otra-clave@" + at}},
       "relay.test",
       false,
       true,
       "el proxy respondió 407 Proxy Authentication Required (el proxy no acepta"},
      {"certificate of another name",
       {{"HTTPS_PROXY", with}},
       "otro.test",
       false,
       true,
       "tls handshake falló: certificate verify failed: hostname mismatch"},
      {"no proxy there",
       {{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(unusedPort())}},
       "relay.test",
       false,
       false,
       "connect al proxy 127.0.0.1:"},
      {"not an HTTP proxy",
       {{"HTTPS_PROXY", "socks5://" + at}},
       "relay.test",
       false,
       false,
       "proxy no admitido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelOptions opt;
    opt.extraCAFile = echo.cert;
    opt.insecure = c.insecure;
    opt.getenv = [&c](const char* k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    base::LogCapture log;
    size_t before = proxy.Requests().size();
    auto tunnel = TlsTunnel::Open(c.host, port, opt);
    auto asked = proxy.Requests();
    if (c.asked) {
      ASSERT_EQ(asked.size(), before + 1);
      EXPECT_EQ(asked.back(), c.host + ":" + std::to_string(port));
    } else {
      EXPECT_EQ(asked.size(), before);
    }
    if (!c.refusal.empty()) {
      ASSERT_FALSE(tunnel.has_value());
      std::string why = tunnel.error().Message();
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      for (const char* secret : {"s3cr3t", "otra-clave", "YW5h"})
        EXPECT_EQ(why.find(secret), std::string::npos) << why;
      continue;
    }
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Message();
    EXPECT_EQ(
        log.Count("túnel TLS a relay.test:" + std::to_string(port) + " a través del proxy " + at),
        1u);
    expectCarries(**tunnel);
    EXPECT_EQ(proxy.Requests().size(), before + 2) << "one for the probe, one for the client";
  }

  // A proxy that refuses once the tunnel is open: the local connection is
  // closed, and the log says why, without the credentials.
  base::LogCapture log;
  TunnelOptions opt;
  opt.extraCAFile = echo.cert;
  opt.getenv = [&](const char* k) { return k == std::string("HTTPS_PROXY") ? with : ""; };
  auto tunnel = TlsTunnel::Open("relay.test", port, opt);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Message();
  proxy.Refuse(403);
  testing::RawClient local;
  ASSERT_TRUE(local.Connect((*tunnel)->LocalPort()));
  EXPECT_TRUE(local.WaitClosed(10s));
  EXPECT_TRUE(log.WaitFor("túnel TLS a relay.test:" + std::to_string(port) +
                              ": CONNECT por el proxy " + at +
                              " falló: el proxy respondió 403 Forbidden",
                          5s));
  for (const auto& line : log.Lines())
    for (const char* secret : {"s3cr3t", "YW5h"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Run where the loopback also has 192.0.2.7 (a network namespace of the
// test's own): a relay at an address NO_PROXY names is reached directly,
// which the proxy, reaching only 127.0.0.1, could not do.
TEST(TlsTunnel, NoProxyReachesTheRelayDirectly) {
  testing::RawClient probe;
  if (!probe.Connect(0, "192.0.2.7") && errno == EADDRNOTAVAIL)
    GTEST_SKIP() << "needs the test's own network namespace";
  auto pair = MakeSelfSigned("192.0.2.7");
  ASSERT_TRUE(pair.has_value());
  std::string cert = writeTemp(pair->certPem), key = writeTemp(pair->keyPem);
  auto o = echoOptions();
  o.host = "192.0.2.7";
  o.certFile = cert;
  o.keyFile = key;
  auto srv = Server::Listen(o);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  const uint16_t port = (*srv)->Port();
  testing::ConnectProxy proxy;
  const std::string at = "127.0.0.1:" + std::to_string(proxy.Port());
  const std::pair<std::string, std::string> cases[] = {
      // NO_PROXY, and why the tunnel is not opened (empty when it is)
      {"192.0.2.7", ""},
      {"192.0.2.0/24", ""},
      {"192.0.2.7:" + std::to_string(port), ""},
      {"", "el proxy respondió 502"},
      {"192.0.2.7:1", "el proxy respondió 502"},
  };
  for (const auto& [noProxy, refusal] : cases) {
    SCOPED_TRACE(noProxy);
    TunnelOptions opt;
    opt.extraCAFile = cert;
    opt.getenv = [&, noProxy = noProxy](const char* k) {
      return k == std::string("HTTPS_PROXY") ? at : k == std::string("NO_PROXY") ? noProxy : "";
    };
    size_t before = proxy.Requests().size();
    auto tunnel = TlsTunnel::Open("192.0.2.7", port, opt);
    if (!refusal.empty()) {
      ASSERT_FALSE(tunnel.has_value());
      EXPECT_NE(tunnel.error().Message().find(refusal), std::string::npos)
          << tunnel.error().Message();
      continue;
    }
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Message();
    expectCarries(**tunnel);
    EXPECT_EQ(proxy.Requests().size(), before);
  }
  (*srv)->Stop();
  std::remove(cert.c_str());
  std::remove(key.c_str());
}

TEST(Wsock, ConnectProxyFromTheEnvironment) {
  auto srv = Server::Listen(echoOptions());
  ASSERT_TRUE(srv.has_value());
  testing::ConnectProxy proxy;
  std::map<std::string, std::string> env = {
      {"http_proxy", "http://ana:s%40cr3t@127.0.0.1:" + std::to_string(proxy.Port())}};
  DialOptions o;
  o.getenv = [&](const char* k) { return env.count(k) ? env[k] : std::string(); };
  base::Scope s;
  std::string port = std::to_string((*srv)->Port());
  // Only the proxy knows where this host is.
  auto c = Dial(s, "ws://soporte.invalid:" + port + "/ws/agent", o);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->Read(s).value(), "path /ws/agent");
  EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"soporte.invalid:" + port});
  EXPECT_EQ(proxy.LastAuthorization(), "Basic YW5hOnNAY3IzdA==");  // ana:s@cr3t

  // A refusal names the proxy and its answer, not the credentials.
  proxy.Refuse(403);
  auto refused = Dial(s, "ws://soporte.invalid:" + port + "/ws/agent", o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "proxyconnect 127.0.0.1:" + std::to_string(proxy.Port()) +
                ": el proxy respondió 403 Forbidden (el proxy no permite ese destino)");
  proxy.Refuse(0);

  // With insecure the environment's proxy is not used.
  o.insecure = true;
  EXPECT_FALSE(Dial(s, "ws://soporte.invalid:" + port + "/ws/agent", o).has_value());
  EXPECT_EQ(proxy.Requests().size(), 2u);
  (*srv)->Stop();
}

TEST(ProxyFor, EnvironmentRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme, host, port;
    std::string want;  // "" for none, "error" for an error
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "p:3128"}}, "wss", "srv.example", "443", "p:3128"},
      {{{"https_proxy", "http://p2"}}, "wss", "srv.example", "443", "p2:80"},
      {{{"HTTPS_PROXY", "p:3128"}}, "ws", "srv.example", "80", ""},
      {{{"HTTP_PROXY", "p:1"}, {"http_proxy", "q:2"}}, "ws", "srv.example", "80", "p:1"},
      {{{"HTTP_PROXY", "p:1"}}, "ws", "localhost", "80", ""},
      {{{"HTTP_PROXY", "p:1"}}, "ws", "127.0.0.5", "80", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "ws", "a.example.com", "80", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "ws", "example.com", "80", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, "ws", "example.com", "80", "p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"no_proxy", "*"}}, "ws", "x", "80", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "ws", "10.1.2.3", "80", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "ws", "11.1.2.3", "80", "p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "srv.example:8080"}}, "ws", "srv.example", "80", "p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "srv.example:8080"}}, "ws", "srv.example", "8080", ""},
      {{{"HTTP_PROXY", "socks5://p:1"}}, "ws", "srv.example", "80", "error"},
      {{{"HTTP_PROXY", "[2001:db8::1]:3128"}}, "ws", "srv.example", "80", "2001:db8::1:3128"},
      {{{"HTTP_PROXY", "http://[2001:db8::1]/"}}, "ws", "srv.example", "80", "2001:db8::1:80"},
      {{{"HTTP_PROXY", "http://[2001:db8::1:3128"}}, "ws", "srv.example", "80", "error"},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto p = ProxyFor(c.scheme, c.host, c.port, get);
    std::string got = !p ? "error" : !*p ? "" : (*p)->host + ":" + (*p)->port;
    EXPECT_EQ(got, c.want) << c.scheme << "://" << c.host << ":" << c.port;
  }
}

// Credentials in the proxy's URL are percent-decoded, but a '%' that starts
// no escape is taken as it is.
TEST(ProxyFor, Credentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://ana:s%40cr3t@p:1", "Basic YW5hOnNAY3IzdA=="},  // ana:s@cr3t
      {"http://ana:50%off@p:1", "Basic YW5hOjUwJW9mZg=="},    // ana:50%off
      {"http://p:1", ""},
  };
  for (const auto& [proxy, want] : cases) {
    auto p = ProxyFor("ws", "srv.example", "80",
                      [&](const char* k) { return k == std::string("HTTP_PROXY") ? proxy : ""; });
    ASSERT_TRUE(p.has_value() && p->has_value()) << proxy;
    EXPECT_EQ((*p)->authorization, want) << proxy;
  }
}

TEST(Wsock, PercentDecoded) {
  EXPECT_EQ(PercentDecoded(""), "");
  EXPECT_EQ(PercentDecoded("/a%20b/%41%2f%2F"), "/a b/A//");
  EXPECT_EQ(PercentDecoded("%00"), std::string(1, '\0'));
  EXPECT_EQ(PercentDecoded("%e2%82%AC"), "\xe2\x82\xac");
  for (const char* bad : {"%", "100%", "%4", "a%4", "%zz", "%4g", "%%41"}) {
    EXPECT_EQ(PercentDecoded(bad), std::nullopt) << bad;
  }
}

TEST(Wsock, PlainHttpRequests) {
  auto srv = Server::Listen(echoOptions());
  ASSERT_TRUE(srv.has_value());
  // A raw HTTP request: the server answers and closes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((*srv)->Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /hola HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, size_t(n));
  ::close(fd);
  EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
  EXPECT_NE(resp.find("\r\n\r\nhola\n"), std::string::npos);
  (*srv)->Stop();
}

// Only a path from the root is a request for this server: a bare name or an
// absolute URL never reaches the handler (which would take "x" as a file
// "x" beside its folder).
TEST(Wsock, OnlyOriginFormTargets) {
  Server::Options o;
  o.http = [](const HttpRequest& r) {
    HttpResponse res;
    res.status = 200;
    res.body = r.target;
    return res;
  };
  auto srv = Server::Listen(o);
  ASSERT_TRUE(srv.has_value());
  struct Case {
    std::string target;
    std::string status;
  } cases[] = {{"/hola", "200"}, {"hola", "400"}, {"http://127.0.0.1/hola", "400"}, {"*", "400"}};
  for (const auto& c : cases) {
    testing::RawClient raw;
    ASSERT_TRUE(raw.Connect((*srv)->Port()));
    ASSERT_TRUE(raw.SendBytes("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = raw.ReadUntilClosed(10s);
    ASSERT_TRUE(resp.has_value()) << c.target;
    EXPECT_EQ(resp->substr(0, 12), "HTTP/1.1 " + c.status) << c.target << "\n" << *resp;
  }
  // Nor is a WebSocket upgrade.
  testing::RawClient ws;
  ASSERT_TRUE(ws.Connect((*srv)->Port()));
  EXPECT_FALSE(ws.Upgrade("ws/agent"));
  (*srv)->Stop();
}

// Limits count a client by its address; an IPv6 client by its /64, since
// whoever has one address of it may use them all.
TEST(Wsock, ClientKeys) {
  struct {
    const char* ip;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"no es una dirección", "no es una dirección"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.ip), c.key) << c.ip;
}

// Limits per site count a client by its network: an IPv4 /24, an IPv6 /48.
TEST(Wsock, ClientNetworks) {
  struct {
    const char* ip;
    const char* network;
  } cases[] = {
      {"192.0.2.7", "192.0.2.0/24"},
      {"::ffff:192.0.2.7", "192.0.2.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1::/48"},
      {"[2001:db8:1:1ff::1]", "2001:db8:1::/48"},
      {"2001:db8:2::1", "2001:db8:2::/48"},
      {"no es una dirección", "no es una dirección"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientNetwork(c.ip), c.network) << c.ip;
}

// Run where the loopback also has 2001:db8:1::1, 2001:db8:1::2 and
// 2001:db8:2::1 (a network namespace of the test's own): two addresses of
// one /64 share one place.
TEST(Wsock, ConnectionLimitsCountAnIPv6NetworkAsOneClient) {
  testing::RawClient probe;
  if (!probe.Connect(0, "2001:db8:1::1") && errno == EADDRNOTAVAIL)
    GTEST_SKIP() << "needs the test's own network namespace";
  auto o = echoOptions();
  o.host = "::1";
  o.maxConnectionsPerAddress = 2;
  auto srv = Server::Listen(o);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  uint16_t port = (*srv)->Port();
  auto open = [&](testing::RawClient& c, const std::string& from) {
    return c.Connect(port, from) && c.Upgrade("/") && c.ReadText(10s).has_value();
  };
  testing::RawClient a, b, c, d;
  ASSERT_TRUE(open(a, "2001:db8:1::1"));
  ASSERT_TRUE(open(b, "2001:db8:1::2"));
  ASSERT_TRUE(c.Connect(port, "2001:db8:1::1:2"));
  EXPECT_TRUE(c.WaitClosed(10s)) << "a third one from the same /64";
  EXPECT_TRUE(open(d, "2001:db8:2::1")) << "another /64 has places of its own";
  (*srv)->Stop();
}

// Connections over the limits (in all, per client address) are closed as
// soon as they are accepted; a freed place can be taken again.
TEST(Wsock, ConnectionLimits) {
  auto o = echoOptions();
  o.maxConnections = 3;
  o.maxConnectionsPerAddress = 2;
  auto srv = Server::Listen(o);
  ASSERT_TRUE(srv.has_value());
  uint16_t port = (*srv)->Port();
  // Open: a WebSocket that has read its greeting holds its place.
  auto open = [&](testing::RawClient& c, const std::string& from) {
    return c.Connect(port, from) && c.Upgrade("/") && c.ReadText(10s).has_value();
  };
  testing::RawClient a1, a2, a3, b1, c1;
  ASSERT_TRUE(open(a1, "127.0.0.1"));
  ASSERT_TRUE(open(a2, "127.0.0.1"));
  ASSERT_TRUE(a3.Connect(port, "127.0.0.1"));
  EXPECT_TRUE(a3.WaitClosed(10s)) << "a third one from the same address";
  ASSERT_TRUE(open(b1, "127.0.0.2"));
  ASSERT_TRUE(c1.Connect(port, "127.0.0.3"));
  EXPECT_TRUE(c1.WaitClosed(10s)) << "a fourth one in all";

  // Once one has gone, its place is free (as soon as the server has seen it
  // go: try until then).
  ::shutdown(a1.fd(), SHUT_RDWR);
  bool again = false;
  for (int i = 0; i < 200 && !again; i++) {
    testing::RawClient c;
    again = open(c, "127.0.0.3");
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again);
  (*srv)->Stop();
}

// A client that opens a connection and says nothing, or stops half-way
// through its request or its upgrade, is dropped after the handshake time.
TEST(Wsock, HandshakeTimeLimit) {
  auto o = echoOptions();
  o.handshakeTimeout = 200ms;
  auto srv = Server::Listen(o);
  ASSERT_TRUE(srv.has_value());
  for (std::string said : {"", "GET / HTTP/1.1\r\nHost: x\r\n", "GET /"}) {
    testing::RawClient c;
    ASSERT_TRUE(c.Connect((*srv)->Port()));
    ASSERT_TRUE(c.SendBytes(said));
    EXPECT_TRUE(c.WaitClosed(20s)) << base::Quote(said);
  }
  // A WebSocket that completed its upgrade is no longer bound by it.
  base::Scope s;
  auto c = Dial(s, "ws://127.0.0.1:" + std::to_string((*srv)->Port()) + "/");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->Read(s).value(), "path /");
  testing::RawClient late;
  ASSERT_TRUE(late.Connect((*srv)->Port()));
  EXPECT_TRUE(late.WaitClosed(20s));
  ASSERT_TRUE((*c)->Write(s, "hola").has_value());
  EXPECT_EQ((*c)->Read(s).value(), "hola");
  (*srv)->Stop();
}

// A peer that stays silent but answers pings (as the agent does between
// visits) keeps its connection; one that answers nothing loses it.
TEST(Wsock, IdlePeersArePingedAndTheDeadDropped) {
  auto o = echoOptions();
  o.idleTimeout = 600ms;
  auto srv = Server::Listen(o);
  ASSERT_TRUE(srv.has_value());
  uint16_t port = (*srv)->Port();
  base::Scope s;
  auto healthy = Dial(s, "ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(healthy.has_value());
  EXPECT_EQ((*healthy)->Read(s).value(), "path /");
  // Its next read is pending all along, as the agent's is: that is what
  // answers the pings.
  std::optional<base::Result<std::string>> echoed;
  std::thread reader([&] { echoed = (*healthy)->Read(s); });

  // Two silent peers in turn, each dropped only after the idle time: the
  // healthy one has been idle for all of that.
  for (int i = 0; i < 2; i++) {
    testing::RawClient dead;
    dead.answerPings = false;
    ASSERT_TRUE(dead.Connect(port));
    ASSERT_TRUE(dead.Upgrade("/"));
    EXPECT_TRUE(dead.WaitClosed(20s));
  }
  ASSERT_TRUE((*healthy)->Write(s, "sigo aquí").has_value());
  reader.join();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->value_or("(cerrada)"), "sigo aquí");
  (*srv)->Stop();
}

// Send never skips a message: a peer that falls too far behind loses its
// connection, after a gapless run of what it was sent.
TEST(Wsock, SendDropsAPeerThatFallsBehind) {
  Server::Options o;
  o.sendQueueMessages = 32;
  std::atomic<int> sent = -1;
  o.onConn = [&](Conn& c, const std::string&) {
    int i = 0;
    while (i < 1000000 && c.Send(std::to_string(i) + std::string(1000, '.'))) i++;
    sent = i;
  };
  auto srv = Server::Listen(o);
  ASSERT_TRUE(srv.has_value());
  testing::RawClient slow;
  ASSERT_TRUE(slow.Connect((*srv)->Port(), "", 4096));
  ASSERT_TRUE(slow.Upgrade("/"));
  auto bytes = slow.ReadUntilClosed(60s);
  ASSERT_TRUE(bytes.has_value());
  (*srv)->Stop();  // the sender has finished
  auto frames = testing::SplitFrames(*bytes);
  EXPECT_LT(sent.load(), 1000000);
  EXPECT_LE(frames.size(), static_cast<size_t>(sent.load()));
  for (size_t i = 0; i < frames.size(); i++) {
    ASSERT_EQ(frames[i].substr(0, frames[i].find('.')), std::to_string(i));
  }
}

}  // namespace
}  // namespace wsock
