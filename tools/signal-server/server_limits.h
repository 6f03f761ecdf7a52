// What the development server holds back, and the budgets that count it:
// wrong codes per client address and per network, questions waiting on the
// user's screen, technicians per agent, codes per address and in all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace signalserver {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A budget of `burst` that comes back one at a time, every `every`.
struct Rate {
  int burst = 0;
  Millis every{0};
};

// A wait that starts at `first` and doubles each time, up to `most`.
struct Backoff {
  Millis first{0};
  Millis most{0};
};

struct Limits {
  // Joins with a code that is not handed out, per client address (IPv6: per
  // /64) and per network (IPv4: /24; IPv6: /48). Once either is spent,
  // every join from that address (or network) is refused until it comes
  // back, whatever the code: otherwise a guess that hits would still tell.
  // Nothing counted across all networks refuses anybody: a few addresses
  // would lock every technician out. What this leaves a guesser is worked
  // out in docs/server-limits.md.
  Rate failedJoinsPerAddress{10, std::chrono::seconds(30)};
  Rate failedJoinsPerNetwork{30, std::chrono::seconds(10)};
  // Wrong codes from all addresses together beyond which the log raises
  // an alarm (at most once a minute); nobody is refused for it.
  Rate failedJoinsAlarm{100, std::chrono::seconds(1)};
  // Consent questions put to one agent connection and not answered yet
  // (withdrawn ones too: the agent keeps the question up until the user
  // answers).
  size_t openRequestsPerAgent = 3;
  // Requests of one client address waiting at one agent: asked for, or
  // asked for and withdrawn while the question is still on the user's screen.
  size_t pendingPerAddress = 1;
  // After the user of an agent says no, the refused client is held back at
  // that agent (at its code, across the agent's reconnections): from that
  // address (IPv6: its /64) under any name, and under that name (or one
  // that looks like it) from anywhere. 30 s after the first no, as the agent
  // itself answers no without asking for 30 s; each further no there doubles
  // it, up to 15 minutes: a user who keeps saying no means it, and a client
  // that keeps asking puts at most 4 questions an hour on the screen after
  // that. A client's refusals there are forgotten once it has not been
  // refused for refusalMemory after its wait ended, so that a technician
  // refused once in the morning starts again from 30 s later on.
  Backoff refusalHold{std::chrono::seconds(30), std::chrono::minutes(15)};
  Millis refusalMemory = std::chrono::minutes(15);
  // An agent that registers with the name, user and address of an agent
  // that is away gets that agent's code back in "registered", but the
  // technicians waiting for the code (and anything they send) only once its
  // offer carries the DTLS fingerprint that agent's offer carried; one that
  // sends no offer within this time is sent away. The agent makes its offer
  // right after "registered" (gathering its candidates, its relays' tunnels
  // open within 5 s): 20 s leaves it room on a slow network.
  Millis returnProofTimeout = std::chrono::seconds(20);
  // Technicians at one agent, waiting or let in.
  size_t techsPerAgent = 16;
  // How long a technician waits for the user's answer.
  Millis requestTimeout = std::chrono::minutes(2);
  // From the WebSocket upgrade to "register" or "join".
  Millis firstMessageTimeout = std::chrono::seconds(10);
  // Support codes held, by agents present or gone for less than codeHold.
  size_t maxCodes = 10000;
  size_t codesPerAddress = 64;
  Millis codeHold = std::chrono::minutes(10);
  // The largest message the agent reads (its WebSocket limit).
  size_t agentReadLimit = 32768;
  // The largest message read from a technician.
  size_t techReadLimit = 65536;
  // Characters of a technician's name that are kept.
  size_t nameChars = 64;
  // Connections open at once (wsock::Server's limits, -max-conns...), in
  // all, per client address (IPv6: /64) and per network (IPv4 /24, IPv6
  // /48: one site). A shared office NAT is one address and stays within 64
  // (each agent and each technician's page holds one WebSocket, page loads
  // a few short ones); a site may have several such addresses, or hand
  // every host an address of its own (IPv6): 256 is four NAT addresses
  // full, and leaves three quarters of the server to everybody else
  // whatever one site (a /56 cut into /64s included) opens.
  size_t maxConns = 1024;
  size_t maxConnsPerAddress = 64;
  size_t maxConnsPerNetwork = 256;
};

// A budget that comes back over time (a token bucket).
struct Bucket {
  double tokens = -1;  // below 0: full, not yet used
  Clock::time_point at;

  void refill(const Rate& r, Clock::time_point now);
  bool full(const Rate& r) const { return tokens < 0 || tokens >= r.burst; }
  // Seconds until one is back; 0 when one is there (or there is no limit).
  int64_t wait(const Rate& r, Clock::time_point now);
  void take(const Rate& r, Clock::time_point now);
};

// Budgets of one rate, one per key (an address or a network).
class Budgets {
 public:
  explicit Budgets(const Rate& r) : rate_(r) {}

  // Seconds until a join from this key may be tried; 0: now.
  int64_t wait(const std::string& key, Clock::time_point now);
  void take(const std::string& key, Clock::time_point now);

 private:
  static constexpr size_t kKeys = 1 << 18;
  const Rate& rate_;
  std::map<std::string, Bucket> byKey_;
};

// The client address that limits count by (an IPv6 /64 as one), from
// "a.b.c.d:port" or "[v6]:port".
std::string AddressKey(const std::string& remote);

// The network around a client address, which one owner may fill with
// addresses: an IPv4 /24, an IPv6 /48 (what a site is given), from
// "a.b.c.d:port" or "[v6]:port" (wsock::ClientNetwork).
std::string NetworkKey(const std::string& remote);

}  // namespace signalserver
