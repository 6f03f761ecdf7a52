// A network link between two network namespaces, for the benchmark: delay,
// jitter, random and bursty loss, a rate-limited bottleneck queue and
// outages, each direction on its own, changed at run time.
//
// The kernel here has no netem, and its random loss cannot be seeded, so the
// link is a process: it opens a TUN device in the namespace it starts in (the
// near side), then moves itself into a new network namespace (the far side,
// which lives as long as this process and whatever else enters it) and opens
// a second TUN device there. Every IP packet read from one device is written
// to the other after the emulated link is done with it. Other processes enter
// the far side with `nsenter --net=/proc/<pid>/ns/net`.
//
//   linkemu [-near 198.18.0.2] [-far 198.18.0.1] [-seed 1] [-stats 100]
//
// Both devices are called eth0 and carry one point-to-point address each.
// Commands, one per line on standard input:
//
//   set fwd|rev|both key=value…   fwd is far → near, rev is near → far
//       delay=ms      one-way delay
//       jitter=ms     each packet's delay varies uniformly by ±jitter, without
//                     ever overtaking the packet before it
//       loss=percent  random loss, decided per packet
//       burst=period/length/percent   loss of percent during length ms at the
//                     start of every period ms (counted from this command)
//       rate=bit/s    bottleneck rate (0: none)
//       queue=ms      the bottleneck's queue, as time at the current rate
//                     (packets that would wait longer are dropped)
//       down=0|1      everything dropped, in flight or not
//   quit
//
// Standard output: "listo <pid>" once both devices are up, then every
// -stats ms one JSON line per interval: for each direction the bytes and
// packets that entered and left, packets lost at random, dropped by a full
// queue and dropped while down, and the longest and mean time a packet that
// left the queue spent in it, in ms.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Ns = int64_t;
constexpr Ns kMs = 1'000'000;
constexpr Ns kSecond = 1'000'000'000;

Ns now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Ns(ts.tv_sec) * kSecond + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "linkemu: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Runs a command given as words, without a shell, and waits for it.
bool run(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

int openTun(const char* name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("/dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) die("TUNSETIFF");
  return fd;
}

void bringUp(const std::string& local, const std::string& peer) {
  if (!run({"ip", "link", "set", "lo", "up"}) ||
      !run({"ip", "addr", "add", local + "/32", "peer", peer + "/32", "dev", "eth0"}) ||
      !run({"ip", "link", "set", "eth0", "up", "mtu", "1500"})) {
    std::fprintf(stderr, "linkemu: ip could not set up eth0 (%s → %s)\n", local.c_str(),
                 peer.c_str());
    std::exit(1);
  }
}

struct Settings {
  Ns delay = 0;
  Ns jitter = 0;
  double loss = 0;  // 0 to 1
  Ns burstPeriod = 0, burstLength = 0;
  double burstLoss = 0;
  Ns burstStart = 0;
  int64_t rate = 0;  // bit/s, 0: no bottleneck
  Ns queue = 300 * kMs;
  bool down = false;
};

struct Packet {
  std::vector<uint8_t> data;
  Ns arrived = 0;
  Ns due = 0;  // leaves the queue, then reaches the far end
};

struct Counters {
  int64_t bytesIn = 0, packetsIn = 0, bytesOut = 0, packetsOut = 0;
  int64_t lost = 0, full = 0, downed = 0;
  Ns queueMax = 0, queueSum = 0;
  int64_t queued = 0;
};

// One direction of the link: a loss decision on arrival, then the
// bottleneck queue, then the propagation delay.
class Direction {
 public:
  Direction(int in, int out, uint64_t seed) : in_(in), out_(out), rng_(seed) {}

  Settings s;
  Counters c;

  int in() const { return in_; }

  void arrive(std::vector<uint8_t> data, Ns t) {
    c.bytesIn += int64_t(data.size());
    c.packetsIn++;
    if (s.down) {
      c.downed++;
      return;
    }
    double p = s.loss;
    if (s.burstPeriod > 0 && (t - s.burstStart) % s.burstPeriod < s.burstLength)
      p = std::max(p, s.burstLoss);
    if (p > 0 && uniform_(rng_) < p) {
      c.lost++;
      return;
    }
    Packet pk{std::move(data), t, 0};
    if (s.rate <= 0) {
      propagate(std::move(pk), t);
      return;
    }
    // What waits ahead of this packet, in time at the current rate.
    int64_t limit = s.rate / 8 * s.queue / kSecond;
    if (queuedBytes_ + int64_t(pk.data.size()) > std::max<int64_t>(limit, 3000)) {
      c.full++;
      return;
    }
    queuedBytes_ += int64_t(pk.data.size());
    if (queue_.empty()) headDone_ = std::max(t, lineFree_) + transmit(pk.data.size());
    queue_.push_back(std::move(pk));
  }

  // Moves what is due along; returns the time of the next event, or 0.
  Ns step(Ns t) {
    while (!queue_.empty() && headDone_ <= t) {
      Packet pk = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= int64_t(pk.data.size());
      Ns left = headDone_;
      Ns waited = left - transmit(pk.data.size()) - pk.arrived;
      c.queueMax = std::max(c.queueMax, waited);
      c.queueSum += waited;
      c.queued++;
      lineFree_ = left;
      if (!queue_.empty()) headDone_ = left + transmit(queue_.front().data.size());
      propagate(std::move(pk), left);
    }
    while (!flight_.empty() && flight_.front().due <= t) {
      auto& pk = flight_.front();
      if (s.down) {
        c.downed++;
      } else {
        // A full device queue on the far side counts as loss there.
        if (write(out_, pk.data.data(), pk.data.size()) == ssize_t(pk.data.size())) {
          c.bytesOut += int64_t(pk.data.size());
          c.packetsOut++;
        }
      }
      flight_.pop_front();
    }
    Ns next = 0;
    if (!queue_.empty()) next = headDone_;
    if (!flight_.empty() && (next == 0 || flight_.front().due < next)) next = flight_.front().due;
    return next;
  }

  // A new rate takes effect from the next packet to be sent.
  void setRate(int64_t rate, Ns t) {
    Ns before = queue_.empty() ? 0 : transmit(queue_.front().data.size());
    s.rate = rate;
    if (rate <= 0) {
      while (!queue_.empty()) {
        propagate(std::move(queue_.front()), t);
        queue_.pop_front();
      }
      queuedBytes_ = 0;
    } else if (!queue_.empty() && headDone_ > t && before > 0) {
      // The rest of the packet on the line goes at the new rate.
      double left = double(headDone_ - t) / double(before);
      headDone_ = t + Ns(left * double(transmit(queue_.front().data.size())));
    }
  }

 private:
  Ns transmit(size_t bytes) const { return s.rate > 0 ? Ns(bytes) * 8 * kSecond / s.rate : 0; }

  void propagate(Packet pk, Ns from) {
    Ns d = s.delay;
    if (s.jitter > 0) d += Ns((uniform_(rng_) * 2 - 1) * double(s.jitter));
    pk.due = std::max({from + std::max<Ns>(d, 0), lastDue_});
    lastDue_ = pk.due;
    flight_.push_back(std::move(pk));
  }

  int in_, out_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::deque<Packet> queue_;
  int64_t queuedBytes_ = 0;
  Ns headDone_ = 0, lineFree_ = 0, lastDue_ = 0;
  std::deque<Packet> flight_;
};

bool apply(Direction& d, const std::string& key, const std::string& value, Ns t) {
  char* end = nullptr;
  double v = std::strtod(value.c_str(), &end);
  bool number = end && *end == '\0' && !value.empty();
  if (key == "delay" && number && v >= 0) {
    d.s.delay = Ns(v * kMs);
  } else if (key == "jitter" && number && v >= 0) {
    d.s.jitter = Ns(v * kMs);
  } else if (key == "loss" && number && v >= 0 && v <= 100) {
    d.s.loss = v / 100;
  } else if (key == "rate" && number && v >= 0) {
    d.setRate(int64_t(v), t);
  } else if (key == "queue" && number && v > 0) {
    d.s.queue = Ns(v * kMs);
  } else if (key == "down" && (value == "0" || value == "1")) {
    d.s.down = value == "1";
  } else if (key == "burst") {
    double period = 0, length = 0, percent = 0;
    if (std::sscanf(value.c_str(), "%lf/%lf/%lf", &period, &length, &percent) != 3 || period < 0 ||
        length < 0 || percent < 0 || percent > 100)
      return false;
    d.s.burstPeriod = Ns(period * kMs);
    d.s.burstLength = Ns(length * kMs);
    d.s.burstLoss = percent / 100;
    d.s.burstStart = t;
  } else {
    return false;
  }
  return true;
}

void report(FILE* out, Ns t, Ns start, std::array<Direction*, 2> dirs) {
  std::string line = "{\"t\":" + std::to_string((t - start) / kMs);
  const char* names[] = {"fwd", "rev"};
  for (int i = 0; i < 2; i++) {
    auto& c = dirs[i]->c;
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  ",\"%s\":{\"bytesIn\":%lld,\"packetsIn\":%lld,\"bytesOut\":%lld,"
                  "\"packetsOut\":%lld,\"lost\":%lld,\"full\":%lld,\"down\":%lld,"
                  "\"queueMaxMs\":%.1f,\"queueMeanMs\":%.1f,\"rate\":%lld}",
                  names[i], (long long)c.bytesIn, (long long)c.packetsIn, (long long)c.bytesOut,
                  (long long)c.packetsOut, (long long)c.lost, (long long)c.full,
                  (long long)c.downed, double(c.queueMax) / kMs,
                  c.queued ? double(c.queueSum) / double(c.queued) / kMs : 0.0,
                  (long long)dirs[i]->s.rate);
    line += buf;
    c = Counters{};
  }
  line += "}\n";
  std::fputs(line.c_str(), out);
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string near = "198.18.0.2", far = "198.18.0.1";
  uint64_t seed = 1;
  Ns statsEvery = 100 * kMs;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-near")
      near = v;
    else if (k == "-far")
      far = v;
    else if (k == "-seed")
      seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "-stats")
      statsEvery = std::max<Ns>(10, std::atoll(v.c_str())) * kMs;
    else {
      std::fprintf(stderr, "linkemu: opción desconocida %s\n", k.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "uso: linkemu [-near IP] [-far IP] [-seed N] [-stats ms]\n");
    return 2;
  }

  // The link's timing is what the benchmark measures against: ahead of the
  // browsers and the agent for the processor when the machine is busy
  // (little processor time of its own; best effort, needs root).
  setpriority(PRIO_PROCESS, 0, -10);

  int nearFd = openTun("eth0");
  bringUp(near, far);
  if (unshare(CLONE_NEWNET) != 0) die("unshare");
  int farFd = openTun("eth0");
  bringUp(far, near);

  // Each direction draws from its own generator, so one direction's traffic
  // does not shift the other's losses.
  Direction fwd(farFd, nearFd, seed), rev(nearFd, farFd, seed * 2 + 1);
  std::array<Direction*, 2> dirs = {&fwd, &rev};
  std::printf("listo %d\n", int(getpid()));
  std::fflush(stdout);

  int flags = fcntl(0, F_GETFL);
  fcntl(0, F_SETFL, flags | O_NONBLOCK);
  std::string input;
  std::vector<uint8_t> buf(65536);
  Ns start = now(), nextStats = start + statsEvery;
  for (;;) {
    Ns t = now();
    Ns next = nextStats;
    for (auto* d : dirs)
      if (Ns n = d->step(t); n != 0) next = std::min(next, n);
    if (t >= nextStats) {
      report(stdout, t, start, dirs);
      nextStats += statsEvery;
      if (nextStats <= t) nextStats = t + statsEvery;
      continue;
    }
    pollfd fds[3] = {{fwd.in(), POLLIN, 0}, {rev.in(), POLLIN, 0}, {0, POLLIN, 0}};
    Ns wait = std::max<Ns>(0, next - t);
    timespec ts{time_t(wait / kSecond), long(wait % kSecond)};
    if (ppoll(fds, 3, &ts, nullptr) < 0 && errno != EINTR) die("ppoll");
    t = now();
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        ssize_t n = read(fds[i].fd, buf.data(), buf.size());
        if (n <= 0) break;
        dirs[i]->arrive(std::vector<uint8_t>(buf.begin(), buf.begin() + n), t);
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      char chunk[1024];
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n == 0) return 0;  // whoever drives the link is gone
      if (n > 0) input.append(chunk, size_t(n));
      for (size_t eol; (eol = input.find('\n')) != std::string::npos;) {
        std::string line = input.substr(0, eol);
        input.erase(0, eol + 1);
        std::istringstream words(line);
        std::string verb, which;
        words >> verb;
        if (verb.empty()) continue;
        if (verb == "quit") return 0;
        words >> which;
        std::vector<Direction*> targets;
        if (verb == "set" && (which == "fwd" || which == "both")) targets.push_back(&fwd);
        if (verb == "set" && (which == "rev" || which == "both")) targets.push_back(&rev);
        bool ok = !targets.empty();
        for (std::string kv; ok && words >> kv;) {
          auto eq = kv.find('=');
          if (eq == std::string::npos) {
            ok = false;
            break;
          }
          for (auto* d : targets) ok = ok && apply(*d, kv.substr(0, eq), kv.substr(eq + 1), t);
        }
        std::fprintf(stderr, ok ? "linkemu: %s\n" : "linkemu: orden no válida: %s\n", line.c_str());
        // The driver waits for this reply before it counts from the change.
        std::printf("%s\n", ok ? "hecho" : "error");
        std::fflush(stdout);
      }
    }
  }
}
