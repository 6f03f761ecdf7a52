// How many idle agents one development server holds: starts the server,
// connects agents over loopback that register and then only answer pings
// (as a real agent does between visits), and prints the server's resident
// memory, threads and descriptors as the count grows. Bounded in agents and
// time; stops the server and itself at the end.
//
//   signal-server-load [-server PATH] [-agents 2000] [-step 500] [-idle 6]
//                      [-idle-timeout 4] [-limit 300]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/flags.h"

namespace {

using Clock = std::chrono::steady_clock;

// One agent's connection, driven by the poll loop.
struct Agent {
  enum State { connecting, upgrading, registering, idle, closed } state = connecting;
  int fd = -1;
  std::string in;   // bytes read and not yet used
  std::string out;  // bytes to write
  int pings = 0;
  size_t id = 0;
};

std::string frame(uint8_t opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  }
  const uint8_t mask[4] = {0x5a, 0x17, 0xc3, 0x09};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// Takes one whole frame off the front of in: its opcode and payload.
std::optional<std::pair<uint8_t, std::string>> takeFrame(std::string& in) {
  if (in.size() < 2) return std::nullopt;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  uint64_t len = b(1) & 0x7F;
  size_t at = 2;
  if (len >= 126) {
    size_t k = len == 126 ? 2 : 8;
    if (in.size() < at + k) return std::nullopt;
    len = 0;
    for (size_t j = 0; j < k; j++) len = len << 8 | b(at + j);
    at += k;
  }
  if (in.size() < at + len) return std::nullopt;
  std::pair<uint8_t, std::string> f{static_cast<uint8_t>(b(0) & 0x0F), in.substr(at, len)};
  in.erase(0, at + len);
  return f;
}

struct Usage {
  long rssKB = 0;
  long threads = 0;
  long fds = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) u.fds += e->d_name[0] != '.';
    closedir(d);
  }
  return u;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The descriptors this program and the server need, raised as far as the
// system lets; the server inherits the limit.
rlim_t raiseFileLimit(rlim_t want) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_max < want) {
    rlimit more{want, want};
    if (setrlimit(RLIMIT_NOFILE, &more) == 0) return want;  // allowed to raise the ceiling
  }
  r.rlim_cur = std::min(want, r.rlim_max);
  setrlimit(RLIMIT_NOFILE, &r);
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

std::string besideSelf(const char* name) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  self[n] = 0;
  std::string dir(self);
  return dir.substr(0, dir.rfind('/') + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = besideSelf("signal-server");
  int64_t agents = 2000, step = 500, idleSeconds = 6, pingSeconds = 4, limitSeconds = 300;
  base::FlagSet fs("signal-server-load");
  fs.String(&server, "server", server, "el servidor de señalización que probar");
  fs.Int(&agents, "agents", agents, "agentes que conectar");
  fs.Int(&step, "step", step, "agentes entre dos mediciones");
  fs.Int(&idleSeconds, "idle", idleSeconds, "segundos en reposo al final (con pings)");
  fs.Int(&pingSeconds, "idle-timeout", pingSeconds,
         "el -idle-timeout del servidor, en segundos (ping a la mitad)");
  fs.Int(&limitSeconds, "limit", limitSeconds, "segundos como mucho en total");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = fs.Parse(args);
  if (parsed.outcome == base::FlagSet::Outcome::Help) {
    std::cout << fs.Usage();
    return 0;
  }
  if (parsed.outcome == base::FlagSet::Outcome::Error || agents <= 0 || step <= 0) {
    std::cerr << parsed.error << "\n" << fs.Usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  auto deadline = Clock::now() + std::chrono::seconds(limitSeconds);

  rlim_t files = raiseFileLimit(static_cast<rlim_t>(agents) + 256);
  if (files < static_cast<rlim_t>(agents) + 64) {
    std::fprintf(stderr, "límite de descriptores %lu: no alcanza para %ld agentes\n",
                 static_cast<unsigned long>(files), static_cast<long>(agents));
    return 1;
  }

  // The server, with room for every agent from this one address, and its
  // log drained into nothing (so that it never waits on it).
  int port = freePort();
  int logPipe[2];
  if (pipe(logPipe) != 0) return 1;
  std::string room = std::to_string(agents + 16);
  std::vector<std::string> sargv = {server,
                                    "-listen",
                                    "127.0.0.1:" + std::to_string(port),
                                    "-max-conns",
                                    room,
                                    "-max-conns-per-addr",
                                    room,
                                    "-max-conns-per-net",
                                    room,
                                    "-max-codes",
                                    room,
                                    "-codes-per-addr",
                                    room,
                                    "-idle-timeout",
                                    std::to_string(pingSeconds)};
  setenv("SOPORTE_EVENTS", "-", 1);  // the server's readiness sign, on its log pipe
  pid_t pid = fork();
  if (pid == 0) {
    dup2(logPipe[1], 2);
    close(logPipe[0]);
    close(logPipe[1]);
    std::vector<char*> cargv;
    for (auto& a : sargv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(logPipe[1]);
  fcntl(logPipe[0], F_SETFL, O_NONBLOCK);
  // The server logs every connection it drops on its way out: its log is
  // read until it is gone, or its writes would block it for ever.
  std::string log;
  auto stopServer = [&] {
    kill(pid, SIGTERM);
    for (int st = 0; waitpid(pid, &st, WNOHANG) == 0;) {
      pollfd p{logPipe[0], POLLIN, 0};
      poll(&p, 1, 100);
      char buf[65536];
      for (ssize_t n; (n = read(logPipe[0], buf, sizeof buf)) > 0;) {
        log.append(buf, static_cast<size_t>(n));
        if (log.size() > 8192) log.erase(0, log.size() - 4096);
      }
    }
  };

  // Ready once it signs that it takes connections (SOPORTE_EVENTS, set
  // before it was started).
  const std::string ready = "{\"event\":\"listening\"";
  while (log.find(ready) == std::string::npos) {
    pollfd p{logPipe[0], POLLIN, 0};
    if (Clock::now() > deadline || poll(&p, 1, 1000) < 0) break;
    char buf[4096];
    ssize_t n = read(logPipe[0], buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) log.append(buf, static_cast<size_t>(n));
  }
  if (log.find(ready) == std::string::npos) {
    std::fprintf(stderr, "el servidor no arrancó:\n%s\n", log.c_str());
    stopServer();
    return 1;
  }

  Usage base = usageOf(pid);
  std::printf("servidor %s (pid %d), descriptores permitidos %lu, ping a los %lds de silencio\n",
              server.c_str(), pid, static_cast<unsigned long>(files),
              static_cast<long>(pingSeconds / 2 > 0 ? pingSeconds / 2 : 1));
  std::printf("%8s %10s %8s %8s %12s %12s\n", "agentes", "RSS (MB)", "hilos", "fds", "KB/agente",
              "hilos/agente");
  std::printf("%8d %10.1f %8ld %8ld %12s %12s\n", 0, base.rssKB / 1024.0, base.threads, base.fds,
              "-", "-");

  std::vector<Agent> all;
  all.reserve(static_cast<size_t>(agents));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  const std::string upgrade =
      "GET /ws/agent HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

  auto open = [&](size_t i) {
    Agent a;
    a.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(a.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    a.out = upgrade;
    a.id = i;
    all.push_back(std::move(a));
  };
  auto count = [&](Agent::State s) {
    size_t n = 0;
    for (const auto& a : all) n += a.state == s;
    return n;
  };

  // One round of the poll loop: connects, writes, reads, answers pings.
  bool failed = false;
  auto serve = [&](int waitMs) {
    std::vector<pollfd> fds;
    fds.push_back({logPipe[0], POLLIN, 0});
    for (auto& a : all) {
      short ev = a.state == Agent::closed ? 0 : POLLIN;
      if (!a.out.empty() || a.state == Agent::connecting) ev |= POLLOUT;
      fds.push_back({a.state == Agent::closed ? -1 : a.fd, ev, 0});
    }
    if (poll(fds.data(), fds.size(), waitMs) <= 0) return;
    if (fds[0].revents) {
      char buf[65536];
      for (ssize_t n; (n = read(logPipe[0], buf, sizeof buf)) > 0;) {
        log.append(buf, static_cast<size_t>(n));
        if (log.size() > 8192) log.erase(0, log.size() - 4096);  // the end is enough
      }
    }
    for (size_t i = 0; i < all.size(); i++) {
      Agent& a = all[i];
      short re = fds[i + 1].revents;
      if (!re || a.state == Agent::closed) continue;
      if (a.state == Agent::connecting && (re & POLLOUT)) a.state = Agent::upgrading;
      if ((re & POLLOUT) && !a.out.empty()) {
        ssize_t n = send(a.fd, a.out.data(), a.out.size(), MSG_NOSIGNAL);
        if (n > 0) a.out.erase(0, static_cast<size_t>(n));
      }
      if (re & (POLLIN | POLLHUP | POLLERR)) {
        char buf[8192];
        ssize_t n = recv(a.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          a.state = Agent::closed;
          close(a.fd);
          continue;
        }
        a.in.append(buf, static_cast<size_t>(n));
      }
      if (a.state == Agent::upgrading) {
        auto end = a.in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (a.in.rfind("HTTP/1.1 101", 0) != 0) failed = true;
        a.in.erase(0, end + 4);
        a.state = Agent::registering;
        // Only now: a client says nothing more until the upgrade is answered.
        a.out += frame(1, R"({"type":"register","data":{"name":"CARGA-)" + std::to_string(a.id) +
                              R"(","user":"prueba","os":"windows"}})");
      }
      while (auto f = takeFrame(a.in)) {
        if (f->first == 9) {  // ping: the agent's WebSocket layer answers
          a.out += frame(10, f->second);
          a.pings++;
        } else if (f->first == 1 && a.state == Agent::registering) {
          if (f->second.find("\"registered\"") == std::string::npos) failed = true;
          a.state = Agent::idle;
        } else if (f->first == 8) {
          a.state = Agent::closed;
          close(a.fd);
          break;
        }
      }
    }
  };

  // Connects in small batches and measures at every step once each agent
  // of the step has its code.
  const size_t batch = 64;
  bool timedOut = false;
  for (size_t target = static_cast<size_t>(std::min(step, agents));;) {
    while (all.size() < target || count(Agent::idle) + count(Agent::closed) < all.size()) {
      if (Clock::now() > deadline) {
        timedOut = true;
        break;
      }
      size_t inFlight = all.size() - count(Agent::idle) - count(Agent::closed);
      while (all.size() < target && inFlight < batch) {
        open(all.size());
        inFlight++;
      }
      serve(100);
    }
    if (timedOut) break;
    Usage u = usageOf(pid);
    double n = static_cast<double>(count(Agent::idle));
    std::printf("%8zu %10.1f %8ld %8ld %12.1f %12.2f\n", count(Agent::idle), u.rssKB / 1024.0,
                u.threads, u.fds, (u.rssKB - base.rssKB) / n, (u.threads - base.threads) / n);
    std::fflush(stdout);
    if (target >= static_cast<size_t>(agents)) break;
    target = std::min(target + static_cast<size_t>(step), static_cast<size_t>(agents));
  }

  // Idle: nobody says anything; the server pings, the agents answer, and
  // nobody is cut.
  auto idleEnd = std::min(deadline, Clock::now() + std::chrono::seconds(idleSeconds));
  while (!timedOut && Clock::now() < idleEnd) serve(200);
  long pings = 0;
  for (const auto& a : all) pings += a.pings;
  Usage end = usageOf(pid);
  size_t alive = count(Agent::idle);
  std::printf(
      "tras %lds en reposo: %zu de %zu agentes siguen conectados, %ld pings contestados; "
      "RSS %.1f MB, %ld hilos\n",
      static_cast<long>(idleSeconds), alive, all.size(), pings, end.rssKB / 1024.0, end.threads);
  std::fflush(stdout);

  const std::string logWhileIdle = log;  // before the lines of its way out
  for (auto& a : all) {
    if (a.state != Agent::closed) close(a.fd);
  }
  stopServer();
  if (alive != all.size())
    std::fprintf(stderr, "final del registro del servidor:\n%s\n", logWhileIdle.c_str());
  if (timedOut)
    std::fprintf(stderr, "tiempo agotado (-limit %lds)\n", static_cast<long>(limitSeconds));
  if (failed) std::fprintf(stderr, "respuestas inesperadas del servidor\n");
  return timedOut || failed || alive != all.size() ? 1 : 0;
}
