// signal-server: the development signaling server. It serves agents on
// /ws/agent, technicians on /ws/tech and the technician page on /.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "base/events.h"
#include "base/flags.h"
#include "base/log.h"
#include "files.h"
#include "hub.h"

namespace {

// Makes one pass from comma to comma and drops empty items, so "a,,b," gives "a" and "b", and an
// empty string gives an empty list. Spaces around an item are kept.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t comma = s.find(',', start);
    std::string item =
        s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the signal mask, so this has to come before the server starts any. With both
  // signals blocked everywhere they stay pending until sigwait at the end of main takes them;
  // unblocked, their default action would end the process without reaching Stop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string listen, web, ice, iceUser, iceCredential, code, certFile, keyFile;
  bool selfSigned = false;
  signalserver::Config cfg;
  wsock::Server::Options o;
  // One thread serves each open connection; a descriptor each too. Why these
  // numbers: Limits in server_limits.h.
  int64_t maxConns = static_cast<int64_t>(cfg.limits.maxConns);
  // The limits are held signed while the flags are parsed, so that a negative value can still be
  // recognised. They go back to size_t only after the check further down.
  int64_t maxConnsPerAddr = static_cast<int64_t>(cfg.limits.maxConnsPerAddress);
  int64_t maxConnsPerNet = static_cast<int64_t>(cfg.limits.maxConnsPerNetwork);
  int64_t handshakeSeconds = 10, idleSeconds = 60;
  int64_t maxCodes = static_cast<int64_t>(cfg.limits.maxCodes);
  int64_t codesPerAddr = static_cast<int64_t>(cfg.limits.codesPerAddress);
  base::FlagSet fs("signal-server");
  fs.String(&listen, "listen", "127.0.0.1:8080", "dirección y puerto en que escuchar");
  fs.String(&web, "web", "", "carpeta de la página del técnico (vacío = sin página)");
  fs.String(&ice, "ice", "", "URLs STUN/TURN para los agentes, separadas por comas");
  fs.String(&iceUser, "ice-user", "", "usuario del servidor TURN");
  fs.String(&iceCredential, "ice-credential", "", "contraseña del servidor TURN");
  fs.String(&code, "code", "", "primer código de soporte (vacío = aleatorio)");
  fs.String(&certFile, "tls-cert", "", "certificado PEM (con -tls-key: wss:// y https://)");
  fs.String(&keyFile, "tls-key", "", "clave PEM del certificado");
  fs.Bool(&selfSigned, "tls-self-signed", false, "TLS con un certificado autofirmado para el host");
  fs.Int(&maxConns, "max-conns", maxConns, "conexiones abiertas a la vez (0 = sin límite)");
  fs.Int(&maxConnsPerAddr, "max-conns-per-addr", maxConnsPerAddr,
         "conexiones abiertas a la vez desde una misma dirección (0 = sin límite)");
  fs.Int(&maxConnsPerNet, "max-conns-per-net", maxConnsPerNet,
         "conexiones abiertas a la vez desde una misma red: IPv4 /24, IPv6 /48 (0 = sin límite)");
  fs.Int(&handshakeSeconds, "handshake-timeout", handshakeSeconds,
         "segundos para el saludo TLS, HTTP y WebSocket de una conexión (0 = sin límite)");
  fs.Int(&idleSeconds, "idle-timeout", idleSeconds,
         "segundos sin respuesta (ping incluido) tras los que se corta una conexión (0 = nunca)");
  fs.Int(&maxCodes, "max-codes", maxCodes, "códigos de soporte reservados a la vez");
  fs.Int(&codesPerAddr, "codes-per-addr", codesPerAddr,
         "códigos de soporte reservados a la vez para una misma dirección (0 = sin límite)");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = fs.Parse(args);
  // Help is a normal result: standard output and status 0. Bad arguments end with status 2, here
  // and in the checks below, while failures to set up the server end with 1.
  if (parsed.outcome == base::FlagSet::Outcome::Help) {
    std::cout << fs.Usage();
    return 0;
  }
  if (parsed.outcome == base::FlagSet::Outcome::Error) {
    std::cerr << parsed.error << "\n" << fs.Usage();
    return 2;
  }

  // The last colon separates the port, so an IPv6 host keeps its own: "[::1]:8080" splits into
  // "[::1]" and "8080".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "-listen necesita host:puerto\n";
    return 2;
  }
  std::string host = listen.substr(0, colon);
  int64_t port = 0;
  // ParseInt64 returns an error text, empty on success. The range check lets the later cast to
  // uint16_t keep the value. Port 0 passes, which is why the messages below ask the server for its
  // port.
  if (!base::ParseInt64(listen.substr(colon + 1), port).empty() || port < 0 || port > 65535) {
    std::cerr << "-listen: puerto no válido\n";
    return 2;
  }

  // A complete pair given by the user wins over -tls-self-signed. With only one of the two paths
  // given, both are replaced.
  if (selfSigned && (certFile.empty() || keyFile.empty())) {
    auto pair = wsock::MakeSelfSigned(host);
    if (!pair) {
      std::cerr << pair.error().Message() << "\n";
      return 1;
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array. It creates the
    // directory with mode 0700, and the key goes inside it.
    char dir[] = "/tmp/signal-server-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    certFile = std::string(dir) + "/cert.pem";
    keyFile = std::string(dir) + "/key.pem";
    // Each temporary stream is flushed and closed at the end of its statement, before the server
    // is given the paths.
    std::ofstream(certFile) << pair->certPem;
    std::ofstream(keyFile) << pair->keyPem;
  }

  // This must precede the casts to size_t, where -1 would turn into an enormous limit. Zero is let
  // through.
  for (int64_t v : {maxConns, maxConnsPerAddr, maxConnsPerNet, handshakeSeconds, idleSeconds,
                    maxCodes, codesPerAddr}) {
    if (v < 0) {
      std::cerr << "los límites no pueden ser negativos\n";
      return 2;
    }
  }
  cfg.firstCode = code;
  cfg.limits.maxCodes = static_cast<size_t>(maxCodes);
  cfg.limits.codesPerAddress = static_cast<size_t>(codesPerAddr);
  if (!ice.empty()) {
    // All the URLs form a single entry sharing one user and credential: "stun:a,turn:b" gives one
    // server with two URLs. Without -ice, the user and credential go unused.
    cfg.iceServers.push_back(protocol::ICEServer{splitList(ice), iceUser, iceCredential});
  }
  signalserver::Hub hub(cfg);

  // Each connection takes a descriptor: the usual soft limit of 1024 would
  // come before -max-conns does.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges. If that fails, the
    // server still starts with the limit it had.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  o.host = host;
  o.maxConnections = static_cast<size_t>(maxConns);
  o.maxConnectionsPerAddress = static_cast<size_t>(maxConnsPerAddr);
  o.maxConnectionsPerNetwork = static_cast<size_t>(maxConnsPerNet);
  o.handshakeTimeout = std::chrono::seconds(handshakeSeconds);
  o.idleTimeout = std::chrono::seconds(idleSeconds);
  // A peer this far behind is cut rather than left with gaps.
  o.sendQueueMessages = 256;
  o.sendQueueBytes = 4 << 20;
  o.port = static_cast<uint16_t>(port);
  o.certFile = certFile;
  o.keyFile = keyFile;
  // The callbacks hold references to hub and web. Both are declared before srv, so they are
  // destroyed after it.
  o.onConn = [&](wsock::Conn& c, const std::string& path) { hub.Serve(c, path); };
  o.http = [&](const wsock::HttpRequest& r) {
    if (web.empty()) {
      wsock::HttpResponse res;
      res.status = 200;
      res.body = "servidor de señalización de desarrollo\n";
      return res;
    }
    return signalserver::ServeFile(web, r.target);
  };
  auto srv = wsock::Server::Listen(o);
  if (!srv) {
    std::cerr << srv.error().Message() << "\n";
    return 1;
  }
  bool tls = !certFile.empty() && !keyFile.empty();
  std::string hostPort = host + ":" + std::to_string((*srv)->Port());
  base::Logf("servidor de señalización en {}://{} — página del técnico: {}://{}/",
             tls ? "wss" : "ws", hostPort, tls ? "https" : "http", hostPort);
  if (tls) base::Logf("certificado: {}", certFile);
  nlohmann::json ready = {{"url", fmt::format("{}://{}", tls ? "wss" : "ws", hostPort)},
                          {"port", (*srv)->Port()}};
  if (tls) ready["certificate"] = certFile;
  base::Event("listening", ready);

  int sig = 0;
  sigwait(&set, &sig);
  base::LogLine("servidor detenido");
  (*srv)->Stop();
  return 0;
}
