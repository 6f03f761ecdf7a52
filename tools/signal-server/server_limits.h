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
  // Requests of one client address waiting at one agent.
  size_t pendingPerAddress = 1;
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
// addresses: an IPv4 /24, an IPv6 /48 (what a site is given).
std::string NetworkKey(const std::string& remote);

}  // namespace signalserver
