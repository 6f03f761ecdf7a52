// Support codes: handed out to agents, and held for a while for the same
// computer and user coming back from the same address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "protocol/technician.h"
#include "server_limits.h"

namespace signalserver {

struct Agent;  // the conversation's (hub.cc)

// A support code handed out, with the computer it belongs to.
struct CodeEntry {
  std::string key;      // the computer's name and user
  std::string address;  // of the agent that held it last
  // The DTLS fingerprints of that agent's last offer, which whoever comes
  // back for the code must offer again (one agent process keeps one
  // certificate).
  std::set<std::string> fingerprints;
  std::shared_ptr<Agent> agent;  // none while the agent is away
  uint64_t generation = 0;       // changes whenever the agent comes or goes
  Clock::time_point goneAt;
};

// A fresh code, or the error that says why there is none.
struct Reservation {
  std::string code;
  std::optional<protocol::ServerError> refused;
};

// The codes held, present agents' and away ones'. Not locked: the
// conversation's lock covers it.
class CodeTable {
 public:
  // release frees the code of an agent that is away when room is needed;
  // it ends with Erase.
  CodeTable(const Limits& lim, std::string firstCode,
            std::function<void(const std::string& code)> release);

  // None when the code is not handed out.
  CodeEntry* Find(const std::string& code);
  // The code that an agent with this key (computer and user) held last
  // from this address and is away from, having offered fingerprints that
  // whoever comes back can show again; empty when there is none.
  std::string Returning(const std::string& key, const std::string& address) const;
  // A code for an agent from an address, making room by freeing the code
  // away longest (of that address when it has too many).
  Reservation Reserve(const std::string& address);
  // The entry of a code just handed out or given back.
  CodeEntry& Hold(const std::string& code) { return codes_[code]; }
  void Erase(const std::string& code) { codes_.erase(code); }

 private:
  size_t maxCodes() const;
  std::optional<std::string> newCode();
  bool evict(const std::string* address);

  const Limits& lim_;
  std::string firstCode_;
  bool firstCodeUsed_ = false;
  std::function<void(const std::string&)> release_;
  std::map<std::string, CodeEntry> codes_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace signalserver
